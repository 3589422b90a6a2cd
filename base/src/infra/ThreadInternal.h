#pragma once

#include "korvel/infra/Mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

namespace Korvel::Infra {

class CThread;

// One per CThread, shared between the object and its running body, so that a
// body whose object was destroyed on its own thread can still finish.
struct ThreadRecord
{
    static constexpr size_t nameSize = 32; // at most 31 characters kept

    CMutex mutex; // guards handle, hasHandle, name, deadline, destroyed
    pthread_t handle{};
    bool hasHandle = false; // a live system thread that its body has not let go yet
    // 1 from a successful start until the body has left; written under
    // exitLock when it clears, so that waiters on exited never miss it.
    std::atomic<int> running{0};
    // Counts the starts, so that a waiter waits only for the body it saw and
    // not for one that another caller started meanwhile.
    std::atomic<uint64_t> generation{0};
    int policy = 0;
    int priority = 64;
    int stackSize = 0;
    std::atomic<int> threadId{-1};
    char name[nameSize] = {};
    ThreadRecord* prev = nullptr; // registry links, under the registry's mutex
    ThreadRecord* next = nullptr;
    std::atomic<uint64_t> deadline{0};
    std::atomic<bool> loop{false};
    bool destroyed = false;
    CThread* owner = nullptr;

    std::mutex exitLock;
    std::condition_variable exited;

    void setName(const char* text);
    std::string nameCopy();
    bool timedOut(uint64_t now);
    // Waits until the body of run `run` has left; slices of sliceMs, calling
    // onSlice after each slice that ended without it (with the count so far).
    template <class OnSlice> void waitForExit(uint64_t run, unsigned sliceMs, OnSlice onSlice)
    {
        auto gone = [this, run] { return running.load() == 0 || generation.load() != run; };
        std::unique_lock<std::mutex> lock(exitLock);
        uint64_t waits = 0;
        while (!gone()) {
            if (!exited.wait_for(lock, std::chrono::milliseconds(sliceMs), gone)) {
                onSlice(++waits);
            }
        }
    }
};

// The process-wide registry of running thread bodies.
class ThreadManagerInternal
{
public:
    static ThreadManagerInternal* instance();

    void add(ThreadRecord* record);
    void remove(ThreadRecord* record);
    void markMainThread();

    void printThreads();
    bool hasThread(int threadId);
    bool getThreadName(int threadId, std::string& name);
    bool getTimeoutThreads(std::string& names);
    bool setCallerTimeout(unsigned int ms);

private:
    ThreadManagerInternal() = default;
    ThreadRecord* find(int threadId); // under m_mutex

    CMutex m_mutex;
    ThreadRecord* m_head = nullptr;
    int m_mainThreadId = -1;
};

} // namespace Korvel::Infra
