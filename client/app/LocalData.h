#pragma once

#include <QObject>
#include <QString>

#include <json/value.h>

// The program's persistent settings: one JSON document read from
// LocalSetting.json and written back when a caller asks. Values are addressed
// by "/"-separated paths; "name[3]" selects element 3 of the array "name".
class QLocalData : public QObject
{
    Q_OBJECT

public:
    explicit QLocalData(QObject* parent = nullptr);
    ~QLocalData() override = default;

    // How far beyond an array's end a read may create elements. The file
    // stores arrays densely, so one far index would make the next save write
    // that many nulls; reads past this bound create nothing.
    static constexpr int kMaxIndexGrowth = 1024;
    // How deep a path and the value stored there may reach together. The
    // reader gives up on documents nested deeper than 1000 levels, so a
    // deeper setting would be saved into a file that the next start can no
    // longer read (and the writer recurses once per level). Paths and values
    // beyond this bound are refused.
    static constexpr int kMaxDepth = 512;

    // The value at the path, created (as null) on the way when missing. A
    // path that runs through a value of another kind (below a text, an index
    // into an object), past the growth bound or deeper than kMaxDepth yields
    // a null scratch value and leaves the document unchanged. The reference stays valid until the next
    // change of the tree above it.
    virtual Json::Value& Get(QString path);
    // Parses the text (comments allowed) and stores the value; false for text
    // that is not JSON or that carries a comment the settings file cannot
    // hold (JsonText::hasUnwritableComment), and then nothing changes.
    virtual bool SetJson(QString path, QString jsonText);
    // Stores a copy of the value and emits SgnChanged(path). False when an
    // indexed part names something that is not an array, when the index lies
    // beyond the array's end, when the walk meets a value of another kind, or
    // when path and value together are deeper than kMaxDepth.
    virtual bool Set(QString path, const Json::Value& value);

    // Where Save writes; Read sets it. Also lets the host send the saves to
    // the user's configuration folder when the program's folder is read-only.
    QString FilePath() const { return filePath; }
    void SetFilePath(const QString& file) { filePath = file; }
    const Json::Value& Root() const { return root; }

    // The settings file for a program folder: LocalSetting.json beside the
    // program when that folder is writable; otherwise the copy in the user's
    // configuration folder. `readFrom` is the file to read (the program's copy
    // until the user's copy exists), `saveTo` the file saves go to.
    struct Location
    {
        QString readFrom;
        QString saveTo;
    };
    static Location Locate(const QString& appDir, const QString& userConfigDir);

public slots:
    // Reads the bytes up to the first zero byte and parses them. On failure
    // the document and the remembered file stay as they were.
    virtual bool Read(QString file);
    // Writes the styled text atomically: a crash or a full disk during the
    // write leaves the previous file whole. False without a remembered file.
    virtual bool Save();

signals:
    void SgnChanged(QString path);

private:
    Json::Value root;
    QString filePath;
    Json::Value scratch;

    Json::Value& Scratch();
};
