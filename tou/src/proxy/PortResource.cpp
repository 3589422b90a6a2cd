#include "korvel/tou/proxy/PortResource.h"

#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelError;

CPortResource::CPortResource() = default;

CPortResource::~CPortResource()
{
    Korvel::Infra::CMutexGuard guard(lock);
    fdPorts.clear();
    sockets.clear();
    keys.clear();
}

void CPortResource::add(unsigned short port, const PortKey& key, const SocketPtr& socket)
{
    Korvel::Infra::CMutexGuard guard(lock);
    keys[port] = key;
    sockets[port] = socket;
    if (socket) {
        fdPorts[socket->getFd()] = port;
    }
}

bool CPortResource::get(int fd, unsigned short& port, PortKey& key, SocketPtr& socket)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const auto portEntry = fdPorts.find(fd);
    if (portEntry == fdPorts.end()) {
        KORVEL_NAT_LOG(logLevelError, "can not find fd [%d]\r\n", fd);
        return false;
    }
    const uint16_t found = portEntry->second;
    const auto socketEntry = sockets.find(found);
    if (socketEntry == sockets.end()) {
        KORVEL_NAT_LOG(logLevelError, "can not find socket with port [%d]\r\n", found);
        return false;
    }
    const auto keyEntry = keys.find(found);
    if (keyEntry == keys.end()) {
        KORVEL_NAT_LOG(logLevelError, "can not find key with port [%d]\r\n", found);
        return false;
    }
    port = found;
    key = keyEntry->second;
    socket = socketEntry->second;
    return true;
}

bool CPortResource::getFd(unsigned short port, int& fd)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const auto entry = sockets.find(port);
    if (entry == sockets.end()) {
        return false;
    }
    if (!entry->second) {
        KORVEL_NAT_LOG(logLevelError, "socket with port [%d] is not exist.\r\n", port);
        return false;
    }
    fd = entry->second->getFd();
    return true;
}

bool CPortResource::getKey(unsigned short port, PortKey& key)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const auto entry = keys.find(port);
    if (entry == keys.end()) {
        KORVEL_NAT_LOG(logLevelError, "key with port [%d] is not exist.\r\n", port);
        return false;
    }
    key = entry->second;
    return true;
}

bool CPortResource::updateKey(unsigned short port, const PortKey& key)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const auto entry = keys.find(port);
    if (entry == keys.end()) {
        KORVEL_NAT_LOG(logLevelError, "key with port [%d] is not exist.\r\n", port);
        return false;
    }
    entry->second = key;
    return true;
}

bool CPortResource::isKeyExist(unsigned short port)
{
    Korvel::Infra::CMutexGuard guard(lock);
    return keys.find(port) != keys.end();
}

void CPortResource::remove(unsigned short port)
{
    Korvel::Infra::CMutexGuard guard(lock);
    keys.erase(port);
    const auto entry = sockets.find(port);
    if (entry == sockets.end()) {
        return;
    }
    if (entry->second) {
        // Only the current socket's descriptor: an older one that shared the
        // port may since have been reused by the system for another socket.
        const auto fdEntry = fdPorts.find(entry->second->getFd());
        if (fdEntry != fdPorts.end() && fdEntry->second == port) {
            fdPorts.erase(fdEntry);
        }
    }
    sockets.erase(entry);
}

} // namespace Korvel::Tou
