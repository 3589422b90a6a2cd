#pragma once

#include "korvel/component/FactoryUnknown.h"
#include "korvel/infra/ReentrantMutex.h"

#include <map>
#include <string>

namespace Korvel::Component {

// interface id -> class name -> factory (not owned). Pairs are never removed:
// a withdrawn factory leaves its pair with null.
struct FactoryRegistry
{
    Infra::CReentrantMutex lock;
    std::map<std::string, std::map<std::string, IFactoryUnknown*>> interfaces;
};

FactoryRegistry& factoryRegistry();

} // namespace Korvel::Component
