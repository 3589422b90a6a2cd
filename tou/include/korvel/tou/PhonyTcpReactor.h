#pragma once

#include "korvel/infra/Thread.h"
#include "korvel/memory/SharedPtr.h"
#include "korvel/nattraver/IReactorImp.h"

namespace Korvel::Tou {

// The process-wide thread "Phony Tcp Reactor": waits for readable PhonyTcp
// sockets and calls their handlers.
class CPhonyTcpReactor : public Infra::CThread {
public:
  static CPhonyTcpReactor* instance();

  int registFd(int fd, const IReactorImp::Handler& handler);
  int unregistFd(int fd);
  bool isReactorThread() const;

  ~CPhonyTcpReactor() override;

private:
  CPhonyTcpReactor();
  void threadProc() override;

  Memory::TSharedPtr<IReactorImp> m_reactor;
};

} // namespace Korvel::Tou
