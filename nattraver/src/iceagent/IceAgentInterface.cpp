#include "korvel/nattraver/IceAgent.h"

#include "korvel/component/ComponentErrors.h"
#include "korvel/infra/Random.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

bool IICEAgent::generateID(uint8_t* buf, unsigned len)
{
    if (buf == nullptr || len < 8) {
        KORVEL_NAT_LOG(1, "<ICE>CICEAgent::generateID len mast >= 8!\n");
        return false;
    }
    for (unsigned i = 0; i < len; ++i) {
        buf[i] = static_cast<uint8_t>(Infra::crtRand15() % 255);
    }
    return true;
}

bool IICEAgent::setConfig(const IceAgentConfig*)
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::setConnInfoHandler(ConnectionInfoHandler, void*)
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::startConnectCheck()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::setInvertMode()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved1()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved2()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved3()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved4()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved5()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved6()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved7()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved8()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved9()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved10()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved11()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved12()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved13()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved14()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved15()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved16()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved17()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved18()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved19()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved20()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved21()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved22()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved23()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved24()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved25()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved26()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved27()
{
    return Component::refuseReservedOperation();
}
bool IICEAgent::reserved28()
{
    return Component::refuseReservedOperation();
}

} // namespace Korvel::NATTraver
