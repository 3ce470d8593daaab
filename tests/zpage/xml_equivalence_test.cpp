// XML reader: every tree it builds, pinned. A corpus (the field tables and
// configurations of the tree, hand-made edge shapes, a seeded random corpus)
// is read and dumped canonically: the nodes with their links, names (which
// spelling each shares), values, quotes and marks, the reader's state, the
// walk, and the log lines. The dump must equal tests/fixtures/zpage/xml_reader.golden.
//
// After a deliberate change of what the reader gives, write the golden text
// again and review the difference before committing it:
//   build/test/tests/zpage_xml_equivalence_test --gtest_also_run_disabled_tests
//       --gtest_filter='*WriteGolden*'
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/common/log_test_util.h"
#include "zpage/xml.h"
#include "zpage/xmlmap.h"

namespace {

// Runs named cases through the XML reader and compares the resulting text, case by case, with a
// recorded file. runCase applies a case's steps to one fresh tree, then takes Dump's Text before
// its Walk, since the walk changes marks and counters that Text shows, and adds the log lines
// written meanwhile. The cases share one log file, so the offset already read is handed from case
// to case. readAll feeds both the check and the writer of the recorded file, which keeps their
// formats equal; case names are the keys, so they must be unique and stable.
const char kGolden[] = ZAT_FIXTURES "/zpage/xml_reader.golden";

// Folds byte by byte, modulo 2^64. The bytes are unsigned, so those from 0x80 up give the same
// digest whether char is signed or not. The recorded digests hang on both constants and on the
// order of xor and multiply.
uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string hex64(uint64_t v) {
    char b[20];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Bytes as printable text; long ones as their length, start and digest.
std::string shown(const char* p, size_t n) {
    std::string s;
    // 120 bytes are shown whole; 121 become the first 40, the length and a digest of all 121, so a
    // change past the start still shows.
    size_t upto = n > 120 ? 40 : n;
    for (size_t i = 0; i < upto; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        // The backslash and the bar are escaped as they are the dump's own marks, and a newline
        // becomes \x0a, so a value can't end its line or pass for a case heading.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '|') {
            s += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        }
    }
    if (upto < n) s += "...(" + std::to_string(n) + " bytes, " + hex64(fnv(std::string(p, n))) + ")";
    return s;
}

// The canonical text of a tree and of the reader's state.
class Dump {
public:
    // Names and nodes get their numbers before any node is written, because owner, prev and cur
    // may point at nodes that come later in the text. ref is copied, so at= shows where it stood
    // here.
    explicit Dump(const XmlRef& ref) : ref_(ref) {
        std::vector<const xmlString*> names;
        for (const xmlString* s = ref.root->list; s; s = s->next) names.push_back(s);
        out_ += "names:";
        for (size_t i = names.size(); i-- > 0;) {
            // The list is numbered from its tail: of three names the last is n0, the head n2. The
            // key is the pointer, so two tags show the same number just when they share one stored
            // spelling.
            nameIds_[names[i]->value] = static_cast<int>(names.size() - 1 - i);
            out_ += " |" + shown(names[i]->value, strlen(names[i]->value)) + "|";
        }
        out_ += "\n";
        for (const xmlNode* n = ref.root->root; n; n = n->next) number(n);
    }

    std::string Text() {
        for (const xmlNode* n = ref_.root->root; n; n = n->next) node(n, 0);
        const xmlRoot* r = ref_.root;
        out_ += "state: cur=" + id(r->cur) + " tagClosed=" + std::to_string(r->tagClosed) +
                " isInTag=" + std::to_string(r->isInTag) + " isGet=" + std::to_string(r->isGet) +
                " isJson=" + std::to_string(r->isJson) + " nest=" + std::to_string(r->nest) +
                " closeTag=" + std::to_string(r->closeTag) + " stopch=" + std::to_string(r->stopch) +
                " last=" + id(r->last) + " at=" + id(ref_.node) + "\n";
        return out_;
    }

    // The walk from the start, then the object marks it left.
    std::string Walk(XmlRef* ref) {
        // Code 1 starts the walk and 2 steps on; id, nest and closeTag are noted at each stop. The
        // marks are then read from order_, whose pointers stay good as long as the tree does.
        std::string s = "walk:";
        for (xmlNode* n = XmlWalk(ref, 1); n; n = XmlWalk(ref, 2))
            s += " " + id(n) + "/" + std::to_string(ref->root->nest) + "/" + std::to_string(ref->root->closeTag);
        s += "\nmarks:";
        for (const auto& e : order_)
            if (e->bgnObject || e->endObject)
                s += " " + id(e) + (e->bgnObject ? "b" : "") + (e->endObject ? "e" : "");
        return s + "\n";
    }

private:
    // A node comes before its attributes, and these before its children: for an element a with
    // attribute x and child b, a is #0, x #1 and b #2. Numbers stand in for addresses, which
    // differ from run to run. A node met again keeps its first number.
    void number(const xmlNode* n) {
        if (ids_.count(n)) return;
        ids_[n] = static_cast<int>(order_.size());
        order_.push_back(n);
        for (const xmlNode* a = n->attr; a; a = a->next) number(a);
        for (const xmlNode* c = n->sub; c; c = c->next) number(c);
    }
    // The pointer is looked up, not followed: - is null and ? a node outside the numbered tree.
    std::string id(const void* n) const {
        if (!n) return "-";
        auto it = ids_.find(static_cast<const xmlNode*>(n));
        return it == ids_.end() ? "?" : "#" + std::to_string(it->second);
    }
    std::string tag(const char* t) const {
        if (!t) return "-";
        auto it = nameIds_.find(t);
        return (it == nameIds_.end() ? std::string("?") : "n" + std::to_string(it->second)) + "|" +
               shown(t, strlen(t)) + "|";
    }
    void line(const xmlNode* n, int depth, const char* kind) {
        out_ += std::string(static_cast<size_t>(depth) * 2, ' ') + kind + id(n) + " " + tag(n->tag);
        // The ! marks a vallen that differs from the distance to the first NUL, as with a NUL
        // inside the value. A null value prints nothing, an empty one v||.
        if (n->value)
            out_ += " v|" + shown(n->value, strlen(n->value)) + "| len=" + std::to_string(n->vallen) +
                    (strlen(n->value) != static_cast<size_t>(n->vallen) ? "!" : "");
        if (n->quote) out_ += " q=" + std::to_string(n->quote);
        // flags and bits go by position; a new mark needs an entry in both and a higher bound in
        // the loop.
        const char* flags[] = {"attr", "closed", "bgnArray", "midArray", "endArray", "bgnObject", "endObject",
                               "notused"};
        const unsigned bits[] = {n->isAttribute, n->isClosed, n->bgnArray, n->midArray,
                                 n->endArray,    n->bgnObject, n->endObject, n->isNotused};
        for (int i = 0; i < 8; i++)
            if (bits[i]) out_ += std::string(" ") + flags[i];
        out_ += " owner=" + id(n->owner) + " prev=" + id(n->prev) + "\n";
    }
    void node(const xmlNode* n, int depth) {
        line(n, depth, "");
        for (const xmlNode* a = n->attr; a; a = a->next) line(a, depth + 1, "@");
        for (const xmlNode* c = n->sub; c; c = c->next) node(c, depth + 1);
    }

    XmlRef ref_;
    std::string out_;
    std::map<const char*, int> nameIds_;
    std::map<const xmlNode*, int> ids_;
    std::vector<const xmlNode*> order_;
};

// One step of a case: a parse of some kind, a node added by the walk's build
// codes, or the tree stored into a record through a map.
struct Step {
    enum Kind { Xml, XmlStream, Get, GetStream, Json, AddSibling, AddChild, Store } kind;
    // The document for a parse, the name for an added node, the map for Store.
    std::string text;
    int work = 0;             // stream parses: the work buffer's size (0: none)
    const char* value = nullptr;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// A parse from the text (a copy, as callers hand in their own buffers).
std::string parse(XmlRef ref, const Step& s) {
    std::string text = s.text;
    char* buf = text.empty() ? nullptr : &text[0];
    int len = static_cast<int>(text.size());
    bool stream = s.kind == Step::XmlStream || s.kind == Step::GetStream;
    bool get = s.kind == Step::Get || s.kind == Step::GetStream;
    int rc;
    if (stream) {
        // An empty stream is one holding a lone blank: fmemopen takes no empty buffer.
        if (text.empty()) text = " ";
        FILE* f = fmemopen(&text[0], text.size(), "r");
        if (!f) return "no stream\n";
        // One byte more than the reader is told of, so the vector isn't empty at size 0. Sizes of
        // a few bytes make tags and entities cross from one fill of the buffer to the next.
        std::vector<char> work(static_cast<size_t>(s.work) + 1);
        rc = XmlParse(ref, f, s.work ? work.data() : nullptr, s.work, get);
        fclose(f);
    } else if (s.kind == Step::Json) {
        rc = JsonParse(ref, nullptr, buf, len);
    } else {
        rc = XmlParse(ref, nullptr, buf, len, get);
    }
    return "rc=" + std::to_string(rc) + "\n";
}

// Stores the tree into a record through the map in s.text; the record's bytes.
std::string store(XmlRef ref, const Step& s) {
    FILE* fp = fmemopen(const_cast<char*>(s.text.data()), s.text.size(), "r");
    XmlBook* book = XmlBookRead(fp, "T");
    fclose(fp);
    if (!book) return "no book\n";
    // Filled with 0xee and one byte longer than the record: bytes left alone show as \xee, and so
    // does the last one unless something was written past the end.
    std::vector<unsigned char> rec(static_cast<size_t>(book->size) + 1, 0xee);
    XmlToCobol(ref, book, rec.data(), book->size);
    XmlBookFree(book);
    return "record|" + shown(reinterpret_cast<const char*>(rec.data()), rec.size()) + "|\n";
}

// The whole text of one case: each step's outcome, the tree, the walk, the log.
std::string runCase(const Case& c, size_t* logSeen) {
    XmlRef ref = XmlCreate();
    std::string out;
    // The steps work on one tree. parse and store get ref by value, so what carries over from them
    // lies in the root, while an added node may also move ref itself.
    for (const Step& s : c.steps) {
        switch (s.kind) {
            case Step::AddSibling:
            case Step::AddChild: {
                xmlNode* n = XmlWalk(&ref, s.kind == Step::AddSibling ? 6 : 7, s.text.c_str(), s.value);
                out += n ? "added\n" : "not added\n";
                break;
            }
            case Step::Store:
                out += store(ref, s);
                break;
            default:
                out += parse(ref, s);
        }
    }
    // After the last step, as Dump numbers the nodes present when it is made, and before
    // XmlDestroyIt, as it holds pointers into the tree.
    Dump dump(ref);
    out += dump.Text();
    out += dump.Walk(&ref);
    XmlDestroyIt(&ref);
    logForceFlush();
    std::string log = FileText("x.log");
    // From the offset where the last case stopped; a last line without a newline is taken as it
    // is.
    for (size_t at = *logSeen; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        out += "log|" + shown(log.data() + at, end - at) + "|\n";
        at = end + 1;
    }
    *logSeen = log.size();
    return out;
}

std::string fileText(const std::string& path) { return FileText(path); }

// The field tables and configurations of the test fixtures, read as their
// readers do: through a stream and a work buffer. (The shipped configuration
// is left out: it changes with the install, and its head is skipped by its
// reader before the XML reader sees it.)
void addFiles(std::vector<Case>& cases) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ZAT_FIXTURES))
        if (e.path().extension() == ".t3i" || e.path().extension() == ".conf") files.push_back(e.path().string());
    files.push_back(ZAT_SOURCE_DIR "/tests/e2e/htx/order.t3i");
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        // Relative to the source tree, so the case name is the same in each checkout.
        std::string rel = f.substr(strlen(ZAT_SOURCE_DIR) + 1);
        std::string text = fileText(f);
        int work = f.size() > 4 && f.substr(f.size() - 4) == ".t3i" ? 4096 : 2048;
        cases.push_back({"file " + rel, {{Step::XmlStream, text, work}}});
    }
}

// Many names: distinct ones, the same ones in other cases, attributes of one
// name, long runs of siblings.
std::string manyNames() {
    std::string t = "<Records>";
    for (int i = 0; i < 200; i++) {
        // i = 7 gives an element N7 (7 % 3 is 1) with a7="7", then B0 to B2 with an A after each
        // one, and an end tag N7. i = 2 opens n2 and closes N2. After i = 89 the names come round
        // again.
        std::string n = "n" + std::to_string(i % 90);
        if (i % 3 == 1) n[0] = 'N';
        t += "<" + n + " a" + std::to_string(i % 40) + "=\"" + std::to_string(i) + "\"";
        for (int k = 0; k < i % 4; k++) t += " B" + std::to_string(k) + "=x A=\"" + std::to_string(k) + "\"";
        t += (i % 5 == 0) ? "/>" : "></" + (i % 2 ? n : std::string("N") + n.substr(1)) + ">";
    }
    for (int i = 0; i < 30; i++) t += "<field name=\"f\" NAME=\"g\" Name=\"h\"/>";
    return t + "</records>";
}

// The four fields fill the 20 bytes without a gap: 4 at 0, 4 at 4, 6 at 8, 6 at 14. Two of their
// XML names, id and ID, differ in case alone, and the case that uses the map has elements and
// attributes in several spellings.
const char kBook[] =
    "* duplicate and differently written XML names\n"
    "0,20,4,0,XB-1.0\n"
    "1,REC,,G,0,0,0,20,1, ,0,0,0, ,rec\n"
    "2,ID-A,,X,0,0,0,4,1, ,0,0,0, ,id\n"
    "2,ID-B,,X,0,0,4,4,1, ,0,0,0, ,ID\n"
    "2,NAME,,X,0,0,8,6,1, ,0,0,0, ,Name\n"
    "2,V,,X,0,0,14,6,1, ,0,0,0, ,v\n";

std::vector<Case> handCases() {
    using S = Step;
    std::string longName(1100, 'n');
    std::string longValue(2600, 'v');
    std::string longText(20000, 't');
    // Well-formed references next to broken ones: without digits, with an unknown name, above 255,
    // without the semicolon. The tail puts references into tag names.
    const std::string entities =
        "<a v=\"&lt;&gt;&amp;&quot;&nbsp;&ensp;&emsp;&#65;&#x41;&#;&#300;&#0065;&bogus;&AMP;& &#65\" "
        "w=&quot;x&quot;>&lt;b&gt; &#60;c/&#62; &amp &#9;&#10;</a><b&#32;c/><d&#62;e/>";
    // The first string of a case is its key in the recorded file; a second case of the same name
    // would replace the first in readAll's map.
    return {
        {"attributes of one name", {{S::Xml, "<field name=\"a\" NAME=\"b\" Name='c' name = \"d\" mask=\"X\" mask=\"9\"/>"}}},
        {"elements of one name", {{S::Xml, "<r><f v=\"1\"/><f v=\"2\"/><F v=\"3\"/><g/><f/><f></f>text<F/></r>"}}},
        {"names in other cases", {{S::Xml, "<Records><RECORD type=\"main\"><Field name=\"x\"></FIELD></record></RECORDS>"}}},
        {"end tag of the parent", {{S::Xml, "<a><b><c></b><d/></a><e></E></A>"}}},
        {"end tag twice", {{S::Xml, "<a></a></a><b/>"}}},
        {"mismatch", {{S::Xml, "<a><b></c></b></a>"}}},
        {"mismatch from a stream", {{S::XmlStream, "<a><b></c></b></a>", 4}}},
        {"end tag without >", {{S::Xml, "<a></a x>"}}},
        {"attribute without =", {{S::Xml, "<a b c=\"1\"/>"}}},
        {"attribute at the end", {{S::Xml, "<a b"}}},
        {"processing instruction", {{S::Xml, "<?xml version=\"1.0\"?><a/>"}}},
        {"document type", {{S::Xml, "<!DOCTYPE a><a/>"}}},
        {"comments", {{S::Xml, "<!-- c --><a><!- - x - - ><b/><!-->--><!---x--></a><!-- never closed"}}},
        {"text", {{S::Xml, "top <a>x<b/>y<c>z</c>  w  # comment\n more\n#only\n</a> after <d/> tail  "}}},
        {"text of blanks", {{S::Xml, "<a>   </a><b> x</b><c>&nbsp;&nbsp;&nbsp;</c><d>ab  </d><e>a   </e>"}}},
        {"entities", {{S::Xml, entities}}},
        {"entities from a stream", {{S::XmlStream, entities, 1}, {S::XmlStream, entities, 3}, {S::XmlStream, entities, 0}}},
        {"names with a NUL", {{S::Xml, "<r><q&#0;r/><Q/><q></q><a><a&#0;b></a></r>"}}},
        {"names with high bytes", {{S::Xml, "<\xc9t\xe9 a=1/><\xe9T\xc9/><\xc9t\xe9></\xc9T\xe9>"}}},
        {"blank before the quote", {{S::Xml, "<a v= \"x y\" w =  \"1\" z=\"\"/>"}}},
        {"unquoted values", {{S::Xml, "<a v=x w=y/><b v=1>t</b><c v='1 2'/>"}}},
        {"blanks inside tags", {{S::Xml, "< a  b = \"1\" / >< c\n\tb=\"1\"\r\n></ c ></ a >"}}},
        {"long name", {{S::Xml, "<" + longName + " " + longName + "=1/><" + longName + "/>"}}},
        {"long value", {{S::Xml, "<a v=\"" + longValue + "\" w=" + longValue + "/>"}}},
        {"long text", {{S::Xml, "<a>" + longText + "<b/>" + longText + "<c/>x<d/>y</a>"}}},
        {"open at the end", {{S::Xml, "<a><b>"}}},
        {"empty input", {{S::Xml, ""}, {S::XmlStream, "", 16}}},
        {"second parse", {{S::Xml, "<a><b/>"}, {S::Xml, "<c/></a><d/>"}, {S::Get, "k=1&m=2"}, {S::Xml, "<e/>"}}},
        {"runs marked again", {{S::Xml, "<r><a/><a/>"}, {S::Xml, "<a/><b/><b/></r><r/>"}}},
        {"runs", {{S::Xml, "<r><a/><a/><A/><b/><a/><c><d/><d/></c><c/></r>"}}},
        {"nodes added",
         {{S::Xml, "<Top><x/></Top>"},
          {S::AddSibling, "TOP", 0, "v"},
          {S::AddChild, "X", 0, nullptr},
          {S::AddChild, "new", 0, "1"},
          {S::AddSibling, "nEW", 0, "2"},
          {S::AddSibling, "", 0, ""}}},
        {"nodes added to a new tree", {{S::AddChild, "x", 0, "1"}, {S::AddSibling, "y", 0, nullptr}, {S::AddChild, "Z", 0, "3"}}},
        {"form data", {{S::Get, "a=1&b=%41+c&d&e=2"}}},
        {"form data separators", {{S::Get, "&&x=1&&y&z=&w=\"q&uoted\" &v= 2"}}},
        {"form data without =", {{S::Get, "a=1&d"}}},
        {"form data request line", {{S::Get, "a=1&HTTP/1.1 more"}, {S::Get, "x HTTP"}}},
        {"form data escapes", {{S::Get, "x=%4g%zz%4&p=+&q=%2B&Name=1&NAME=2&name=3&%26=%3D"}}},
        {"form data from a stream", {{S::GetStream, "a=1+2%41&b&c=\"x y\"", 4}, {S::GetStream, "q r", 0}}},
        {"form data after XML", {{S::Xml, "<a><b/>"}, {S::Get, "k=v"}, {S::Xml, "<c/>"}}},
        {"json", {{S::Json, "{\"a\":1,\"b\":\"x\",\"a\":2,\"c\":{\"d\":[1,2,{\"e\":3}],\"D\":true}}"}}},
        {"json arrays", {{S::Json, "[1,2,3]"}, {S::Json, "{\"x\":[[1,2],[3]],\"y\":[],\"z\":[{},{}]}"}}},
        {"json errors", {{S::Json, "{a:1,\"b\" 2,\"c\":?,\"d\":'q'}"}}},
        {"json deep", {{S::Json, std::string(210, '[') + "1" + std::string(210, ']')}}},
        {"json into a tree", {{S::Xml, "<r><s/></r>"}, {S::Json, "{\"a\":1,\"r\":{\"t\":2}}"}}},
        {"many names", {{S::Xml, manyNames()}}},
        {"stored through a map",
         {{S::Xml, "<rec id=\"a1\" Name=\"n1\"><ID>b2</ID><Id>c3</Id><NAME>n2</NAME><v value=\"w\"/></rec>"},
          {S::Store, kBook}}},
    };
}

// Short documents of XML-like pieces, from a fixed seed (the engine is the
// same on every platform; no distribution is used).
std::vector<Case> randomCases() {
    // Drawn by index modulo the count, so adding, removing or moving a piece changes the random
    // documents and their recorded digests.
    static const char* const pieces[] = {
        "<", ">", "/", "</", "/>", "a", "A", "b", "B", "ab", "aB", "x", "=", "\"", "'", " ", "\n", "\t", "&amp;",
        "&#65;", "&#0;", "&", "&lt;", "#", "<!--", "-->", "!", "?", "-", "%41", "+", "%", "field", "FIELD",
        "name", "Name", "=\"v\"", "HTTP/", "&#62;", "&quot;", "\r", "<a>", "</a>", "<b/>", "q&r"};
    std::mt19937 gen(4711);
    std::vector<Case> cases;
    // One text is read three ways: as XML from memory, as XML from a stream with a work buffer of
    // 1 to 7 bytes, and as form data. 300 rounds give 900 cases.
    for (int i = 0; i < 300; i++) {
        std::string t;
        // 1 to 40 pieces. The draws come from one generator in sequence, so a further draw here
        // would shift the documents that follow.
        int n = 1 + static_cast<int>(gen() % 40);
        for (int k = 0; k < n; k++) t += pieces[gen() % (sizeof pieces / sizeof *pieces)];
        std::string name = "random " + std::to_string(i);
        cases.push_back({name + " xml", {{Step::Xml, t}}});
        cases.push_back({name + " stream", {{Step::XmlStream, t, 1 + i % 7}}});
        cases.push_back({name + " get", {{Step::Get, t}}});
    }
    return cases;
}

// Each case's text; random cases by their digest only.
std::map<std::string, std::string> readAll() {
    std::vector<Case> cases;
    addFiles(cases);
    for (Case& c : handCases()) cases.push_back(c);
    // The count of file and hand-made cases, which must be added before the random ones: below it
    // the text is kept whole, from it on a digest.
    size_t hand = cases.size();
    for (Case& c : randomCases()) cases.push_back(c);
    EXPECT_NE(logOpen("x.log", 0), nullptr);
    size_t seen = 0;
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string text = runCase(cases[i], &seen);
        out[cases[i].name] = i < hand ? text : hex64(fnv(text)) + "\n";
    }
    return out;
}

std::map<std::string, std::string> readGolden() {
    std::map<std::string, std::string> cases;
    std::string text = FileText(kGolden), name;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // A heading is told by its first four characters; no line of a dump begins that way, as
        // each starts with a fixed word, a number sign or blanks.
        if (line.rfind("=== ", 0) == 0)
            name = line.substr(4);
        else
            cases[name] += line + "\n";
        at = end + 1;
    }
    return cases;
}

class XmlEquivalence : public LogTest {};

TEST_F(XmlEquivalence, EveryTreeAsRecorded) {
    std::map<std::string, std::string> golden = readGolden();
    // Stops here with one message, instead of reporting each case as not recorded.
    ASSERT_FALSE(golden.empty()) << "no golden text at " << kGolden;
    std::map<std::string, std::string> now = readAll();
    for (const auto& [name, text] : golden) {
        auto it = now.find(name);
        if (it == now.end()) {
            ADD_FAILURE() << "case gone: " << name;
            continue;
        }
        EXPECT_EQ(it->second, text) << "case: " << name;
    }
    for (const auto& [name, text] : now)
        if (!golden.count(name)) ADD_FAILURE() << "case not recorded: " << name;
}

TEST_F(XmlEquivalence, DISABLED_WriteGolden) {
    // The recorded file is emptied here, before the cases run, so a run that dies midway leaves it
    // incomplete. Each case's text ends in a newline, which puts the next heading at the start of
    // a line.
    std::ofstream out(kGolden, std::ios::binary);
    for (const auto& [name, text] : readAll()) out << "=== " << name << "\n" << text;
}

}  // namespace
