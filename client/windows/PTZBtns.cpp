#include "windows/PTZBtns.h"

PTZBtns::PTZBtns(QWidget* parent, bool evenOnly_) : QFrame(parent), evenOnly(evenOnly_)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setFixedSize(182, 182);
    hide();
}
