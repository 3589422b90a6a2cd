#pragma once

#include "korvel/xml/XmlElement.h"

// A handle that chains child lookups without null checks: a lookup on a null
// handle gives a null handle, and get() tells at the end.
class CXmlElementRef
{
public:
    CXmlElementRef(CXmlElement* element = nullptr) : m_element(element) {}
    CXmlElementRef(const CXmlElementRef&) = default;
    CXmlElementRef& operator=(const CXmlElementRef&) = default;

    CXmlElementRef child(const char* name, unsigned index = 0) const
    {
        return CXmlElementRef(m_element != nullptr ? m_element->child(name, index) : nullptr);
    }

    CXmlElement* get() const { return m_element; }

private:
    CXmlElement* m_element;
};
