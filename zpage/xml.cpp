// XML reader: parsing into a node tree, walking it, freeing it.
//
// The reader is tolerant on purpose: it accepts what the configuration editor
// and the converters write and a good deal more, decodes the common entities,
// and keeps a few habits that existing files rely on (an attribute written
// `= "x"` keeps its quotes, element text starting with "#" is a line comment,
// names keep the spelling they were first read with).
#include "zpage/xml.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "common/log.h"
#include "zpage/bounded_log.h"
#include "zpage/folded_names.h"

namespace {

using zpage_internal::FoldedNameMap;
using zpage_internal::ByteFold;
using zpage_internal::logBounded;

// The interned names of a tree by their spelling folded as strncasecmp folds
// it: for each, the newest entry of the name list that spells it so.
using NameIndex = FoldedNameMap<xmlString*, ByteFold::Lower>;

// What XmlCreate allocates: the tree's state, which callers see, and the
// index of its names behind it.
struct Tree {
    xmlRoot root;
    NameIndex* names;
};
static_assert(std::is_standard_layout<Tree>::value && offsetof(Tree, root) == 0,
              "a tree's xmlRoot is the start of its Tree");

Tree* treeOf(xmlRoot* r) { return reinterpret_cast<Tree*>(r); }

const char kRootTag[] = "$ r o o t $";
const int kMaxText = 32767;  // vallen is 16 bits

bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool sameName(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (upper(static_cast<unsigned char>(*a)) != upper(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = upper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* copyText(const char* s, size_t n) {
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p) return nullptr;
    if (n) memcpy(p, s, n);
    p[n] = 0;
    return p;
}

xmlNode* newNode(char* tag) {
    xmlNode* n = static_cast<xmlNode*>(calloc(1, sizeof(xmlNode)));
    if (n) n->tag = tag;
    return n;
}

// Interns a name: the first spelling read is shared by every later name that
// differs from it only in case. The names are compared as C strings, the
// newest entry of the list first: a name read with a NUL (from "&#0;") matches
// no key, and is itself found by the characters before its NUL.
char* saveTag(xmlRoot* r, const char* name, size_t len) {
    NameIndex& names = *treeOf(r)->names;
    auto it = names.find(std::string_view(name, len));
    if (it != names.end()) return it->second->value;
    xmlString* s = static_cast<xmlString*>(malloc(sizeof(xmlString) + len));
    if (!s) return nullptr;
    memcpy(s->value, name, len);
    s->value[len] = 0;
    try {
        names[std::string_view(s->value)] = s;
    } catch (const std::bad_alloc&) {
        free(s);
        return nullptr;
    }
    s->next = r->list;
    r->list = s;
    return s->value;
}

void setValue(xmlNode* n, char* v, size_t len) {
    free(n->value);
    n->value = v;
    n->vallen = static_cast<int16_t>(v ? len : 0);
}

void appendSibling(xmlNode* after, xmlNode* n) {
    while (after->next) after = after->next;
    after->next = n;
    n->prev = after;
    n->owner = after->owner;
}

void appendChild(xmlNode* parent, xmlNode* n) {
    n->owner = parent;
    if (!parent->sub) {
        parent->sub = n;
        return;
    }
    xmlNode* p = parent->sub;
    while (p->next) p = p->next;
    p->next = n;
    n->prev = p;
}

// One parse: character source with entity decoding and one pushed-back character.
class Reader {
  public:
    explicit Reader(xmlRoot* r) : r_(r) {}

    int parse();

  private:
    xmlRoot* r_;
    // Raw bytes given back after a failed entity look-ahead (read last to first).
    int raw_[16];
    int nraw_ = 0;
    bool hasPeek_ = false;
    int peek_ = 0;
    bool peekSpcl_ = false;
    bool spcl_ = false;  // the last character came from an escape
    int filled_ = 0;     // bytes of buf read from the stream
    std::vector<char> text_;  // element text being gathered (reused)
    // The last attribute added and the last keyword added by this parse: where
    // the next one goes without walking the list before it.
    xmlNode* lastAttr_ = nullptr;
    xmlNode* lastKeyword_ = nullptr;

    bool fromBuffer() const { return !r_->fd && r_->buf; }
    int rawChar();
    void unRaw(int c) { raw_[nraw_++] = c; }
    int decodeEntity();
    int decodePercent();
    int get();
    void unget(int c);
    int nextNonBlank();
    char* getTag(int* stop);
    char* getValue(int quote, size_t* len, const char* name);
    int readText();
    void addText(xmlNode* n, const char* text, size_t len);
    bool skipComment();
    int endTag();
    void startTag();
    int tagAttribute();
    int getKeyword(bool first);
    void dumpInput(const char* title);
};

int Reader::rawChar() {
    if (nraw_) return raw_[--nraw_];
    if (r_->fd) {
        if (!r_->buf || r_->buflen <= 0) return getc(r_->fd);
        if (r_->pos >= filled_) {
            size_t n = fread(r_->buf, 1, static_cast<size_t>(r_->buflen), r_->fd);
            filled_ = static_cast<int>(n);
            r_->pos = 0;
            if (n == 0) return -1;
        }
        return static_cast<unsigned char>(r_->buf[r_->pos++]);
    }
    if (!r_->buf || r_->pos >= r_->buflen) return -1;
    return static_cast<unsigned char>(r_->buf[r_->pos++]);
}

// Called after "&": decodes a known entity, or gives the look-ahead back and
// returns -2 so that the "&" is an ordinary character.
int Reader::decodeEntity() {
    static const struct { const char* name; int ch; } kNamed[] = {
        {"amp;", '&'},  {"lt;", '<'},   {"gt;", '>'},   {"quot;", '"'},
        {"nbsp;", ' '}, {"ensp;", ' '}, {"emsp;", ' '},
    };
    char la[12];
    int n = 0;
    int c;
    do {
        c = rawChar();
        if (c < 0) break;
        la[n++] = static_cast<char>(c);
    } while (c != ';' && n < static_cast<int>(sizeof la) &&
             ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (n == 1 && c == '#')));
    int result = -2;
    if (n >= 3 && la[0] == '#' && la[n - 1] == ';') {
        int v = 0;
        int i = 1;
        // Only the low byte counts, so ten digits never overflow.
        for (; i < n - 1 && la[i] >= '0' && la[i] <= '9'; ++i) v = (v * 10 + (la[i] - '0')) & 0xff;
        if (i == n - 1) result = v;
    } else {
        for (const auto& e : kNamed)
            if (static_cast<int>(strlen(e.name)) == n && memcmp(e.name, la, n) == 0) result = e.ch;
    }
    if (result == -2)
        while (n) unRaw(static_cast<unsigned char>(la[--n]));
    return result;
}

// Called after "%" in form data: two hexadecimal digits give a byte.
int Reader::decodePercent() {
    int a = rawChar();
    int ha = a < 0 ? -1 : hexDigit(a);
    if (ha < 0) {
        if (a >= 0) unRaw(a);
        return -2;
    }
    int b = rawChar();
    int hb = b < 0 ? -1 : hexDigit(b);
    if (hb < 0) {
        if (b >= 0) unRaw(b);
        unRaw(a);
        return -2;
    }
    return ha * 16 + hb;
}

int Reader::get() {
    if (hasPeek_) {
        hasPeek_ = false;
        spcl_ = peekSpcl_;
        return peek_;
    }
    spcl_ = false;
    int c = rawChar();
    int d = -2;
    if (r_->isGet) {
        if (fromBuffer()) {
            if (c == '+')
                d = ' ';
            else if (c == '%')
                d = decodePercent();
        }
    } else if (c == '&') {
        d = decodeEntity();
    }
    if (d >= 0) {
        spcl_ = true;
        c = d;
    }
    return c;
}

void Reader::unget(int c) {
    if (c < 0) return;
    hasPeek_ = true;
    peek_ = c;
    peekSpcl_ = spcl_;
}

int Reader::nextNonBlank() {
    int c;
    do c = get();
    while (c >= 0 && !spcl_ && isWhite(c));
    return c;
}

// Reads a name; *stop receives the character that ended it (-1 at the end).
char* Reader::getTag(int* stop) {
    char name[XML_MAX_NAME + 1];
    size_t n = 0;
    bool cut = false;
    int c = nextNonBlank();
    for (; c >= 0; c = get()) {
        if (!spcl_) {
            if (isWhite(c)) break;
            if (c == '>' || c == '/' || c == '=') {
                unget(c);
                break;
            }
            if (r_->isGet && c == '&') break;
        }
        if (n < XML_MAX_NAME)
            name[n++] = static_cast<char>(c);
        else
            cut = true;
    }
    *stop = c;
    r_->stopch = c;
    if (cut) logBounded(" XML: name too long, cut to %d characters: %.40s\n", XML_MAX_NAME, name);
    return saveTag(r_, name, n);
}

// Reads a value: quoted up to the closing quote, else up to white space, ">"
// (XML) or "&" (form data). Returns a new copy.
char* Reader::getValue(int quote, size_t* len, const char* name) {
    char val[XML_MAX_VALUE + 1];
    size_t n = 0;
    bool cut = false;
    int c = quote ? get() : nextNonBlank();
    for (; c >= 0; c = get()) {
        if (!spcl_) {
            if (quote) {
                if (c == quote) break;
            } else if (isWhite(c) || (!r_->isGet && c == '>')) {
                unget(c);
                break;
            } else if (r_->isGet && c == '&') {
                break;
            }
        }
        if (n < XML_MAX_VALUE)
            val[n++] = static_cast<char>(c);
        else
            cut = true;
    }
    if (cut)
        logBounded(" XML: value of %s too long, cut to %d characters\n", name ? name : "", XML_MAX_VALUE);
    *len = n;
    return copyText(val, n);
}

void Reader::dumpInput(const char* title) {
    if (fromBuffer() && r_->buflen > 0) logDumpChar(title, r_->buf, r_->buflen);
}

// Skips a comment after "<!-": up to "-" followed by ">", blanks between them allowed.
bool Reader::skipComment() {
    int c = get();
    while (c >= 0) {
        if (c == '-' && !spcl_) {
            c = nextNonBlank();
            if (c == '>' && !spcl_) return true;
            continue;  // c may itself be the "-" of the end mark
        }
        c = get();
    }
    return false;
}

int Reader::endTag() {
    int stop;
    char* name = getTag(&stop);
    int c = nextNonBlank();
    if (c != '>' || spcl_) {
        logPrintf("# XML: missing > for %s\n", name ? name : "");
        return -1;
    }
    xmlNode* cur = r_->cur;
    if (name != cur->tag && cur->owner && name == cur->owner->tag) r_->cur = cur = cur->owner;
    if (name != cur->tag) {
        logPrintf("# XML: mismatch %s != /%s\n", cur->tag, name ? name : "");
        dumpInput("XML data was");
        return -2;
    }
    r_->tagClosed = 1;
    return 0;
}

void Reader::startTag() {
    int stop;
    char* name = getTag(&stop);
    xmlNode* n = newNode(name);
    if (!n) return;
    if (r_->tagClosed && r_->cur->owner)
        appendSibling(r_->cur, n);
    else
        appendChild(r_->cur, n);
    r_->cur = n;
    r_->tagClosed = 0;
    r_->isInTag = 1;
}

// One step inside a start tag. Returns 0, or -3 for an attribute without "=".
int Reader::tagAttribute() {
    int c = nextNonBlank();
    if (c < 0) return 0;
    if (!spcl_ && c == '/') {
        r_->cur->isClosed = 1;
        r_->tagClosed = 1;
        return 0;
    }
    if (!spcl_ && c == '>') {
        r_->isInTag = 0;
        return 0;
    }
    unget(c);
    int stop;
    char* name = getTag(&stop);
    c = nextNonBlank();
    if (c != '=' || spcl_) {
        logPrintf("# XML: missing = for attribute %s\n", name ? name : "");
        return -3;
    }
    xmlNode* a = newNode(name);
    if (!a) return 0;
    a->isAttribute = 1;
    a->owner = r_->cur;
    c = get();
    if (c == '"' && !spcl_) {
        a->quote = '"';
    } else {
        unget(c);
    }
    size_t len = 0;
    char* v = getValue(a->quote, &len, name);
    setValue(a, v, len);
    xmlNode* e = r_->cur;
    if (!e->attr) {
        e->attr = a;
        a->prev = e;
    } else {
        xmlNode* p = lastAttr_ && lastAttr_->owner == e ? lastAttr_ : e->attr;
        while (p->next) p = p->next;
        p->next = a;
        a->prev = p;
    }
    lastAttr_ = a;
    return 0;
}

// One keyword of form data. Returns 0, 1 at the end of the input, or -3.
int Reader::getKeyword(bool first) {
    int c = get();
    if (c < 0) return 1;
    if (!spcl_ && ((first && c == '&') || isWhite(c))) return 0;
    unget(c);
    int stop;
    char* name = getTag(&stop);
    if (!name) return 1;
    xmlNode* n = nullptr;
    if (stop == '&') {
        if (!*name) return 0;  // "&&": nothing between the separators
        n = newNode(name);
        if (!n) return 1;
        setValue(n, copyText(" ", 1), 1);
    } else {
        c = nextNonBlank();
        if (c != '=' || spcl_) {
            if (c == '/' && !spcl_ && sameName(name, "HTTP")) return 1;
            if (fromBuffer()) {
                // The buffer need not end with a NUL: show at most 10 of its remaining bytes.
                int at = r_->pos < r_->buflen ? r_->pos : r_->buflen;
                int shown = r_->buflen - at < 10 ? r_->buflen - at : 10;
                logPrintf("# XML: GET missing = for keyword %s; At '%.*s'\n", name, shown, r_->buf + at);
                dumpInput("GET Data");
            } else {
                logPrintf("# XML: GET missing = for keyword %s; At char '%c'\n", name, c < 0 ? ' ' : c);
            }
            return -3;
        }
        n = newNode(name);
        if (!n) return 1;
        c = get();
        size_t len = 1;
        char* v;
        if (c == '"' && !spcl_) {
            n->quote = '"';
            v = getValue('"', &len, name);
        } else if (c == '&' && !spcl_) {
            v = copyText(" ", 1);
        } else {
            unget(c);
            v = getValue(0, &len, name);
        }
        setValue(n, v, len);
    }
    appendSibling(lastKeyword_ ? lastKeyword_ : r_->root, n);
    n->owner = nullptr;
    r_->cur = n;
    lastKeyword_ = n;
    return 0;
}

void Reader::addText(xmlNode* n, const char* text, size_t len) {
    size_t old = n->value ? static_cast<size_t>(n->vallen) : 0;
    size_t total = n->value ? old + 1 + len : len;
    if (total > static_cast<size_t>(kMaxText)) {
        logBounded(" XML: text of %s too long, cut to %d characters\n", n->tag, kMaxText);
        if (n->value && old + 1 >= static_cast<size_t>(kMaxText)) return;
        len -= total - kMaxText;
        total = kMaxText;
    }
    char* v = static_cast<char*>(malloc(total + 1));
    if (!v) return;
    size_t at = 0;
    if (n->value) {
        memcpy(v, n->value, old);
        v[old] = ' ';
        at = old + 1;
    }
    memcpy(v + at, text, len);
    // Trailing blanks go; the first two characters always stay.
    while (total > 2 && v[total - 1] == ' ') --total;
    v[total] = 0;
    setValue(n, v, total);
}

// Element text up to the next "<". Returns 0.
int Reader::readText() {
    std::vector<char>& text = text_;
    text.clear();
    size_t keep = 0;  // length without trailing white space
    int c;
    for (;;) {
        c = nextNonBlank();
        if (c == '#' && !spcl_) {
            while ((c = get()) >= 0 && !(c == '\n' && !spcl_)) {
            }
            continue;
        }
        break;
    }
    for (; c >= 0; c = get()) {
        if (c == '<' && !spcl_) {
            unget(c);
            break;
        }
        if (text.size() < static_cast<size_t>(kMaxText) + 1) text.push_back(static_cast<char>(c));
        if (spcl_ || !isWhite(c)) keep = text.size();
    }
    if (!keep) return 0;
    xmlNode* n = r_->cur;
    if (r_->tagClosed && n->owner) n = n->owner;
    addText(n, text.data(), keep);
    return 0;
}

int Reader::parse() {
    bool first = true;
    for (;;) {
        int rc = 0;
        if (r_->isGet) {
            rc = getKeyword(first);
            first = false;
            if (rc == 1) break;
        } else if (r_->isInTag) {
            int c = get();
            if (c < 0) break;
            unget(c);
            rc = tagAttribute();
        } else {
            int c = get();
            if (c < 0) break;
            if (c == '<' && !spcl_) {
                c = nextNonBlank();
                if (c < 0) break;
                if (c == '!' && !spcl_) {
                    int d = get();
                    if (d == '-' && !spcl_) {
                        if (!skipComment()) logPrintf("# XML: comment not closed at end of input\n");
                        continue;
                    }
                    unget(d);
                    startTag();
                } else if (c == '/' && !spcl_) {
                    rc = endTag();
                } else {
                    unget(c);
                    startTag();
                }
            } else {
                unget(c);
                rc = readText();
            }
        }
        if (rc < 0) return rc;
    }
    // Not an error, but a cut-off file shows this way.
    if (!r_->isGet) {
        xmlNode* open = r_->tagClosed && r_->cur->owner ? r_->cur->owner : r_->cur;
        if (open != r_->root) logPrintf("# XML: input ended with <%s> open\n", open->tag);
    }
    return 0;
}

// Marks runs of same-named sibling elements for the JSON writer.
void markArrays(xmlNode* top) {
    std::vector<xmlNode*> lists{top};
    while (!lists.empty()) {
        xmlNode* e = lists.back();
        lists.pop_back();
        for (; e; e = e->next) {
            if (e->sub) lists.push_back(e->sub);
            if (e->bgnArray || e->midArray) continue;
            xmlNode* end = e;
            while (end->next && end->next->tag == e->tag) end = end->next;
            if (end == e) continue;
            e->bgnArray = 1;
            for (xmlNode* m = e->next; m != end; m = m->next) m->midArray = 1;
            end->endArray = 1;
        }
    }
}

void freeNodes(xmlNode* top) {
    std::vector<xmlNode*> lists{top};
    while (!lists.empty()) {
        xmlNode* e = lists.back();
        lists.pop_back();
        while (e) {
            xmlNode* next = e->next;
            if (e->sub) lists.push_back(e->sub);
            if (e->attr) lists.push_back(e->attr);
            free(e->value);
            free(e);
            e = next;
        }
    }
}

xmlNode* walkReset(XmlRef* ref) {
    xmlRoot* r = ref->root;
    r->nest = 0;
    r->last = nullptr;
    r->closeTag = 0;
    ref->node = r->root;
    return ref->node;
}

xmlNode* walkStep(XmlRef* ref) {
    xmlRoot* r = ref->root;
    xmlNode* p = ref->node;
    if (!p) return nullptr;
    xmlNode* to = nullptr;
    if (p->attr) p->bgnObject = 1;
    if (p->sub) {
        p->bgnObject = 1;
        r->nest++;
        r->closeTag = 0;
        to = p->sub;
    } else {
        r->closeTag = 1;
        if (p->next) {
            to = p->next;
        } else {
            p->endObject = 1;
            for (xmlNode* q = p->owner; q && !to; q = q->owner) {
                r->nest--;
                r->closeTag++;
                if (q->next && q->next != r->last) to = q->next;
            }
        }
    }
    if (to) {
        r->last = to;
        ref->node = to;
    }
    return to;
}

xmlNode* addNode(XmlRef* ref, const char* name, const char* value, bool child) {
    xmlRoot* r = ref->root;
    char* tag = saveTag(r, name ? name : "", name ? strlen(name) : 0);
    xmlNode* n = tag ? newNode(tag) : nullptr;
    if (!n) return nullptr;
    if (value) {
        size_t len = strlen(value);
        if (len > static_cast<size_t>(kMaxText)) len = kMaxText;
        setValue(n, copyText(value, len), len);
    }
    if (child) {
        xmlNode* p = r->cur;
        while (p->sub) p = p->sub;
        p->sub = n;
        n->owner = p;
    } else {
        appendSibling(r->cur, n);
    }
    r->cur = n;
    return n;
}

}  // namespace

XmlRef XmlCreate() {
    XmlRef ref{nullptr, nullptr};
    Tree* t = static_cast<Tree*>(calloc(1, sizeof(Tree)));
    if (!t) return ref;
    t->names = new (std::nothrow) NameIndex;
    if (!t->names) {
        free(t);
        return ref;
    }
    xmlRoot* r = &t->root;
    r->useCrLf = 1;
    r->root = newNode(saveTag(r, kRootTag, sizeof kRootTag - 1));
    if (!r->root || !r->root->tag) {
        ref.root = r;
        XmlDestroy(ref);
        return XmlRef{nullptr, nullptr};
    }
    r->cur = r->root;
    ref.root = r;
    return ref;
}

int XmlParse(XmlRef ref, FILE* fd, char* buf, int buflen, int isGet) {
    xmlRoot* r = ref.root;
    if (!r) return 0;
    r->fd = fd;
    r->buf = buf;
    r->buflen = buflen > 0 ? buflen : 0;
    r->pos = 0;
    r->peekch = 0;
    r->isGet = isGet ? 1 : 0;
    r->isJson = 0;
    Reader reader(r);
    int rc = reader.parse();
    r->isInTag = 0;
    if (rc < 0) return rc;
    markArrays(r->root);
    XmlRef walk = ref;
    walkReset(&walk);
    walkStep(&walk);
    return 0;
}

xmlNode* XmlWalk(XmlRef* ref, int func, ...) {
    if (!ref || !ref->root) return nullptr;
    va_list ap;
    va_start(ap, func);
    xmlNode* n = nullptr;
    switch (func) {
        case 0:
            n = walkReset(ref);
            break;
        case 1:
            walkReset(ref);
            n = walkStep(ref);
            break;
        case 2:
            n = walkStep(ref);
            break;
        case 5: {
            const char* name = va_arg(ap, const char*);
            char* out = va_arg(ap, char*);
            int outsize = va_arg(ap, int);
            if (out && outsize > 0) *out = 0;
            walkReset(ref);
            for (n = walkStep(ref); n; n = walkStep(ref))
                if (name && n->tag && sameName(n->tag, name)) break;
            if (n && out && outsize > 0 && n->value) {
                size_t len = static_cast<size_t>(n->vallen);
                if (len > static_cast<size_t>(outsize - 1)) len = static_cast<size_t>(outsize - 1);
                memcpy(out, n->value, len);
                out[len] = 0;
            }
            break;
        }
        case 6:
        case 7: {
            const char* name = va_arg(ap, const char*);
            const char* value = va_arg(ap, const char*);
            n = addNode(ref, name, value, func == 7);
            break;
        }
        default:
            logPrintf("#XML Walk: bad function %d\n", func);
            break;
    }
    va_end(ap);
    return n;
}

void XmlDestroy(XmlRef ref) {
    xmlRoot* r = ref.root;
    if (!r) return;
    freeNodes(r->root);
    for (xmlString* s = r->list; s;) {
        xmlString* next = s->next;
        free(s);
        s = next;
    }
    free(r->wrkstr);
    Tree* t = treeOf(r);
    delete t->names;
    free(t);
}

void XmlDestroyIt(XmlRef* ref) {
    if (!ref) return;
    XmlDestroy(*ref);
    ref->root = nullptr;
    ref->node = nullptr;
}
