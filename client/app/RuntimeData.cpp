#include "app/RuntimeData.h"

QString QRuntimeData::Get(QString key)
{
    Q_UNUSED(key);
    return QString("");
}

void QRuntimeData::Set(QString key, QString value)
{
    Q_UNUSED(key);
    Q_UNUSED(value);
}
