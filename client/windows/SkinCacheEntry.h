#pragma once

#include <QString>

class QPixmap;

// One skin picture shared by every window that names the same file. The
// cache owns the picture; the entry lives while at least one window holds it.
struct SkinCacheEntry
{
    QPixmap* pixmap = nullptr;
    // The path exactly as the window passed it: the lookup key, case-sensitive.
    QString filePath;
    int refCount = 0;
};
