#include "korvel/nattraver/StunClient.h"

#include "korvel/component/ComponentErrors.h"

namespace Korvel::NATTraver {

bool IStunClient::setConfig(const StunClientConfig*)
{
    return Component::refuseReservedOperation();
}
bool IStunClient::sendBindingRequest()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved1()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved2()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved3()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved4()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved5()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved6()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved7()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved8()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved9()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved10()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved11()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved12()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved13()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved14()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved15()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved16()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved17()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved18()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved19()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved20()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved21()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved22()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved23()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved24()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved25()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved26()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved27()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved28()
{
    return Component::refuseReservedOperation();
}
bool IStunClient::reserved29()
{
    return Component::refuseReservedOperation();
}

} // namespace Korvel::NATTraver
