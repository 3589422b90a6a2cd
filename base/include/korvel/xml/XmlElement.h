#pragma once

#include <string>

class TiXmlElement;

// One element of an XML tree with typed access to its text and attributes.
//
// Every element of a document that the facade layer reached carries its
// facade in the TinyXML node's user-data pointer, so child, sibling and parent
// lookups hand out the facade without searching. Those facades belong to the
// tree and die with it; a caller never deletes one it was given. A facade
// built with a name owns its element (a standalone element) and is the
// caller's to destroy.
class CXmlElement
{
public:
    // A facade for an element of a document; the element is not owned.
    explicit CXmlElement(TiXmlElement* element);
    // A standalone element named name ("" when null) with the given text.
    CXmlElement(const char* name, const char* text = nullptr, bool cdata = false);
    ~CXmlElement();

    CXmlElement(const CXmlElement&) = delete;
    CXmlElement& operator=(const CXmlElement&) = delete;

    const char* name() const;

    // The text of the first child when that child is a text node, else null.
    const char* text() const;
    std::string textString() const;
    int textInt() const;
    unsigned textUnsigned() const;
    double textDouble() const;
    bool textBool() const;

    const char* attribute(const char* name) const;
    std::string attributeString(const char* name) const;
    int attributeInt(const char* name) const;
    unsigned attributeUnsigned(const char* name) const;
    double attributeDouble(const char* name) const;
    bool attributeBool(const char* name) const;

    // Renames the element and sets its text; -1 and nothing changed when the
    // text cannot be set (no text, or the first child is not a text node).
    int set(const char* name, const char* value, bool cdata = false);
    int set(const char* name, const std::string& value, bool cdata = false);
    int set(const char* name, int value, bool cdata = false);
    int set(const char* name, unsigned value, bool cdata = false);
    int set(const char* name, double value, bool cdata = false);
    int set(const char* name, bool value, bool cdata = false);

    int setAttribute(const char* name, const char* value);
    int setAttribute(const char* name, const std::string& value);
    int setAttribute(const char* name, int value);
    int setAttribute(const char* name, unsigned value);
    int setAttribute(const char* name, double value);
    int setAttribute(const char* name, bool value);

    // Appends a new child element with that name and text.
    int addChild(const char* name, const char* value, bool cdata = false);
    int addChild(const char* name, const std::string& value, bool cdata = false);
    int addChild(const char* name, int value, bool cdata = false);
    int addChild(const char* name, unsigned value, bool cdata = false);
    int addChild(const char* name, double value, bool cdata = false);
    int addChild(const char* name, bool value, bool cdata = false);

    // Appends a copy of the other element with its whole subtree.
    int appendCopy(const CXmlElement& other);
    // Replaces name, attributes and children with copies of the other's.
    void copyFrom(const CXmlElement& other);

    // The index-th child element named name (names compare case-sensitively);
    // a null name counts every child element.
    CXmlElement* child(const char* name = nullptr, unsigned index = 0) const;
    CXmlElement* nextSibling(const char* name = nullptr) const;
    // Null for the root, whose parent is the document.
    CXmlElement* parent() const;

    TiXmlElement* element() const { return m_element; }

    // Gives every element of the subtree under (and including) element a
    // facade of its own, replacing whatever the user data held: copies made
    // by TinyXML carry the user data of their originals.
    static void attachFacades(TiXmlElement* element);
    // Deletes the facades of the children's subtrees and clears their links.
    static void detachChildren(TiXmlElement* element);
    static CXmlElement* facadeOf(const TiXmlElement* element);

private:
    static int setText(TiXmlElement* element, const char* text, bool cdata);
    static bool canSetText(const TiXmlElement* element, const char* text);
    static void attachChildren(TiXmlElement* element);

    TiXmlElement* m_owned;
    TiXmlElement* m_element;
};
