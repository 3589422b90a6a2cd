#include "app/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(JsonText::parse(text, value)) << text;
    return value;
}

// The library's own styled writer lays out ASCII documents exactly as the
// older line did; only its escaping of non-ASCII text differs.
std::string libraryStyled(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

} // namespace

TEST(JsonText, StyledTextUsesThreeSpacesAndShortArraysOnOneLine)
{
    const Json::Value value =
        parsed(R"({"b":[1,2,3],"a":1,"c":{"d":"x"},"e":[],"f":{},"g":null,"h":true,"i":1.5})");
    EXPECT_EQ(JsonText::styled(value), "{\n"
                                       "   \"a\" : 1,\n"
                                       "   \"b\" : [ 1, 2, 3 ],\n"
                                       "   \"c\" : {\n"
                                       "      \"d\" : \"x\"\n"
                                       "   },\n"
                                       "   \"e\" : [],\n"
                                       "   \"f\" : {},\n"
                                       "   \"g\" : null,\n"
                                       "   \"h\" : true,\n"
                                       "   \"i\" : 1.5\n"
                                       "}\n");
    EXPECT_EQ(JsonText::styled(Json::Value()), "null\n");
    EXPECT_EQ(JsonText::styled(Json::Value("x")), "\"x\"\n");
}

TEST(JsonText, StyledLayoutMatchesTheClassicWriterForAsciiDocuments)
{
    const char* documents[] = {
        R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26])",
        R"([{"a":1},{"b":[1,2]}])",
        R"({"list":["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccc","dd"]})",
        R"({"x":[[],{},[1]],"y":[[],{}],"z":{"deep":{"deeper":[null,false,-7,4294967295]}}})",
        R"({"user":{"history":[{"name":"a","stamp":1},{"name":"b","stamp":2}],"auto":{"autoLogin":1}}})",
        R"({"esc":"q\"b\\n\n\t\r\b\f\u0001/"})",
        R"({"real":0.1,"big":-9223372036854775808,"neg":-0.5,"exp":1e300})",
        "{\n// before a\n\"a\" : 1, // after a\n\"b\" : [1, 2] /* after b */\n}",
    };
    for (const char* document : documents) {
        const Json::Value value = parsed(document);
        EXPECT_EQ(JsonText::styled(value), libraryStyled(value)) << document;
    }
}

TEST(JsonText, WritersKeepUtf8AndEscapeControlCharactersInUpperCase)
{
    Json::Value value(Json::objectValue);
    value["name"] = "设备 ü";
    value["ctl"] = std::string("a\x1f"
                               "b\x7f",
                               4);
    EXPECT_EQ(JsonText::fast(value), "{\"ctl\":\"a\\u001Fb\x7f\",\"name\":\"设备 ü\"}\n");
    EXPECT_EQ(JsonText::styled(value), "{\n   \"ctl\" : \"a\\u001Fb\x7f\",\n   \"name\" : \"设备 ü\"\n}\n");
    Json::Value nul(std::string("a\0b", 3));
    EXPECT_EQ(JsonText::fast(nul), "\"a\\u0000b\"\n");
}

TEST(JsonText, FastTextIsOneLineInByteOrderWithLineFeed)
{
    const Json::Value value =
        parsed(R"({"code":0,"data":{"nWidth":1920,"nHeight":1080},"Z":[1,"x",null,[]],"a":{}})");
    EXPECT_EQ(JsonText::fast(value),
              "{\"Z\":[1,\"x\",null,[]],\"a\":{},\"code\":0,\"data\":{\"nHeight\":1080,\"nWidth\":1920}}\n");
    EXPECT_EQ(JsonText::fast(Json::Value(2.0)), "2\n");
    EXPECT_EQ(JsonText::fast(Json::Value(0.1)), "0.10000000000000001\n");
}

TEST(JsonText, ParseRefusesWhatIsNotJsonWithoutThrowing)
{
    Json::Value out("kept");
    EXPECT_FALSE(JsonText::parse(std::string(), out));
    EXPECT_FALSE(JsonText::parse(std::string("{\"a\":"), out));
    EXPECT_FALSE(JsonText::parse(std::string("{'a':1}"), out));
    EXPECT_FALSE(JsonText::parse(std::string(5000, '['), out));
    EXPECT_EQ(out.asString(), "kept");
    EXPECT_TRUE(JsonText::parse(QString::fromUtf8("{\"p\":\"设备\"} // note"), out));
    EXPECT_EQ(JsonText::textOf(out["p"]), QString::fromUtf8("设备"));
}

TEST(JsonText, StyledTextNeverLetsACommentSwallowWhatFollows)
{
    // A line comment with a trailing blank: the closing brace or the next
    // element used to land inside it.
    EXPECT_EQ(JsonText::styled(parsed("{\"a\":1 // x \n}")), "{\n   \"a\" : 1 // x\n}\n");
    EXPECT_EQ(JsonText::styled(parsed("{\"a\":[1 // x \n, 2]}")), "{\n"
                                                                  "   \"a\" : [\n"
                                                                  "      1, // x\n"
                                                                  "      2\n"
                                                                  "   ]\n"
                                                                  "}\n");

    // A block comment the reader takes only because the text ends: dropped,
    // wherever the value goes.
    const Json::Value open = parsed("2/*/");
    EXPECT_TRUE(JsonText::hasUnwritableComment(open));
    Json::Value placed;
    placed["a"] = open;
    placed["b"] = 3;
    EXPECT_EQ(JsonText::styled(placed), "{\n   \"a\" : 2,\n   \"b\" : 3\n}\n");
    EXPECT_EQ(JsonText::styled(parsed("[1, 2]\n// kept\n/* not closed /")), "[ 1, 2 ]\n// kept\n\n");

    // A zero byte in a comment would cut the file short where it is read back.
    const Json::Value zero = parsed(std::string("{\"a\":1 // x\0y\n,\"b\":2}", 22));
    EXPECT_TRUE(JsonText::hasUnwritableComment(zero));
    EXPECT_EQ(JsonText::styled(zero), "{\n   \"a\" : 1,\n   \"b\" : 2\n}\n");

    // Closed comments, and blanks around them, are nothing to refuse.
    EXPECT_FALSE(
        JsonText::hasUnwritableComment(parsed("/* a */ // b \n{\"a\":[1 /* c */, 2 // d \n]} // e ")));
}

// Every comment the reader takes, put at every place between the bytes of a
// few documents (inside strings too, where it is text), and the value then
// stored where the settings store puts values (the root, a member, an array
// element): the styled text holds no zero byte and reads back, with nothing
// left over, as the same value.
TEST(JsonText, StyledTextOfAnyAcceptedCommentReadsBackAsTheSameValue)
{
    const std::string documents[] = {
        R"({"a":1,"b":[1,"x",{"c":null}],"d":{"e":[]},"f":[[1,2],{}]})",
        R"([1,[2,3],{},"y"])",
        "7",
    };
    const std::string comments[] = {
        "// x \n", "//\n",   "// x\r\n",    "/* y */",         "/* two\nlines */",
        "/*/",     "/* z /", "\n// w \n\n", "/* a */ // b \n", std::string("// zero\0byte\n", 13),
    };
    Json::CharReaderBuilder strict;
    strict["allowComments"] = true;
    strict["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> checker(strict.newCharReader());
    int accepted = 0;
    for (const std::string& document : documents) {
        for (size_t at = 0; at <= document.size(); ++at) {
            for (const std::string& comment : comments) {
                const std::string text = document.substr(0, at) + comment + document.substr(at);
                Json::Value value;
                if (!JsonText::parse(text, value))
                    continue;
                ++accepted;
                Json::Value placed;
                placed["in"]["member"] = value;
                placed["list"].append(value);
                placed["list"].append(Json::Value("after"));
                placed["z"] = 1;
                for (const Json::Value& root : {value, placed}) {
                    const std::string written = JsonText::styled(root);
                    SCOPED_TRACE("text: " + text + "\nwritten: " + written);
                    EXPECT_EQ(written.find('\0'), std::string::npos);
                    Json::Value back;
                    ASSERT_TRUE(JsonText::parse(written, back));
                    EXPECT_EQ(back, root);
                    EXPECT_FALSE(JsonText::hasUnwritableComment(back));
                    Json::Value strictBack;
                    EXPECT_TRUE(checker->parse(written.data(), written.data() + written.size(), &strictBack,
                                               nullptr));
                    EXPECT_EQ(JsonText::styled(back), JsonText::styled(parsed(JsonText::styled(back))));
                }
            }
        }
    }
    EXPECT_GT(accepted, 300);
}

TEST(JsonText, MemberReadsReportWrongTypesInsteadOfThrowing)
{
    const Json::Value object =
        parsed(R"({"s":"t","n":5,"r":-2.7,"b":true,"a":[1],"o":{},"z":null,"big":5000000000})");
    struct Case
    {
        const char* key;
        bool textOk;
        const char* text;
        bool intOk;
        int number;
    } cases[] = {
        {"s", true, "t", false, 0}, {"n", false, "", true, 5},      {"r", false, "", true, -2},
        {"b", false, "", true, 1},  {"a", false, "", false, 0},     {"o", false, "", false, 0},
        {"z", true, "", true, 0},   {"missing", true, "", true, 0}, {"big", false, "", false, 0},
    };
    for (const Case& c : cases) {
        QString text("unset");
        int number = -99;
        EXPECT_EQ(JsonText::readText(object, c.key, text), c.textOk) << c.key;
        if (c.textOk) {
            EXPECT_EQ(text, QString(c.text)) << c.key;
            EXPECT_FALSE(text.isNull()) << c.key;
        }
        EXPECT_EQ(JsonText::readInt(object, c.key, number), c.intOk) << c.key;
        if (c.intOk) {
            EXPECT_EQ(number, c.number) << c.key;
        }
    }
    QString text;
    int number = 0;
    for (const char* notObject : {"[1]", "7", "\"x\""}) {
        const Json::Value root = parsed(notObject);
        EXPECT_FALSE(JsonText::hasMember(root, "s"));
        EXPECT_FALSE(JsonText::readText(root, "s", text));
        EXPECT_FALSE(JsonText::readInt(root, "s", number));
    }
    // Parameters "null" have no members: every text reads empty, never null.
    text = QStringLiteral("unset");
    EXPECT_TRUE(JsonText::readText(Json::Value(), "s", text));
    EXPECT_TRUE(text.isEmpty());
    EXPECT_FALSE(text.isNull());
    EXPECT_TRUE(JsonText::boolOf(Json::Value(1)));
    EXPECT_FALSE(JsonText::boolOf(Json::Value("1")));
    EXPECT_EQ(JsonText::textOf(Json::Value(3)), QString(""));
}
