#include "korvel/component/ComponentErrors.h"

#include "korvel/infra/Error.h"

#include <mutex>

namespace Korvel::Component {

void registerComponentErrors()
{
    // call_once rather than a bare flag: no caller returns before every text
    // is in the table.
    static std::once_flag once;
    std::call_once(once, [] {
        static const struct
        {
            unsigned code;
            const char* text;
        } texts[] = {
            {errorInterfaceNotFound, "Component error: interface not found!"},
            {errorClassNotFound, "Component error: class not found!"},
            {errorClientNotFound, "Component error: client not found!"},
            {errorClientNotExist, "Component error: client not exist!"},
            {errorNotLogin, "Component error: not login yet!"},
            {errorTryingLogin, "Component error: tring login!"},
            {errorUserNameNotValid, "Component error: user's name not valid!"},
            {errorPasswordNotValid, "Component error: password not valid!"},
            {errorPeerBlocked, "Component error: peer has been blocked!"},
            {errorPeerInBlacklist, "Component error: peer in blacklist!"},
            {errorUserNameUsed, "Component error: user's name has been used!"},
            {errorTooManyConnections, "Component error: too many connections!"},
            {errorNoAuthority, "Component error: no authority!"},
            {errorCreateObjectFailed, "Component error: creating object failed!"},
            {errorGetInstanceFailed, "Component error: getting instance failed!"},
            {errorLoginChallenge, "Component error: login challenge!"},
        };
        for (const auto& entry : texts) {
            Infra::registerErrorMessage(static_cast<int>(entry.code), entry.text);
        }
    });
}

bool refuseReservedOperation()
{
    Infra::setLastError(errorReservedOperation);
    return false;
}

} // namespace Korvel::Component
