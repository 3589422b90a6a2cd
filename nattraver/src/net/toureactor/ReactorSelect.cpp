#include "korvel/nattraver/ReactorSelect.h"

#include "korvel/nattraver/Log.h"

#include "korvel/infra/ThreadId.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace Korvel::Tou {

using NATTraver::logLevelError;
using NATTraver::logLevelTrace;

namespace {

int msFromTimeval(const timeval* timeout)
{
    if (timeout == nullptr) {
        return -1;
    }
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    if (ms < 0) {
        return 0;
    }
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

} // namespace

IReactorImp* createReactorImp(int /*type*/, int ownerThreadId)
{
    return new ReactorSelect(ownerThreadId);
}

ReactorSelect::ReactorSelect(int ownerThreadId) : m_maxFd(-1), m_ownerThreadId(ownerThreadId), m_nextSerial(1)
{
    m_master.reserve(kMaxDescriptors);
}

ReactorSelect::~ReactorSelect()
{
    // Descriptors belong to their registrants: nothing is closed or called.
    Infra::CMutexGuard guard(m_mutex);
    m_handlers.clear();
    m_master.clear();
}

const char* ReactorSelect::name()
{
    return "select";
}

int ReactorSelect::fdCount()
{
    Infra::CMutexGuard guard(m_mutex);
    return static_cast<int>(m_handlers.size());
}

int ReactorSelect::maxFd()
{
    Infra::CMutexGuard guard(m_mutex);
    return m_maxFd;
}

int ReactorSelect::registFd(int fd, Handler handler)
{
    if (Infra::currentThreadId() != m_ownerThreadId) {
        KORVEL_NAT_LOG(logLevelTrace, "regist with diff thread!\n");
    }
    if (fd < 0) {
        return -1;
    }
    // A descriptor that is not open would never be watched; refusing it lets
    // the caller see the mistake instead of waiting for ever.
    if (::fcntl(fd, F_GETFD) == -1) {
        KORVEL_NAT_LOG(logLevelError, "registFd [%d] refused: not an open descriptor\n", fd);
        return -1;
    }

    Infra::CMutexGuard guard(m_mutex);
    auto found = m_handlers.find(fd);
    if (found == m_handlers.end()) {
        if (static_cast<int>(m_master.size()) >= kMaxDescriptors) {
            // Accepting it unwatched would leave a connection never served.
            KORVEL_NAT_LOG(logLevelError, "registFd [%d] refused: %d descriptors already watched\n", fd,
                           kMaxDescriptors);
            return -1;
        }
        const uint64_t serial = m_nextSerial++;
        m_master.push_back(Watched{fd, serial});
        m_handlers.emplace(fd, Registration{handler, serial});
    } else {
        found->second.handler = handler;
    }
    if (fd > m_maxFd) {
        m_maxFd = fd;
    }
    KORVEL_NAT_LOG(logLevelTrace, "registFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::unregistFd(int fd)
{
    if (Infra::currentThreadId() != m_ownerThreadId) {
        KORVEL_NAT_LOG(logLevelTrace, "unregistFd with diff thread!\n");
    }
    if (fd < 0) {
        return -1;
    }
    Infra::CMutexGuard guard(m_mutex);
    removeWatched(fd);
    m_handlers.erase(fd);
    KORVEL_NAT_LOG(logLevelTrace, "unregistFd Inner [%d]!!!\n", fd);
    return 0;
}

void ReactorSelect::removeWatched(int fd)
{
    auto position =
        std::find_if(m_master.begin(), m_master.end(), [fd](const Watched& watched) { return watched.fd == fd; });
    if (position != m_master.end()) {
        m_master.erase(position);
    }
}

int ReactorSelect::dispatch(const timeval* timeout)
{
    {
        Infra::CMutexGuard guard(m_mutex);
        m_working.clear();
        m_workingSerials.clear();
        for (const Watched& watched : m_master) {
            pollfd entry;
            entry.fd = watched.fd;
            entry.events = POLLIN;
            entry.revents = 0;
            m_working.push_back(entry);
            m_workingSerials.push_back(watched.serial);
        }
    }
    if (m_working.empty()) {
        return -1;
    }

    const int rc = ::poll(m_working.data(), m_working.size(), msFromTimeval(timeout));
    if (rc < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (rc == 0) {
        return 0;
    }

    // Handlers are called in ascending descriptor order, as the map walk of
    // the select version did.
    std::vector<std::pair<int, uint64_t>> ready;
    std::vector<std::pair<int, uint64_t>> stale;
    for (std::size_t i = 0; i < m_working.size(); ++i) {
        const short events = m_working[i].revents;
        if ((events & POLLNVAL) != 0) {
            stale.emplace_back(m_working[i].fd, m_workingSerials[i]);
        } else if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) {
            ready.emplace_back(m_working[i].fd, m_workingSerials[i]);
        }
    }
    std::sort(ready.begin(), ready.end());

    std::vector<std::pair<int, uint64_t>> finished;
    {
        Infra::CMutexGuard guard(m_mutex);
        for (const auto& [fd, serial] : ready) {
            // Looked up afresh for every call: an earlier handler of this pass,
            // or another thread during the wait, may have unregistered it.
            auto found = m_handlers.find(fd);
            if (found == m_handlers.end() || found->second.serial != serial) {
                continue;
            }
            if (found->second.handler.empty()) {
                KORVEL_NAT_LOG(logLevelError, "Select Inner ERROR!!!\n");
                continue;
            }
            const Handler handler = found->second.handler;
            if (!handler(fd)) {
                finished.emplace_back(fd, serial);
            }
        }
        // A descriptor closed while still registered would fail every wait;
        // it is dropped so that the others are still served.
        for (const auto& [fd, serial] : stale) {
            auto found = m_handlers.find(fd);
            if (found == m_handlers.end() || found->second.serial != serial) {
                continue;
            }
            KORVEL_NAT_LOG(logLevelError, "reactor drops closed descriptor [%d]\n", fd);
            m_handlers.erase(found);
            removeWatched(fd);
        }
    }

    for (const auto& [fd, serial] : finished) {
        // Only the registration whose handler asked for it: the descriptor may
        // have been unregistered and registered anew since (by the handler
        // itself, or by another thread once the mutex was released).
        Infra::CMutexGuard guard(m_mutex);
        auto found = m_handlers.find(fd);
        if (found != m_handlers.end() && found->second.serial == serial) {
            unregistFd(fd);
        }
    }
    return 0;
}

} // namespace Korvel::Tou
