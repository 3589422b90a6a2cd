#include "NetTestSupport.h"

#include "korvel/testing/PrintCapture.h"

#include "korvel/nattraver/ReactorSelect.h"
#include "korvel/nattraver/Socket.h"

#include "korvel/infra/ThreadId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Korvel::Tou {
namespace {

using NATTraver::Address;
using NATTraver::Socket;
using NATTraver::Testing::DescriptorFiller;
using NATTraver::Testing::waitUntil;

bool queued(int fd)
{
    char probe;
    return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// A loopback UDP socket whose handler drains it and records the call.
struct Endpoint
{
    Socket socket{true};
    Address address;
    std::atomic<int> calls{0};
    bool keep = true;
    IReactorImp* reactor = nullptr;
    // What the handler does besides draining, for the re-entrancy cases.
    Endpoint* unregisterOther = nullptr;
    Endpoint* registerOther = nullptr;
    // Hands its own descriptor over to this endpoint's handler and finishes.
    Endpoint* handOverTo = nullptr;
    std::vector<int>* order = nullptr;

    bool open()
    {
        Address any("127.0.0.1", 0);
        if (socket.bind(any) != 0) {
            return false;
        }
        return socket.getSockName(address) == 0;
    }

    bool onReadable(int fd)
    {
        char buffer[256];
        Address from;
        while (socket.recvFrom(buffer, sizeof(buffer), from, 0) > 0) {
        }
        ++calls;
        if (order != nullptr) {
            order->push_back(fd);
        }
        if (unregisterOther != nullptr) {
            reactor->unregistFd(unregisterOther->socket.getFd());
        }
        if (registerOther != nullptr) {
            reactor->registFd(registerOther->socket.getFd(), registerOther->handler());
            registerOther = nullptr;
        }
        if (handOverTo != nullptr) {
            reactor->unregistFd(fd);
            reactor->registFd(fd, handOverTo->handler());
            handOverTo = nullptr;
            return false;
        }
        return keep;
    }

    IReactorImp::Handler handler() { return IReactorImp::Handler(&Endpoint::onReadable, this); }
    int fd() const { return socket.getFd(); }
};

void poke(Endpoint& target)
{
    Socket sender(true);
    sender.sendTo("!", 1, target.address);
}

class Reactor : public ::testing::Test
{
protected:
    Reactor() : reactor(createReactorImp(2, Infra::currentThreadId())) {}

    std::unique_ptr<IReactorImp> reactor;
    timeval longWait{5, 0};
};

TEST_F(Reactor, EmptyReactorReturnsAtOnce)
{
    timeval second{1, 0};
    EXPECT_EQ(-1, reactor->dispatch(&second));
    EXPECT_EQ(-1, reactor->dispatch(nullptr));
    EXPECT_STREQ("select", reactor->name());
    EXPECT_EQ(0, reactor->fdCount());
    EXPECT_EQ(-1, reactor->registFd(-1, IReactorImp::Handler()));
    EXPECT_EQ(-1, reactor->unregistFd(-1));
    EXPECT_EQ(0, reactor->unregistFd(12345)) << "never registered";
}

TEST_F(Reactor, CallsOnlyReadyHandlersAndDropsFinishedOnes)
{
    Endpoint a, b;
    ASSERT_TRUE(a.open() && b.open());
    ASSERT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    ASSERT_EQ(0, reactor->registFd(b.fd(), b.handler()));
    EXPECT_EQ(2, reactor->fdCount());

    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(0, b.calls);

    a.keep = false;
    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(2, a.calls);
    EXPECT_EQ(1, reactor->fdCount());
    poke(a);
    poke(b);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(2, a.calls) << "a handler that returned false is not called again";
    EXPECT_EQ(1, b.calls);
}

TEST_F(Reactor, RegisteringAgainReplacesTheHandler)
{
    Endpoint a, other;
    ASSERT_TRUE(a.open() && other.open());
    ASSERT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    // The same descriptor, now with the other endpoint's handler.
    ASSERT_EQ(0, reactor->registFd(a.fd(), other.handler()));
    EXPECT_EQ(1, reactor->fdCount());
    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(0, a.calls);
    EXPECT_EQ(1, other.calls);
}

TEST_F(Reactor, HandlersRunInAscendingDescriptorOrder)
{
    Endpoint a, b, c;
    ASSERT_TRUE(a.open() && b.open() && c.open());
    std::vector<int> order;
    for (Endpoint* e : {&c, &a, &b}) {
        e->order = &order;
        ASSERT_EQ(0, reactor->registFd(e->fd(), e->handler()));
    }
    poke(a);
    poke(b);
    poke(c);
    ASSERT_TRUE(waitUntil([&] { return queued(a.fd()) && queued(b.fd()) && queued(c.fd()); }));
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    ASSERT_EQ(3u, order.size());
    EXPECT_LT(order[0], order[1]);
    EXPECT_LT(order[1], order[2]);
}

TEST_F(Reactor, HandlerMayRegisterAndUnregisterOnItsOwnReactor)
{
    Endpoint a, b, c;
    ASSERT_TRUE(a.open() && b.open() && c.open());
    a.reactor = reactor.get();
    a.registerOther = &c;      // re-enters the reactor's mutex
    a.unregisterOther = &b;    // removes a neighbour during the pass
    ASSERT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    ASSERT_EQ(0, reactor->registFd(b.fd(), b.handler()));
    poke(b);
    poke(a);
    // Both datagrams queued, so that one pass sees both.
    ASSERT_TRUE(waitUntil([&] { return queued(a.fd()) && queued(b.fd()); }));
    const bool bFirst = b.fd() < a.fd();
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(bFirst ? 1 : 0, b.calls.load()) << "an unregistered neighbour is not called later in the pass";
    EXPECT_EQ(2, reactor->fdCount()) << "a and the newly registered c";

    poke(c);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, c.calls);
}

TEST_F(Reactor, FinishedHandlerDoesNotRemoveALaterRegistrationOfItsDescriptor)
{
    Endpoint a, next;
    ASSERT_TRUE(a.open() && next.open());
    a.reactor = reactor.get();
    a.handOverTo = &next;
    ASSERT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, a.calls);
    ASSERT_EQ(1, reactor->fdCount()) << "the new registration outlives the finished one";

    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(1, next.calls);
}

void unregisterThenPoke(IReactorImp* reactor, Endpoint* gone, Endpoint* live, std::atomic<bool>* started)
{
    waitUntil([&] { return started->load(); });
    // Give the dispatching thread time to enter its wait; correctness does
    // not depend on it, only how much of the race the test covers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reactor->unregistFd(gone->fd());
    poke(*gone);
    poke(*live);
}

TEST_F(Reactor, UnregisteringDuringAWaitIsSafe)
{
    Endpoint gone, live;
    ASSERT_TRUE(gone.open() && live.open());
    ASSERT_EQ(0, reactor->registFd(gone.fd(), gone.handler()));
    ASSERT_EQ(0, reactor->registFd(live.fd(), live.handler()));
    std::atomic<bool> started{false};
    std::thread other(unregisterThenPoke, reactor.get(), &gone, &live, &started);
    started = true;
    ASSERT_TRUE(waitUntil([&] {
        reactor->dispatch(&longWait);
        return live.calls > 0;
    }));
    other.join();
    EXPECT_EQ(0, gone.calls) << "the handler of an unregistered descriptor ran";
    EXPECT_EQ(1, reactor->fdCount());
}

TEST_F(Reactor, ClosedDescriptorLeftRegisteredDoesNotStallTheOthers)
{
    auto closing = std::make_unique<Endpoint>();
    Endpoint live;
    ASSERT_TRUE(closing->open() && live.open());
    ASSERT_EQ(0, reactor->registFd(closing->fd(), closing->handler()));
    ASSERT_EQ(0, reactor->registFd(live.fd(), live.handler()));
    closing.reset();

    poke(live);
    int last = 0;
    ASSERT_TRUE(waitUntil([&] {
        last = reactor->dispatch(&longWait);
        return live.calls > 0 || last < 0;
    }));
    EXPECT_EQ(0, last);
    EXPECT_EQ(1, live.calls);
    EXPECT_EQ(1, reactor->fdCount()) << "the closed descriptor is dropped";
    poke(live);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(2, live.calls);
}

TEST_F(Reactor, DescriptorsAboveTheSelectLimitAreServed)
{
    ASSERT_TRUE(NATTraver::Testing::raiseDescriptorLimit(1400));
    DescriptorFiller filler(1100);
    ASSERT_TRUE(filler.reached(1100));
    Endpoint a, b;
    ASSERT_TRUE(a.open() && b.open());
    ASSERT_GT(a.fd(), 1024);
    ASSERT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    ASSERT_EQ(0, reactor->registFd(b.fd(), b.handler()));
    poke(b);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(0, a.calls);
    EXPECT_EQ(1, b.calls);
    EXPECT_EQ(b.fd(), static_cast<ReactorSelect*>(reactor.get())->maxFd());
}

TEST_F(Reactor, RefusesWhatItCannotWatch)
{
    ASSERT_TRUE(NATTraver::Testing::raiseDescriptorLimit(2200));
    Endpoint a;
    ASSERT_TRUE(a.open());
    int closedFd = ::dup(a.fd());
    ASSERT_GE(closedFd, 0);
    ::close(closedFd);
    EXPECT_EQ(-1, reactor->registFd(closedFd, a.handler())) << "not an open descriptor";

    std::vector<int> copies;
    for (int i = 0; i < ReactorSelect::kMaxDescriptors; ++i) {
        const int copy = ::dup(a.fd());
        ASSERT_GE(copy, 0);
        copies.push_back(copy);
        ASSERT_EQ(0, reactor->registFd(copy, a.handler()));
    }
    EXPECT_EQ(-1, reactor->registFd(a.fd(), a.handler())) << "the 1025th descriptor would never be watched";
    EXPECT_EQ(ReactorSelect::kMaxDescriptors, reactor->fdCount());
    EXPECT_EQ(0, reactor->registFd(copies.front(), a.handler())) << "replacing a handler needs no room";
    EXPECT_EQ(0, reactor->unregistFd(copies.back()));
    EXPECT_EQ(0, reactor->registFd(a.fd(), a.handler()));
    for (int copy : copies) {
        reactor->unregistFd(copy);
        ::close(copy);
    }
}

void registerFromElsewhere(IReactorImp* reactor, Endpoint* endpoint, int* result)
{
    *result = reactor->registFd(endpoint->fd(), endpoint->handler());
}

TEST_F(Reactor, OtherThreadsMayRegisterWithATraceLine)
{
    Korvel::Testing::PrintCapture capture(Infra::printLevelDebug);
    Endpoint a;
    ASSERT_TRUE(a.open());
    int result = -2;
    std::thread other(registerFromElsewhere, reactor.get(), &a, &result);
    other.join();
    EXPECT_EQ(0, result);
    EXPECT_TRUE(capture.contains("regist with diff thread!\n"));
    EXPECT_TRUE(capture.contains("registFd Inner ["));
    poke(a);
    EXPECT_EQ(0, reactor->dispatch(&longWait));
    EXPECT_EQ(1, a.calls);
}

} // namespace
} // namespace Korvel::Tou
