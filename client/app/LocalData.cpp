#include "app/LocalData.h"
#include "app/JsonText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <string>

namespace {

// "name[index]" as a whole; \w taken in its Unicode sense so that member names
// in any script can be indexed.
const QRegularExpression& indexedPart()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(R"(([\w\d]+)\[(\d+)\])"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

struct PathPart
{
    std::string name;
    bool indexed = false;
    Json::ArrayIndex index = 0;
};

std::vector<PathPart> splitPath(const QString& path)
{
    std::vector<PathPart> parts;
    const QStringList texts = path.split(QLatin1Char('/'));
    parts.reserve(static_cast<size_t>(texts.size()));
    for (const QString& text : texts) {
        PathPart part;
        const QRegularExpressionMatch match = indexedPart().match(text);
        if (match.hasMatch()) {
            part.indexed = true;
            part.name = match.captured(1).toUtf8().toStdString();
            // An index too large for 32 bits counts as 0, as toInt reports it.
            part.index = static_cast<Json::ArrayIndex>(match.captured(2).toInt());
        } else {
            part.name = text.toUtf8().toStdString();
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

bool canHoldMembers(const Json::Value& value)
{
    return value.isNull() || value.isObject();
}

const Json::Value* findMember(const Json::Value& object, const std::string& name)
{
    if (!object.isObject())
        return nullptr;
    return object.find(name.data(), name.data() + name.size());
}

// The containers a path needs: an object for every part, and an array too
// for an indexed one.
int pathLevels(const std::vector<PathPart>& parts)
{
    int levels = 0;
    for (const PathPart& part : parts)
        levels += part.indexed ? 2 : 1;
    return levels;
}

// Whether the value nests more than `limit` containers; it looks no deeper
// than that.
bool nestsDeeperThan(const Json::Value& value, int limit)
{
    if (!value.isArray() && !value.isObject())
        return false;
    if (limit <= 0)
        return true;
    for (const Json::Value& child : value) {
        if (nestsDeeperThan(child, limit - 1))
            return true;
    }
    return false;
}

// Whether Get can walk the path without meeting a value of another kind or
// growing an array past the bound; nothing is created while checking.
bool walkable(const Json::Value& root, const std::vector<PathPart>& parts)
{
    if (pathLevels(parts) > QLocalData::kMaxDepth)
        return false;
    const Json::Value* node = &root; // null pointer: the rest of the path is new
    for (const PathPart& part : parts) {
        if (node != nullptr && !canHoldMembers(*node))
            return false;
        const Json::Value* member = node != nullptr ? findMember(*node, part.name) : nullptr;
        if (!part.indexed) {
            node = member;
            continue;
        }
        if (member != nullptr && !member->isNull() && !member->isArray())
            return false;
        const Json::ArrayIndex size = (member != nullptr && member->isArray()) ? member->size() : 0;
        if (part.index >= size) {
            if (part.index - size > static_cast<Json::ArrayIndex>(QLocalData::kMaxIndexGrowth))
                return false;
            node = nullptr;
        } else {
            node = &(*member)[part.index];
        }
    }
    return true;
}

} // namespace

QLocalData::QLocalData(QObject* parent) : QObject(parent) {}

Json::Value& QLocalData::Scratch()
{
    scratch = Json::Value();
    return scratch;
}

bool QLocalData::Read(QString file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = input.readAll();
    input.close();
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    Json::Value parsed;
    if (!JsonText::parse(bytes.toStdString(), parsed))
        return false;
    root.swap(parsed);
    filePath = file;
    return true;
}

bool QLocalData::Save()
{
    if (filePath.isEmpty())
        return false;
    const QFileInfo info(filePath);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    const bool existed = info.exists();
    QSaveFile output(filePath);
    if (!output.open(QIODevice::WriteOnly))
        return false;
    if (!existed) {
        // The file may come to hold the remembered login's password.
        output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const std::string text = JsonText::styled(root);
    if (output.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        output.cancelWriting();
        return false;
    }
    return output.commit();
}

Json::Value& QLocalData::Get(QString path)
{
    const std::vector<PathPart> parts = splitPath(path);
    if (!walkable(root, parts))
        return Scratch();
    Json::Value* node = &root;
    for (const PathPart& part : parts) {
        Json::Value& member = (*node)[part.name];
        node = part.indexed ? &member[part.index] : &member;
    }
    return *node;
}

bool QLocalData::SetJson(QString path, QString jsonText)
{
    Json::Value parsed;
    if (!JsonText::parse(jsonText, parsed))
        return false;
    // A comment the reader took only because the text ended there would be
    // lost on the next save; the caller hears of it now instead.
    if (JsonText::hasUnwritableComment(parsed))
        return false;
    return Set(path, parsed);
}

bool QLocalData::Set(QString path, const Json::Value& value)
{
    // The value may live inside this very document; the walk below changes it.
    const Json::Value copy = value;
    const std::vector<PathPart> parts = splitPath(path);
    const int levels = pathLevels(parts);
    if (levels > kMaxDepth || nestsDeeperThan(copy, kMaxDepth - levels))
        return false;
    Json::Value* node = &root;
    for (const PathPart& part : parts) {
        if (!canHoldMembers(*node))
            return false;
        Json::Value& member = (*node)[part.name];
        if (part.indexed) {
            if (!member.isArray())
                return false;
            const Json::ArrayIndex size = member.size();
            if (part.index > size)
                return false;
            if (part.index == size)
                member.append(Json::Value());
            node = &member[part.index];
        } else {
            if (member.isNull())
                member = Json::Value(Json::objectValue);
            node = &member;
        }
    }
    *node = copy;
    emit SgnChanged(path);
    return true;
}

QLocalData::Location QLocalData::Locate(const QString& appDir, const QString& userConfigDir)
{
    const QString programFile = appDir + QStringLiteral("/LocalSetting.json");
    if (QFileInfo(appDir).isWritable())
        return {programFile, programFile};
    const QString userFile = userConfigDir + QStringLiteral("/LocalSetting.json");
    return {QFile::exists(userFile) ? userFile : programFile, userFile};
}
