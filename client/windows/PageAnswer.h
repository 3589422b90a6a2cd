#pragma once

#include <QString>

#include <initializer_list>
#include <utility>

// The answer forms every page command set shares, and the key readers of the
// commands that answer with a "code" object. One copy, so the windows that add
// commands of their own answer byte for byte as the shared ones do.
namespace PageAnswer {

// {"result" : "success"} and {"result" : "failed"}, spaces and all.
const QString& Success();
const QString& Failed();
// {"code":N} on one line, ended by a line feed.
QString Code(int code);

// Parameters that are not JSON answer {"code":10004}; a missing key, or a key
// of the wrong type, {"code":10001}. True when every key was read; `result`
// is then untouched.
bool ReadTextKeys(const QString& params, std::initializer_list<std::pair<const char*, QString*>> keys,
                  QString& result);
bool ReadIntKeys(const QString& params, std::initializer_list<std::pair<const char*, int*>> keys,
                 QString& result);

} // namespace PageAnswer
