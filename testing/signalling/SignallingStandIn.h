#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Korvel::Testing {

// A signalling server for tests, on one UDP socket of 127.0.0.1 (or of a
// documentation address inside a test's own network namespace). It answers
// what the tunnel's client and device ends send:
//   KVGET /probe/p2psrv                200 OK
//   KVGET /online/p2psrv/<id>          200, body DS and US ":<own port>"
//   KVGET /probe/device/<id>           200 for a device heard within 75 s, else 404
//   KVGET /info/device/<id>            200 with the device's last heartbeat body, else 404
//   KVGET /setup/device/<id>           200; the sender becomes the device's endpoint
//   GET /heartbeat/device/<id>         "HTTP/1.1 200 OK" with CSeq 0; endpoint and info refreshed
//                                      (a fixed answer set for the path is sent
//                                      instead, with CSeq 0, and refreshes nothing)
//   KVGET /online/relay                200, body Address = the relay address set
//   /device/<id>/<operation>           forwarded to the device's endpoint from
//                                      this socket, CSeq kept, PubAddr (the
//                                      sender's address) added when absent;
//                                      the device's answers go back by CSeq
//   STUN binding request (plain or every byte complemented)
//                                      binding answer with MAPPED-ADDRESS, in kind
// Anything else gets 404. Every datagram in and out is recorded.
class CSignallingStandIn
{
public:
    struct Datagram
    {
        uint64_t timeMs; // steady clock, milliseconds since the stand-in started
        bool incoming;   // false: sent by the stand-in
        std::string ip;  // the sender (incoming) or the destination
        uint16_t port;
        std::string bytes;
    };

    // A request as the stand-in read it.
    struct Request
    {
        std::string method;
        std::string path;
        bool hasCSeq = false;
        int cseq = 0;
        std::string body;
    };

    // Binds bindIp:port (0: a free port) and starts serving; port() is 0
    // when binding failed.
    explicit CSignallingStandIn(uint16_t port = 0, const std::string& bindIp = "127.0.0.1");
    ~CSignallingStandIn();

    CSignallingStandIn(const CSignallingStandIn&) = delete;
    CSignallingStandIn& operator=(const CSignallingStandIn&) = delete;

    uint16_t port() const { return m_port; }

    // Fault switches.
    // Answer nothing, forward nothing (datagrams are still recorded).
    void setDropAll(bool on) { m_dropAll = on; }
    // The first copy of each CSeq gets "401 Unauthorized" with a Date
    // dateBehindSeconds behind the real time; later copies are served.
    void setUnauthorizedFirst(bool on, int dateBehindSeconds = 30);
    // Requests for devices are not forwarded.
    void setSwallowForwarding(bool on) { m_swallow = on; }
    // Mapped addresses and added PubAddr values name 127.0.0.2:9 instead of the sender.
    void setBlind(bool on) { m_blind = on; }
    // LocalAddr values of forwarded requests and of the device's answers name
    // port 9: with setBlind, no address either end learns answers, so no
    // direct check succeeds while the rest of the exchange goes on.
    void setHideLocal(bool on) { m_hideLocal = on; }
    // STUN requests go unanswered.
    void setDropStun(bool on) { m_dropStun = on; }
    // Before each answer, the same answer with another CSeq and status 500.
    void setStrayFirst(bool on) { m_strayFirst = on; }

    // What /online/relay names ("host:port"); unset: 404.
    void setRelayAddress(const std::string& hostPort);
    // A fixed answer for one exact path, in place of the usual one: status 0
    // leaves the request unanswered; the body, when not empty, is sent as it is.
    void setAnswer(const std::string& path, int status, const std::string& reason,
                   const std::string& body = "");
    void clearAnswers();

    // Registers a device endpoint as a /setup/device request would.
    void registerDevice(const std::string& deviceId, const std::string& ip, uint16_t port,
                        const std::string& info = "");
    bool isDeviceRegistered(const std::string& deviceId) const;

    // Sends bytes from the stand-in's socket (recorded like its answers).
    void sendRaw(const std::string& ip, uint16_t port, const std::string& bytes);

    std::vector<Datagram> datagrams() const;
    // Incoming requests whose path starts with pathPrefix, as read.
    std::vector<Request> requests(const std::string& pathPrefix = "") const;
    // The incoming datagrams among them, raw.
    std::vector<Datagram> requestDatagrams(const std::string& pathPrefix = "") const;
    void clearRecords();

    // Waits until at least count incoming requests start with pathPrefix.
    bool waitForRequests(const std::string& pathPrefix, size_t count, int timeoutMs) const;

    // The parse the stand-in uses, for tests that read recorded bytes.
    static bool parseRequest(const std::string& bytes, Request& out);
    // A header's value (name compared without case); "" when absent.
    static std::string headerValue(const std::string& bytes, const std::string& name);
    // A body element's text; "" when absent.
    static std::string bodyValue(const std::string& body, const std::string& key);

    // Optional printing of every datagram, for the program run by hand.
    void setTrace(std::function<void(const Datagram&)> trace);

private:
    struct Device
    {
        std::string ip;
        uint16_t port = 0;
        uint64_t lastHeardMs = 0;
        std::string info;
    };
    struct Pending
    {
        std::string ip;
        uint16_t port = 0;
        uint64_t timeMs = 0;
    };
    struct FixedAnswer
    {
        int status = 0;
        std::string reason;
        std::string body;
    };

    void run();
    void handle(const std::string& bytes, const std::string& ip, uint16_t port);
    bool handleStun(const std::string& bytes, const std::string& ip, uint16_t port);
    void handleAnswer(const std::string& bytes);
    // The fixed answer set for exactly this path, if any.
    bool findAnswer(const std::string& path, FixedAnswer& out) const;
    void handleRequest(const Request& request, const std::string& bytes, const std::string& ip,
                       uint16_t port);
    void forward(const std::string& deviceId, const Request& request, const std::string& bytes,
                 const std::string& ip, uint16_t port);
    void answer(const std::string& ip, uint16_t port, int cseq, int status, const std::string& reason,
                const std::string& body = "");
    void send(const std::string& ip, uint16_t port, const std::string& bytes);
    void record(bool incoming, const std::string& ip, uint16_t port, const std::string& bytes);
    uint64_t nowMs() const;

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    uint64_t m_startMs = 0;

    std::atomic<bool> m_dropAll{false};
    std::atomic<bool> m_unauthorizedFirst{false};
    std::atomic<int> m_dateBehindSeconds{30};
    std::atomic<bool> m_swallow{false};
    std::atomic<bool> m_blind{false};
    std::atomic<bool> m_hideLocal{false};
    std::atomic<bool> m_dropStun{false};
    std::atomic<bool> m_strayFirst{false};

    mutable std::mutex m_lock;
    std::vector<Datagram> m_datagrams;
    std::map<std::string, Device> m_devices;
    std::map<int, Pending> m_pending;
    std::map<int, bool> m_seenCSeq;
    std::map<std::string, FixedAnswer> m_answers;
    std::string m_relayAddress;
    std::function<void(const Datagram&)> m_trace;
};

} // namespace Korvel::Testing
