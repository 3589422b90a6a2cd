#pragma once

#include <QString>

#include <string>

// The file routines behind the file and system page commands; both window
// bases use these same ones.
class PageFileCommands
{
public:
    // Files bigger than this are not encoded: the whole file, its Base64 text
    // and the escaped answer are held at once on the GUI thread.
    static constexpr qint64 kMaxEncodedFileSize = 256ll * 1024 * 1024;

    // The fast text of the folder's matching files (an array of
    // {"datetime","nTimeStamp","path"}), or of {"code":10002} for a missing
    // folder, {"code":10005} for a folder without files, null when none matches.
    static std::string ListLocalFiles(const QString& folder, const QString& suffix);
    // Makes the folder (with its parents); when that fails, falls back to
    // appDir + suffix and puts that in `path`. True when the folder exists.
    static bool MakeDir(QString& path, const QString& suffix, const QString& appDir);
    // 0 with the Base64 text, 10008 when the path is no regular file that
    // opens for reading, -1 when it cannot be read into memory.
    static int EncodeFileBase64(const QString& path, std::string& text);
};
