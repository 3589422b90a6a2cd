#pragma once

#include <cstdint>
#include <map>

#include "korvel/tou/proxy/PortKey.h"
#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Socket.h"

namespace Korvel::Tou {

// Ties each mapped local port to its target, its listening socket and that
// socket's descriptor. The core fills and empties the three tables together.
class CPortResource
{
public:
    using SocketPtr = Korvel::Memory::TSharedPtr<Korvel::NATTraver::Socket>;

    CPortResource();
    // Drops the tables; a listening socket nobody else holds closes here.
    ~CPortResource();

    CPortResource(const CPortResource&) = delete;
    CPortResource& operator=(const CPortResource&) = delete;

    // Replaces whatever the port had; no checks.
    void add(unsigned short port, const PortKey& key, const SocketPtr& socket);
    bool get(int fd, unsigned short& port, PortKey& key, SocketPtr& socket);
    bool getFd(unsigned short port, int& fd);
    bool getKey(unsigned short port, PortKey& key);
    // Replaces an existing key only; never adds one.
    bool updateKey(unsigned short port, const PortKey& key);
    bool isKeyExist(unsigned short port);
    void remove(unsigned short port);

private:
    Korvel::Infra::CMutex lock;
    std::map<uint16_t, PortKey> keys;
    std::map<uint16_t, SocketPtr> sockets;
    std::map<int, uint16_t> fdPorts;
};

} // namespace Korvel::Tou
