#include "korvel/component/ObjectTable.h"

#include "korvel/component/Unknown.h"
#include "korvel/infra/Assert.h"
#include "korvel/infra/Mutex.h"

#include <algorithm>
#include <vector>

namespace Korvel::Component::Detail {

struct ObjectTableInternal
{
    Infra::CMutex lock;
    std::vector<IUnknown*> objects;
};

CObjectTable::CObjectTable() : m_internal(new ObjectTableInternal) {}

CObjectTable::~CObjectTable()
{
    delete m_internal;
}

IUnknown* CObjectTable::get(std::size_t index) const
{
    KORVEL_ASSERT(index < m_internal->objects.size());
    return m_internal->objects[index];
}

std::size_t CObjectTable::size() const
{
    return m_internal->objects.size();
}

IUnknown* CObjectTable::findObject(IMatcher& matcher)
{
    for (IUnknown* object : m_internal->objects) {
        if (matcher.match(object)) {
            makeInstanceForTable(object);
            return object;
        }
    }
    return nullptr;
}

void CObjectTable::addObject(IUnknown* object)
{
    setObjectTable(object, this);
    makeInstanceForTable(object);
    m_internal->objects.push_back(object);
}

void CObjectTable::removeObject(IUnknown* object)
{
    std::vector<IUnknown*>& objects = m_internal->objects;
    auto it = std::find(objects.begin(), objects.end(), object);
    if (it != objects.end()) {
        objects.erase(it);
    }
}

void CObjectTable::lock()
{
    m_internal->lock.enter();
}

void CObjectTable::unlock()
{
    m_internal->lock.leave();
}

} // namespace Korvel::Component::Detail
