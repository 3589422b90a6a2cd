#pragma once

namespace Korvel::Component {

// Codes of the component layer in the calling thread's last-error slot.
enum ComponentError : unsigned
{
    errorInterfaceNotFound = 0x10030000,
    errorClassNotFound = 0x10030001,
    errorClientNotFound = 0x10030002,
    errorClientNotExist = 0x10030003,
    errorNotLogin = 0x10030004,
    errorTryingLogin = 0x10030005,
    errorUserNameNotValid = 0x10030006,
    errorPasswordNotValid = 0x10030007,
    errorPeerBlocked = 0x10030008,
    errorPeerInBlacklist = 0x10030009,
    errorUserNameUsed = 0x1003000A,
    errorTooManyConnections = 0x1003000B,
    errorNoAuthority = 0x1003000C,
    errorCreateObjectFailed = 0x1003000D,
    errorGetInstanceFailed = 0x1003000E,
    errorLoginChallenge = 0x1003000F,
    // An interface operation the component does not implement; it has no text.
    errorReservedOperation = 0x10030010,
};

// Enters the texts of 0x10030000 to 0x1003000F in the error-message table;
// only the first call in the process does anything.
void registerComponentErrors();

// What every reserved interface operation does: stores errorReservedOperation
// as the last error and answers false.
bool refuseReservedOperation();

} // namespace Korvel::Component
