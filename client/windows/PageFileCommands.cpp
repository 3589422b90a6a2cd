#include "windows/PageFileCommands.h"
#include "app/JsonText.h"
#include "services/Base64.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <new>
#include <vector>

namespace {

Json::Value codeObject(int code)
{
    Json::Value object(Json::objectValue);
    object["code"] = code;
    return object;
}

// Linux keeps no creation time on every file system; the status change time
// is what stands in for it there.
QDateTime creationTime(const QFileInfo& info)
{
    const QDateTime birth = info.birthTime();
    return birth.isValid() ? birth : info.metadataChangeTime();
}

} // namespace

std::string PageFileCommands::ListLocalFiles(const QString& folder, const QString& suffix)
{
    const QDir dir(folder);
    // A zero character cuts a path short at the system's interface.
    if (folder.contains(QChar(0)) || !dir.exists())
        return JsonText::fast(codeObject(10002));
    const QFileInfoList files =
        dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    if (files.isEmpty())
        return JsonText::fast(codeObject(10005));
    Json::Value list; // stays null when nothing matches
    for (const QFileInfo& info : files) {
        if (info.suffix() != suffix)
            continue;
        const QDateTime created = creationTime(info);
        const QDate day = created.toLocalTime().date();
        Json::Value entry(Json::objectValue);
        entry["datetime"] =
            QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day()).toStdString();
        entry["nTimeStamp"] = static_cast<Json::UInt>(static_cast<quint32>(created.toSecsSinceEpoch()));
        entry["path"] = info.absoluteFilePath().toUtf8().toStdString();
        list.append(entry);
    }
    return JsonText::fast(list);
}

bool PageFileCommands::MakeDir(QString& path, const QString& suffix, const QString& appDir)
{
    if (path.isEmpty())
        return false;
    if (QDir().mkpath(path))
        return true;
    const QString fallback = appDir + suffix;
    if (QFileInfo(fallback).isDir() || QDir().mkpath(fallback)) {
        path = fallback;
        return true;
    }
    return false;
}

int PageFileCommands::EncodeFileBase64(const QString& path, std::string& text)
{
    text.clear();
    // Only a regular file: opening a FIFO would block the GUI until a writer
    // came, and a device has no end to seek to.
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(QFile::encodeName(path).toStdString()),
                                          error))
        return 10008;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 10008;
    const qint64 size = file.size();
    if (size < 0 || size > kMaxEncodedFileSize)
        return -1;
    try {
        std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1, 0);
        const qint64 got = file.read(reinterpret_cast<char*>(bytes.data()), size);
        file.close();
        text = Base64::Encode(bytes.data(), static_cast<size_t>(got > 0 ? got : 0));
    } catch (const std::bad_alloc&) {
        text.clear();
        return -1;
    }
    return 0;
}
