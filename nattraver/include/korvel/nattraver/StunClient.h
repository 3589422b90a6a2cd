#pragma once

#include <cstdint>

#include "korvel/component/FactoryUnknown.h"
#include "korvel/component/Unknown.h"
#include "korvel/infra/Function.h"
#include "korvel/nattraver/StunClientConfig.h"

namespace Korvel::NATTraver {

// Learns the mapped address of a UDP socket the caller owns.
class IStunClient : public Component::IUnknown
{
public:
    class IFactory : public Component::IFactoryUnknown
    {
    public:
        virtual IStunClient* create() = 0;
    };

    static const char* interfaceId() { return "StunClient"; }

    virtual bool setConfig(const StunClientConfig* config);
    virtual bool sendBindingRequest();

    // Reserved operations: each stores 0x10030010 as the last error and answers false.
    virtual bool reserved1();
    virtual bool reserved2();
    virtual bool reserved3();
    virtual bool reserved4();
    virtual bool reserved5();
    virtual bool reserved6();
    virtual bool reserved7();
    virtual bool reserved8();
    virtual bool reserved9();
    virtual bool reserved10();
    virtual bool reserved11();
    virtual bool reserved12();
    virtual bool reserved13();
    virtual bool reserved14();
    virtual bool reserved15();
    virtual bool reserved16();
    virtual bool reserved17();
    virtual bool reserved18();
    virtual bool reserved19();
    virtual bool reserved20();
    virtual bool reserved21();
    virtual bool reserved22();
    virtual bool reserved23();
    virtual bool reserved24();
    virtual bool reserved25();
    virtual bool reserved26();
    virtual bool reserved27();
    virtual bool reserved28();
    virtual bool reserved29();
};

} // namespace Korvel::NATTraver
