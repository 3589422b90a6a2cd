#pragma once

#include <cstdint>

#include "korvel/infra/Mutex.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/Address.h"
#include "korvel/nattraver/NATEventDriver.h"
#include "korvel/nattraver/Socket.h"
#include "korvel/nattraver/StunClient.h"
#include "korvel/nattraver/stunclient/SCLink.h"

namespace Korvel::NATTraver {

// Sends binding requests from the caller's socket until a STUN server answers with the
// mapped address or the time limit passes, then reports once.
class CStunClient : public IStunClient
{
public:
    enum State
    {
        stateIdle = 0,
        stateConfigured = 1,
        stateBinding = 2,
        stateSendError = 3,
        stateTimedOut = 4,
        stateSuccess = 5,
    };

    static constexpr uint32_t kMaxTimeoutMs = 10000;
    // Ids of the requests of one binding that an answer may echo; each resend draws a new one.
    static constexpr int kRememberedIds = 16;
    static constexpr const char* kSoftware = "korvelstunclient";
    // Datagrams read in one tick at most.
    static constexpr int kMaxDatagramsPerTick = 64;

    class CFactory : public IStunClient::IFactory
    {
    public:
        static CFactory& instance();
        ~CFactory() override;
        const char* className() override;
        IStunClient* create() override;

    private:
        CFactory();
    };

    CStunClient();
    ~CStunClient() override;

    void destroy() override;
    Infra::CModuleVersion version() override;

    bool setConfig(const StunClientConfig* config) override;
    bool sendBindingRequest() override;

    // The event procedure; public so that a binding can be driven by hand with chosen times.
    bool heartbeat(uint64_t now);
    // Enters the binding state as sendBindingRequest does, with the start time given.
    bool beginBinding(uint64_t now);
    int getState();

    // The binding without a socket: the request goes to sink and answers
    // come in only through onDatagram (the socket is no longer read). With
    // heartbeat(now) and beginBinding(now) a binding runs under a chosen clock.
    void setDatagramSink(const CSCLink::DatagramSink& sink);
    // One datagram as it arrived (still inverted when the binding inverts).
    void onDatagram(const uint8_t* data, int len, const Address& from);

private:
    bool bindAsync();
    bool bindSync();
    void sendMessage();
    void recvMessage();
    // One datagram in a buffer of this client's own, inverted in place when the binding inverts.
    void dealDatagram(uint8_t* buffer, int len, const Address& from);
    void dealResponse(CStunMSG& msg, const Address& from);
    bool isOwnRequest(const uint8_t id[Stun::kTransactionIdSize]) const;
    void setState(int state);

    Memory::TSharedPtr<Socket> m_socket;
    char m_server[128];
    int m_port;
    bool m_async;
    uint32_t m_timeoutMs;
    StunResultHandler m_handler;
    void* m_userData;
    bool m_invert;
    MappedAddress m_result;
    Address m_serverAddress;
    Memory::TSharedPtr<CSCLink> m_link;
    Infra::CMutex m_mutex;
    int m_state;
    uint64_t m_lastSend;
    uint64_t m_start;
    bool m_sentAny;
    uint8_t m_sentIds[kRememberedIds][Stun::kTransactionIdSize];
    int m_sentIdCount;
    Memory::TSharedPtr<CNATEventDriver> m_driver;
};

} // namespace Korvel::NATTraver
