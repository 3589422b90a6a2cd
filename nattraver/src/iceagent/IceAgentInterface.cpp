#include "korvel/nattraver/IceAgent.h"

#include "korvel/component/ComponentErrors.h"
#include "korvel/infra/Error.h"
#include "korvel/infra/Random.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::NATTraver {

namespace {

bool notImplemented()
{
    Infra::setLastError(Component::errorReservedOperation);
    return false;
}

} // namespace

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
    return notImplemented();
}
bool IICEAgent::setConnInfoHandler(ConnectionInfoHandler, void*)
{
    return notImplemented();
}
bool IICEAgent::startConnectCheck()
{
    return notImplemented();
}
bool IICEAgent::setInvertMode()
{
    return notImplemented();
}
bool IICEAgent::reserved1()
{
    return notImplemented();
}
bool IICEAgent::reserved2()
{
    return notImplemented();
}
bool IICEAgent::reserved3()
{
    return notImplemented();
}
bool IICEAgent::reserved4()
{
    return notImplemented();
}
bool IICEAgent::reserved5()
{
    return notImplemented();
}
bool IICEAgent::reserved6()
{
    return notImplemented();
}
bool IICEAgent::reserved7()
{
    return notImplemented();
}
bool IICEAgent::reserved8()
{
    return notImplemented();
}
bool IICEAgent::reserved9()
{
    return notImplemented();
}
bool IICEAgent::reserved10()
{
    return notImplemented();
}
bool IICEAgent::reserved11()
{
    return notImplemented();
}
bool IICEAgent::reserved12()
{
    return notImplemented();
}
bool IICEAgent::reserved13()
{
    return notImplemented();
}
bool IICEAgent::reserved14()
{
    return notImplemented();
}
bool IICEAgent::reserved15()
{
    return notImplemented();
}
bool IICEAgent::reserved16()
{
    return notImplemented();
}
bool IICEAgent::reserved17()
{
    return notImplemented();
}
bool IICEAgent::reserved18()
{
    return notImplemented();
}
bool IICEAgent::reserved19()
{
    return notImplemented();
}
bool IICEAgent::reserved20()
{
    return notImplemented();
}
bool IICEAgent::reserved21()
{
    return notImplemented();
}
bool IICEAgent::reserved22()
{
    return notImplemented();
}
bool IICEAgent::reserved23()
{
    return notImplemented();
}
bool IICEAgent::reserved24()
{
    return notImplemented();
}
bool IICEAgent::reserved25()
{
    return notImplemented();
}
bool IICEAgent::reserved26()
{
    return notImplemented();
}
bool IICEAgent::reserved27()
{
    return notImplemented();
}
bool IICEAgent::reserved28()
{
    return notImplemented();
}

} // namespace Korvel::NATTraver
