#pragma once

#include <cstddef>

namespace Korvel::Component {

class IUnknown;

namespace Detail {

struct ObjectTableInternal;

// A table of live singleton objects. It owns none of them: an object stays
// listed until its last release removes it, under the table lock, so that an
// object that findObject returns always has a count above 0.
class CObjectTable
{
public:
    class IMatcher
    {
    public:
        virtual ~IMatcher() = default;
        virtual bool match(IUnknown* object) = 0;
    };

    CObjectTable();
    ~CObjectTable();

    CObjectTable(const CObjectTable&) = delete;
    CObjectTable& operator=(const CObjectTable&) = delete;

    // get, findObject, addObject and size take no lock: callers hold lock().
    IUnknown* get(std::size_t index) const;
    std::size_t size() const;
    // The first object that the matcher accepts, with one reference for the caller.
    IUnknown* findObject(IMatcher& matcher);
    void addObject(IUnknown* object);
    void removeObject(IUnknown* object);

    void lock();
    void unlock();

private:
    ObjectTableInternal* m_internal;
};

} // namespace Detail
} // namespace Korvel::Component
