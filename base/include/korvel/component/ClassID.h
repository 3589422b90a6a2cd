#pragma once

namespace Korvel::Component {

// Names an implementation of a component interface. For clients the part of
// the name before its first '.' names the client class.
struct ClassID
{
    const char* className;
};

} // namespace Korvel::Component
