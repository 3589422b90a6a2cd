#include "korvel/nattraver/SocketStartup.h"

namespace Korvel::NATTraver {

SocketStartup::SocketStartup() : m_started(true)
{
}

SocketStartup::~SocketStartup()
{
    m_started = false;
}

namespace {

const SocketStartup g_socketStartup;

} // namespace

} // namespace Korvel::NATTraver
