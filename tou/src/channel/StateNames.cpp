#include "korvel/tou/channel/StateNames.h"

#include <cstring>

namespace Korvel::Tou {

namespace {

using Lookup = bool (CStateNames::*)(int, char*, int) const;

std::string nameOf(Lookup lookup, int state)
{
    char buffer[256];
    if (!(CStateNames::instance()->*lookup)(state, buffer, sizeof(buffer))) {
        return kUnknownStateName;
    }
    return buffer;
}

} // namespace

CStateNames* CStateNames::instance()
{
    // Built once under the language's own guard; left alive at exit on
    // purpose.
    static CStateNames* const table = new CStateNames();
    return table;
}

CStateNames::CStateNames()
    : m_proxy{{0, "Proxy Unauthorized"}, {1, "Proxy Forbidden"}, {2, "Proxy Offline"}, {3, "Proxy Online"}},
      m_p2pChannel{{0, "p2p channel Init"}, {1, "p2p channel Active"}, {2, "p2p channel NonExist"}},
      m_directChannel{{0, "direct channel Init"},       {1, "direct channel Wait Stun"},
                      {2, "direct channel Stun Start"}, {3, "direct channel Stun Sucess"},
                      {4, "direct channel Stun Fail"},  {5, "direct channel Wait Ice"},
                      {6, "direct channel Ice Start"},  {7, "direct channel Ice Sucess"},
                      {8, "direct channel Ice Fail"}},
      m_proxyChannel{
          {0, "proxy channel Init"}, {1, "proxy channel Disconnect"}, {2, "proxy channel Conn Sucess"}},
      m_p2pClient{{0, "p2p client Init"},  {1, "p2p client Config"},       {2, "p2p client OffLine"},
                  {3, "p2p client Login"}, {4, "p2p client Unauthorized"}, {5, "p2p client Forbidden"},
                  {6, "p2p client Online"}},
      m_session{{0, "Session Init"},      {1, "Session Conn"},         {2, "Session Conn RepeatId"},
                {3, "Session Conn Fail"}, {4, "Session Conn Timeout"}, {6, "Session Conn Sucess"},
                {7, "Session DisConnect"}},
      m_relayChannel{{0, "relay channel Init"},
                     {1, "relay channel GetRelayStart"},
                     {2, "relay channel GetRelaySuccess"},
                     {3, "relay channel GetRelayFail"},
                     {4, "relay channel AgentStart"},
                     {5, "relay channel AgentSuccess"},
                     {6, "relay channel AgentFail"},
                     {7, "relay channel StunStart"},
                     {8, "relay channel StunSuccess"},
                     {9, "relay channel StunFail"},
                     {10, "relay channel BindTokenStart"},
                     {11, "relay channel BindTokenSuccess"},
                     {12, "relay channel BindTokenFail"},
                     {16, "relay channel IceWaitConfig"},
                     {17, "relay channel IceStart"},
                     {18, "relay channel IceSucess"},
                     {19, "relay channel IceFail"}},
      m_localChannel{{0, "local channel Init"},
                     {1, "local channel Wait"},
                     {2, "local channel Success"},
                     {3, "local channel Fail"}},
      m_ptcpChannel{{0, "ptcp channel Init"},
                    {1, "ptcp channel Conn Start"},
                    {2, "ptcp channel Conn Fail"},
                    {3, "ptcp channel Conn Success"},
                    {4, "ptcp channel Disconnect"}}
{
}

bool CStateNames::lookup(const Names& names, int state, char* buffer, int size)
{
    if (!buffer || size <= 0) {
        return false;
    }
    const auto found = names.find(state);
    if (found == names.end()) {
        return false;
    }
    const size_t length = found->second.size() < static_cast<size_t>(size) - 1
                              ? found->second.size()
                              : static_cast<size_t>(size) - 1;
    memcpy(buffer, found->second.data(), length);
    buffer[length] = '\0';
    return true;
}

bool CStateNames::getProxyStateName(int state, char* buffer, int size) const
{
    return lookup(m_proxy, state, buffer, size);
}

bool CStateNames::getP2PChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_p2pChannel, state, buffer, size);
}

bool CStateNames::getDirectChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_directChannel, state, buffer, size);
}

bool CStateNames::getProxyChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_proxyChannel, state, buffer, size);
}

bool CStateNames::getP2PClientStateName(int state, char* buffer, int size) const
{
    return lookup(m_p2pClient, state, buffer, size);
}

bool CStateNames::getSessionStateName(int state, char* buffer, int size) const
{
    return lookup(m_session, state, buffer, size);
}

bool CStateNames::getRelayChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_relayChannel, state, buffer, size);
}

bool CStateNames::getLocalChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_localChannel, state, buffer, size);
}

bool CStateNames::getPtcpChannelStateName(int state, char* buffer, int size) const
{
    return lookup(m_ptcpChannel, state, buffer, size);
}

std::string getSessionStateName(int state)
{
    return nameOf(&CStateNames::getSessionStateName, state);
}

std::string getPtcpChannelStateName(int state)
{
    return nameOf(&CStateNames::getPtcpChannelStateName, state);
}

std::string getRelayChannelStateName(int state)
{
    return nameOf(&CStateNames::getRelayChannelStateName, state);
}

std::string getLocalChannelStateName(int state)
{
    return nameOf(&CStateNames::getLocalChannelStateName, state);
}

std::string getDirectChannelStateName(int state)
{
    return nameOf(&CStateNames::getDirectChannelStateName, state);
}

} // namespace Korvel::Tou
