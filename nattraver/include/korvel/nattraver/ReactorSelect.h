#pragma once

#include "korvel/nattraver/IReactorImp.h"

#include "korvel/infra/Mutex.h"

#include <cstdint>
#include <map>
#include <vector>

#include <poll.h>

namespace Korvel::Tou {

// The reactor of the tunnel. It keeps its historical name and behaviour (a
// registration-ordered set of at most 1024 descriptors, handlers called in
// ascending descriptor order under a re-entrant mutex) but waits with poll,
// so descriptor numbers above 1023 work.
class ReactorSelect : public IReactorImp
{
public:
    static constexpr int kMaxDescriptors = 1024;

    explicit ReactorSelect(int ownerThreadId);
    ~ReactorSelect() override;

    ReactorSelect(const ReactorSelect&) = delete;
    ReactorSelect& operator=(const ReactorSelect&) = delete;

    int dispatch(const timeval* timeout) override;
    const char* name() override;
    int fdCount() override;
    int registFd(int fd, Handler handler) override;
    int unregistFd(int fd) override;

    int maxFd();
    int ownerThreadId() const { return m_ownerThreadId; }

private:
    void removeWatched(int fd);

    struct Registration
    {
        Handler handler;
        // Tells a descriptor apart from a later one given the same number.
        uint64_t serial;
    };

    struct Watched
    {
        int fd;
        uint64_t serial;
    };

    int m_maxFd;
    int m_ownerThreadId;
    // Registration order, as the wait sees it.
    std::vector<Watched> m_master;
    std::vector<pollfd> m_working;
    std::vector<uint64_t> m_workingSerials;
    std::map<int, Registration> m_handlers;
    uint64_t m_nextSerial;
    Infra::CMutex m_mutex;
};

} // namespace Korvel::Tou
