// Values that stay out of the log: which names are secret, and the masked
// forms of a screen record, form data, header lines and a cookie line for
// trace dumps.
#include "zpage/secret.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/keyed_hash.h"
#include "common/log.h"
#include "zpage/attr_text.h"
#include "zpage/input.h"
#include "zpage/output.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

// Names as engine names compare: upper case, "-" as "_".
std::string key(const char* name, size_t len) {
    std::string k(name, len);
    for (char& c : k) c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return k;
}

// Keys of password-input names, with the lengths they come in: a name is
// looked up without each of its subscripts only at the lengths some key
// has, so that testing a name costs time in proportion to it however many
// subscripts it carries.
class NameKeys {
public:
    void insert(const std::string& k) {
        keysTaken++;
        keys_.insert(k);
        lengths_.insert(k.size());
    }
    // The keys that sets have taken (again or anew) since the process began:
    // the work of gathering the names of pages, for tests to bound.
    static inline unsigned long long keysTaken = 0;
    void insert(const NameKeys& other) {
        for (const std::string& k : other.keys_) insert(k);
        every_ = every_ || other.every_;
    }
    // Every name counts: a password input's name is not known before the
    // page is rendered.
    void insertEvery() { every_ = true; }
    void clear() {
        keys_.clear();
        lengths_.clear();
        every_ = false;
    }
    // True when the first n bytes of the key k are a key of the set.
    bool holdsPrefix(const std::string& k, size_t n) const {
        return every_ || (lengths_.count(n) != 0 && keys_.count(k.substr(0, n)) != 0);
    }

private:
    std::unordered_set<std::string, KeyedHash> keys_;
    std::unordered_set<size_t> lengths_;
    bool every_ = false;
};

}  // namespace

// The password-input names of one template as keys: those the compiler
// noted, and those of the input tags of its text as a browser reads them
// (read once a load).
struct ZpageSecretNames {
    NameKeys keys;
    NameKeys textKeys;
    bool textRead = false;
    // A password input's NAME in the text is filled in when the template is
    // rendered (a variable, a substitution or a directive in it).
    bool filledName = false;
};

namespace {

void (*postedPageFinder)() = nullptr;

// The password-input names of the pages of the current request.
NameKeys& requestNames() {
    static NameKeys names;
    return names;
}

// Secret whatever the page: the session id (sid: the name of its variable)
// and the pid-pool number.
bool fixedSecret(const char* name, size_t len, const char* sid, size_t sidLen) {
    return (sidLen > 0 && zpageSameName(name, len, sid, sidLen)) || zpageSameName(name, len, "SID", 3) ||
           zpageSameName(name, len, "pib.pidPoolValue", 16);
}

// The name itself, then without each trailing block subscript in turn,
// folded into its key once. A name that says it holds a password ("PASS",
// "PWD") is secret whole; none of its shorter forms says so unless it does.
bool secretSpelling(const char* name, size_t len, const NameKeys& listed) {
    std::string k = key(name, len);
    if (k.find("PASS") != std::string::npos || k.find("PWD") != std::string::npos) return true;
    const char* sid = zPageSidName(nullptr);
    size_t sidLen = sid ? strlen(sid) : 0;
    for (;;) {
        if (fixedSecret(name, len, sid, sidLen) || listed.holdsPrefix(k, len)) return true;
        size_t digits = 0;
        while (digits < len && isdigit(static_cast<unsigned char>(name[len - 1 - digits]))) digits++;
        if (digits == 0 || digits + 1 >= len || name[len - 1 - digits] != '_') return false;
        len -= digits + 1;
    }
}

// A name as it came, and as the host's form decoder takes it (escapes and
// "+" decoded, its line breaks as a browser posts them): the gateway keeps a
// posted name as it came, the host of a HubTX exchange decodes it.
bool secretName(const char* name, size_t len, const NameKeys& listed) {
    if (!name) return false;
    if (secretSpelling(name, len, listed)) return true;
    std::string decoded = zpagePostedLineBreaks(zpageFormDecoded(name, len));
    return decoded.compare(0, std::string::npos, name, len) != 0 &&
           secretSpelling(decoded.data(), decoded.size(), listed);
}

// The keys of an input's NAME as written in a tag: the name the browser
// reads there, the name it posts (its line breaks as CR LF), and the
// spelling it posts that name in; for a page read in windows-1252 (as the
// gateway serves it) and in UTF-8 (as a HubTX host may serve it), each
// posted by a form in either set (the page's own, or one that
// accept-charset names).
void addInputName(const char* name, size_t len, NameKeys& names) {
    for (ZpageCharset page : {ZpageCharset::Windows1252, ZpageCharset::Utf8})
        for (ZpageCharset form : {ZpageCharset::Windows1252, ZpageCharset::Utf8}) {
            std::string read = zpageAttrText(name, len, page, form);
            if (read.empty()) return;
            std::string posted = zpagePostedLineBreaks(read);
            std::string encoded = zpageFormEncoded(posted, "*-._");
            for (const std::string* n : {&read, &posted, &encoded}) names.insert(key(n->data(), n->size()));
        }
}

// The stretches of ft's text that its text segments send as written, in
// order, those that meet joined.
std::vector<std::pair<const char*, const char*>> sentAsWritten(const ZpageTemplate* ft) {
    std::vector<std::pair<const char*, const char*>> runs;
    const char* text = ft->text;
    const char* end = text + ft->textSize;
    for (int i = 0; i < ft->segmentCount; i++) {
        const ZpageSegment& s = ft->segments[i];
        if (s.type != SEG_TEXT || !s.name || s.name < text || s.name + s.nameLen > end || s.nameLen <= 0) continue;
        runs.emplace_back(s.name, s.name + s.nameLen);
    }
    std::sort(runs.begin(), runs.end());
    size_t kept = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        if (kept > 0 && runs[i].first <= runs[kept - 1].second)
            runs[kept - 1].second = std::max(runs[kept - 1].second, runs[i].second);
        else
            runs[kept++] = runs[i];
    }
    runs.resize(kept);
    return runs;
}

// The names of the password inputs written in ft's text, read as a browser
// reads the tags: "<input", then attributes (quoted, unquoted or bare) up to
// ">". The first TYPE and the first NAME of a tag count; a TYPE that begins
// with "password" (any case, its character references read) makes its NAME
// secret. *filled: such a NAME is not all text that a render sends as
// written, so that the browser reads another one.
void textPasswordNames(const ZpageTemplate* ft, NameKeys& names, bool* filled) {
    const char* text = ft->text;
    const char* end = text + ft->textSize;
    std::vector<std::pair<const char*, const char*>> runs = sentAsWritten(ft);
    size_t run = 0;   // the first run that may hold a NAME from here on
    for (const char* p = text; (p = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p))));) {
        p++;
        if (end - p < 5 || strncasecmp(p, "input", 5) != 0) continue;
        p += 5;
        if (p < end && !zpageHtmlBlank(*p) && *p != '/' && *p != '>') continue;
        ZpageAttrValue type = {nullptr, 0, nullptr}, name = {nullptr, 0, nullptr};
        while (p < end && *p != '>') {
            if (zpageHtmlBlank(*p) || *p == '/') {
                p++;
                continue;
            }
            const char* attr = p;
            while (p < end && !zpageHtmlBlank(*p) && *p != '=' && *p != '>' && *p != '/') p++;
            size_t attrLen = static_cast<size_t>(p - attr);
            while (p < end && zpageHtmlBlank(*p)) p++;
            ZpageAttrValue value = {p, 0, p};   // bare: an empty value
            if (p < end && *p == '=') {
                p++;
                while (p < end && zpageHtmlBlank(*p)) p++;
                value = zpageAttrValueAt(p, end);
                p = value.rest;
            }
            if (attrLen == 4 && strncasecmp(attr, "type", 4) == 0 && !type.text) {
                type = value;
            } else if (attrLen == 4 && strncasecmp(attr, "name", 4) == 0 && !name.text) {
                name = value;
            }
        }
        if (!type.text || !zpagePasswordType(type) || name.len == 0) continue;
        addInputName(name.text, name.len, names);
        while (run < runs.size() && runs[run].second <= name.text) run++;
        if (run == runs.size() || runs[run].first > name.text || runs[run].second < name.text + name.len)
            *filled = true;
    }
}

// The password inputs of ft's own text, without its includes: what the
// compiler noted, and what the browser reads in its tags (quoted with either
// quote or none), which the compiler's reading of a tag may miss. rendered:
// ft is rendered (the page, or an include processed), not sent as written;
// when it fills in the NAME of a password input, every name counts.
void addOwnNames(ZpageTemplate* ft, NameKeys& names, bool rendered) {
    if (!ft->secretNames) ft->secretNames = new ZpageSecretNames;
    ZpageSecretNames& s = *ft->secretNames;
    if (!s.textRead && ft->text) textPasswordNames(ft, s.textKeys, &s.filledName);
    s.textRead = true;
    names.insert(s.keys);
    names.insert(s.textKeys);
    if (rendered && s.filledName) names.insertEvery();
}

// What a walk of a page's includes has seen: the least depth each template
// was walked at (a shallower walk reaches further), and every record it
// holds until it ends, so that no record is evicted under the walk.
struct PageWalk {
    std::unordered_map<const ZpageTemplate*, int> depthOf;
    // Paths of the includes sent as written whose names are taken: a page
    // may include one many times, and its names count once. Such a record is
    // not held, so the store may free it under the walk and give its address
    // to another template: the path tells them apart.
    std::unordered_set<std::string, KeyedHash> asIs;
    std::vector<ZpageTemplate*> held;
    ~PageWalk() {
        for (ZpageTemplate* t : held) t->inUse--;
    }
};

// The password-input names of ft and of its includes into names, as far as
// the renderer goes: processed includes (and theirs) to the renderer's
// depth, and includes sent as is from any processed one. Includes this
// process has not seen yet are loaded.
void addPageNames(ZpageTemplate* ft, int depth, PageWalk& walk, NameKeys& names) {
    auto at = walk.depthOf.find(ft);
    if (at != walk.depthOf.end() && at->second <= depth) return;
    if (at == walk.depthOf.end()) {
        ft->inUse++;
        walk.held.push_back(ft);
    }
    walk.depthOf[ft] = depth;
    addOwnNames(ft, names, true);
    for (int i = 0; i < ft->segmentCount; i++) {
        const ZpageSegment& s = ft->segments[i];
        if (s.type != SEG_INCLUDE || !s.name) continue;
        bool processed = (s.flags2 & SF2_PROCESS) != 0;
        if (processed && depth >= ZPAGE_INCLUDE_DEPTH_MAX) continue;
        std::string name(s.name, static_cast<size_t>(s.nameLen));
        ZpageTemplate* inc = zPageGetFT(name.c_str());
        if (!inc) continue;
        if (processed)
            addPageNames(inc, depth + 1, walk, names);
        else if (walk.asIs.insert(inc->path).second)
            addOwnNames(inc, names, false);   // sent as written: none of its includes
    }
}

void addPageNames(const ZpageTemplate* ft, NameKeys& names) {
    PageWalk walk;
    addPageNames(const_cast<ZpageTemplate*>(ft), 0, walk, names);
}

// The keys of ft's page into own, which is returned (null: the keys of the
// pages of this request).
const NameKeys& pageKeys(const ZpageTemplate* ft, NameKeys& own) {
    if (!ft) return requestNames();
    addPageNames(ft, own);
    return own;
}

// The bytes of the fields whose names are secret become "*".
void maskFields(char* data, int n, const ZpageField* fields, int count, const NameKeys& listed) {
    for (int i = 0; data && i < count; i++) {
        const ZpageField& f = fields[i];
        if (!f.name || !secretName(f.name, strlen(f.name), listed)) continue;
        int times = f.occurs > 1 ? f.occurs : 1;
        int step = f.stride > 0 ? f.stride : f.length;
        for (int k = 0; k < times; k++) {
            long from = static_cast<long>(f.location) + static_cast<long>(k) * step;
            for (long b = from; b < from + f.length && b < n; b++)
                if (b >= 0) data[b] = '*';
        }
    }
}

// The query of the request line being masked, while the program's finder
// names the pages it belongs to; null otherwise.
const char* lineQuery = nullptr;

// Forgets the pages of the last request and has the finder name those of
// this one, from the request line's query or else from the parsed input.
void namePages(const char* query) {
    requestNames().clear();
    if (!postedPageFinder) return;
    lineQuery = query;
    postedPageFinder();
    lineQuery = nullptr;
}

}  // namespace

void zPageSetPostedPageFinder(void (*finder)()) { postedPageFinder = finder; }

unsigned long long zpageSecretKeysTaken() { return NameKeys::keysTaken; }

void zPageSecretPage(const ZpageTemplate* ft) {
    if (!ft) return;
    // The inputs of processed includes are the page's own; they only matter
    // to what is logged, so the includes are looked for (and loaded) only then.
    if (logCtrlFlgs & (LOG_TRACE | LOG_REQTRACE | LOG_SOCKDUMP))
        addPageNames(ft, requestNames());
    else
        addOwnNames(const_cast<ZpageTemplate*>(ft), requestNames(), true);
}

const char* zPageRequestValue(const char* name) {
    if (!lineQuery) return zPageGetInpStr(name);
    static std::string value;
    return zpageFormValue(lineQuery, name, &value) ? value.c_str() : nullptr;
}

std::string zPageMaskedRequestLine(const char* uri) {
    if (!uri) return std::string();
    const char* query = strchr(uri, '?');
    if (!query) return uri;
    namePages(query + 1);
    return std::string(uri, static_cast<size_t>(query + 1 - uri)) + zPageMaskedForm(nullptr, query + 1);
}

void zpageSecretRequest() {
    if (logCtrlFlgs & LOG_TRACE)
        namePages(nullptr);
    else
        requestNames().clear();
}

bool zpageSecretName(const char* name, size_t len) { return secretName(name, len, requestNames()); }

void zpageNoteSecretName(ZpageTemplate* ft, const char* name, size_t len) {
    if (!ft || !name || len == 0) return;
    if (!ft->secretNames) ft->secretNames = new ZpageSecretNames;
    addInputName(name, len, ft->secretNames->keys);
}

void zpageFreeSecretNames(ZpageTemplate* ft) {
    delete ft->secretNames;
    ft->secretNames = nullptr;
}

void zPageMaskScreen(const ZpageTemplate* ft, bool posted, char* data, int n) {
    if (!ft || !data || n <= 0) return;
    const ZpageField* table = posted ? ft->fromWebFields : ft->toWebFields;
    int count = posted ? ft->fromWebCount : ft->toWebCount;
    if (!table) {
        table = ft->mainFields;
        count = ft->mainCount;
    }
    NameKeys own;
    maskFields(data, n, table, count, pageKeys(ft, own));
}

std::string zPageMaskedForm(const ZpageTemplate* ft, const char* text) {
    NameKeys own;
    const NameKeys& listed = pageKeys(ft, own);
    std::string out;
    const char* p = text ? text : "";
    while (*p) {
        const char* amp = strchr(p, '&');
        size_t n = amp ? static_cast<size_t>(amp - p) : strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', n));
        if (eq && secretName(p, static_cast<size_t>(eq - p), listed)) {
            out.append(p, static_cast<size_t>(eq - p) + 1);
            out.append(n - static_cast<size_t>(eq - p) - 1, '*');
        } else {
            out.append(p, n);
        }
        if (!amp) break;
        out += '&';
        p = amp + 1;
    }
    return out;
}

void zpageDumpScreen(const char* title, const char* data, int n, const ZpageField* fields, int count) {
    if (!data || n <= 0) return;
    std::string shown(data, static_cast<size_t>(n));
    maskFields(&shown[0], n, fields, count, requestNames());
    logDumpHex(title, shown.data(), n);
}

std::string zpageMaskedCookieLine(const std::string& line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return line;
    size_t end = line.find(';', eq);
    if (end == std::string::npos) end = line.size();
    std::string out = line;
    out.replace(eq + 1, end - eq - 1, end - eq - 1, '*');
    return out;
}

std::string zPageMaskedHeader(const char* data, int n) {
    if (!data || n <= 0) return std::string();
    std::string shown(data, static_cast<size_t>(n));
    for (size_t from = 0; from < shown.size();) {
        size_t end = shown.find('\n', from);
        if (end == std::string::npos) end = shown.size();
        size_t stop = end > from && shown[end - 1] == '\r' ? end - 1 : end;
        if (stop - from >= 11 && strncasecmp(shown.c_str() + from, "Set-Cookie:", 11) == 0)
            shown.replace(from, stop - from, zpageMaskedCookieLine(shown.substr(from, stop - from)));
        from = end + 1;
    }
    return shown;
}

bool zPageFormDataType(const char* type, size_t len) {
    if (!type) return true;
    // The media type: up to its parameters, without the blanks around it.
    const char* semi = static_cast<const char*>(memchr(type, ';', len));
    const char* end = semi ? semi : type + len;
    while (type < end && zpageHtmlBlank(*type)) type++;
    while (end > type && zpageHtmlBlank(end[-1])) end--;
    static const char kForm[] = "application/x-www-form-urlencoded";
    size_t n = static_cast<size_t>(end - type);
    return n == 0 || (n == sizeof kForm - 1 && strncasecmp(type, kForm, n) == 0);
}

void zpageDumpHeader(const char* title, const char* data, int n) {
    if (!data || n <= 0) return;
    std::string shown = zPageMaskedHeader(data, n);
    logDumpHex(title, shown.data(), n);
}
