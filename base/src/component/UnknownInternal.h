#pragma once

#include "korvel/component/ObjectTable.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Korvel::Component {

struct UnknownInternal
{
    // The creation reference is counted from the start.
    std::atomic<int32_t> refCount{1};
    // 1 once some holder has claimed the creation reference.
    std::atomic<int32_t> instance{0};
    // True while the object stands in its component-map entry's instances.
    std::atomic<bool> listed{false};
    // Written before the object is handed out, read by its last release.
    std::string className;
    Detail::CObjectTable* objectTable = nullptr;
};

} // namespace Korvel::Component
