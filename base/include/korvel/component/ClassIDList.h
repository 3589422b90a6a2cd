#pragma once

#include <cstddef>
#include <string>

namespace Korvel::Component {

struct ClassIDListInternal;

// The class names enrolled under one interface id, withdrawn ones included,
// in ascending text order, as they stood when the list was built.
class ClassIDList
{
public:
    explicit ClassIDList(const char* interfaceId);
    ~ClassIDList();

    ClassIDList(const ClassIDList&) = delete;
    ClassIDList& operator=(const ClassIDList&) = delete;

    std::string operator[](int index) const;
    std::size_t size() const;

private:
    ClassIDListInternal* m_internal;
};

} // namespace Korvel::Component
