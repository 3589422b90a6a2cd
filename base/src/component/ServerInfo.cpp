#include "korvel/component/ServerInfo.h"

namespace Korvel::Component {

// Constant-initialised, so it exists before any static initialiser runs.
const ServerInfo localServerInfo = {};

} // namespace Korvel::Component
