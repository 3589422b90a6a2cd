#include "korvel/nattraver/StunClient.h"

#include "korvel/component/ComponentErrors.h"
#include "korvel/infra/Error.h"

namespace Korvel::NATTraver {

namespace {

bool notImplemented()
{
    Infra::setLastError(Component::errorReservedOperation);
    return false;
}

} // namespace

bool IStunClient::setConfig(const StunClientConfig*)
{
    return notImplemented();
}
bool IStunClient::sendBindingRequest()
{
    return notImplemented();
}
bool IStunClient::reserved1()
{
    return notImplemented();
}
bool IStunClient::reserved2()
{
    return notImplemented();
}
bool IStunClient::reserved3()
{
    return notImplemented();
}
bool IStunClient::reserved4()
{
    return notImplemented();
}
bool IStunClient::reserved5()
{
    return notImplemented();
}
bool IStunClient::reserved6()
{
    return notImplemented();
}
bool IStunClient::reserved7()
{
    return notImplemented();
}
bool IStunClient::reserved8()
{
    return notImplemented();
}
bool IStunClient::reserved9()
{
    return notImplemented();
}
bool IStunClient::reserved10()
{
    return notImplemented();
}
bool IStunClient::reserved11()
{
    return notImplemented();
}
bool IStunClient::reserved12()
{
    return notImplemented();
}
bool IStunClient::reserved13()
{
    return notImplemented();
}
bool IStunClient::reserved14()
{
    return notImplemented();
}
bool IStunClient::reserved15()
{
    return notImplemented();
}
bool IStunClient::reserved16()
{
    return notImplemented();
}
bool IStunClient::reserved17()
{
    return notImplemented();
}
bool IStunClient::reserved18()
{
    return notImplemented();
}
bool IStunClient::reserved19()
{
    return notImplemented();
}
bool IStunClient::reserved20()
{
    return notImplemented();
}
bool IStunClient::reserved21()
{
    return notImplemented();
}
bool IStunClient::reserved22()
{
    return notImplemented();
}
bool IStunClient::reserved23()
{
    return notImplemented();
}
bool IStunClient::reserved24()
{
    return notImplemented();
}
bool IStunClient::reserved25()
{
    return notImplemented();
}
bool IStunClient::reserved26()
{
    return notImplemented();
}
bool IStunClient::reserved27()
{
    return notImplemented();
}
bool IStunClient::reserved28()
{
    return notImplemented();
}
bool IStunClient::reserved29()
{
    return notImplemented();
}

} // namespace Korvel::NATTraver
