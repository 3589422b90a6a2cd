#pragma once

#include <QString>
#include <QtGlobal>

// Free space of the volume holding a path.
class IDiskSpace
{
public:
    virtual ~IDiskSpace() = default;
    // False when the path names no mounted volume.
    virtual bool FreeBytes(const QString& path, quint64& bytes) = 0;
};

class StorageDiskSpace : public IDiskSpace
{
public:
    bool FreeBytes(const QString& path, quint64& bytes) override;
};
