#pragma once

#include <cstdint>

#include "korvel/memory/SharedPtr.h"
#include "korvel/tou/channel/LinkThroughInfo.h"

namespace Korvel::Tou {

class CLinkThroughServerImpl;
class CProxyServerConfig;

// What the device-side proxy server sees of its link server.
class CLinkThroughServer
{
public:
    // Logs the device in and starts the "Link Through Server" thread.
    CLinkThroughServer(const char* serverAddress, uint16_t serverPort, const char* passwordKey,
                       const char* deviceId, const LinkResultHandler& result,
                       const Memory::TSharedPtr<CProxyServerConfig>& options);
    ~CLinkThroughServer();

    CLinkThroughServer(const CLinkThroughServer&) = delete;
    CLinkThroughServer& operator=(const CLinkThroughServer&) = delete;

    int getState();
    int getLinkCount();
    bool setProxyOption(unsigned int option, int value);
    int getProxyOption(unsigned int option);
    bool setDeviceInfo(const char* info);

    CLinkThroughServerImpl* impl() { return m_impl; }

private:
    CLinkThroughServerImpl* m_impl;
};

} // namespace Korvel::Tou
