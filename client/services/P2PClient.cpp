#include "services/P2PClient.h"

#include "KVProxy.h"

#include <QMutexLocker>

#include <cstring>

CP2PClient::CP2PClient() : proxyHandle(nullptr)
{
    checkTimer.setInterval(kCheckIntervalMs);
    stateTimer.setInterval(kStateIntervalMs);
    connect(&checkTimer, &QTimer::timeout, this, &CP2PClient::OnP2PPortCheckTimeout);
    connect(&stateTimer, &QTimer::timeout, this, &CP2PClient::OnP2PPortStateTimeout);
}

CP2PClient::~CP2PClient()
{
    if (proxyHandle) {
        // Ends every port and channel of the proxy client at once.
        KVProxyClientRelease(proxyHandle);
        proxyHandle = nullptr;
    }
    pendingPorts.clear();
    readyPorts.clear();
    checkTimer.stop();
    stateTimer.stop();
}

void CP2PClient::SetOptions()
{
    // Both also fail harmlessly without a handle; a later init tries again.
    KVProxySetOption(proxyHandle, KVProxyOptionRelay, 1);
    KVProxySetOption(proxyHandle, KVProxyOptionPortGuess, 1);
}

void CP2PClient::Init(const char* serverHost, int serverPort, const char* passwordKey)
{
    if (proxyHandle)
        return;
    proxyHandle = KVProxyClientInit(serverHost, static_cast<unsigned short>(serverPort), passwordKey);
    SetOptions();
}

void CP2PClient::InitEx(const char* serverHost, int serverPort, const char* passwordKey,
                        const char* clientName)
{
    if (proxyHandle)
        return;
    proxyHandle =
        KVProxyClientInitEx(serverHost, static_cast<unsigned short>(serverPort), passwordKey, clientName);
    SetOptions();
}

void CP2PClient::Init(const std::string& serverHost, int serverPort, const std::string& passwordKey)
{
    Init(serverHost.c_str(), serverPort, passwordKey.c_str());
}

int CP2PClient::OpenPort(const QString& deviceId, int targetPort)
{
    if (readyPorts.contains(deviceId))
        return 0;
    if (pendingPorts.contains(deviceId))
        return 1;
    if (!proxyHandle)
        return -1;
    int localPort = 0;
    const QByteArray id = deviceId.toLocal8Bit();
    if (KVProxyClientAddPort(proxyHandle, id.constData(), static_cast<unsigned short>(targetPort),
                             &localPort) != 0)
        return -1;
    {
        QMutexLocker locker(&portLock);
        pendingPorts.insert(deviceId, localPort);
    }
    if (!checkTimer.isActive())
        checkTimer.start();
    if (!stateTimer.isActive())
        stateTimer.start();
    return 1;
}

int CP2PClient::QueryPort(const QString& deviceId, int targetPort, int& localPort)
{
    QMutexLocker locker(&portLock);
    if (!proxyHandle)
        return 0;
    auto found = readyPorts.find(deviceId);
    if (found == readyPorts.end()) {
        locker.unlock();
        return OpenPort(deviceId, targetPort);
    }
    const int port = found.value();
    KVProxyRemoteInfo info;
    if (KVProxyClientQueryRemoetInfo(proxyHandle, static_cast<unsigned short>(port), &info) != 0) {
        readyPorts.erase(found);
        // The old mapping may still be in the proxy client with a channel that
        // is not connected now; it goes before the device is mapped anew, so
        // no listener is left behind (-1 when it was gone already).
        KVProxyClientDelPort(proxyHandle, static_cast<unsigned short>(port));
        locker.unlock();
        return OpenPort(deviceId, targetPort);
    }
    // The record's text is bounded by its array, terminated or not.
    const QByteArray id = deviceId.toLocal8Bit();
    const size_t length = strnlen(info.deviceId, sizeof info.deviceId);
    if (size_t(id.size()) == length && std::memcmp(id.constData(), info.deviceId, length) == 0)
        localPort = port;
    return 0;
}

void CP2PClient::OnP2PPortCheckTimeout()
{
    if (!proxyHandle)
        return;
    QMutexLocker locker(&portLock);
    for (auto it = pendingPorts.begin(); it != pendingPorts.end();) {
        int state = 0;
        KVProxyClientChannelstate(proxyHandle, static_cast<unsigned short>(it.value()), &state);
        if (state == KVProxyChannelConnected) {
            readyPorts.insert(it.key(), it.value());
            it = pendingPorts.erase(it);
        } else if (state == KVProxyChannelConnecting) {
            ++it;
        } else {
            // The proxy client holds nothing for the port any more (its link
            // failed): the next request maps the device anew.
            it = pendingPorts.erase(it);
        }
    }
}

void CP2PClient::OnP2PPortStateTimeout()
{
    if (!proxyHandle)
        return;
    QMutexLocker locker(&portLock);
    for (auto it = readyPorts.begin(); it != readyPorts.end();) {
        int state = 0;
        KVProxyClientChannelstate(proxyHandle, static_cast<unsigned short>(it.value()), &state);
        if (state == KVProxyChannelConnected)
            ++it;
        else
            it = readyPorts.erase(it);
    }
}
