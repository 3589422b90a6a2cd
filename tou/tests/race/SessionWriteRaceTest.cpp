// A session's failed write and the pump's read of the connection's end, on
// two threads, each placed between the other's system call and the mark the
// session makes of it. This program takes over sendmsg, so the step can sit
// right after a failed send returns: it runs alone, apart from the other
// tunnel tests.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelLoopback.h"
#include "korvel/testing/PrintCapture.h"
#include "korvel/tou/channel/ProxySession.h"
#include "korvel/tou/channel/TouMessage.h"

namespace {

// The descriptor whose next failed send runs g_afterFailedSend, once.
std::atomic<int> g_watchedFd{-1};
std::function<void()> g_afterFailedSend;

} // namespace

// Every send of the program comes here first; only the watched descriptor's
// failure is held, with the failure's errno kept for the caller.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    using Send = ssize_t (*)(int, const struct msghdr*, int);
    static const Send next = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "sendmsg"));
    const ssize_t result = next(fd, message, flags);
    if (result < 0) {
        int watched = fd;
        if (g_watchedFd.compare_exchange_strong(watched, -1)) {
            const int error = errno;
            g_afterFailedSend();
            errno = error;
        }
    }
    return result;
}

namespace Korvel::Tou {
namespace {

using Korvel::Memory::CPacket;

// The channel a session sees: room for everything, and a record of what it
// was given. Both threads of a test may call it.
struct RecordingChannel
{
    int send(const CPacket& packet)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (TouMessage(packet).type() == touTypeAck) {
            words.push_back(TouMessage(packet).getAckState());
        }
        return int(packet.size());
    }
    int space() { return 1 << 20; }
    int writev(const CPacket* packets, int count, int* taken)
    {
        *taken = count;
        int bytes = 0;
        for (int i = 0; i < count; ++i) {
            bytes += int(packets[i].size());
        }
        return bytes;
    }
    std::vector<int> sentWords()
    {
        std::lock_guard<std::mutex> guard(lock);
        return words;
    }
    std::mutex lock;
    std::vector<int> words;
};

// A step of the test on a thread of its own. It waits, spinning, for its
// go, so that the only lock wait it can show is one inside the step.
class Stepper
{
public:
    explicit Stepper(std::function<void()> step) : m_step(std::move(step))
    {
        m_thread = std::thread([this] {
            m_tid = pid_t(::syscall(SYS_gettid));
            while (!m_go.load()) {
                std::this_thread::yield();
            }
            m_step();
            m_done = true;
        });
    }
    ~Stepper() { join(); }

    // Starts the step and returns once it has finished or waits on a lock:
    // the step then comes as far as it can before the caller goes on.
    // False when neither came within the limit.
    bool runUntilDoneOrBlocked()
    {
        m_go = true;
        return Korvel::Testing::waitFor([this] { return m_done.load() || waitsOnALock(); });
    }
    void join()
    {
        m_go = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool done() const { return m_done.load(); }

private:
    // The thread sits in the system's lock wait.
    bool waitsOnALock() const
    {
        std::ifstream file("/proc/self/task/" + std::to_string(m_tid.load()) + "/syscall");
        long number = -1;
        return (file >> number) && number == SYS_futex;
    }

    std::function<void()> m_step;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The session's hook at the read's end, as a test step.
struct ReadEnd
{
    void run() { placed = step(); }
    std::function<bool()> step;
    bool placed = false;
};

CPacket dataMessage(uint32_t session, size_t size)
{
    CPacket packet(size + TouMessage::headerSize);
    TouMessage::buildHeader(packet.getBuffer(), packet.size(), touTypeData, size, session);
    std::memset(packet.getBuffer() + TouMessage::headerSize, 0x5A, size);
    return packet;
}

// The receive path: the peer's data, written to the connection.
void writeOnce(CProxySession& session)
{
    bool consumed = true;
    session.onData(dataMessage(session.getId(), 1000), consumed);
    session.flushPending();
}

// A session on a loopback connection whose other end the test holds: a
// player's session on an accepted connection, or a device's session
// connected to a port.
struct SessionOnLoopback
{
    explicit SessionOnLoopback(bool playerSide)
    {
        uint16_t port = 0;
        const int listener = Testing::listenLoopback(port);
        session = std::make_unique<CProxySession>(
            60, CProxySession::SendFunction(&RecordingChannel::send, &channel),
            CProxySession::SpaceFunction(&RecordingChannel::space, &channel),
            CProxySession::BatchSendFunction(&RecordingChannel::writev, &channel), "127.0.0.1", port, 1280);
        // Time stands still: only the race can end the session, never the
        // wait after the player's end.
        session->setClock(clock.clock());
        if (playerSide) {
            other = Testing::connectLoopback(port);
            session->attachSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            session->setState(CProxySession::stateConnSuccess);
        } else {
            session->connect("127.0.0.1", port, 65536, 65536);
            other = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            Korvel::Testing::waitFor([&] {
                session->heartbeat();
                return session->getState() != CProxySession::stateConn;
            });
        }
        ::close(listener);
    }
    ~SessionOnLoopback()
    {
        g_watchedFd = -1;
        if (other >= 0) {
            ::close(other);
        }
    }
    bool read()
    {
        bool full = false;
        return session->readTcp(full);
    }

    RecordingChannel channel;
    Testing::SkewedClock clock{false};
    std::unique_ptr<CProxySession> session;
    int other = -1;
};

// A write to the connection fails, and the pump's read meets the
// connection's end, on two threads, in either order between one's system
// call and its mark. However they meet, the session ends at once and as cut
// ("RSET"): a device's session must not end in order with bytes for its
// port lost, nor a player's session wait on to end at the quiet limit.
TEST(SessionWriteRace, FailedWriteAndTheReadOfTheEndEndTheSessionAsCutInEitherOrder)
{
    struct Case
    {
        const char* name;
        bool playerSide;
        // The write fails first: the reset goes to the send, and the read
        // after it sees a plain end of stream. Otherwise the other end
        // closes in order: the read meets the end, then a write draws the
        // reset and fails.
        bool writeFirst;
    };
    const Case cases[] = {
        {"device's session, the read between the failed send and its mark", false, true},
        {"player's session, the read between the failed send and its mark", true, true},
        {"device's session, the failed write between the read's end and its mark", false, false},
        {"player's session, the failed write between the read's end and its mark", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOnLoopback on(c.playerSide);
        ASSERT_EQ(CProxySession::stateConnSuccess, on.session->getState());
        CProxySession& session = *on.session;
        const size_t mark = on.channel.sentWords().size();
        if (c.writeFirst) {
            Testing::abortConnection(on.other);
            on.other = -1;
            ASSERT_TRUE(Testing::waitReady(session.getSocketFd(), POLLERR, 20000));
            Stepper pump([&] { on.read(); });
            bool placed = false;
            g_afterFailedSend = [&] { placed = pump.runUntilDoneOrBlocked(); };
            g_watchedFd = session.getSocketFd();
            writeOnce(session);
            pump.join();
            ASSERT_TRUE(placed) << "the read came neither to its end nor to a wait";
            ASSERT_EQ(-1, g_watchedFd.load()) << "the send did not fail";
        } else {
            ::close(on.other);
            on.other = -1;
            ASSERT_TRUE(Testing::waitReady(session.getSocketFd(), POLLIN, 20000));
            Stepper receiver([&] {
                writeOnce(session);
                Testing::waitReady(session.getSocketFd(), POLLERR, 20000);
                writeOnce(session);
            });
            ReadEnd readEnd;
            readEnd.step = [&] { return receiver.runUntilDoneOrBlocked(); };
            session.setReadEndHook(Infra::TFunction0<void>(&ReadEnd::run, &readEnd));
            on.read();
            const bool placed = readEnd.placed;
            receiver.join();
            ASSERT_TRUE(placed) << "the write came neither to its end nor to a wait";
            ASSERT_TRUE(receiver.done());
        }
        EXPECT_EQ(CProxySession::stateDisconnect, session.getState()) << "ended at once";
        EXPECT_EQ(CProxySession::End::ownFailed, session.ending());
        on.session.reset();
        const std::vector<int> words = on.channel.sentWords();
        EXPECT_EQ(std::vector<int>{TouMessage::ackCut}, std::vector<int>(words.begin() + long(mark), words.end()));
    }
}

} // namespace
} // namespace Korvel::Tou
