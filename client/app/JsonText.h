#pragma once

#include <QString>

#include <json/value.h>

#include <string>

// Every JSON text the client reads or writes goes through here, so the texts
// pages and the settings file see stay those of the older jsoncpp line:
// three-space styled text and the one-line fast text, UTF-8 bytes written as
// they are, control characters as upper-case \u escapes. The installed jsoncpp
// writes tabs and \u-escapes non-ASCII, so the writers are our own.
//
// Reading never throws: a wrong type is reported as a failed read, because an
// exception unwinding through a Qt slot or the page bridge ends the process.
class JsonText
{
public:
    // The classic reader with comments kept. False for text that is not JSON
    // (an empty text is not JSON) and for nesting deep enough to make the
    // library give up; `out` is untouched then.
    static bool parse(const std::string& text, Json::Value& out);
    static bool parse(const QString& text, Json::Value& out);

    // One line, no spaces, members in byte order of their names, "\n" at the end.
    static std::string fast(const Json::Value& value);
    // Three-space indentation, "name" : value, short arrays on one line, "\n" at the end.
    static std::string styled(const Json::Value& value);

    // Whether the value (at any depth) carries a comment that styled() cannot
    // write back: a block comment never closed, which the reader takes at the
    // very end of a text, or one holding a zero byte. styled() drops those,
    // as it cuts the blanks at the ends of every comment, and keeps the rest.
    static bool hasUnwritableComment(const Json::Value& value);

    static QString fastQ(const Json::Value& value) { return QString::fromUtf8(fast(value)); }
    static QString styledQ(const Json::Value& value) { return QString::fromUtf8(styled(value)); }

    // Member access for page parameters. `object` must be an object (or null,
    // which has no members); anything else fails.
    static bool hasMember(const Json::Value& object, const char* key);
    // A missing or null member reads as ""; a string reads as its UTF-8 text;
    // any other type fails.
    static bool readText(const Json::Value& object, const char* key, QString& out);
    // A missing or null member reads as 0; integral numbers in range read as
    // they are, reals are cut toward zero, booleans as 0 or 1; text, arrays,
    // objects and numbers outside the signed 32-bit range fail.
    static bool readInt(const Json::Value& object, const char* key, int& out);

    // Safe reads of settings values: text only from a string, a flag from a
    // boolean or a number (non-zero is true), never an exception.
    static QString textOf(const Json::Value& value);
    static bool boolOf(const Json::Value& value);
};
