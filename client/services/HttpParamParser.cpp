#include "services/HttpParamParser.h"

#include <cstring>

namespace {

// Where a name may begin; anything else between pairs is skipped.
bool startsName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' || c == '+';
}

} // namespace

CHttpParamParser::CHttpParamParser(const char* text, int len)
{
    if (text != nullptr && len > 0) {
        Parse(text, len);
    }
}

CHttpParamParser::~CHttpParamParser() = default;

bool CHttpParamParser::Parse(const char* text, int len)
{
    params.clear();
    if (text == nullptr || len <= 0) {
        return true;
    }
    // The text ends at its NUL or after len bytes, whichever comes first.
    const void* nul = std::memchr(text, 0, static_cast<size_t>(len));
    size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : static_cast<size_t>(len);
    if (length > 0 && text[0] == '&') {
        ++text;
        --length;
    }
    std::string work(text, length);
    if (work.empty() || work.back() != '&') {
        work += '&';
    }

    size_t position = 0;
    while (position < work.size()) {
        if (!startsName(work[position])) {
            ++position;
            continue;
        }
        const size_t equals = work.find('=', position);
        if (equals == std::string::npos) {
            break;
        }
        const size_t ampersand = work.find('&', position);
        if (ampersand < equals) {
            // A segment without '=' names nothing; the pair after it still counts.
            position = ampersand + 1;
            continue;
        }
        params.emplace(work.substr(position, equals - position),
                       work.substr(equals + 1, ampersand - equals - 1));
        position = ampersand + 1;
    }
    return true;
}
