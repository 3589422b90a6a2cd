#pragma once

// An in-memory path between two PhonyTcp connections under a virtual clock:
// datagrams are dropped, duplicated, delayed and reordered by a seeded random
// source, and the connections are clocked every 10 virtual milliseconds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "korvel/tou/ptcp/PhonyTcp.h"

namespace Korvel::Tou::Testing {

struct PathConditions
{
    double loss = 0;      // probability a datagram is dropped
    double duplicate = 0; // probability a datagram arrives twice
    double reorder = 0;   // probability a datagram is held back a little
    uint32_t oneWayDelay = 0;
    uint32_t reorderDelay = 8; // extra delay of a held-back datagram, at most
    // Bytes per millisecond each direction carries; 0 = no limit. A limited
    // link queues datagrams behind each other, so a near-zero delay still
    // gives a finite rate.
    double bytesPerMs = 0;
};

// 64-bit FNV-1a, fed with every packet's size and bytes.
class StreamHash
{
public:
    void add(const uint8_t* bytes, size_t n)
    {
        mix(uint64_t(n));
        for (size_t i = 0; i < n; ++i) {
            m_value = (m_value ^ bytes[i]) * 0x100000001b3ull;
        }
    }
    uint64_t value() const { return m_value; }

private:
    void mix(uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            m_value = (m_value ^ uint8_t(v >> (8 * i))) * 0x100000001b3ull;
        }
    }
    uint64_t m_value = 0xcbf29ce484222325ull;
};

class SimPath;

// One end: a connection, the application that writes a seeded stream of
// packets of random size (minPacket..maxPacket) into it and reads (peek,
// pop) what arrives.
class SimEndpoint : public IPhonyTcpNotify
{
public:
    SimEndpoint(SimPath* path, int index);
    ~SimEndpoint() override;

    void OnTcpConnected(CPhonyTcp*) override { ++connected; }
    void OnTcpDataReady(CPhonyTcp*) override { readable = true; }
    void OnTcpSendReady(CPhonyTcp*) override { ++sendReady; }
    void OnTcpClosed(CPhonyTcp*, int error) override
    {
        ++closed;
        closeError = error;
    }
    int TcpWritePacket(CPhonyTcp*, const ScatterEntry* list, int count) override;

    // Queues as much of the outgoing stream as the connection takes.
    void pumpWrite();
    // Reads everything readable unless the reader is paused.
    void pumpRead();

    CPhonyTcp* tcp;
    SimPath* path;
    int index;
    // The outgoing stream.
    uint64_t bytesToSend = 0;
    uint64_t bytesQueued = 0;
    uint64_t packetsQueued = 0;
    uint32_t minPacket = 1;
    uint32_t maxPacket = 1400;
    std::mt19937 payloadRandom;
    StreamHash sentHash;
    // The incoming stream.
    bool readPaused = false;
    uint64_t bytesRead = 0;
    uint64_t packetsRead = 0;
    StreamHash readHash;
    // The longest time without a new byte read, from watchFrom on.
    uint64_t watchFrom = 0;
    uint64_t longestStall = 0;
    // Events.
    bool readable = false;
    int connected = 0;
    int sendReady = 0;
    int closed = 0;
    int closeError = 0;
    int refusedDatagrams = 0;
    int windowViolations = 0;
    uint64_t datagramsSent = 0;
    uint16_t lastWindowSent = 0;
    uint16_t minWindowSent = 0xFFFF;

private:
    std::vector<uint8_t> m_pending; // the next packet, kept when refused
};

class SimPath
{
public:
    SimPath(const PathConditions& conditions, uint32_t seed, uint64_t startTime = 1000);
    ~SimPath();

    static uint64_t clock(void* context) { return static_cast<SimPath*>(context)->now; }

    void send(int from, const uint8_t* bytes, size_t n);
    // Runs until done() answers true or limit virtual milliseconds have passed;
    // answers whether done() was reached.
    template <class Done> bool run(Done done, uint64_t limit);
    bool transferComplete() const;
    void connect(); // endpoint 0 opens actively, endpoint 1 waits

    uint64_t now;
    PathConditions conditions;
    SimEndpoint* ends[2];
    uint64_t datagramsDropped = 0;
    bool clockEnabled = true;
    // Chosen losses on top of the random ones: true drops the datagram.
    std::function<bool(int from, const PhonyTcpSegmentHeader& header, size_t length)> dropIf;

private:
    struct Datagram
    {
        uint64_t due;
        uint64_t order;
        int to;
        std::vector<uint8_t> bytes;
        bool operator>(const Datagram& other) const
        {
            return due != other.due ? due > other.due : order > other.order;
        }
    };
    void deliverDue();
    void tick();

    std::mt19937 m_random;
    std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> m_inFlight;
    uint64_t m_order = 0;
    uint64_t m_nextTick;
    double m_linkFree[2] = {0, 0}; // when each direction's link is next idle
};

inline SimEndpoint::SimEndpoint(SimPath* simPath, int endIndex)
    : tcp(new CPhonyTcp(this)), path(simPath), index(endIndex), payloadRandom(1234u + uint32_t(endIndex))
{
    tcp->setClock(&SimPath::clock, path);
}

inline SimEndpoint::~SimEndpoint()
{
    delete tcp;
}

inline int SimEndpoint::TcpWritePacket(CPhonyTcp*, const ScatterEntry* list, int count)
{
    uint8_t datagram[4096];
    size_t n = 0;
    for (int i = 0; i < count; ++i) {
        std::memcpy(datagram + n, list[i].data, list[i].length);
        n += list[i].length;
    }
    lastWindowSent = uint16_t((datagram[14] << 8) | datagram[15]);
    // The announced window must never promise more than the buffer can take.
    int readable = 0;
    int capacity = 0;
    tcp->getOption(4, &readable);
    tcp->getOption(2, &capacity);
    if ((uint32_t(lastWindowSent) << tcp->receiveWindowScale()) > uint32_t(capacity - readable)) {
        ++windowViolations;
    }
    if (lastWindowSent < minWindowSent) {
        minWindowSent = lastWindowSent;
    }
    ++datagramsSent;
    path->send(index, datagram, n);
    return 0;
}

inline void SimEndpoint::pumpWrite()
{
    while (bytesQueued < bytesToSend && tcp->state() == TCP_ESTABLISHED) {
        if (m_pending.empty()) {
            uint64_t left = bytesToSend - bytesQueued;
            uint32_t size = minPacket + payloadRandom() % (maxPacket - minPacket + 1);
            if (size > left) {
                size = uint32_t(left);
            }
            m_pending.resize(size);
            for (auto& b : m_pending) {
                b = uint8_t(payloadRandom());
            }
        }
        Memory::CPacket packet(int(m_pending.size()), 0);
        std::memcpy(packet.getBuffer(), m_pending.data(), m_pending.size());
        int result = tcp->send(packet);
        if (result < 0) {
            return;
        }
        sentHash.add(m_pending.data(), m_pending.size());
        bytesQueued += m_pending.size();
        ++packetsQueued;
        m_pending.clear();
    }
}

inline void SimEndpoint::pumpRead()
{
    if (readPaused) {
        return;
    }
    readable = false;
    for (;;) {
        Memory::CPacket packet;
        int n = tcp->recv(packet, true);
        if (n < 0) {
            return;
        }
        readHash.add(packet.getBuffer(), size_t(packet.size()));
        if (path->now > watchFrom && path->now - watchFrom > longestStall) {
            longestStall = path->now - watchFrom;
        }
        watchFrom = path->now;
        bytesRead += uint64_t(packet.size());
        ++packetsRead;
        tcp->pop();
    }
}

inline SimPath::SimPath(const PathConditions& pathConditions, uint32_t seed, uint64_t startTime)
    : now(startTime), conditions(pathConditions), m_random(seed), m_nextTick(startTime)
{
    ends[0] = new SimEndpoint(this, 0);
    ends[1] = new SimEndpoint(this, 1);
}

inline SimPath::~SimPath()
{
    delete ends[0];
    delete ends[1];
}

inline void SimPath::connect()
{
    ends[0]->tcp->connect();
}

inline void SimPath::send(int from, const uint8_t* bytes, size_t n)
{
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (dropIf) {
        PhonyTcpSegmentHeader header;
        header.decode(bytes, n);
        if (dropIf(from, header, n)) {
            ++datagramsDropped;
            return;
        }
    }
    if (chance(m_random) < conditions.loss) {
        ++datagramsDropped;
        return;
    }
    int copies = chance(m_random) < conditions.duplicate ? 2 : 1;
    uint64_t sent = now;
    if (conditions.bytesPerMs > 0) {
        double start = std::max(m_linkFree[from], double(now));
        m_linkFree[from] = start + double(n) / conditions.bytesPerMs;
        sent = uint64_t(std::ceil(m_linkFree[from]));
    }
    for (int i = 0; i < copies; ++i) {
        uint64_t due = sent + conditions.oneWayDelay;
        if (chance(m_random) < conditions.reorder) {
            due += 1 + m_random() % conditions.reorderDelay;
        }
        m_inFlight.push(Datagram{due, m_order++, 1 - from, std::vector<uint8_t>(bytes, bytes + n)});
    }
}

inline void SimPath::deliverDue()
{
    while (!m_inFlight.empty() && m_inFlight.top().due <= now) {
        Datagram datagram = m_inFlight.top();
        m_inFlight.pop();
        SimEndpoint* end = ends[datagram.to];
        if (!end->tcp->notifyPacket(datagram.bytes.data(), uint32_t(datagram.bytes.size()))) {
            ++end->refusedDatagrams;
        }
        end->pumpRead();
        end->pumpWrite();
    }
}

inline void SimPath::tick()
{
    for (SimEndpoint* end : ends) {
        int timeout = 0;
        if (end->tcp->clock_check(&timeout)) {
            end->tcp->notifyClock();
        }
    }
}

template <class Done> bool SimPath::run(Done done, uint64_t limit)
{
    uint64_t end = now + limit;
    while (now < end) {
        for (SimEndpoint* e : ends) {
            e->pumpWrite();
            e->pumpRead();
        }
        deliverDue();
        if (done()) {
            return true;
        }
        if (clockEnabled && now >= m_nextTick) {
            tick();
            m_nextTick += 10;
            continue;
        }
        uint64_t next = clockEnabled ? m_nextTick : end;
        if (!m_inFlight.empty() && m_inFlight.top().due < next) {
            next = m_inFlight.top().due;
        }
        now = next > now ? next : now;
    }
    return done();
}

inline bool SimPath::transferComplete() const
{
    return ends[0]->bytesRead == ends[1]->bytesToSend && ends[1]->bytesRead == ends[0]->bytesToSend &&
           ends[0]->bytesQueued == ends[0]->bytesToSend && ends[1]->bytesQueued == ends[1]->bytesToSend;
}

} // namespace Korvel::Tou::Testing
