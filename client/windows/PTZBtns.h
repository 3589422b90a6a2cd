#pragma once

#include <QFrame>

// The pan/tilt pad the main page shows over a live picture.
class PTZBtns : public QFrame
{
    Q_OBJECT
public:
    PTZBtns(QWidget* parent, bool evenOnly);

private:
    bool evenOnly;
};
