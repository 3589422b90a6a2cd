#include "korvel/xml/XmlElement.h"

#include "xml/XmlText.h"

#include <tinyxml.h>

#include <cstring>
#include <new>

CXmlElement::CXmlElement(TiXmlElement* element) : m_owned(nullptr), m_element(element) {}

CXmlElement::CXmlElement(const char* name, const char* text, bool cdata)
    : m_owned(new (std::nothrow) TiXmlElement(name != nullptr ? name : "")), m_element(m_owned)
{
    if (m_element != nullptr) {
        setText(m_element, text, cdata);
    }
}

CXmlElement::~CXmlElement()
{
    if (m_element != nullptr) {
        detachChildren(m_element);
        if (m_element->GetUserData() == this) {
            m_element->SetUserData(nullptr);
        }
    }
    delete m_owned;
}

CXmlElement* CXmlElement::facadeOf(const TiXmlElement* element)
{
    if (element == nullptr) {
        return nullptr;
    }
    return static_cast<CXmlElement*>(const_cast<void*>(element->GetUserData()));
}

void CXmlElement::attachChildren(TiXmlElement* element)
{
    for (TiXmlElement* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        attachFacades(c);
    }
}

void CXmlElement::attachFacades(TiXmlElement* element)
{
    if (element == nullptr) {
        return;
    }
    element->SetUserData(new (std::nothrow) CXmlElement(element));
    attachChildren(element);
}

void CXmlElement::detachChildren(TiXmlElement* element)
{
    for (TiXmlElement* c = element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        CXmlElement* facade = facadeOf(c);
        if (facade != nullptr && facade->m_element == c) {
            delete facade; // detaches its own subtree and clears c's link
        } else {
            c->SetUserData(nullptr);
            detachChildren(c);
        }
    }
}

const char* CXmlElement::name() const
{
    return m_element != nullptr ? m_element->Value() : nullptr;
}

bool CXmlElement::canSetText(const TiXmlElement* element, const char* text)
{
    if (element == nullptr || text == nullptr) {
        return false;
    }
    const TiXmlNode* first = element->FirstChild();
    return first == nullptr || first->ToText() != nullptr;
}

int CXmlElement::setText(TiXmlElement* element, const char* text, bool cdata)
{
    if (!canSetText(element, text)) {
        return -1;
    }
    TiXmlNode* first = element->FirstChild();
    if (first == nullptr) {
        auto* node = new (std::nothrow) TiXmlText(text);
        if (node == nullptr) {
            return -1;
        }
        node->SetCDATA(cdata);
        element->LinkEndChild(node);
        return 0;
    }
    TiXmlText* node = first->ToText();
    node->SetValue(text);
    node->SetCDATA(cdata);
    return 0;
}

const char* CXmlElement::text() const
{
    if (m_element == nullptr) {
        return nullptr;
    }
    const TiXmlNode* first = m_element->FirstChild();
    if (first == nullptr || first->ToText() == nullptr) {
        return nullptr;
    }
    return first->Value();
}

std::string CXmlElement::textString() const
{
    const char* t = text();
    return t != nullptr ? t : "";
}

int CXmlElement::textInt() const
{
    return Korvel::Xml::toInt(text());
}

unsigned CXmlElement::textUnsigned() const
{
    return Korvel::Xml::toUnsigned(text());
}

double CXmlElement::textDouble() const
{
    return Korvel::Xml::toDouble(text());
}

bool CXmlElement::textBool() const
{
    return Korvel::Xml::toBool(text());
}

const char* CXmlElement::attribute(const char* name) const
{
    if (m_element == nullptr || name == nullptr) {
        return nullptr;
    }
    return m_element->Attribute(name);
}

std::string CXmlElement::attributeString(const char* name) const
{
    const char* v = attribute(name);
    return v != nullptr ? v : "";
}

int CXmlElement::attributeInt(const char* name) const
{
    return Korvel::Xml::toInt(attribute(name));
}

unsigned CXmlElement::attributeUnsigned(const char* name) const
{
    return Korvel::Xml::toUnsigned(attribute(name));
}

double CXmlElement::attributeDouble(const char* name) const
{
    return Korvel::Xml::toDouble(attribute(name));
}

bool CXmlElement::attributeBool(const char* name) const
{
    return Korvel::Xml::toBool(attribute(name));
}

int CXmlElement::set(const char* name, const char* value, bool cdata)
{
    if (m_element == nullptr || name == nullptr) {
        return -1;
    }
    // A refused text must not leave the element renamed.
    if (!canSetText(m_element, value)) {
        return -1;
    }
    m_element->SetValue(name);
    return setText(m_element, value, cdata);
}

int CXmlElement::set(const char* name, const std::string& value, bool cdata)
{
    return set(name, value.c_str(), cdata);
}

int CXmlElement::set(const char* name, int value, bool cdata)
{
    return set(name, Korvel::Xml::fromInt(value).c_str(), cdata);
}

int CXmlElement::set(const char* name, unsigned value, bool cdata)
{
    return set(name, Korvel::Xml::fromUnsigned(value).c_str(), cdata);
}

int CXmlElement::set(const char* name, double value, bool cdata)
{
    return set(name, Korvel::Xml::fromDouble(value).c_str(), cdata);
}

int CXmlElement::set(const char* name, bool value, bool cdata)
{
    return set(name, Korvel::Xml::fromBool(value), cdata);
}

int CXmlElement::setAttribute(const char* name, const char* value)
{
    if (m_element == nullptr || name == nullptr || value == nullptr) {
        return -1;
    }
    m_element->SetAttribute(name, value);
    return 0;
}

int CXmlElement::setAttribute(const char* name, const std::string& value)
{
    return setAttribute(name, value.c_str());
}

int CXmlElement::setAttribute(const char* name, int value)
{
    return setAttribute(name, Korvel::Xml::fromInt(value).c_str());
}

int CXmlElement::setAttribute(const char* name, unsigned value)
{
    return setAttribute(name, Korvel::Xml::fromUnsigned(value).c_str());
}

int CXmlElement::setAttribute(const char* name, double value)
{
    return setAttribute(name, Korvel::Xml::fromDouble(value).c_str());
}

int CXmlElement::setAttribute(const char* name, bool value)
{
    return setAttribute(name, Korvel::Xml::fromBool(value));
}

int CXmlElement::addChild(const char* name, const char* value, bool cdata)
{
    if (m_element == nullptr) {
        return -1;
    }
    auto* node = new (std::nothrow) TiXmlElement(name != nullptr ? name : "");
    if (node == nullptr) {
        return -1;
    }
    setText(node, value, cdata);
    if (m_element->LinkEndChild(node) == nullptr) {
        return -1; // LinkEndChild deletes a node it refuses
    }
    attachFacades(node);
    return 0;
}

int CXmlElement::addChild(const char* name, const std::string& value, bool cdata)
{
    return addChild(name, value.c_str(), cdata);
}

int CXmlElement::addChild(const char* name, int value, bool cdata)
{
    return addChild(name, Korvel::Xml::fromInt(value).c_str(), cdata);
}

int CXmlElement::addChild(const char* name, unsigned value, bool cdata)
{
    return addChild(name, Korvel::Xml::fromUnsigned(value).c_str(), cdata);
}

int CXmlElement::addChild(const char* name, double value, bool cdata)
{
    return addChild(name, Korvel::Xml::fromDouble(value).c_str(), cdata);
}

int CXmlElement::addChild(const char* name, bool value, bool cdata)
{
    return addChild(name, Korvel::Xml::fromBool(value), cdata);
}

int CXmlElement::appendCopy(const CXmlElement& other)
{
    if (m_element == nullptr || other.m_element == nullptr) {
        return -1;
    }
    TiXmlNode* inserted = m_element->InsertEndChild(*other.m_element);
    if (inserted == nullptr || inserted->ToElement() == nullptr) {
        return -1;
    }
    attachFacades(inserted->ToElement());
    return 0;
}

void CXmlElement::copyFrom(const CXmlElement& other)
{
    if (&other == this || m_element == nullptr || other.m_element == nullptr) {
        return;
    }
    // Copy through a detached clone: the other element may lie inside this
    // one's subtree (clearing this element would free it) or be an ancestor
    // (the copy would then grow while it is being made).
    TiXmlNode* cloned = other.m_element->Clone();
    if (cloned == nullptr) {
        return;
    }
    detachChildren(m_element);
    *m_element = *cloned->ToElement();
    delete cloned;
    // The assignment copied the other's user data; a tree element points at
    // its own facade again, a standalone one at none.
    m_element->SetUserData(m_owned != nullptr ? nullptr : this);
    attachChildren(m_element);
}

CXmlElement* CXmlElement::child(const char* name, unsigned index) const
{
    if (m_element == nullptr) {
        return nullptr;
    }
    unsigned seen = 0;
    for (TiXmlElement* c = m_element->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (name != nullptr && std::strcmp(c->Value(), name) != 0) {
            continue;
        }
        if (seen == index) {
            return facadeOf(c);
        }
        ++seen;
    }
    return nullptr;
}

CXmlElement* CXmlElement::nextSibling(const char* name) const
{
    if (m_element == nullptr) {
        return nullptr;
    }
    return facadeOf(name != nullptr ? m_element->NextSiblingElement(name) : m_element->NextSiblingElement());
}

CXmlElement* CXmlElement::parent() const
{
    if (m_element == nullptr || m_element->Parent() == nullptr) {
        return nullptr;
    }
    return facadeOf(m_element->Parent()->ToElement());
}
