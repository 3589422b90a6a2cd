#pragma once

#include <QString>
#include <QStringList>

// What main hands the web engine host.
struct QWebConfig
{
    // Browser plug-in files, in order. Kept for the record: this engine loads
    // no such plug-ins.
    QStringList pluginPaths;
    // Where the engine keeps its profile (storage, cookies, cache); empty
    // selects "cache_path" in the user's data folder.
    QString cachePath;
    // For tests that serve pages from 127.0.0.1 with a certificate of their
    // own: accept a certificate error of https://127.0.0.1 (and no other host).
    bool acceptLoopbackCertificates = false;
};
