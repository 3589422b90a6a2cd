#include "ComponentTestSupport.h"

namespace Korvel::Testing {

std::atomic<int> CTestWidget::s_live{0};
std::atomic<int> CTestWidget::s_destroyed{0};
std::atomic<int> CTestClient::s_live{0};

CFakeClientClock::CFakeClientClock()
{
    Component::setClientClock(Infra::TFunction0<uint64_t>(&CFakeClientClock::now, this));
}

CFakeClientClock::~CFakeClientClock()
{
    Component::setClientClock(Infra::TFunction0<uint64_t>());
}

} // namespace Korvel::Testing
