#pragma once

#include <QObject>
#include <QString>

// The in-memory key/value store that windows and pages share for values that
// must not reach the settings file (the login's user name and password, the
// logout request). The base stores nothing.
class QRuntimeData : public QObject
{
    Q_OBJECT

public:
    explicit QRuntimeData(QObject* parent = nullptr) : QObject(parent) {}
    ~QRuntimeData() override = default;

    virtual QString Get(QString key);
    virtual void Set(QString key, QString value);

signals:
    void SgnChanged(QString key);
};
