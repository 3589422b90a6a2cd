#include "korvel/xml/XmlDocument.h"
#include "korvel/xml/XmlElementRef.h"
#include "korvel/xml/XmlParseCopy.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kBody = "<body><DS>abc</DS><US>x</US><DS>second</DS></body>";

size_t pageSize()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t pagesFor(size_t size)
{
    return (size + pageSize() - 1) / pageSize();
}

// A block of size bytes whose last byte is the last readable one: the page
// after it is mapped without access, so a read past the end faults at once
// instead of going unnoticed in a heap block's slack. Null when it cannot be
// mapped.
char* guardedBlock(size_t size)
{
    const size_t pages = pagesFor(size);
    void* map =
        mmap(nullptr, (pages + 1) * pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    char* guard = static_cast<char*>(map) + pages * pageSize();
    if (mprotect(guard, pageSize(), PROT_NONE) != 0) {
        munmap(map, (pages + 1) * pageSize());
        return nullptr;
    }
    return guard - size;
}

void releaseGuardedBlock(char* block, size_t size)
{
    if (block != nullptr) {
        munmap(block + size - pagesFor(size) * pageSize(), (pagesFor(size) + 1) * pageSize());
    }
}

// A text whose terminating zero is the last readable byte.
class GuardedText
{
public:
    explicit GuardedText(const std::string& text) : m_size(text.size() + 1), m_text(guardedBlock(m_size))
    {
        if (m_text != nullptr) {
            text.copy(m_text, text.size());
            m_text[text.size()] = '\0';
        }
    }
    ~GuardedText() { releaseGuardedBlock(m_text, m_size); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    const char* text() const { return m_text; }

private:
    size_t m_size;
    char* m_text;
};

// The same for the copy a document makes for the library to parse: while this
// lives, every such copy ends at a page without access, so the library
// reading past the zeros the document puts behind the text faults at once.
class GuardedParseCopies
{
public:
    GuardedParseCopies() { CXmlParseCopy::setAllocator(guardedBlock, releaseGuardedBlock); }
    ~GuardedParseCopies() { CXmlParseCopy::setAllocator(nullptr, nullptr); }
    GuardedParseCopies(const GuardedParseCopies&) = delete;
    GuardedParseCopies& operator=(const GuardedParseCopies&) = delete;
};

} // namespace

TEST(XmlDocument, SignallingBodyChildrenByNameAndIndexCaseSensitive)
{
    CXmlDocument doc;
    ASSERT_EQ(doc.parse(kBody), 0);
    CXmlElement* root = doc.root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name(), "body");

    ASSERT_NE(root->child("DS", 0), nullptr);
    EXPECT_STREQ(root->child("DS", 0)->text(), "abc");
    EXPECT_STREQ(root->child("DS", 1)->text(), "second");
    EXPECT_EQ(root->child("DS", 2), nullptr);
    EXPECT_EQ(root->child("ds", 0), nullptr);
    EXPECT_STREQ(root->child()->name(), "DS");
    EXPECT_STREQ(root->child(nullptr, 1)->name(), "US");

    CXmlElement* us = root->child("US");
    EXPECT_EQ(us->parent(), root);
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_STREQ(us->nextSibling()->text(), "second");
    EXPECT_EQ(us->nextSibling("US"), nullptr);
    EXPECT_STREQ(root->child("DS")->nextSibling("DS")->text(), "second");
}

TEST(XmlDocument, RefChainThroughMissingElementEndsInNull)
{
    CXmlDocument doc;
    ASSERT_EQ(doc.parse("<body><a><b>deep</b></a></body>"), 0);
    CXmlElementRef ref(doc.root());
    EXPECT_STREQ(ref.child("a", 0).child("b", 0).get()->text(), "deep");
    EXPECT_EQ(ref.child("missing", 0).child("b", 0).child("c", 3).get(), nullptr);
    EXPECT_EQ(CXmlElementRef().child("a").get(), nullptr);
}

TEST(XmlDocument, MalformedOrEmptyInputFailsAndLeavesNoRoot)
{
    const char* bad[] = {"",        "<body><DS>abc</body>",   "<body", "just text",
                         "<a></b>", "<?xml version=\"1.0\"?>"};
    for (const char* text : bad) {
        CXmlDocument doc;
        EXPECT_EQ(doc.parse(text), -1) << text;
        EXPECT_EQ(doc.root(), nullptr) << text;
    }
    CXmlDocument doc;
    EXPECT_EQ(doc.parse(nullptr), -1);
}

TEST(XmlDocument, ParsingAgainReplacesTheTreeAndDropsTheOldRoot)
{
    CXmlDocument doc;
    ASSERT_EQ(doc.parse("<first><a>1</a></first>"), 0);
    ASSERT_EQ(doc.parse("<second><b>2</b></second>"), 0);
    EXPECT_STREQ(doc.root()->name(), "second");
    EXPECT_STREQ(doc.root()->child("b")->text(), "2");
    EXPECT_EQ(std::string(doc.print("", "")), "<second><b>2</b></second>");

    // A failed parse leaves nothing of the earlier document either.
    EXPECT_EQ(doc.parse("<broken>"), -1);
    EXPECT_EQ(doc.root(), nullptr);
    EXPECT_EQ(std::string(doc.print("", "")), "");
}

TEST(XmlElement, TypedGettersFollowTheTextRules)
{
    struct Case
    {
        const char* text;
        int asInt;
        unsigned asUnsigned;
        double asDouble;
        bool asBool;
    };
    const Case cases[] = {
        {"12ab", 12, 12u, 12.0, false},
        {"-5", -5, 0u, -5.0, false},
        {" -5", -5, 0u, -5.0, false},
        {"TRUE", 0, 0u, 0.0, true},
        {"1", 1, 1u, 1.0, false},
        {"true", 0, 0u, 0.0, true},
        {"4294967296", 2147483647, 0u, 4294967296.0, false},
        {"2.75", 2, 2u, 2.75, false},
    };
    for (const Case& c : cases) {
        CXmlElement e("v", c.text);
        EXPECT_EQ(e.textInt(), c.asInt) << c.text;
        EXPECT_EQ(e.textUnsigned(), c.asUnsigned) << c.text;
        EXPECT_DOUBLE_EQ(e.textDouble(), c.asDouble) << c.text;
        EXPECT_EQ(e.textBool(), c.asBool) << c.text;
        EXPECT_EQ(e.textString(), c.text);
    }
}

TEST(XmlElement, ElementWhoseFirstChildIsAnElementHasNoText)
{
    CXmlDocument doc;
    ASSERT_EQ(doc.parse("<body><inner/>tail</body>"), 0);
    CXmlElement* root = doc.root();
    EXPECT_EQ(root->text(), nullptr);
    EXPECT_EQ(root->textString(), "");
    EXPECT_EQ(root->textInt(), 0);
    EXPECT_FALSE(root->textBool());

    // Setting text there is refused and changes nothing, the name included.
    EXPECT_EQ(root->set("renamed", "text"), -1);
    EXPECT_STREQ(root->name(), "body");
    EXPECT_EQ(root->set("renamed", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(root->set(nullptr, "x"), -1);
    EXPECT_STREQ(root->name(), "body");
}

TEST(XmlElement, SetWritesFormattedValuesAndKeepsCdata)
{
    CXmlElement e("x");
    EXPECT_EQ(e.set("n", 42), 0);
    EXPECT_STREQ(e.name(), "n");
    EXPECT_STREQ(e.text(), "42");
    EXPECT_EQ(e.set("d", 1.5), 0);
    EXPECT_STREQ(e.text(), "1.500000");
    EXPECT_EQ(e.set("u", 4000000000u), 0);
    EXPECT_STREQ(e.text(), "4000000000");
    EXPECT_EQ(e.set("b", true), 0);
    EXPECT_STREQ(e.text(), "true");
    EXPECT_EQ(e.set("s", std::string("a<b"), true), 0);
    EXPECT_STREQ(e.text(), "a<b");
    EXPECT_EQ(e.set("big", 1e300), 0);
    EXPECT_EQ(std::string(e.text()).size(), 301u + 7u); // every digit kept, nothing cut
}

TEST(XmlElement, AttributesRoundTripThroughPrintAndParse)
{
    CXmlDocument doc;
    CXmlElement* root = doc.create("1.0", "UTF-8", "");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->set("body", ""), 0);
    EXPECT_EQ(root->setAttribute("id", "dev<1>&\"q\""), 0);
    EXPECT_EQ(root->setAttribute("count", -7), 0);
    EXPECT_EQ(root->setAttribute("size", 7u), 0);
    EXPECT_EQ(root->setAttribute("ratio", 0.25), 0);
    EXPECT_EQ(root->setAttribute("on", true), 0);
    EXPECT_EQ(root->setAttribute("count", std::string("8")), 0); // replaces
    EXPECT_EQ(root->setAttribute(nullptr, "x"), -1);
    EXPECT_EQ(root->setAttribute("x", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(root->addChild("data", "<raw & bytes>", true), 0);

    CXmlDocument again;
    ASSERT_EQ(again.parse(doc.print()), 0);
    CXmlElement* r = again.root();
    EXPECT_EQ(r->attributeString("id"), "dev<1>&\"q\"");
    EXPECT_EQ(r->attributeInt("count"), 8);
    EXPECT_EQ(r->attributeUnsigned("size"), 7u);
    EXPECT_DOUBLE_EQ(r->attributeDouble("ratio"), 0.25);
    EXPECT_TRUE(r->attributeBool("on"));
    EXPECT_EQ(r->attribute("absent"), nullptr);
    EXPECT_EQ(r->attributeString("absent"), "");
    EXPECT_EQ(r->attributeInt("absent"), 0);
    EXPECT_STREQ(r->child("data")->text(), "<raw & bytes>");
    EXPECT_NE(std::string(doc.print()).find("<![CDATA[<raw & bytes>]]>"), std::string::npos);
}

TEST(XmlDocument, CreatedDocumentPrintsWithFourBlankIndents)
{
    CXmlDocument doc;
    CXmlElement* root = doc.create("1.0", "UTF-8", "");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(doc.root(), root);
    ASSERT_EQ(root->set("body", ""), 0);
    ASSERT_EQ(root->addChild("a", 42), 0);
    ASSERT_EQ(root->addChild("b", 1.5), 0);
    CXmlElement* b = root->child("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->addChild("c", false), 0);
    // set() gave the root an empty text node before its children; TinyXML
    // prints it as an indented empty line.
    EXPECT_EQ(std::string(doc.print()), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                                        "<body>\n"
                                        "    \n"
                                        "    <a>42</a>\n"
                                        "    <b>\n"
                                        "        1.500000\n"
                                        "        <c>false</c>\n"
                                        "    </b>\n"
                                        "</body>\n");
    EXPECT_EQ(std::string(doc.print(nullptr, nullptr)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><body><a>42</a><b>1.500000<c>false</c></b></body>");
    EXPECT_STREQ(root->child("b")->child("c")->parent()->name(), "b");
}

TEST(XmlElement, AppendCopyAndCopyFromGiveTheCopiesTheirOwnFacades)
{
    CXmlDocument source;
    ASSERT_EQ(source.parse("<src a=\"1\"><x>one</x><y><z>deep</z></y></src>"), 0);
    CXmlDocument target;
    ASSERT_EQ(target.parse("<dst><old>gone</old></dst>"), 0);
    CXmlElement* dst = target.root();

    ASSERT_EQ(dst->appendCopy(*source.root()), 0);
    CXmlElement* copy = dst->child("src");
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source.root());
    EXPECT_EQ(copy->parent(), dst);
    CXmlElement* z = CXmlElementRef(copy).child("y").child("z").get();
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z->text(), "deep");
    EXPECT_EQ(z->parent()->parent(), copy); // reached through the copy's own facades

    CXmlElement* old = dst->child("old");
    old->copyFrom(*source.root()->child("y"));
    EXPECT_STREQ(old->name(), "y");
    EXPECT_EQ(dst->child("y"), old); // still reachable from its parent
    EXPECT_STREQ(old->child("z")->text(), "deep");
    EXPECT_EQ(old->child("z")->parent(), old);

    // Copying an element's own child into it must not read freed memory.
    copy->copyFrom(*copy->child("y"));
    EXPECT_STREQ(copy->name(), "y");
    EXPECT_STREQ(copy->child("z")->text(), "deep");
    EXPECT_EQ(copy->attribute("a"), nullptr);

    // A standalone element takes copies too and is freed by its owner.
    CXmlElement standalone("loose", "t");
    EXPECT_EQ(standalone.appendCopy(*source.root()), 0);
    EXPECT_STREQ(standalone.child("src")->child("x")->text(), "one");
    EXPECT_EQ(standalone.child("src")->parent(), nullptr); // a standalone element has no facade link
    EXPECT_EQ(standalone.appendCopy(CXmlElement(static_cast<TiXmlElement*>(nullptr))), -1);
}

TEST(XmlDocument, FileSaveAndLoadRoundTrip)
{
    char path[] = "/tmp/korvel-xml-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        CXmlDocument doc;
        CXmlElement* root = doc.create("1.0", "UTF-8", "");
        root->set("body", "");
        root->addChild("DS", "abc");
        EXPECT_TRUE(doc.save(path));
    }
    CXmlDocument loaded;
    EXPECT_TRUE(loaded.load(path, 1));
    EXPECT_STREQ(loaded.root()->child("DS")->text(), "abc");

    std::ofstream(path) << "<unclosed>";
    EXPECT_FALSE(loaded.load(path, 0));
    EXPECT_EQ(loaded.root(), nullptr);
    std::remove(path);
    EXPECT_FALSE(loaded.load(path, 0));
    EXPECT_FALSE(loaded.save(nullptr));
}

TEST(XmlDocument, StreamOperatorsAndParseWithoutFacades)
{
    CXmlDocument doc;
    std::istringstream in("<body><DS>abc</DS></body>");
    in >> doc;
    ASSERT_NE(doc.rootElement(), nullptr);
    EXPECT_EQ(doc.root(), nullptr); // streams build no facades
    std::ostringstream out;
    out << doc;
    EXPECT_EQ(out.str(), "<body><DS>abc</DS></body>");
    std::string text = "prefix:";
    text << doc;
    EXPECT_EQ(text, "prefix:<body><DS>abc</DS></body>");

    EXPECT_EQ(doc.parseWithoutFacades("<other/>"), 0);
    EXPECT_STREQ(doc.rootElement()->Value(), "other");
    EXPECT_EQ(doc.root(), nullptr);
    EXPECT_EQ(doc.parseWithoutFacades("<bad"), -1);
    EXPECT_EQ(doc.rootElement(), nullptr);
}

TEST(XmlDocument, StreamReadOfHostileBytesFailsInsteadOfHangingOrAborting)
{
    const std::string inputs[] = {
        std::string("<a>\0", 4), // the library's stream reader looped for ever here
        "<e></<![CDATA[",        // and ended the process on an assertion here
        "<a><b>unclosed</a>",
        "",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        CXmlDocument doc;
        ASSERT_EQ(doc.parseWithoutFacades("<old/>"), 0);
        std::istringstream in(input);
        in >> doc;
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(doc.rootElement(), nullptr);
    }

    // A good document after a failed one: the stream reads as parse() does.
    CXmlDocument doc;
    std::istringstream in("<?xml version=\"1.0\"?>\n<body a=\"1\"><DS>x &amp; y</DS></body>\n");
    in >> doc;
    EXPECT_FALSE(in.fail());
    ASSERT_NE(doc.rootElement(), nullptr);
    EXPECT_STREQ(doc.rootElement()->FirstChildElement("DS")->GetText(), "x & y");
}

TEST(XmlDocument, TextEndingInAMultiByteLeadIsNotReadPastItsEnd)
{
    // A declaration switches the library to UTF-8, where a lead byte makes it
    // step over the bytes the lead announces, also over the end of the text.
    const std::string declarations[] = {"", "<?xml version=\"1.0\"?>",
                                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"};
    // Where the text ends; a whole root followed by an unclosed comment still
    // parses, everything else is cut short and fails.
    const struct
    {
        std::string place;
        int result;
    } places[] = {
        {"<a b=\"", -1},      {"<a b=\"x", -1},      {"<a b='", -1},  {"<a>", -1},     {"<a>text ", -1},
        {"<a>x<b/>", -1},     {"<a>&", -1},          {"<", -1},       {"<a", -1},      {"<a ", -1},
        {"<a b", -1},         {"<a></", -1},         {"<a></a", -1},  {"<a><!--", -1}, {"<a><!-- c ", -1},
        {"<a><![CDATA[", -1}, {"<a><![CDATA[x", -1}, {"<a/><!--", 0},
    };
    for (const std::string& declaration : declarations) {
        for (const auto& p : places) {
            // Each ending in a child of its own, so that a fault names its
            // text and the rest of the table still runs; the child tells
            // every lead byte before it parses, the last one told is the one
            // that faulted.
            SCOPED_TRACE(testing::PrintToString(declaration + p.place));
            EXPECT_EXIT(
                {
                    // Both the caller's text and the document's own copy of
                    // it end at a guard.
                    const GuardedParseCopies copies;
                    for (int lead = 0xC0; lead <= 0xFF; ++lead) {
                        fprintf(stderr, "lead 0x%02X\n", static_cast<unsigned>(lead));
                        GuardedText guarded(declaration + p.place + static_cast<char>(lead));
                        if (guarded.text() == nullptr) {
                            _exit(3);
                        }
                        CXmlDocument doc;
                        const int result = doc.parse(guarded.text());
                        if (result != p.result || (doc.root() != nullptr) != (result == 0)) {
                            _exit(1);
                        }
                    }
                    _exit(0);
                },
                testing::ExitedWithCode(0), "");
        }
    }

    // Whole documents that end at the guard still parse, the multi-byte
    // characters read whole.
    const struct
    {
        std::string text;
        std::string rootText;
    } whole[] = {
        {"<?xml version=\"1.0\"?><a b=\"\xC3\xA9\">\xF0\x9F\x98\x80</a>", "\xF0\x9F\x98\x80"},
        {"<a>\xE2\x82\xAC</a>", "\xE2\x82\xAC"},
    };
    const GuardedParseCopies copies;
    for (const auto& c : whole) {
        GuardedText guarded(c.text);
        ASSERT_NE(guarded.text(), nullptr);
        CXmlDocument doc;
        ASSERT_EQ(doc.parse(guarded.text()), 0) << c.text;
        EXPECT_EQ(doc.root()->textString(), c.rootText);
    }
}
