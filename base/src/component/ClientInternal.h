#pragma once

#include "korvel/component/Client.h"
#include "korvel/component/StatusProcList.h"
#include "korvel/infra/Mutex.h"
#include "korvel/infra/Time.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Korvel::Component {

// The owned copy of a ServerInfo; null texts are held as empty.
struct StoredServerInfo
{
    std::string address;
    int32_t port = 0;
    std::string userName;
    std::string password;
    std::string serviceName;
    uint8_t protocol = 0;
    uint8_t encryption = 0;
    std::string deviceId;
    std::string deviceType;
    std::string domain;
    std::string description;
    int32_t channel = 0;
    std::string proxyAddress;
    uint8_t proxyType = 0;
    int32_t proxyPort = 0;
    int32_t timeoutMs = 0;
    std::string proxyUserName;
    std::string proxyPassword;
    std::string comment;
};

struct ClientInternal
{
    ClientInternal() : statusProcs(8) {}

    std::string className;
    StoredServerInfo server;
    std::atomic<bool> userNameSaved{false};
    // 0 created, 1 logined, 2 broken.
    std::atomic<int32_t> state{0};
    Infra::CTime loginTime;
    std::atomic<uint64_t> lastUseMs{0};
    bool pinned = false;
    std::atomic<int32_t> inUse{0};
    std::atomic<void*> customData{nullptr};
    StatusProcList statusProcs;
    // Guards the user name and loginTime, which several threads may touch.
    Infra::CMutex lock;
    // Held across a state test and the login or check it leads to, so that a
    // client is driven by one thread at a time.
    Infra::CMutex driveLock;
};

ClientInternal* clientInternalOf(IClient* client);

} // namespace Korvel::Component
