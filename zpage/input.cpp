// Request input: the query string and posted body decoded into a table of
// input variables, with look-ups, cookies and the HubTX environment string.
#include "zpage/zpage.h"
#include "zpage/accept.h"
#include "zpage/bounded_log.h"
#include "zpage/fcgi_seam.h"
#include "zpage/header.h"
#include "zpage/input.h"
#include "zpage/name_index.h"
#include "zpage/output.h"
#include "zpage/secret.h"
#include "zpage/template.h"
#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>


namespace {

constexpr size_t nameMax = 249;  // posted names, as they came (not decoded)
constexpr size_t keyMax = 199;   // look-up keys with their subscripts

std::vector<ZpageInpVar> dataTable;
int kTab = 0;

// The table's entries by name, so that a look-up costs the same however
// many entries were posted, whatever their names. Entries of one name (by the
// name rule, zpageSameName) make a group, its positions ascending in
// byName_: a look-up finds the group through the hash index and the first
// entry at or after the rotor by a binary search in it. The groups are made
// at the first look-up after the table changed (or after the locale's case
// mapping did), in one pass over it.
class InputIndex {
public:
    // Nothing indexed.
    void reset() {
        // What a large request took is let go, not kept for every later one.
        if (byName_.capacity() > kKept) *this = InputIndex();
        built_ = false;
    }
    // The table has an entry more, or other entries.
    void changed() { built_ = false; }
    // Of the entries named name, the first at or after position from, else
    // the first of all; -1 when there is none.
    int nearest(const char* name, size_t len, int from) {
        ZpageNameIndex::Key k = ZpageNameIndex::KeyOf(name, len);
        if (!built_ || groups_.Stale(k)) build();
        int32_t g = group(name, len, k);
        if (g < 0) return -1;
        const int32_t* begin = byName_.data() + start_[static_cast<size_t>(g)];
        const int32_t* end = begin + count_[static_cast<size_t>(g)];
        const int32_t* at = std::lower_bound(begin, end, from);
        return at != end ? *at : *begin;
    }

private:
    static constexpr size_t kKept = 1 << 16;   // entries whose room is kept across requests

    // The group of the entries named name, or -1.
    int32_t group(const char* name, size_t len, ZpageNameIndex::Key k) const {
        int32_t found = -1;
        groups_.ForEach(k, [&](int32_t g) {
            const ZpageInpVar& first = dataTable[static_cast<size_t>(first_[static_cast<size_t>(g)])];
            if (!zpageSameName(first.name, firstLen_[static_cast<size_t>(g)], name, len)) return true;
            found = g;
            return false;
        });
        return found;
    }
    void build() {
        size_t n = dataTable.size();
        groups_.Clear();
        first_.clear();
        firstLen_.clear();
        groupOf_.resize(n);
        for (size_t pos = 0; pos < n; pos++) {
            const char* name = dataTable[pos].name;
            size_t len = strlen(name);
            ZpageNameIndex::Key k = ZpageNameIndex::KeyOf(name, len);
            int32_t g = group(name, len, k);
            if (g < 0) {
                g = static_cast<int32_t>(first_.size());
                first_.push_back(static_cast<int32_t>(pos));
                firstLen_.push_back(len);
                groups_.Add(k, g);
            }
            groupOf_[pos] = g;
        }
        count_.assign(first_.size(), 0);
        for (int32_t g : groupOf_) count_[static_cast<size_t>(g)]++;
        start_.resize(first_.size());
        int32_t at = 0;
        for (size_t g = 0; g < first_.size(); g++) {
            start_[g] = at;
            at += count_[g];
        }
        fill_ = start_;
        byName_.resize(n);
        for (size_t pos = 0; pos < n; pos++)
            byName_[static_cast<size_t>(fill_[static_cast<size_t>(groupOf_[pos])]++)] = static_cast<int32_t>(pos);
        built_ = true;
    }

    bool built_ = false;
    ZpageNameIndex groups_;          // hash of a name: its group
    std::vector<int32_t> first_;     // per group: its first entry
    std::vector<size_t> firstLen_;   // per group: the length of its name
    std::vector<int32_t> start_;     // per group: where its entries begin in byName_
    std::vector<int32_t> count_;     // per group: how many entries it has
    std::vector<int32_t> fill_;      // per group: where its next entry goes while building
    std::vector<int32_t> byName_;    // entry positions, grouped
    std::vector<int32_t> groupOf_;   // per entry: its group
};

InputIndex& theInputIndex() {
    static InputIndex index;
    return index;
}

std::vector<char> prsData;       // names and values, each NUL-terminated
std::string inpData;             // raw input of the request
size_t bodyLen = 0;              // how many of its bytes, at its end, are the body
std::string hubTxEnv;
char notFound[80];
char notFoundX[80];
int randUnqVal = 1;
bool didSeed = false;

bool tracing() { return (logCtrlFlgs & LOG_TRACE) != 0; }

void fixPtrs() {
    for (ZpageInpVar& v : dataTable) {
        v.name = prsData.data() + v.nameOffset;
        v.value = prsData.data() + v.valueOffset;
    }
}

uint32_t appendArea(const char* p, size_t n) {
    uint32_t at = static_cast<uint32_t>(prsData.size());
    prsData.insert(prsData.end(), p, p + n);
    prsData.push_back(0);
    return at;
}

void addEntry(const std::string& name, const std::string& value, uint32_t lines, bool countNul) {
    ZpageInpVar v = {};
    v.valueOffset = appendArea(value.data(), value.size());
    v.nameOffset = appendArea(name.data(), name.size());
    v.nameSize = static_cast<uint32_t>(name.size() + (countNul ? 1 : 0));
    v.valueSize = static_cast<uint32_t>(value.size() + (countNul ? 1 : 0));
    v.lines = lines;
    v.entryIndex = static_cast<uint32_t>(dataTable.size());
    dataTable.push_back(v);
    theInputIndex().changed();
}

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte at text[*i] with "%hh" and "+" decoded, *i moved past it. True
// for a byte written as "%hh".
bool decodeByte(const char* text, size_t len, size_t* i, char* b) {
    char c = text[*i];
    if (c == '%') {
        int h = *i + 1 < len ? hexDigit(static_cast<unsigned char>(text[*i + 1])) : -1;
        int l = *i + 2 < len ? hexDigit(static_cast<unsigned char>(text[*i + 2])) : -1;
        if (h >= 0 && l >= 0) {
            *b = static_cast<char>(h * 16 + l);
            *i += 3;
            return true;
        }
    }
    *b = c == '+' ? ' ' : c;
    (*i)++;
    return false;
}

// Decodes the byte at text[i] onto a value and advances i. A carriage return
// followed by a decoded line feed becomes one line feed.
void decodeChar(const char* text, size_t len, size_t* i, std::string* out, uint32_t* lines) {
    char b;
    if (decodeByte(text, len, i, &b) && b == '\n') {
        if (!out->empty() && out->back() == '\r') out->pop_back();
        if (lines) (*lines)++;
    }
    *out += b;
}


// One "name=value" pair of form data. Names are taken as they are ("&", "+"
// and "%" are name characters), up to nameMax (tooLong past it); values are
// decoded. A value may end in an image click "?x,y" (click, x, y).
struct FormPair {
    std::string name;
    std::string value;
    uint32_t lines = 1;
    bool tooLong = false;
    bool click = false;
    int x = 0;
    int y = 0;
};

// Reads the pair at text[*i] and moves past its "&". False at the end of the
// input, and for a name whose "=" never comes (which is dropped).
bool readPair(const char* text, size_t len, size_t* at, FormPair* pair) {
    size_t& i = *at;
    *pair = FormPair();
    while (i < len && text[i] != '=') {
        if (pair->name.size() < nameMax)
            pair->name += text[i];
        else
            pair->tooLong = true;
        i++;
    }
    if (i >= len) return false;
    i++;
    while (i < len && text[i] != '&') {
        if (text[i] == '?' && i + 1 < len && isdigit(static_cast<unsigned char>(text[i + 1]))) {
            pair->click = true;
            break;
        }
        decodeChar(text, len, &i, &pair->value, &pair->lines);
    }
    if (pair->click) {
        // Image click "?x,y": coordinates, then on to the next pair.
        i++;
        // A coordinate too large for an int stays at INT_MAX.
        auto coordinate = [&]() {
            int v = 0;
            while (i < len && isdigit(static_cast<unsigned char>(text[i]))) {
                int d = text[i++] - '0';
                v = v <= (INT_MAX - d) / 10 ? v * 10 + d : INT_MAX;
            }
            return v;
        };
        pair->x = coordinate();
        if (i < len && text[i] == ',') {
            i++;
            pair->y = coordinate();
        }
        while (i < len && text[i] != '&') i++;
    }
    if (i < len) i++;  // the "&"
    return true;
}

std::string makeKey(const char* name, int n, const int* subs) {
    std::string key = name ? name : "";
    for (int i = 0; i < n; i++) key += "_" + std::to_string(subs[i]);
    return key;
}

// The entry named key, or else plain (when given), that a scan from entry
// kTab on, wrapping to the first, meets first; it becomes kTab.
ZpageInpVar* findKey(const std::string& key, const char* plain) {
    if (key.size() > keyMax || dataTable.empty()) return nullptr;
    int n = static_cast<int>(dataTable.size());
    if (kTab < 0 || kTab >= n) kTab = 0;
    size_t plainLen = plain ? strlen(plain) : 0;
    // The entry of either name that comes first from kTab on.
    InputIndex& index = theInputIndex();
    int found = index.nearest(key.data(), key.size(), kTab);
    if (plain) {
        int other = index.nearest(plain, plainLen, kTab);
        if (other >= 0 && (found < 0 || (other - kTab + n) % n < (found - kTab + n) % n)) found = other;
    }
    if (found < 0) return nullptr;
    kTab = found;
    return &dataTable[static_cast<size_t>(found)];
}

bool hasDigit(const char* s, int base = 10) {
    for (; *s; s++)
        if (base == 16 ? isxdigit(static_cast<unsigned char>(*s)) : isdigit(static_cast<unsigned char>(*s)))
            return true;
    return false;
}

int toInt(const char* s, int base) {
    if (!s || !*s || !hasDigit(s, base)) return 0;
    long v = strtol(s, nullptr, base);
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

double toDbl(const char* s) {
    if (!s || !*s || !hasDigit(s)) return 0.0;
    const char* p = strpbrk(s, "0123456789+-");
    return p ? strtod(p, nullptr) : 0.0;
}

const char* notFoundText(char* buf, const char* name, int sub) {
    if (sub < 1)
        snprintf(buf, 80, "%s not found!", name ? name : "");
    else
        snprintf(buf, 80, "%s[%d] not found!", name ? name : "", sub);
    return buf;
}

}  // namespace

int zPageContentLength(const char* text, size_t limit, size_t* len) {
    *len = 0;
    if (!text || !*text) return 0;
    size_t v = 0;
    bool tooLarge = false;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 400;
        if (tooLarge) continue;   // the rest is only looked at for digits
        // Compared before it is taken in, so that no length wraps round to a
        // small one, whatever the limit.
        const size_t digit = static_cast<size_t>(*p - '0');
        if (v > limit / 10 || digit > limit - v * 10)
            tooLarge = true;
        else
            v = v * 10 + digit;
    }
    if (tooLarge) return 413;
    *len = v;
    return 0;
}

const char* zPageGetInput() {
    if (!zpageInputAvail) {
        logPrintf("#Logic ERROR: zPageGetInput call after input was read\n");
        return inpData.c_str();
    }
    zpageInputAvail = false;
    zpageResponseBegin();
    inpData.clear();
    bodyLen = 0;
    size_t clen = 0;
    if (int status = zPageContentLength(getenv("CONTENT_LENGTH"), ZPAGE_MAX_CONTENT, &clen)) {
        logPrintf("#Invalid CONTENT_LENGTH %.40s; body not read\n", getenv("CONTENT_LENGTH"));
        zPageErrorResponse(status, "Request body refused: invalid or too large length");
        zPagePutClear();
        return inpData.c_str();
    }
    const char* qs = getenv("QUERY_STRING");
    bool query = qs && static_cast<unsigned char>(qs[0]) >= ' ';
    if (query) inpData = qs;
    size_t got = 0;
    char piece[4096];
    while (got < clen) {
        size_t want = clen - got < sizeof piece ? clen - got : sizeof piece;
        errno = 0;
        size_t n = FCGI_fread(piece, 1, want, zatFcgiIn());
        if (n == 0 || n > want) {
            int err = errno;
            if (err) {
                logPrintf("#FastCGI Read problem; errno %d '%s'\n", err, strerror(err));
                logForceFlush();
                if (err == EPIPE) {
                    logClose();
                    exit(-1);
                }
            }
            // Part of a form is no form: the request is refused whole, with
            // what happened (the answer's log line carries it too).
            char text[160];
            if (err)
                snprintf(text, sizeof text, "Request body read failed after %zu of %zu bytes: %s", got, clen,
                         strerror(err));
            else
                snprintf(text, sizeof text, "Request body ended after %zu of %zu bytes", got, clen);
            zPageErrorResponse(400, text);
            inpData.clear();
            zPagePutClear();
            return inpData.c_str();
        }
        if (got == 0 && query) inpData += '&';
        inpData.append(piece, n);
        got += n;
    }
    zPagePutClear();
    if (!inpData.empty() && inpData[0] == '&') inpData.erase(0, 1);
    bodyLen = got;
    return inpData.c_str();
}

namespace {

// Adds the pairs of the form text to the table; the last image click, if
// any, into clickX and clickY. One form may post thousands of names: its
// complaints are told a few times a kind, then counted.
void addPairs(const char* text, int* clickX, int* clickY) {
    zpage_internal::BoundedLog log("form", zpage_internal::kCompileLinesOfAKind);
    size_t len = strlen(text);
    size_t i = 0;
    FormPair pair;
    while (readPair(text, len, &i, &pair)) {
        // A name that does not fit is refused whole: cut, it would be another name.
        if (pair.tooLong)
            zpage_internal::logBounded("Input variable name too long, dropped: %.40s...\n", pair.name.c_str());
        else
            addEntry(pair.name, pair.value, pair.lines, true);
        if (pair.click) {
            *clickX = pair.x;
            *clickY = pair.y;
        }
    }
}

}  // namespace

const char* zPageGetParsedInput(const char* text, int* click) {
    bool request = !text;
    if (request) text = zPageGetInput();
    dataTable.clear();
    theInputIndex().reset();
    prsData.clear();
    kTab = 0;
    int clickX = -1, clickY = -1;
    addPairs(text, &clickX, &clickY);
    fixPtrs();
    kTab = dataTable.empty() ? 0 : static_cast<int>(dataTable.size()) - 1;
    // Logged once parsed: which values are secret depends on the page they
    // belong to, and the input names that page.
    zpageSecretRequest();
    if (tracing() && *text) {
        const char* addr = getenv("REMOTE_ADDR");
        std::string title = addr ? std::string("Input Parameters from ") + addr : "Input Parameters";
        std::string shown = zPageMaskedForm(nullptr, text);
        const char* type = getenv("CONTENT_TYPE");
        if (request && !zPageFormDataType(type, type ? strlen(type) : 0)) {
            size_t n = bodyLen < shown.size() ? bodyLen : shown.size();
            shown.replace(shown.size() - n, n, n, '*');
        }
        logDumpHex(title.c_str(), shown.data(), static_cast<int>(shown.size()));
    }
    if (click) {
        click[0] = clickX;
        click[1] = clickY;
    }
    return text;
}

std::string zpageFormDecoded(const char* text, size_t n) {
    std::string out;
    out.reserve(n);
    char b;
    for (size_t i = 0; i < n;) {
        decodeByte(text, n, &i, &b);
        out += b;
    }
    return out;
}

bool zpageFormValue(const char* text, const char* name, std::string* value) {
    if (!text || !name || !value) return false;
    size_t len = strlen(text), nameLen = strlen(name);
    size_t i = 0;
    FormPair pair;
    bool found = false, lastFound = false;
    std::string last;
    while (readPair(text, len, &i, &pair)) {
        if (pair.tooLong) continue;   // no entry
        lastFound = zpageSameName(pair.name.data(), pair.name.size(), name, nameLen);
        if (!lastFound) continue;
        if (!found) *value = pair.value;
        found = true;
        last = pair.value;
    }
    // The parsed table is searched from its last entry on, then from its first.
    if (lastFound) *value = last;
    return found;
}

ZpageInpVar* zPageFindDataTable(const char* name, int sub) {
    if (!name) return nullptr;
    if (sub > 0) return findKey(makeKey(name, 1, &sub), sub == 1 ? name : nullptr);
    return findKey(name, nullptr);
}

ZpageInpVar* zPageFindData(const char* name, int n, const int* subs) {
    if (!name) return nullptr;
    return findKey(makeKey(name, n > 0 ? n : 0, subs), nullptr);
}

const char* zPageGetInpStr(const char* name) {
    ZpageInpVar* v = zPageFindDataTable(name, 0);
    return v ? v->value : nullptr;
}

const char* zPageGetStr(const char* name, int sub) {
    ZpageInpVar* v = zPageFindDataTable(name, sub);
    return v ? v->value : notFoundText(notFound, name, sub);
}
int zPageGetInt(const char* name, int sub) {
    ZpageInpVar* v = zPageFindDataTable(name, sub);
    return v ? toInt(v->value, 10) : 0;
}
int zPageGetHex(const char* name, int sub) {
    ZpageInpVar* v = zPageFindDataTable(name, sub);
    return v ? toInt(v->value, 16) : 0;
}
double zPageGetDbl(const char* name, int sub) {
    ZpageInpVar* v = zPageFindDataTable(name, sub);
    return v ? toDbl(v->value) : 0.0;
}

const char* zPageGetStrX(const char* name, int n, const int* subs) {
    ZpageInpVar* v = zPageFindData(name, n, subs);
    if (v) return v->value;
    std::string key = makeKey(name, n, subs);
    snprintf(notFoundX, sizeof notFoundX, "%s not found!", key.c_str());
    return notFoundX;
}
int zPageGetIntX(const char* name, int n, const int* subs) {
    ZpageInpVar* v = zPageFindData(name, n, subs);
    if (!v) return 0;
    if (!*v->value || !hasDigit(v->value)) return -1;
    return toInt(v->value, 10);
}
int zPageGetHexX(const char* name, int n, const int* subs) {
    ZpageInpVar* v = zPageFindData(name, n, subs);
    return v ? toInt(v->value, 16) : 0;
}
double zPageGetDblX(const char* name, int n, const int* subs) {
    ZpageInpVar* v = zPageFindData(name, n, subs);
    return v ? toDbl(v->value) : 0.0;
}

int zPageGetValues(char* result, int sub, ...) {
    if (result) result[0] = 0;
    va_list ap;
    va_start(ap, sub);
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (!name) break;
        void* dest = va_arg(ap, void*);
        if (!dest) break;
        switch (toupper(static_cast<unsigned char>(name[0]))) {
        case 'H': *static_cast<int*>(dest) = zPageGetHex(name, sub); break;
        case 'I': *static_cast<int*>(dest) = zPageGetInt(name, sub); break;
        case 'D': *static_cast<double*>(dest) = zPageGetDbl(name, sub); break;
        default: snprintf(static_cast<char*>(dest), ZPAGE_VALUE_BUF, "%s", zPageGetStr(name, sub)); break;
        }
    }
    va_end(ap);
    return 1;
}

const char* zPageChgInpStr(const char* name, const char* value) {
    if (!name || !value) return nullptr;
    size_t n = strlen(value);
    uint32_t lines = 1;
    for (const char* p = value; *p; p++)
        if (*p == '\n') lines++;
    ZpageInpVar* v = zPageFindDataTable(name, 0);
    const char* result = value;
    if (v && n < v->valueSize) {
        // In place: the size follows the new value.
        memset(v->value, 0, v->valueSize);
        memcpy(v->value, value, n);
        v->valueSize = static_cast<uint32_t>(n);
        v->lines = lines;
        result = nullptr;
    } else if (v) {
        size_t index = static_cast<size_t>(v - dataTable.data());
        std::string copy(value, n);
        uint32_t at = appendArea(copy.data(), n);
        dataTable[index].valueOffset = at;
        dataTable[index].valueSize = static_cast<uint32_t>(n);
        dataTable[index].lines = lines;
    } else {
        addEntry(name, value, 1, false);
    }
    fixPtrs();
    kTab = dataTable.empty() ? 0 : static_cast<int>(dataTable.size()) - 1;
    return result;
}

int zPageGetCookie(const char* name, char* dest, size_t destSize) {
    if (dest && destSize) dest[0] = 0;
    const char* hdr = getenv("HTTP_COOKIE");
    if (!hdr) {
        if (tracing()) logPrintf("# No Cookies present; So no %s value\n", name);
        return 0;
    }
    if (tracing()) {
        // Cookie values stay out of the log.
        std::string shown;
        bool inValue = false;
        for (const char* p = hdr; *p; p++) {
            if (*p == ';') inValue = false;
            shown += inValue ? '*' : *p;
            if (*p == '=') inValue = true;
        }
        logPrintf("# Look for %s in COOKIE=%s\n", name, shown.c_str());
    }
    std::string pat = std::string(name ? name : "") + "=";
    size_t hlen = strlen(hdr);
    const char* at = nullptr;
    for (size_t i = 0; i + pat.size() <= hlen && !at; i++)
        if (strncasecmp(hdr + i, pat.c_str(), pat.size()) == 0) at = hdr + i + pat.size();
    if (!at) return 0;
    size_t end = strcspn(at, ";");
    std::string value;
    size_t i = 0;
    while (i < end) decodeChar(at, end, &i, &value, nullptr);
    if (!dest || value.size() + 1 > destSize) {
        logPrintf("#Cookie %s of %zu bytes does not fit\n", name, value.size());
        return 0;
    }
    memcpy(dest, value.c_str(), value.size() + 1);
    if (tracing()) logPrintf("# COOKIE: %s = %s\n", name, std::string(value.size(), '*').c_str());
    return 1;
}

const char* zPageGetHubTXEnv(char* dest, size_t destSize) {
    static const char* const hubTxVars[] = {
        "AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT", "GATEWAY_INTERFACE",
        "HTTP_COOKIE", "HTTP_HOST", "HTTP_MIME_VERSION", "HTTP_USER_AGENT", "PATH_INFO",
        "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REQUEST_METHOD", "REQUEST_URI",
        "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_ADMIN", "SERVER_PORT", "SERVER_PROTOCOL",
        "SERVER_SOFTWARE"};
    std::string env;
    for (const char* var : hubTxVars) {
        const char* val = getenv(var);
        if (!val) continue;
        if (!env.empty()) env += '&';
        env += var;
        env += '=';
        for (const char* p = val; *p; p++) {
            if (strchr("&=+%?", *p)) {
                char esc[4];
                snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(*p));
                env += esc;
            } else {
                env += *p;
            }
        }
    }
    hubTxEnv = env;
    if (!dest) return hubTxEnv.c_str();
    if (env.size() + 1 > destSize) return nullptr;
    memcpy(dest, env.c_str(), env.size() + 1);
    return dest;
}

char* zPageGetOrd(const ZpageTemplate* ft, int n, char* dest, size_t destSize, int* len, int* count) {
    if (!ft) return nullptr;
    const ZpageField* table = ft->fromWebFields ? ft->fromWebFields : ft->mainFields;
    int cnt = ft->fromWebFields ? ft->fromWebCount : ft->mainCount;
    if (!table) return nullptr;
    if (count) *count = cnt;
    if (n < 0 || n >= cnt) {
        if (tracing())
            logPrintf("#Asked for %d %s but max is %d\n", n, ft->fromWebFields ? "fromWeb" : "dataVar", cnt);
        return nullptr;
    }
    const char* name = table[n].name ? table[n].name : "";
    size_t nlen = strlen(name);
    if (!dest || nlen + 1 > destSize) return nullptr;
    memcpy(dest, name, nlen + 1);
    if (len) *len = table[n].length;
    return dest;
}

void zPageUnqRand(int n) {
    randUnqVal = n % 128;
    srand48(static_cast<long>(time(nullptr)) + getpid() + randUnqVal);
    didSeed = true;
}

int zPageGetRand() {
    if (!didSeed) {
        srand48(static_cast<long>(getpid()) + static_cast<long>(time(nullptr)));
        didSeed = true;
    }
    int r = static_cast<int>(drand48() * 536870912.0);
    if (randUnqVal <= 23) r += 1;
    return r;
}

void zPageDumpData() {
    logPrintf("#Dump of input variable table\n");
    for (size_t i = 0; i < dataTable.size(); i++) {
        const ZpageInpVar& v = dataTable[i];
        std::string val = zpageSecretName(v.name, strlen(v.name)) ? std::string(strlen(v.value), '*') : v.value;
        logPrintf("%2d) %-20s = %s\n", static_cast<int>(i), v.name, val.c_str());
    }
}
