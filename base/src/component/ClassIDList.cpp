#include "korvel/component/ClassIDList.h"

#include "FactoryRegistry.h"
#include "korvel/infra/Assert.h"

#include <vector>

namespace Korvel::Component {

struct ClassIDListInternal
{
    std::vector<std::string> ids;
};

ClassIDList::ClassIDList(const char* interfaceId) : m_internal(new ClassIDListInternal)
{
    m_internal->ids.reserve(8);
    FactoryRegistry& registry = factoryRegistry();
    Infra::CReentrantMutexGuard guard(registry.lock);
    auto it = registry.interfaces.find(interfaceId);
    if (it != registry.interfaces.end()) {
        m_internal->ids.reserve(it->second.size());
        for (const auto& pair : it->second) {
            m_internal->ids.push_back(pair.first);
        }
    }
}

ClassIDList::~ClassIDList()
{
    delete m_internal;
}

std::string ClassIDList::operator[](int index) const
{
    KORVEL_ASSERT((size_t)index < m_internal->ids.size());
    return m_internal->ids[static_cast<size_t>(index)];
}

std::size_t ClassIDList::size() const
{
    return m_internal->ids.size();
}

} // namespace Korvel::Component
