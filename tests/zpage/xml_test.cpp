// XML reader: tree shape, entities, quirks, form data, errors and hostile input.
#include "zpage/xml.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Parses text from a buffer (or, with a work size, from a stream read through a
// work buffer of that size) and frees the tree afterwards.
struct Doc {
    // XmlParse takes this handle by value, while XmlDestroyIt takes its address and clears its
    // root pointer.
    XmlRef ref = XmlCreate();
    // A private copy, because XmlParse wants a non-const pointer to its input and callers pass
    // literals.
    std::string text;
    // Stays empty for a parse from memory; for a stream it is sized to the work length before its
    // pointer is handed over.
    std::vector<char> work;
    int rc = 0;

    // A streamWork of zero selects the in-memory path. The stream is closed before the constructor
    // returns, so tests look at the tree with its source already gone.
    explicit Doc(const std::string& t, bool get = false, int streamWork = 0) : text(t) {
        if (streamWork) {
            FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
            work.resize(static_cast<size_t>(streamWork));
            rc = XmlParse(ref, f, work.data(), streamWork, get);
            fclose(f);
        } else {
            // An empty text goes in as a null pointer with length 0, so the parser has to cope
            // with null input as well.
            rc = XmlParse(ref, nullptr, text.empty() ? nullptr : &text[0], static_cast<int>(text.size()), get);
        }
    }
    ~Doc() { XmlDestroyIt(&ref); }
    // ref.root->root is an anchor node, not an element of the text. Top-level elements hang from
    // its sub pointer, form keywords from its next pointer.
    xmlNode* top() const { return ref.root->root->sub; }
    xmlNode* firstKeyword() const { return ref.root->root->next; }
};

// The copy is bounded by vallen, so it does not rely on a terminator. A missing value gives
// "<null>", which keeps it apart from an empty one.
std::string val(const xmlNode* n) { return n && n->value ? std::string(n->value, n->vallen) : "<null>"; }

std::string attrs(const xmlNode* n) {
    std::string s;
    for (const xmlNode* a = n->attr; a; a = a->next) s += std::string(a->tag) + "=[" + val(a) + "]";
    return s;
}

// Document order with depth, as the walk reports it: "tag:depth".
std::string walk(XmlRef* ref) {
    // Function 1 restarts at the top and function 2 moves on by one node. The depth is read right
    // after the call because nest describes the node just returned.
    std::string s;
    for (xmlNode* n = XmlWalk(ref, 1); n; n = XmlWalk(ref, 2))
        s += std::string(n->tag) + ":" + std::to_string(ref->root->nest) + " ";
    return s;
}

TEST(XmlReader, ConfigurationShapedDocumentWalksInDocumentOrder) {
    // The second comment has blanks between its dashes and must still be skipped; if it were taken
    // as an element, it would show up in the walk below.
    Doc d("<!-- settings -->\n<ZwConf>\n  <ServerRoot VALUE=\"/opt/z\"/>\n"
          "  <!- - odd but closed - - >\n"
          "  <Locap NAME=\"a\" ADDRESS=\"h\" PORT=\"1\" />\n"
          "  <Group><Inner VALUE='x' /><Inner2/></Group>\n  <Last VALUE=\"1\"></Last>\n</ZwConf>\n");
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(walk(&d.ref), "ZwConf:1 ServerRoot:2 Locap:2 Group:2 Inner:3 Inner2:3 Last:2 ");
    // The first child of ZwConf is ServerRoot, so its next sibling is the first Locap.
    xmlNode* loc = d.top()->sub->next;
    EXPECT_EQ(attrs(loc), "NAME=[a]ADDRESS=[h]PORT=[1]");
    EXPECT_TRUE(loc->isClosed);
    // The first attribute points back to its element through prev, where a null might be expected,
    // so code that unlinks nodes has to allow for it.
    EXPECT_EQ(loc->attr->prev, loc);
    EXPECT_EQ(loc->attr->owner, loc);
    EXPECT_TRUE(loc->attr->isAttribute);
    // A single-quoted value is unquoted text: the quotes are part of it.
    EXPECT_EQ(attrs(loc->next->sub), "VALUE=['x']");
    // Walking again starts from the top; after the end the position stays put.
    EXPECT_EQ(walk(&d.ref), "ZwConf:1 ServerRoot:2 Locap:2 Group:2 Inner:3 Inner2:3 Last:2 ");
    xmlNode* lastNode = d.ref.node;
    EXPECT_EQ(XmlWalk(&d.ref, 2), nullptr);
    EXPECT_EQ(d.ref.node, lastNode);
}

TEST(XmlReader, EmptyElementsAreSiblingsAfterTheyClose) {
    // The element b closes itself, so the end tag that follows must close a, and c must land
    // beside a instead of under it.
    Doc d("<a><b/></a><c/>");
    ASSERT_EQ(d.rc, 0);
    xmlNode* a = d.top();
    ASSERT_STREQ(a->tag, "a");
    ASSERT_NE(a->sub, nullptr);
    EXPECT_STREQ(a->sub->tag, "b");
    EXPECT_TRUE(a->sub->isClosed);
    ASSERT_NE(a->next, nullptr);
    EXPECT_STREQ(a->next->tag, "c");
    // A top-level element is owned by the anchor node, not by null.
    EXPECT_EQ(a->next->owner, d.ref.root->root);
    EXPECT_EQ(a->next->prev, a);
    // "<!" not followed by "-" starts an element named from the next character on.
    Doc bang("<!x v=\"1\"/>");
    ASSERT_EQ(bang.rc, 0);
    EXPECT_STREQ(bang.top()->tag, "x");
}

TEST(XmlReader, ElementText) {
    // A "#" that begins a text starts a comment, and in the second row the line after it is kept
    // as the value. Unknown or unfinished entities stay as written. In the row with large numbers,
    // 9999999999 is 0x2540BE3FF, so its low byte is 0xff.
    struct Case { const char* in; const char* value; } cases[] = {
        {"<a>x<b/>y</a>", "x y"},                      // texts around a child join with one blank
        {"<a>\n  # a comment line\n  value  \n</a>", "value"},
        {"<a># only a comment</a>", "<null>"},
        {"<a> one #two </a>", "one #two"},             // "#" inside text is data
        {"<a>1 &lt; 2 &amp;&amp; &quot;q&quot;</a>", "1 < 2 && \"q\""},
        {"<a>&#65;&#66;&nbsp;&ensp;|&emsp;</a>", "AB  |"},  // trailing blanks go, even decoded ones
        {"<a>&foo; &am &#x41; &</a>", "&foo; &am &#x41; &"},
        // Numbers beyond an int give the low byte of the number: 4294967361 = 0x100000041.
        {"<a>&#4294967361;&#9999999999;</a>", "A\xff"},
        {"<a>&lt;b&gt;</a>", "<b>"},                   // decoded "<" is data, not markup
        {"<a>  a  </a>", "a"},
    };
    for (const auto& c : cases) {
        // Size 0 parses from memory. Sizes 1 and 3 force tags and entities to be split across
        // refills of the work buffer, while 2048 holds any of these inputs whole.
        for (int work : {0, 1, 3, 2048}) {
            Doc d(c.in, false, work);
            ASSERT_EQ(d.rc, 0) << c.in;
            EXPECT_EQ(val(d.top()), c.value) << c.in << " work " << work;
        }
    }
}

TEST(XmlReader, AttributeValues) {
    // A quote delimits a value when it comes directly after the "=". In the row v=x/> the value is
    // unquoted, so the slash belongs to it and does not close the element.
    struct Case { const char* in; const char* attrs; } cases[] = {
        {"<a v=\"1 &lt; 2\" w=x>", "v=[1 < 2]w=[x]"},
        {"<a v = \"q\">", "v=[\"q\"]"},                 // blank after "=": the quotes stay in the value
        {"<a v= \"q r\">", "v=[\"q]"},                 // ... and ends at the blank
        {"<a v=\"&quot;in&quot;\">", "v=[\"in\"]"},
        {"<a v=x/>", "v=[x/]"},
        {"<a v=\"\">", "v=[]"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        // The return code is left out here because the row with a blank before "q r" fails; the
        // attribute read before the failure still stays in the tree.
        EXPECT_EQ(attrs(d.top()), c.attrs) << c.in;
    }
    Doc d("<a v= \"q r\">");
    EXPECT_EQ(d.rc, -3);  // r" has no "="
}

TEST(XmlReader, ErrorResults) {
    // -1 is a missing ">" after an end tag's name, -2 an end tag that matches no open element, -3
    // a name without "=". A DOCTYPE gets no special treatment: it is read as an element whose
    // attribute "a" has no "=", hence -3. Input that merely stops early gives 0.
    struct Case { const char* in; int rc; } cases[] = {
        {"<a></b>", -2},
        {"<a b>", -3},
        {"<a b c=1>", -3},
        {"<a></a x>", -1},
        {"<?xml version=\"1.0\"?><a/>", -3},
        {"<!DOCTYPE a><a/>", -3},
        {"</a>", -2},
        {"<a><b>", 0},                      // left open at the end: fine
        {"<a><b></a>", 0},                  // end tag of the parent closes it
        {"", 0},
        {"<", 0},
        {"<a", 0},
        {"<a x=\"unterminated", 0},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        EXPECT_EQ(d.rc, c.rc) << c.in;
        // Seven bytes are less than most of these inputs, so the same result must come out when a
        // tag spans several refills.
        Doc s(c.in, false, 7);
        EXPECT_EQ(s.rc, c.rc) << "stream: " << c.in;
    }
}

TEST(XmlReader, ErrorLineStaysInsideAnUnterminatedBuffer) {
    // Form data that fills its buffer exactly, with no NUL after it: the
    // error line quotes only bytes of the buffer.
    const std::string text = "a=1&d x=2";
    // A std::string keeps a NUL after its text and would hide an overrun; this vector holds the 9
    // bytes and nothing more.
    std::vector<char> exact(text.begin(), text.end());
    LogCapture log;
    XmlRef ref = XmlCreate();
    // Doc is bypassed because it parses from a std::string.
    EXPECT_EQ(XmlParse(ref, nullptr, exact.data(), static_cast<int>(exact.size()), 1), -3);
    XmlDestroyIt(&ref);
    EXPECT_TRUE(log.Has(" XML: GET missing = for keyword d; At '=2'\n")) << log.Text();
}

TEST(XmlReader, ErrorsAreLogged) {
    struct Case { const char* in; bool get; const char* line; } cases[] = {
        {"<a></b>", false, " XML: mismatch a != /b\n"},
        {"<a b>", false, " XML: missing = for attribute b\n"},
        {"<a></a x>", false, " XML: missing > for a\n"},
        {"a=1&d", true, " XML: GET missing = for keyword d; At ''\n"},
        {"a=1&d x=2", true, " XML: GET missing = for keyword d; At '=2'\n"},
        {"<a><b/>text", false, " XML: input ended with <a> open\n"},
        {"<a><b x=", false, " XML: input ended with <b> open\n"},
        {"<a/><!-- no end", false, " XML: comment not closed at end of input\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture per row, declared before the Doc, keeps lines of earlier rows from
        // satisfying this check.
        LogCapture log;
        Doc d(c.in, c.get);
        EXPECT_TRUE(log.Has(c.line)) << c.in << "\n" << log.Text();
    }
    {
        // The counterpart of the last rows above: closed elements and a closed comment must not
        // bring up the end-of-input messages, even with loose text after them.
        LogCapture clean;
        Doc d("<a><b/><!-- c --></a>x=1");
        EXPECT_EQ(clean.Text().find("open"), std::string::npos) << clean.Text();
        EXPECT_EQ(clean.Text().find("comment"), std::string::npos) << clean.Text();
    }
    // When reading a stream the message quotes one character instead of the rest of the buffer.
    LogCapture log;
    Doc stream("a=1&d", true, 4);
    EXPECT_TRUE(log.Has(" XML: GET missing = for keyword d; At char ' '\n")) << log.Text();
    // 1100 characters exceed the name limit of 1023, so the name is cut and logged, and parsing
    // goes on.
    std::string longName = "<" + std::string(1100, 'n') + "/>";
    Doc cut(longName);
    EXPECT_TRUE(log.Has(" XML: name too long, cut to 1023 characters: nnnn")) << log.Text();
    XmlWalk(&cut.ref, 3);
    EXPECT_TRUE(log.Has(" XML Walk: bad function 3\n")) << log.Text();
}

TEST(XmlReader, NamesAreInternedIgnoringCase) {
    Doc d("<Item/><ITEM/><item/><other/>");
    ASSERT_EQ(d.rc, 0);
    xmlNode* a = d.top();
    EXPECT_STREQ(a->tag, "Item");
    // This compares pointers, not text: the three spellings share one stored string, the one seen
    // first, so "Item" stands for all of them.
    EXPECT_EQ(a->next->tag, a->tag);
    EXPECT_EQ(a->next->next->tag, a->tag);
    // The run of three same-named siblings is marked as an array; a single one is not.
    EXPECT_TRUE(a->bgnArray);
    EXPECT_TRUE(a->next->midArray);
    EXPECT_TRUE(a->next->next->endArray);
    xmlNode* o = a->next->next->next;
    EXPECT_FALSE(o->bgnArray || o->midArray || o->endArray);
}

TEST(XmlReader, FormData) {
    // Names without a value, such as d and f, get a single blank. The quotes around "x y" are
    // dropped, and the incomplete escape %2 is kept as it stands.
    Doc d("a=1&b=%41+c&d&e=2&q=\"x y\"&f=&g=%2", true);
    ASSERT_EQ(d.rc, 0);
    std::string got;
    for (xmlNode* n = d.firstKeyword(); n; n = n->next) got += std::string(n->tag) + "=[" + val(n) + "]";
    EXPECT_EQ(got, "a=[1]b=[A c]d=[ ]e=[2]q=[x y]f=[ ]g=[%2]");
    // Keywords are visited by the walk too.
    EXPECT_EQ(walk(&d.ref), "a:0 b:0 d:0 e:0 q:0 f:0 g:0 ");

    // A bare name is accepted when "&" follows, as in the text above, but is an error at the end
    // of the input.
    EXPECT_EQ(Doc("a=1&b=%41+c&d", true).rc, -3);
    // The leading "&" is skipped and the blank after the value ends the form data, so nothing of
    // the HTTP version or the header becomes a keyword.
    Doc http("&x=1 HTTP/1.1\r\nHost: y", true);
    EXPECT_EQ(http.rc, 0);
    EXPECT_STREQ(http.firstKeyword()->tag, "x");
    EXPECT_EQ(http.firstKeyword()->next, nullptr);
    // From a stream, form data is taken without decoding.
    Doc raw("b=%41+c", true, 16);
    ASSERT_EQ(raw.rc, 0);
    EXPECT_EQ(val(raw.firstKeyword()), "%41+c");
}

TEST(XmlReader, WalkFunctions) {
    Doc d("<r><a>1</a><b>two</b></r>");
    char out[8] = "junk";
    // Function 5 looks a name up regardless of case and copies the value of the node it finds into
    // the caller's buffer.
    xmlNode* b = XmlWalk(&d.ref, 5, "B", out, static_cast<int>(sizeof out));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(out, "two");
    // Three bytes leave room for two characters and the NUL, so "two" is cut to "tw".
    char small[3];
    XmlWalk(&d.ref, 5, "b", small, static_cast<int>(sizeof small));
    EXPECT_STREQ(small, "tw");
    EXPECT_EQ(XmlWalk(&d.ref, 5, "zz", out, static_cast<int>(sizeof out)), nullptr);
    // A failed lookup empties the buffer, so the "two" from the first call does not linger.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(XmlWalk(&d.ref, 0), d.ref.root->root);
    EXPECT_EQ(XmlWalk(&d.ref, 3), nullptr);

    // Functions 6 and 7 both add a node, but 6 also makes it the owner of what is added next. So x
    // and y become siblings, and Z goes under y.
    XmlRef t = XmlCreate();
    xmlNode* x = XmlWalk(&t, 7, "x", "1");
    xmlNode* y = XmlWalk(&t, 6, "y", nullptr);
    xmlNode* z = XmlWalk(&t, 7, "Z", "3");
    EXPECT_EQ(x->owner, t.root->root);
    EXPECT_EQ(y->owner, t.root->root);
    EXPECT_EQ(x->next, y);
    EXPECT_EQ(y->sub, z);
    EXPECT_EQ(walk(&t), "x:1 y:1 Z:2 ");
    XmlDestroyIt(&t);
    EXPECT_EQ(t.root, nullptr);
}

TEST(XmlReader, OverlongNamesValuesAndTextAreCut) {
    std::string name(5000, 'n'), value(9000, 'v'), text(70000, 't');
    // The end tag carries the same 5000 characters as the start tag, so both must be cut alike or
    // they would no longer match.
    Doc d("<" + name + " a=\"" + value + "\" b=" + value + " c=1>" + text + "</" + name + ">");
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(strlen(d.top()->tag), static_cast<size_t>(XML_MAX_NAME));
    EXPECT_EQ(attrs(d.top()), "a=[" + value.substr(0, XML_MAX_VALUE) + "]b=[" +
                                  value.substr(0, XML_MAX_VALUE) + "]c=[1]");
    // 32767 is the largest value of a signed 16-bit number; the 70000 characters of text are cut
    // to it.
    EXPECT_EQ(d.top()->vallen, 32767);
    // Many texts joined stay within the length field.
    std::string many = "<a>";
    // Forty texts of 1000 characters plus the joining blanks come to more than 40000, although no
    // single one reaches the limit.
    for (int i = 0; i < 40; ++i) many += std::string(1000, 'x') + "<b/>";
    Doc m(many + "</a>");
    EXPECT_EQ(m.top()->vallen, 32767);
}

TEST(XmlReader, DeepNestingAndHostileBytes) {
    std::string deep;
    // None of these elements is closed, so the tree is one chain 200000 deep. Parsing, walking and
    // freeing all have to get through it, which a call per level could not be relied on to do
    // within the stack.
    for (int i = 0; i < 200000; ++i) deep += "<d>";
    Doc d(deep);
    EXPECT_EQ(d.rc, 0);
    int n = 0;
    for (xmlNode* p = XmlWalk(&d.ref, 1); p; p = XmlWalk(&d.ref, 2)) ++n;
    EXPECT_EQ(n, 200000);

    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    const char alphabet[] = "<>/=&\"!-# \n\tab%+;ltgamp";
    // About half the bytes come from this set, so the junk often forms pieces of tags, entities
    // and form data and gets further than plain noise would. The index below leaves out the
    // closing NUL.
    for (int round = 0; round < 400; ++round) {
        std::string junk(rng() % 300, ' ');
        for (auto& ch : junk)
            ch = (rng() & 1) ? static_cast<char>(rng() & 0xff) : alphabet[rng() % (sizeof alphabet - 1)];
        for (bool get : {false, true}) {
            for (int work : {0, 5}) {
                Doc f(junk, get, work);
                EXPECT_TRUE(f.rc == 0 || f.rc == -1 || f.rc == -2 || f.rc == -3);
                // Even after a failed parse the partial tree must be walkable, with a name on each
                // node.
                for (xmlNode* p = XmlWalk(&f.ref, 1); p; p = XmlWalk(&f.ref, 2)) ASSERT_NE(p->tag, nullptr);
            }
        }
    }
}

TEST(XmlReader, SecondParseAppendsToTheTree) {
    Doc d("<a/>");
    std::string more = "<b/>";
    // The return to the top level between parses matters: b must become a sibling of a at depth 1.
    ASSERT_EQ(XmlParse(d.ref, nullptr, &more[0], static_cast<int>(more.size()), 0), 0);
    EXPECT_EQ(walk(&d.ref), "a:1 b:1 ");
}

}  // namespace
