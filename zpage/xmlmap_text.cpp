// XML and JSON text of a tree: the writers and the JSON reader.
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "zpage/xmlmap.h"
#include "zpage/xmlmap_internal.h"

namespace {

using xmlmap::Sink;

// kMaxOpen limits the depth the writers descend to, kMaxNest that of the JSON reader, and
// kMaxString the bytes kept of one JSON string. The first two bound the recursion.
enum { kMaxOpen = 64, kMaxString = 1023, kMaxNest = 200 };
const char kCrLf[] = "\r\n";

// Two blanks for each level.
std::string indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

// Values are escaped on the way out: the reader decoded them, and written
// back raw they would turn into markup.
void xmlElement(const xmlNode* e, int depth, Sink& out) {
    // The element is left out with everything below it, while its siblings and parents are still
    // written whole.
    if (depth >= kMaxOpen) {
        logPrintf("#XmlWrite: more than %d open elements; <%s> left out\n", kMaxOpen, e->tag);
        return;
    }
    out.put(indent(depth));
    out.print("<%s", e->tag);
    for (const xmlNode* a = e->attr; a; a = a->next) {
        out.print(" %s=\"", a->tag);
        // The last argument marks an attribute value, as opposed to the element text further down.
        if (a->value) out.put(xmlmap::xmlEscape(a->value, a->vallen, true));
        out.put("\"", 1);
    }
    // The short form is for elements without a value pointer; an empty value that is present gives
    // a start and an end tag.
    if (!e->sub && !e->value) {
        out.print("/>%s", kCrLf);
        return;
    }
    out.put(">", 1);
    if (e->value) out.put(xmlmap::xmlEscape(e->value, e->vallen, false));
    if (e->sub) {
        // Children go on lines of their own, so the end tag needs an indent here; without children
        // it follows the text directly.
        out.put(kCrLf, 2);
        for (const xmlNode* c = e->sub; c; c = c->next) xmlElement(c, depth + 1, out);
        out.put(indent(depth));
    }
    out.print("</%s>%s", e->tag, kCrLf);
}

// Writes the members; whether there were any.
bool jsonMembers(const xmlNode* first, const xmlNode* attrs, int depth, Sink& out);

// A member "name": "value".
void jsonString(const char* name, const char* value, int vallen, int depth, Sink& out) {
    out.print("%s\"%s\": \"", indent(depth).c_str(), name);
    if (value) out.put(xmlmap::jsonEscape(value, static_cast<size_t>(vallen)));
    out.put("\"", 1);
}

// An element with attributes or children is an object; its own text, when it
// has some, is kept beside them as the member "#text".
void jsonValue(const xmlNode* e, int depth, Sink& out) {
    // A leaf is always a JSON string, whatever its text looks like: 12 is written as "12", and a
    // missing value as "".
    if (!e->sub && !e->attr) {
        out.put("\"", 1);
        if (e->value) out.put(xmlmap::jsonEscape(e->value, e->vallen));
        out.put("\"", 1);
        return;
    }
    out.print("{%s", kCrLf);
    // The comma is needed only when members stand before the "#text" member, which is why
    // jsonMembers reports whether it wrote one.
    if (jsonMembers(e->sub, e->attr, depth + 1, out) && e->value) out.print(",%s", kCrLf);
    // The same depth limit as in jsonMembers: where the members are left out the text is too, and
    // the object comes out empty.
    if (e->value && depth + 1 < kMaxOpen) jsonString("#text", e->value, e->vallen, depth + 1, out);
    out.print("%s%s}", kCrLf, indent(depth).c_str());
}

// Attributes come before child elements, and one run of commas covers both. The indent is written
// by the member itself, so callers add just the surrounding braces.
bool jsonMembers(const xmlNode* first, const xmlNode* attrs, int depth, Sink& out) {
    if (depth >= kMaxOpen) {
        logPrintf("#JsonWrite: more than %d open objects; members left out\n", kMaxOpen);
        return false;
    }
    bool any = false;
    for (const xmlNode* a = attrs; a; a = a->next) {
        if (any) out.print(",%s", kCrLf);
        jsonString(a->tag, a->value, a->vallen, depth, out);
        any = true;
    }
    for (const xmlNode* e = first; e; e = e->next) {
        // Only the first element of an array writes the name and the bracket; the others add a
        // comma and their value. Three elements "a" become "a": ["1", "2", "3"]. An array of one
        // has both bgnArray and endArray set and so opens and closes around a single value.
        const bool inArray = !e->bgnArray && (e->midArray || e->endArray);
        if (inArray) {
            out.put(", ", 2);
        } else {
            if (any) out.print(",%s", kCrLf);
            out.print("%s\"%s\": %s", indent(depth).c_str(), e->tag, e->bgnArray ? "[" : "");
        }
        jsonValue(e, depth, out);
        if (e->endArray) out.put("]", 1);
        any = true;
    }
    return any;
}

// ---- JSON reader ----

class JsonReader {
public:
    // The XmlRef is copied, but its root pointer still leads to the caller's tree, which is where
    // the elements are added.
    JsonReader(XmlRef tree, std::string text) : tree_(tree), text_(std::move(text)) {}

    // Recursive descent over the text: object reads the names, value decides by the next character
    // what follows, and array and string handle their own kinds. All of them share pos_, and
    // elements are hung into the tree as soon as they are read, so those read before an error
    // remain.
    void run() {
        // Text before the first brace or bracket is skipped; without either, nothing is added.
        const size_t start = text_.find_first_of("{[");
        if (start == std::string::npos) return;
        pos_ = start;
        xmlNode* root = tree_.root->root;
        if (text_[pos_] == '{') {
            ++pos_;
            object(root, 0);
        } else {
            ++pos_;
            // Items of an outermost array have no name of their own and become elements called
            // "item".
            array(root, "item", 0);
        }
    }

private:
    // Skips white space and returns the next byte without consuming it, or -1 at the end of the
    // text.
    int peek() {
        while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
    }
    std::string near() const { return text_.substr(pos_, 20); }
    // Nesting beyond the limit ends the reading.
    bool tooDeep(int nest) {
        if (nest <= kMaxNest) return false;
        logPrintf("#ERROR JP parse error near %s\n", near().c_str());
        // At the end of the text peek returns -1, so all the open object and array loops finish as
        // well.
        pos_ = text_.size();
        return true;
    }
    // After an error: on to the next member of this object.
    void skipMember() {
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}') ++pos_;
    }

    // The last child of parent. Children are added only by add, which keeps
    // it for each parent, so a parent's list is walked at most once.
    xmlNode* lastChild(xmlNode* parent) {
        // A parent not yet in the map has received nothing from add, but may hold children from
        // before; those are walked once to find the end.
        auto it = lastChild_.find(parent);
        if (it != lastChild_.end()) return it->second;
        xmlNode* last = parent->sub;
        while (last && last->next) last = last->next;
        return last;
    }

    // Adds an element under parent as its last child.
    xmlNode* add(xmlNode* parent, const std::string& tag, const char* value) {
        xmlRoot* r = tree_.root;
        xmlNode* last = lastChild(parent);
        XmlRef ref = tree_;
        xmlNode* added;
        if (last) {
            // The walk works from the tree's current node, so that is set first. Code 6 then
            // places the new element after the last child.
            r->cur = last;
            added = XmlWalk(&ref, 6, tag.c_str(), value);
        } else {
            r->cur = parent;
            // Walk 7 descends the first-child chain, which is empty here.
            added = XmlWalk(&ref, 7, tag.c_str(), value);
        }
        // Keeps the next append to this parent from walking its list, so long arrays take linear
        // time.
        if (added) lastChild_[parent] = added;
        return added;
    }

    // Accepts either kind of quote and ends at the same one. Returns false, having consumed
    // nothing but white space, when no string starts here; text that ends before the closing quote
    // still gives the part read.
    bool string(std::string* out) {
        const int quote = peek();
        if (quote != '"' && quote != '\'') return false;
        ++pos_;
        bool cut = false;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            int c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '\\' && pos_ < text_.size()) {
                c = static_cast<unsigned char>(text_[pos_++]);
                switch (c) {
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'u': {
                        unsigned v = 0;
                        int k = 0;
                        for (; k < 4 && pos_ < text_.size() && isxdigit(static_cast<unsigned char>(text_[pos_])); ++k, ++pos_) {
                            const char h = text_[pos_];
                            v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
                        }
                        // Up to 0xFF the byte itself: records hold ISO-8859-1,
                        // which the writers escape this way.
                        std::string utf;
                        if (v < 0x100) {
                            utf += static_cast<char>(v);
                        } else if (v < 0x800) {
                            utf += static_cast<char>(0xc0 | (v >> 6));
                            utf += static_cast<char>(0x80 | (v & 0x3f));
                        } else {
                            utf += static_cast<char>(0xe0 | (v >> 12));
                            utf += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
                            utf += static_cast<char>(0x80 | (v & 0x3f));
                        }
                        // A sequence of several bytes is added whole or not at all, so the limit
                        // does not split a character.
                        if (out->size() + utf.size() <= kMaxString) *out += utf; else cut = true;
                        // Continues the outer loop, past the line that would append c as well.
                        continue;
                    }
                    default: break;  // \" \\ \/ and the rest stand for themselves
                }
            }
            // Characters over the limit are still consumed, so reading resumes correctly behind
            // the closing quote.
            if (out->size() < kMaxString) *out += static_cast<char>(c); else cut = true;
        }
        if (pos_ < text_.size()) ++pos_;
        if (cut) logPrintf("#ERROR JSON string longer than %d cut near %.20s\n", kMaxString, out->c_str());
        return true;
    }

    void value(xmlNode* parent, const std::string& tag, int nest) {
        const int c = peek();
        if (c == '{') {
            ++pos_;
            // The element is added before its members are read, because they need it as their
            // parent.
            xmlNode* e = add(parent, tag, nullptr);
            if (e) object(e, nest + 1);
            return;
        }
        if (c == '[') {
            ++pos_;
            // An array gets no element of its own: its items become children of parent, all under
            // the array's name.
            array(parent, tag, nest + 1);
            return;
        }
        if (c == '"' || c == '\'') {
            std::string s;
            string(&s);
            add(parent, tag, s.c_str());
            return;
        }
        // Numbers and words such as true or null are kept as the text they are written with, not
        // converted.
        std::string word;
        while (pos_ < text_.size() &&
               (isalnum(static_cast<unsigned char>(text_[pos_])) || strchr(".+-", text_[pos_]))) {
            word += text_[pos_++];
        }
        if (word.empty()) {
            if (c >= 0) {
                logPrintf("#ERROR what is %c\n", c);
                // Steps over the byte that fits nothing, so the caller does not meet it again.
                ++pos_;
            }
            return;
        }
        add(parent, tag, word.c_str());
    }

    void array(xmlNode* parent, const std::string& tag, int nest) {
        if (tooDeep(nest)) return;
        xmlNode* firstItem = nullptr;
        xmlNode* lastItem = nullptr;
        for (;;) {
            int c = peek();
            if (c < 0) break;
            if (c == ']') {
                ++pos_;
                break;
            }
            // Commas are simply passed over, so a doubled or trailing one does no harm.
            if (c == ',') {
                ++pos_;
                continue;
            }
            xmlNode* before = lastChild(parent);
            const size_t at = pos_;
            value(parent, tag, nest);
            xmlNode* added = lastChild(parent);
            // A value may add nothing, after an error for example, and comparing the last child
            // before and after shows whether there is an item to mark.
            if (added && added != before) {
                if (!firstItem) firstItem = added;
                else added->midArray = 1;
                lastItem = added;
            }
            // Makes sure the loop moves forward even if value consumed nothing.
            if (pos_ == at) ++pos_;
        }
        // For [1, 2, 3] the items end up marked bgnArray, midArray and endArray in turn; a single
        // item is both first and last. An empty array leaves no trace in the tree.
        if (firstItem) {
            firstItem->bgnArray = 1;
            lastItem->midArray = 0;
            lastItem->endArray = 1;
        }
    }

    void object(xmlNode* e, int nest) {
        if (tooDeep(nest)) return;
        for (;;) {
            int c = peek();
            if (c < 0) return;
            if (c == '}') {
                ++pos_;
                return;
            }
            if (c == ',') {
                ++pos_;
                continue;
            }
            std::string name;
            if (!string(&name)) {
                logPrintf("#ERROR JSON syntax error at : no string near (%s)\n", near().c_str());
                // Stops on the comma or brace without consuming it, so the loop above handles it
                // as usual.
                skipMember();
                continue;
            }
            if (peek() != ':') {
                logPrintf("#ERROR JP parse error near %s\n", near().c_str());
                skipMember();
                continue;
            }
            ++pos_;
            value(e, name, nest);
        }
    }

    XmlRef tree_;
    std::string text_;
    size_t pos_ = 0;
    // The newest child by parent, kept up to date by add.
    std::unordered_map<xmlNode*, xmlNode*> lastChild_;
};

}  // namespace

namespace xmlmap {

void writeXmlTree(XmlRef tree, Sink& out) {
    if (!tree.root) return;
    // The root node itself is just a holder and is not written; its children are the outermost
    // elements.
    for (const xmlNode* e = tree.root->root->sub; e; e = e->next) xmlElement(e, 0, out);
}

bool writeJsonMembers(XmlRef tree, Sink& out) {
    // Starts at depth 1 and writes no braces, so that the members can also go into an object the
    // caller has opened. The result is false for an empty tree, and the caller then needs no
    // comma.
    return tree.root && jsonMembers(tree.root->root->sub, nullptr, 1, out);
}

void writeJsonTree(XmlRef tree, Sink& out) {
    if (!tree.root) return;
    out.print("{%s", kCrLf);
    writeJsonMembers(tree, out);
    out.print("%s}%s", kCrLf, kCrLf);
}

}  // namespace xmlmap

int XmlWrite(XmlRef tree, FILE* fd, char* buf, int buflen) {
    Sink sink(fd, buf, buflen);
    xmlmap::writeXmlTree(tree, sink);
    return sink.written();
}

int JsonWrite(XmlRef tree, FILE* fd, char* buf, int buflen) {
    Sink sink(fd, buf, buflen);
    xmlmap::writeJsonTree(tree, sink);
    return sink.written();
}

int JsonParse(XmlRef tree, FILE* fd, char* buf, int buflen) {
    if (!tree.root) return 0;
    std::string text;
    // The file goes before the buffer when both are given, and is read to its end before parsing
    // starts.
    if (fd) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, fd)) > 0) text.append(chunk, n);
    } else if (buf && buflen > 0) {
        text.assign(buf, static_cast<size_t>(buflen));
    }
    // Set before reading, so the tree is marked as JSON even if the text holds none.
    tree.root->isJson = 1;
    JsonReader(tree, std::move(text)).run();
    // Adding elements moved the current node, so walks by the caller start from the root again.
    tree.root->cur = tree.root->root;
    // The result is 0 in every case; syntax errors appear in the log alone.
    return 0;
}
