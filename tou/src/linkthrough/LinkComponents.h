#pragma once

#include "korvel/component/ComponentFactory.h"
#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

// A component of this process for a link attempt, or an empty holder with
// failureLine logged at level 1.
template <class T> Component::TComPtr<T> createLinkComponent(const char* failureLine)
{
    Component::TComPtr<T> made =
        Component::createComponent<T>(Component::ClassID{"Local"}, Component::localServerInfo);
    if (!made) {
        KORVEL_NAT_LOG(1, "%s", failureLine);
    }
    return made;
}

} // namespace Korvel::Tou
