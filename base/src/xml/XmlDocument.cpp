#include "korvel/xml/XmlDocument.h"

#include <tinyxml.h>

#include <istream>
#include <iterator>
#include <new>
#include <ostream>
#include <string>

struct CXmlDocumentData
{
    TiXmlDocument* document = nullptr;
    TiXmlElement* root = nullptr; // not owned: the document's first child element
    std::string printBuffer;
};

namespace {

TiXmlEncoding encodingOf(int encoding)
{
    switch (encoding) {
    case 1:
        return TIXML_ENCODING_UTF8;
    case 2:
        return TIXML_ENCODING_LEGACY;
    default:
        return TIXML_ENCODING_UNKNOWN;
    }
}

} // namespace

CXmlDocument::CXmlDocument() : m_data(new (std::nothrow) CXmlDocumentData)
{
    if (m_data != nullptr) {
        m_data->document = new (std::nothrow) TiXmlDocument;
    }
}

CXmlDocument::~CXmlDocument()
{
    if (m_data == nullptr) {
        return;
    }
    clear();
    delete m_data->document;
    delete m_data;
}

void CXmlDocument::clear()
{
    // Facades may hang off any element (not only under the root), so the whole
    // document is walked before TinyXML frees it.
    if (m_data->document != nullptr) {
        for (TiXmlElement* e = m_data->document->FirstChildElement(); e != nullptr;
             e = e->NextSiblingElement()) {
            CXmlElement* facade = CXmlElement::facadeOf(e);
            if (facade != nullptr && facade->element() == e) {
                delete facade;
            } else {
                e->SetUserData(nullptr);
                CXmlElement::detachChildren(e);
            }
        }
        m_data->document->Clear();
        m_data->document->ClearError();
    }
    m_data->root = nullptr;
}

int CXmlDocument::parseWithoutFacades(const char* text)
{
    if (m_data == nullptr || m_data->document == nullptr) {
        return -1;
    }
    clear();
    if (text == nullptr) {
        return -1;
    }
    m_data->document->Parse(text, nullptr, TIXML_ENCODING_UNKNOWN);
    if (m_data->document->Error()) {
        // Leave nothing half-parsed behind.
        m_data->document->Clear();
        return -1;
    }
    m_data->root = m_data->document->FirstChildElement();
    return m_data->root != nullptr ? 0 : -1;
}

int CXmlDocument::parse(const char* text)
{
    if (parseWithoutFacades(text) != 0) {
        return -1;
    }
    CXmlElement::attachFacades(m_data->root);
    return 0;
}

bool CXmlDocument::load(const char* file, int encoding)
{
    if (m_data == nullptr || m_data->document == nullptr || file == nullptr) {
        return false;
    }
    clear();
    if (!m_data->document->LoadFile(file, encodingOf(encoding)) || m_data->document->Error()) {
        m_data->document->Clear();
        return false;
    }
    m_data->root = m_data->document->FirstChildElement();
    if (m_data->root == nullptr) {
        return false;
    }
    CXmlElement::attachFacades(m_data->root);
    return true;
}

bool CXmlDocument::save(const char* file) const
{
    if (m_data == nullptr || m_data->document == nullptr || file == nullptr) {
        return false;
    }
    return m_data->document->SaveFile(file);
}

CXmlElement* CXmlDocument::create(const char* version, const char* encoding, const char* standalone)
{
    if (m_data == nullptr || m_data->document == nullptr) {
        return nullptr;
    }
    clear();
    auto* declaration = new (std::nothrow)
        TiXmlDeclaration(version != nullptr ? version : "", encoding != nullptr ? encoding : "",
                         standalone != nullptr ? standalone : "");
    auto* rootElement = new (std::nothrow) TiXmlElement("");
    auto* facade = rootElement != nullptr ? new (std::nothrow) CXmlElement(rootElement) : nullptr;
    if (declaration == nullptr || rootElement == nullptr || facade == nullptr) {
        delete facade;
        delete rootElement;
        delete declaration;
        return nullptr;
    }
    m_data->document->LinkEndChild(declaration);
    m_data->document->LinkEndChild(rootElement);
    m_data->root = rootElement;
    rootElement->SetUserData(facade);
    return facade;
}

CXmlElement* CXmlDocument::root() const
{
    if (m_data == nullptr) {
        return nullptr;
    }
    return CXmlElement::facadeOf(m_data->root);
}

TiXmlElement* CXmlDocument::rootElement() const
{
    return m_data != nullptr ? m_data->root : nullptr;
}

const char* CXmlDocument::print()
{
    return print("    ", "\n");
}

const char* CXmlDocument::print(const char* indent, const char* lineBreak)
{
    if (m_data == nullptr) {
        return nullptr;
    }
    m_data->printBuffer.clear();
    if (m_data->document != nullptr) {
        TiXmlPrinter printer;
        printer.SetIndent(indent != nullptr ? indent : "");
        printer.SetLineBreak(lineBreak != nullptr ? lineBreak : "");
        if (m_data->document->Accept(&printer)) {
            m_data->printBuffer = printer.Str();
        }
    }
    return m_data->printBuffer.c_str();
}

std::istream& operator>>(std::istream& in, CXmlDocument& document)
{
    if (document.m_data == nullptr || document.m_data->document == nullptr) {
        in.setstate(std::ios::failbit);
        return in;
    }
    // The rest of the stream as text, parsed as parse() parses: the library's
    // own stream reader loops for ever or aborts on some malformed input, and
    // what arrives here may come from the network.
    const std::istream::sentry ready(in, true);
    if (!ready) {
        document.clear();
        return in;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.setstate(std::ios::eofbit);
    if (document.parseWithoutFacades(text.c_str()) != 0) {
        in.setstate(std::ios::failbit);
    }
    return in;
}

std::ostream& operator<<(std::ostream& out, const CXmlDocument& document)
{
    if (document.m_data != nullptr && document.m_data->document != nullptr) {
        out << *document.m_data->document;
    }
    return out;
}

std::string& operator<<(std::string& out, const CXmlDocument& document)
{
    if (document.m_data != nullptr && document.m_data->document != nullptr) {
        out << *document.m_data->document;
    }
    return out;
}
