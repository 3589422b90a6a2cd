#include "platform/DiskSpace.h"

#include <QFileInfo>
#include <QStorageInfo>

bool StorageDiskSpace::FreeBytes(const QString& path, quint64& bytes)
{
    bytes = 0;
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    const QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady())
        return false;
    const qint64 free = storage.bytesFree();
    if (free < 0)
        return false;
    bytes = static_cast<quint64>(free);
    return true;
}
