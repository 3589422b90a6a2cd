#include "korvel/tou/channel/ProxyOptionStore.h"

#include "korvel/nattraver/Log.h"

namespace Korvel::Tou {

using Korvel::NATTraver::logLevelError;
using Korvel::NATTraver::logLevelTrace;
using Korvel::NATTraver::logLevelWarn;

const CProxyOptionStore::Entry* CProxyOptionStore::find(int option) const
{
    for (const Entry& entry : m_entries) {
        if (entry.option == option) {
            return &entry;
        }
    }
    return nullptr;
}

std::vector<CProxyOptionStore::Entry>
CProxyOptionStore::sharedEntries(int& mtu, int mtuLimit, int& ptcpThreadNum, int& sessionRecvBuffer,
                                 int& ptcpSendBuffer, int& ptcpRecvBuffer, int& sessionSendBuffer)
{
    return {
        {optionMtu, "Mtu", kindMtu, mtuLimit, nullptr, &mtu},
        count(optionPtcpThreadNum, "Ptcp Thread Num", ptcpThreadNum, kMaxPtcpThreadNum),
        count(optionSessionRecvBuffer, "Session Recv Buffer", sessionRecvBuffer, kMaxBufferSize),
        count(optionPtcpSendBuffer, "PTCP Send Buffer", ptcpSendBuffer, kMaxBufferSize),
        count(optionPtcpRecvBuffer, "PTCP Recv Buffer", ptcpRecvBuffer, kMaxBufferSize),
        count(optionSessionSendBuffer, "Session Send Buffer", sessionSendBuffer, kMaxBufferSize),
    };
}

int CProxyOptionStore::getConfig(int option)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const Entry* entry = find(option);
    if (entry == nullptr) {
        KORVEL_NAT_LOG(logLevelError, "Invalid option[%u].\r\n", static_cast<unsigned>(option));
        return -1;
    }
    return entry->kind == kindFlag ? (*entry->flag ? 1 : 0) : *entry->count;
}

bool CProxyOptionStore::setConfig(int option, int value)
{
    Korvel::Infra::CMutexGuard guard(lock);
    const Entry* entry = find(option);
    if (entry == nullptr) {
        KORVEL_NAT_LOG(logLevelWarn, "Invalid option[%u].\r\n", static_cast<unsigned>(option));
        return false;
    }
    switch (entry->kind) {
    case kindFlag:
        *entry->flag = value != 0;
        break;
    case kindCount:
        if (value <= 0 || value > entry->limit) {
            KORVEL_NAT_LOG(logLevelWarn, "[%s] invalid value[%d]\r\n", entry->name, value);
            return false;
        }
        *entry->count = value;
        break;
    case kindMtu:
        // This one option has its own spacing and refusal text.
        if (value <= 0 || value > entry->limit) {
            KORVEL_NAT_LOG(logLevelWarn, "[MTU] invalid value[%d]\r\n", value);
            return false;
        }
        *entry->count = value;
        KORVEL_NAT_LOG(logLevelTrace, "set config [Mtu] value[%d]\r\n", value);
        return true;
    }
    KORVEL_NAT_LOG(logLevelTrace, "set config[%s] value[%d]\r\n", entry->name, value);
    return true;
}

} // namespace Korvel::Tou
