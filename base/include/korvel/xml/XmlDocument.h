#pragma once

#include "korvel/xml/XmlElement.h"

#include <iosfwd>
#include <string>

class TiXmlElement;
struct CXmlDocumentData;

// An XML document: parsed from text, loaded from a file or created empty, and
// printed back. Owns its tree and every facade in it.
class CXmlDocument
{
public:
    CXmlDocument();
    ~CXmlDocument();

    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // 0 when the text is a document with a root element, -1 otherwise. What
    // the document held before is dropped first, whatever the outcome.
    int parse(const char* text);
    // Records the root element but builds no facades (root() stays null).
    int parseWithoutFacades(const char* text);
    // encoding: 1 UTF-8, 2 legacy, anything else automatic detection.
    bool load(const char* file, int encoding = 0);
    bool save(const char* file) const;
    // New content: a declaration and an unnamed root, whose facade is returned.
    CXmlElement* create(const char* version, const char* encoding, const char* standalone);

    CXmlElement* root() const;
    TiXmlElement* rootElement() const;

    // The document as text, valid until the next print or the document's end.
    const char* print();
    // indent and lineBreak: null stands for "".
    const char* print(const char* indent, const char* lineBreak);

    // Reads the rest of the stream and parses it as parseWithoutFacades does;
    // the stream fails when that text is no document.
    friend std::istream& operator>>(std::istream& in, CXmlDocument& document);
    friend std::ostream& operator<<(std::ostream& out, const CXmlDocument& document);
    friend std::string& operator<<(std::string& out, const CXmlDocument& document);

private:
    void clear();

    CXmlDocumentData* m_data;
};
