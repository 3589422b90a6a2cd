#pragma once

#include <string>

namespace Korvel::Infra {

// Codes of the calling thread's last-error slot. The base library's codes lie
// at 0x10000000 and up, the component layer's at 0x10030000 and up.
enum ErrorCode : unsigned
{
    errorSetLocalTime = 0x1000000E,   // the system refused to set the local time
    errorSetTimeHook = 0x1000000F,    // the set-time hook reported failure
    errorComponentBase = 0x10030000,  // the sixteen component errors: base .. base + 15
    errorNotImplemented = 0x10030010, // reserved interface operation, no text
};

// The calling thread's last error code; per thread, never shared.
bool setLastError(unsigned code);
// 0 when this thread never set one.
unsigned getLastError();

// Stores the text for the code, replacing an earlier one; null is stored as "".
bool registerErrorMessage(int code, const char* text);
bool registerErrorMessage(int code, const std::string& text);
// The stored text or "" when the code has none. The pointer stays valid for
// the life of the process, even after the code's text is replaced.
const char* findErrorMessage(int code);
std::string findErrorMessageString(int code);

} // namespace Korvel::Infra
