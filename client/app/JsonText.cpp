#include "app/JsonText.h"

#include <json/reader.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

bool isControl(char c)
{
    return static_cast<unsigned char>(c) <= 0x1F;
}

std::string quoted(const char* begin, const char* end)
{
    std::string out;
    out.reserve(static_cast<size_t>(end - begin) + 2);
    out += '"';
    for (const char* c = begin; c != end; ++c) {
        switch (*c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (isControl(*c)) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04X",
                              static_cast<unsigned>(static_cast<unsigned char>(*c)));
                out += buffer;
            } else {
                out += *c;
            }
            break;
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::string& text)
{
    return quoted(text.data(), text.data() + text.size());
}

std::string realText(double value)
{
    if (std::isnan(value))
        return "null";
    if (std::isinf(value))
        return value < 0 ? "-1e+9999" : "1e+9999";
    char buffer[40];
    int length = std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string text(buffer, static_cast<size_t>(length > 0 ? length : 0));
    // The process locale may use a decimal comma; JSON never does.
    for (char& c : text) {
        if (c == ',')
            c = '.';
    }
    return text;
}

// A scalar's text, shared by both writers.
std::string scalarText(const Json::Value& value)
{
    switch (value.type()) {
    case Json::intValue:
        return std::to_string(value.asLargestInt());
    case Json::uintValue:
        return std::to_string(value.asLargestUInt());
    case Json::realValue:
        return realText(value.asDouble());
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end))
            return quoted(begin, end);
        return "";
    }
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    default:
        return "null";
    }
}

void writeFast(const Json::Value& value, std::string& out)
{
    switch (value.type()) {
    case Json::arrayValue: {
        out += '[';
        const Json::ArrayIndex size = value.size();
        for (Json::ArrayIndex i = 0; i < size; ++i) {
            if (i > 0)
                out += ',';
            writeFast(value[i], out);
        }
        out += ']';
        break;
    }
    case Json::objectValue: {
        out += '{';
        bool first = true;
        for (const std::string& name : value.getMemberNames()) {
            if (!first)
                out += ',';
            first = false;
            out += quoted(name);
            out += ':';
            writeFast(value[name], out);
        }
        out += '}';
        break;
    }
    default:
        out += scalarText(value);
        break;
    }
}

// Where the comment starting at `begin` ends: a line comment at its line
// break, a block comment after its "*/". npos for a block comment the text
// never closes (the reader takes one at the very end of a text, where nothing
// follows to swallow) and for anything that is no comment.
size_t commentEnd(const std::string& text, size_t begin)
{
    if (text.compare(begin, 2, "//") == 0) {
        const size_t lineBreak = text.find_first_of("\r\n", begin);
        return lineBreak == std::string::npos ? text.size() : lineBreak;
    }
    if (text.compare(begin, 2, "/*") == 0) {
        const size_t close = text.find("*/", begin + 2);
        return close == std::string::npos ? std::string::npos : close + 2;
    }
    return std::string::npos;
}

// The comments of `text` that read back as comments wherever the writer puts
// them. The writer moves comments: a value stored below another path carries
// its comments into the middle of the document, and text may follow a comment
// on its line. So a block comment that is never closed is dropped (it would
// swallow the rest of the file), and so is a comment holding a zero byte (the
// file is read up to the first one); the blanks at either end are cut, because
// the writer continues on the same line after a trailing blank. Every other
// comment is kept as it was.
std::string writableComments(const std::string& text)
{
    std::string kept;
    std::string gap;
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            gap += c;
            ++at;
            continue;
        }
        const size_t end = commentEnd(text, at);
        if (end == std::string::npos)
            break; // unclosed, or not a comment at all: nothing after it is safe
        const std::string comment = text.substr(at, end - at);
        if (comment.find('\0') == std::string::npos) {
            if (!kept.empty())
                kept += gap;
            kept += comment;
            gap.clear();
        }
        at = end;
    }
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r'))
        kept.pop_back();
    return kept;
}

std::string writableComment(const Json::Value& value, Json::CommentPlacement placement)
{
    if (!value.hasComment(placement))
        return std::string();
    return writableComments(value.getComment(placement));
}

} // namespace

bool JsonText::hasUnwritableComment(const Json::Value& value)
{
    for (int placement = 0; placement < Json::numberOfCommentPlacement; ++placement) {
        const auto where = static_cast<Json::CommentPlacement>(placement);
        if (!value.hasComment(where))
            continue;
        // Blanks at the ends are cut on writing; anything else lost is a comment dropped.
        std::string comment = value.getComment(where);
        const size_t first = comment.find_first_not_of(" \t\r\n");
        const size_t last = comment.find_last_not_of(" \t\r\n");
        comment = first == std::string::npos ? std::string() : comment.substr(first, last - first + 1);
        if (writableComments(comment) != comment)
            return true;
    }
    if (value.isArray() || value.isObject()) {
        for (const Json::Value& child : value) {
            if (hasUnwritableComment(child))
                return true;
        }
    }
    return false;
}

namespace {

// The styled writer of the older line, step for step: its layout rules
// (where a line break goes, when an array stays on one line, how comments
// sit) are what the settings file and the GetLocal answers look like.
class StyledWriter
{
public:
    std::string write(const Json::Value& root)
    {
        document_.clear();
        addChildValues_ = false;
        indentString_.clear();
        writeCommentBeforeValue(root);
        writeValue(root);
        writeCommentAfterValueOnSameLine(root);
        document_ += '\n';
        return document_;
    }

private:
    static constexpr int kRightMargin = 74;
    static constexpr size_t kIndentSize = 3;

    void writeValue(const Json::Value& value)
    {
        switch (value.type()) {
        case Json::arrayValue:
            writeArrayValue(value);
            break;
        case Json::objectValue: {
            const Json::Value::Members members = value.getMemberNames();
            if (members.empty()) {
                pushValue("{}");
                break;
            }
            writeWithIndent("{");
            indent();
            for (size_t i = 0; i < members.size(); ++i) {
                const Json::Value& child = value[members[i]];
                writeCommentBeforeValue(child);
                writeWithIndent(quoted(members[i]));
                document_ += " : ";
                writeValue(child);
                if (i + 1 == members.size()) {
                    writeCommentAfterValueOnSameLine(child);
                    break;
                }
                document_ += ',';
                writeCommentAfterValueOnSameLine(child);
            }
            unindent();
            writeWithIndent("}");
            break;
        }
        default:
            pushValue(scalarText(value));
            break;
        }
    }

    void writeArrayValue(const Json::Value& value)
    {
        const Json::ArrayIndex size = value.size();
        if (size == 0) {
            pushValue("[]");
            return;
        }
        if (isMultilineArray(value)) {
            writeWithIndent("[");
            indent();
            const bool hasChildValues = !childValues_.empty();
            const std::vector<std::string> childValues = childValues_;
            for (Json::ArrayIndex i = 0;;) {
                const Json::Value& child = value[i];
                writeCommentBeforeValue(child);
                if (hasChildValues) {
                    writeWithIndent(childValues[i]);
                } else {
                    writeIndent();
                    writeValue(child);
                }
                if (++i == size) {
                    writeCommentAfterValueOnSameLine(child);
                    break;
                }
                document_ += ',';
                writeCommentAfterValueOnSameLine(child);
            }
            unindent();
            writeWithIndent("]");
        } else {
            document_ += "[ ";
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0)
                    document_ += ", ";
                document_ += childValues_[i];
            }
            document_ += " ]";
        }
    }

    bool isMultilineArray(const Json::Value& value)
    {
        const Json::ArrayIndex size = value.size();
        bool multiline = static_cast<long long>(size) * 3 >= kRightMargin;
        childValues_.clear();
        for (Json::ArrayIndex i = 0; i < size && !multiline; ++i) {
            const Json::Value& child = value[i];
            multiline = (child.isArray() || child.isObject()) && child.size() > 0;
        }
        if (!multiline) {
            childValues_.reserve(size);
            addChildValues_ = true;
            long long lineLength = 4 + (static_cast<long long>(size) - 1) * 2;
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (hasComment(value[i]))
                    multiline = true;
                writeValue(value[i]);
                lineLength += static_cast<long long>(childValues_[i].size());
            }
            addChildValues_ = false;
            multiline = multiline || lineLength >= kRightMargin;
        }
        return multiline;
    }

    static bool hasComment(const Json::Value& value)
    {
        return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
               value.hasComment(Json::commentAfter);
    }

    void pushValue(const std::string& text)
    {
        if (addChildValues_)
            childValues_.push_back(text);
        else
            document_ += text;
    }

    void writeIndent()
    {
        if (!document_.empty()) {
            const char last = document_.back();
            if (last == ' ')
                return;
            if (last != '\n')
                document_ += '\n';
        }
        document_ += indentString_;
    }

    void writeWithIndent(const std::string& text)
    {
        writeIndent();
        document_ += text;
    }

    void indent() { indentString_ += std::string(kIndentSize, ' '); }
    void unindent() { indentString_.resize(indentString_.size() - kIndentSize); }

    void writeCommentBeforeValue(const Json::Value& value)
    {
        const std::string comment = writableComment(value, Json::commentBefore);
        if (comment.empty())
            return;
        document_ += '\n';
        writeIndent();
        for (size_t i = 0; i < comment.size(); ++i) {
            document_ += comment[i];
            if (comment[i] == '\n' && i + 1 < comment.size() && comment[i + 1] == '/')
                writeIndent();
        }
        document_ += '\n';
    }

    void writeCommentAfterValueOnSameLine(const Json::Value& value)
    {
        const std::string sameLine = writableComment(value, Json::commentAfterOnSameLine);
        if (!sameLine.empty())
            document_ += " " + sameLine;
        const std::string after = writableComment(value, Json::commentAfter);
        if (!after.empty()) {
            document_ += '\n';
            document_ += after;
            document_ += '\n';
        }
    }

    std::string document_;
    std::vector<std::string> childValues_;
    std::string indentString_;
    bool addChildValues_ = false;
};

// The member `key` of a page's parameter object: false when `object` can hold
// no members; `member` stays null when the key is missing or null.
bool findMember(const Json::Value& object, const char* key, const Json::Value*& member)
{
    member = nullptr;
    if (object.isNull())
        return true;
    if (!object.isObject())
        return false;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    if (found != nullptr && !found->isNull())
        member = found;
    return true;
}

} // namespace

bool JsonText::parse(const std::string& text, Json::Value& out)
{
    Json::Value parsed;
    try {
        // The classic reader is what the texts were written for: any value at the
        // root, comments kept with their values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
#pragma GCC diagnostic pop
        if (!reader.parse(text, parsed, true))
            return false;
    } catch (const std::exception&) {
        return false;
    }
    out.swap(parsed);
    return true;
}

bool JsonText::parse(const QString& text, Json::Value& out)
{
    return parse(text.toUtf8().toStdString(), out);
}

std::string JsonText::fast(const Json::Value& value)
{
    std::string out;
    writeFast(value, out);
    out += '\n';
    return out;
}

std::string JsonText::styled(const Json::Value& value)
{
    StyledWriter writer;
    return writer.write(value);
}

bool JsonText::hasMember(const Json::Value& object, const char* key)
{
    return object.isObject() && object.isMember(key);
}

bool JsonText::readText(const Json::Value& object, const char* key, QString& out)
{
    const Json::Value* member = nullptr;
    if (!findMember(object, key, member) || (member != nullptr && !member->isString()))
        return false;
    // Never a null QString, also for a missing member: pages could tell the two apart.
    out = member != nullptr ? textOf(*member) : QString("");
    return true;
}

bool JsonText::readInt(const Json::Value& object, const char* key, int& out)
{
    const Json::Value* member = nullptr;
    if (!findMember(object, key, member))
        return false;
    if (member == nullptr) {
        out = 0;
        return true;
    }
    switch (member->type()) {
    case Json::intValue:
    case Json::uintValue:
        if (!member->isInt())
            return false;
        out = member->asInt();
        return true;
    case Json::realValue: {
        const double real = member->asDouble();
        if (!(real > double(INT_MIN) - 1.0 && real < double(INT_MAX) + 1.0))
            return false;
        out = static_cast<int>(real);
        return true;
    }
    case Json::booleanValue:
        out = member->asBool() ? 1 : 0;
        return true;
    default:
        return false;
    }
}

QString JsonText::textOf(const Json::Value& value)
{
    if (!value.isString())
        return QString("");
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return QString::fromUtf8(begin, static_cast<qsizetype>(end - begin));
}

bool JsonText::boolOf(const Json::Value& value)
{
    switch (value.type()) {
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
        return value.asLargestInt() != 0;
    case Json::uintValue:
        return value.asLargestUInt() != 0;
    case Json::realValue:
        return value.asDouble() != 0.0;
    default:
        return false;
    }
}
