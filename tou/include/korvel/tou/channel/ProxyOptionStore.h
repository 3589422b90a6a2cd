#pragma once

#include <cstddef>
#include <vector>

#include "korvel/infra/Mutex.h"

namespace Korvel::Tou {

// The option numbers of the proxy functions, shared by the client's and the
// device's stores.
struct ProxyOptionNumbers
{
    enum Option
    {
        optionPortGuess = 0,
        optionMtu = 1,
        optionUpnp = 2,
        optionRelay = 3,
        optionPtcpThreadNum = 4,
        optionSessionRecvBuffer = 5,
        optionPtcpSendBuffer = 6,
        optionPtcpRecvBuffer = 7,
        optionSessionSendBuffer = 8,
        optionLocal = 9,
        optionLinkSwitch = 10,
        optionRemoteCommand = 11,
    };

    // Each channel allocates its buffers at these sizes; beyond this a single
    // call could exhaust memory.
    static constexpr int kMaxBufferSize = 16 * 1024 * 1024;
    static constexpr int kMaxPtcpThreadNum = 64;
};

// The checks, bounds and log lines both stores share: a table names which
// option is a flag (stored as value != 0), a count (greater than 0 and at
// most its limit) or the Mtu, and where its value lives. Every access is
// under the store's lock.
class CProxyOptionStore : public ProxyOptionNumbers
{
public:
    CProxyOptionStore(const CProxyOptionStore&) = delete;
    CProxyOptionStore& operator=(const CProxyOptionStore&) = delete;

    // The option's value (flags as 0 or 1), -1 for an unknown option.
    int getConfig(int option);
    // False when the option is unknown or the value out of range; the stored
    // value then stays as it was.
    bool setConfig(int option, int value);

protected:
    enum Kind
    {
        kindFlag,
        kindCount,
        kindMtu,
    };

    struct Entry
    {
        int option;
        const char* name;
        Kind kind;
        int limit;
        bool* flag;
        int* count;
    };

    CProxyOptionStore() = default;
    ~CProxyOptionStore() = default;

    static Entry flag(int option, const char* name, bool& field)
    {
        return {option, name, kindFlag, 0, &field, nullptr};
    }
    static Entry count(int option, const char* name, int& field, int limit)
    {
        return {option, name, kindCount, limit, nullptr, &field};
    }
    // The rows both stores have: the Mtu with its limit and the five counts.
    static std::vector<Entry> sharedEntries(int& mtu, int mtuLimit, int& ptcpThreadNum,
                                            int& sessionRecvBuffer, int& ptcpSendBuffer, int& ptcpRecvBuffer,
                                            int& sessionSendBuffer);
    // Called once by the store's constructor, its fields initialised.
    void setEntries(std::vector<Entry> entries) { m_entries = std::move(entries); }

    Korvel::Infra::CMutex lock;

private:
    const Entry* find(int option) const;

    std::vector<Entry> m_entries;
};

} // namespace Korvel::Tou
