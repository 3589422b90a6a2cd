#pragma once

#include <map>
#include <string>

// The name=value pairs of a query text joined by '&'. Values keep their '%'
// escapes and '+' signs: nothing is decoded.
class CHttpParamParser
{
public:
    explicit CHttpParamParser(const char* text = nullptr, int len = 0);
    virtual ~CHttpParamParser();

    // Refills params from at most len bytes of text (less when a NUL comes
    // first); the first value of a name wins. Always true.
    bool Parse(const char* text, int len);

    std::map<std::string, std::string> params;
};
