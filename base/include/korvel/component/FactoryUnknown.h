#pragma once

namespace Korvel::Component {

// Base of every component factory. Each interface nests its own IFactory,
// which adds the creating operation; each implementation nests a CFactory.
class IFactoryUnknown
{
public:
    // Destruction does not withdraw the factory: a CFactory withdraws itself.
    virtual ~IFactoryUnknown();
    // The class name under which the factory enrolls ("Local" for this system's own).
    virtual const char* className() = 0;

    // Enters this factory into the registry under (interfaceId, className()).
    bool enrollFactory(const char* interfaceId);
    // Leaves the pair in the registry with no factory.
    bool withdrawFactory(const char* interfaceId);
};

} // namespace Korvel::Component
