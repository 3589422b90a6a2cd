#include "korvel/xml/XmlDocument.h"
#include "korvel/xml/XmlParseCopy.h"

#include <tinyxml.h>

#include <cstring>
#include <fstream>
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

// Parses a copy of the text with zeros after it, whatever the text holds and
// wherever it ends. False when the copy could not be made.
bool parseWithTail(TiXmlDocument& document, const char* text, size_t length, TiXmlEncoding encoding)
{
    size_t size = 0;
    char* copy = CXmlParseCopy::make(text, length, size);
    if (copy == nullptr) {
        return false;
    }
    document.Parse(copy, nullptr, encoding);
    CXmlParseCopy::release(copy, size);
    return true;
}

// A file's text as the library's own file reader hands it to its parser:
// line breaks "\r\n" and "\r" become "\n". False when it cannot be read.
bool readFileText(const char* file, std::string& text)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return false;
    }
    text.clear();
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += raw[i];
        }
    }
    return true;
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
    if (!parseWithTail(*m_data->document, text, strlen(text), TIXML_ENCODING_UNKNOWN) ||
        m_data->document->Error()) {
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
    // Read here and parsed as parse() parses: the library's file reader hands
    // the file's bytes to its parser without room behind them.
    std::string text;
    if (!readFileText(file, text)) {
        return false;
    }
    if (!parseWithTail(*m_data->document, text.c_str(), text.size(), encodingOf(encoding)) ||
        m_data->document->Error()) {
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
