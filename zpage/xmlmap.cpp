// Map files ("books") of COBOL records, and the output sink of the writers.
#include "zpage/xmlmap.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strcase.h"
#include "zpage/xmlmap_internal.h"

namespace {

// Reads comma-separated map files into field tables and supplies the output and escaping helpers
// for the XML and JSON writers. XmlBookLoad turns a book name into a path and hands the open
// stream to XmlBookRead, which gathers the fields in a vector, copies them into one heap array,
// then links them and computes their positions. The strings of a field are owned through plain
// pointers, so each way out of the reading either frees them or passes them on to the book. Sink
// is independent of the books: it sends text to a stream, a bounded buffer or both and keeps the
// byte count.
const char kVersion[] = "XB-1.0";
enum { kMaxLine = 510 };

// An empty value or one starting with a blank counts as not given and becomes null. The caller
// owns the copy.
char* dupOrNull(const std::string& s) {
    if (s.empty() || s[0] == ' ') return nullptr;
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Splits a line at ","; a value in double quotes may hold commas.
std::vector<std::string> splitLine(const char* line) {
    std::vector<std::string> out;
    const char* p = line;
    for (;;) {
        std::string v;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') v += *p++;
            if (*p == '"') ++p;
            while (*p && *p != ',') ++p;
        } else {
            while (*p && *p != ',' && *p != '\n' && *p != '\r') v += *p++;
        }
        out.push_back(v);
        if (*p != ',') break;
        ++p;
    }
    return out;
}

// Missing columns read as 0, so a map line may stop early.
int num(const std::vector<std::string>& v, size_t i) {
    return i < v.size() ? atoi(v[i].c_str()) : 0;
}

bool flag(const std::vector<std::string>& v, size_t i) { return (num(v, i) & 1) != 0; }

// Columns by index: 0 level, 1 name, 2 sign, 3 type, 4 digits, 5 decimals, 6 offset, 7 size, 8
// occurs, 9 mask, 10 to 12 flags, 13 count field, 14 XML name.
void setFieldFromLine(XmlBookFld* f, const std::vector<std::string>& v) {
    memset(f, 0, sizeof *f);
    f->level = static_cast<uint16_t>(num(v, 0));
    f->name = dupOrNull(v.size() > 1 ? v[1] : std::string());
    const char signCh = v.size() > 2 && !v[2].empty() ? v[2][0] : ' ';
    f->signLdg = signCh == '~';
    f->signTrl = signCh == '!';
    // "~" and "!" also say where the sign stands; "-" marks a signed field with neither position
    // flag.
    f->sign = signCh == '~' || signCh == '!' || signCh == '-';
    f->type = static_cast<uint8_t>(v.size() > 3 && !v[3].empty() ? v[3][0] : 'X');
    f->nlen = static_cast<uint16_t>(num(v, 4));
    f->npl = static_cast<uint16_t>(num(v, 5));
    f->loc = static_cast<uint32_t>(num(v, 6));
    f->size = static_cast<uint16_t>(num(v, 7));
    f->occurs = static_cast<uint16_t>(num(v, 8));
    f->maxocc = f->occurs;
    f->emask = v.size() > 9 ? dupOrNull(v[9]) : nullptr;
    f->isAttr = flag(v, 10);
    f->hasNameSpace = flag(v, 11);
    f->toUpper = flag(v, 12);
    f->countIn = v.size() > 13 ? dupOrNull(v[13]) : nullptr;
    f->identify = v.size() > 14 ? dupOrNull(v[14]) : nullptr;
    // Index 0 is a real field, so the zeros left by memset cannot mean "none". linkFields replaces
    // these marks once all fields are known.
    f->countInPos = XMLBOOK_NOFIELD;
    f->ownerPos = -1;
}

void freeField(XmlBookFld& f) {
    free(f.name), free(f.identify), free(f.countIn), free(f.emask);
}

// Refuses a map whose header is missing or of another version.
XmlBook* refuse(XmlBook* book, std::vector<XmlBookFld>& fields, const std::string& version) {
    logPrintf("Cobol Copy Book version %s but want version %s\n", version.c_str(), kVersion);
    logPrintf("Rerun  zatcblxml on you COPY book to identify XML tags\n");
    for (XmlBookFld& f : fields) freeField(f);
    free(book);
    return nullptr;
}

// Owners (innermost open group) and count fields, once all lines are read.
// Groups nested past the limit are not opened (their members belong to the
// innermost group within it), which the log says once per map.
void linkFields(XmlBook* book) {
    int open[XMLBOOK_MAX_LEVELS];
    int depth = 0;
    bool tooDeep = false;
    for (int i = 0; i < book->numFields; ++i) {
        XmlBookFld& f = book->field[i];
        while (depth > 0 && book->field[open[depth - 1]].level >= f.level) --depth;
        f.ownerPos = static_cast<int16_t>(depth > 0 ? open[depth - 1] : -1);
        if (f.type == 'G') {
            if (depth < XMLBOOK_MAX_LEVELS) {
                open[depth++] = i;
            } else if (!tooDeep) {
                tooDeep = true;
                logPrintf("#Book %s: group %s nested deeper than %d levels\n", book->name,
                          f.name ? f.name : "", XMLBOOK_MAX_LEVELS);
            }
        }
        if (f.countIn == nullptr) continue;
        // The count field may stand anywhere in the book; the first one of that name wins, and
        // without a match countInPos stays XMLBOOK_NOFIELD.
        for (int j = 0; j < book->numFields; ++j) {
            if (book->field[j].name && stricmp(book->field[j].name, f.countIn) == 0) {
                f.countInPos = static_cast<uint16_t>(j);
                break;
            }
        }
    }
}

}  // namespace

XmlBook* XmlBookRead(FILE* fp, const char* name) {
    XmlBook* book = static_cast<XmlBook*>(calloc(1, sizeof(XmlBook)));
    if (!book) return nullptr;
    snprintf(book->name, sizeof book->name, "%s", name ? name : "");
    // Default that holds unless the header line has a sixth column.
    book->errsize = 28;
    std::vector<XmlBookFld> fields;
    char line[kMaxLine + 2];
    bool header = false;
    while (fgets(line, sizeof line, fp)) {
        const size_t len = strlen(line);
        // No newline before the end of the file means that fgets cut the line. Without the skip,
        // its rest would be read as a line of its own.
        if (len > 0 && line[len - 1] != '\n' && !feof(fp)) {
            // Over-long line: skip its rest.
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n') {
            }
        }
        if (line[0] < '0' || line[0] > '9') continue;  // also "#" and "*" comments
        std::vector<std::string> v = splitLine(line);
        // Level 0 marks the header: record size, XML size, version and message size are in columns
        // 1, 3, 4 and 5.
        if (num(v, 0) == 0) {
            const std::string version = v.size() > 4 ? v[4] : std::string();
            if (version != kVersion) return refuse(book, fields, version);
            book->size = num(v, 1);
            book->xmlsize = num(v, 3);
            if (v.size() > 5 && !v[5].empty()) book->errsize = num(v, 5);
            header = true;
            continue;
        }
        XmlBookFld f;
        setFieldFromLine(&f, v);
        fields.push_back(f);
    }
    if (!header) return refuse(book, fields, "");
    book->numFields = static_cast<int32_t>(fields.size());
    // One spare entry keeps the request above zero bytes, so null means out of memory even for a
    // book without fields.
    book->field = static_cast<XmlBookFld*>(calloc(fields.size() + 1, sizeof(XmlBookFld)));
    if (!book->field) {
        for (XmlBookFld& f : fields) freeField(f);
        free(book);
        return nullptr;
    }
    // The copy takes over the string pointers; from here XmlBookFree releases them, not the
    // vector.
    if (!fields.empty()) memcpy(book->field, fields.data(), fields.size() * sizeof(XmlBookFld));
    linkFields(book);
    XmlBookPrep(book);
    return book;
}

XmlBook* XmlBookLoad(const char* name) {
    const char* root = getenv("ZATROOT");
    if (root == nullptr || root[0] == '\0') root = "/usr/zatrun";
    char path[512];
    // A book name is a file name: no directories, and never cut to another name.
    if (name == nullptr || name[0] == '\0' || strchr(name, '/') ||
        strlen(name) >= sizeof(static_cast<XmlBook*>(nullptr)->name) ||
        snprintf(path, sizeof path, "%s/zatsoa/%s.mapxml", root, name) >= static_cast<int>(sizeof path)) {
        logPrintf("#Failed to open %s because '%s'\n", name ? name : "", "bad book name");
        return nullptr;
    }
    FILE* fp = fopen(path, "r");
    if (!fp) {
        logPrintf("#Failed to open %s because '%s'\n", path, strerror(errno));
        return nullptr;
    }
    XmlBook* book = XmlBookRead(fp, name);
    fclose(fp);
    return book;
}

void XmlBookFree(XmlBook* book) {
    if (!book) return;
    for (int i = 0; i < book->numFields; ++i) freeField(book->field[i]);
    free(book->field);
    free(book);
}

// Positions are derived from loc each time, so repeated calls do not add up. forDps is 0 during
// XmlBookRead; a caller that sets it must call this again for the alignment to take effect.
void XmlBookPrep(XmlBook* book) {
    uint32_t shift = 0;
    bool afterData = false;
    for (int i = 0; i < book->numFields; ++i) {
        XmlBookFld& f = book->field[i];
        f.occn = 0;
        f.dataPos = f.loc + shift;
        // Only a field that follows a non-group field is padded, and the padding moves all later
        // ones. After data, loc 5 goes to 8 (shift 3); a next loc of 7 becomes 10, then 12 (shift
        // 5).
        if (book->forDps && afterData && f.dataPos % 4 != 0) {
            const uint32_t pad = 4 - f.dataPos % 4;
            shift += pad;
            f.dataPos += pad;
        }
        afterData = f.type != 'G';
    }
    book->bDoHdr = 1;
    book->reclen = 0;
}

// MY_REC$01 becomes myxrec_0. The static buffer is overwritten by the next call without out; a
// null name gives an empty string.
char* XmlMorphName(const char* name, char* out) {
    static char work[16];
    char* o = out ? out : work;
    int n = 0;
    for (const char* p = name; p && n < 8; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f) break;
        char m = static_cast<char>(c);
        if (c == '_') m = 'x';
        else if (c == '$') m = '_';
        else if (c >= 'A' && c <= 'Z') m = static_cast<char>(c - 'A' + 'a');
        o[n++] = m;
    }
    o[n] = '\0';
    return o;
}

namespace xmlmap {

Sink::Sink(FILE* fd, char* buf, int buflen) : fd_(fd), buf_(buf), buflen_(buf ? buflen : 0) {
    if (buf_ && buflen_ > 0) buf_[0] = '\0';
}

// pos_ stays at most buflen_-1, which leaves room for the NUL. With 10 bytes and pos_ 7, a 5-byte
// piece stores 2 and adds 2 to written_, or 5 when there is a stream too. With no stream and no
// buffer the full length is still counted.
void Sink::put(const char* s, size_t n) {
    if (n == 0) return;
    if (fd_) fwrite(s, 1, n, fd_);
    if (buf_ && buflen_ > 0) {
        const size_t room = static_cast<size_t>(buflen_ - 1 - pos_);
        const size_t take = n < room ? n : room;
        memcpy(buf_ + pos_, s, take);
        pos_ += static_cast<int>(take);
        buf_[pos_] = '\0';
        if (!fd_) n = take;
    }
    written_ += static_cast<int>(n);
}

void Sink::print(const char* fmt, ...) {
    char wrk[2560];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(wrk, sizeof wrk, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf reports the length without the NUL, so 2559 is the longest piece that fits. A
    // longer one is left out whole instead of being cut in the middle of markup.
    if (n >= static_cast<int>(sizeof wrk)) {
        fprintf(stderr, "PROBLEM! %s:%d wrk is too small\n", __FILE__, __LINE__);
        return;
    }
    put(wrk, static_cast<size_t>(n));
}

std::string xmlEscape(const char* s, size_t n, bool inAttr) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, because a negative char from 0x80 on would pass the control character test
        // below and be dropped.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"' && inAttr) out += "&quot;";
        else if (c < ' ' && c != '\t' && c != '\n' && c != '\r') continue;
        else if (c >= 0x80) out += "&#" + std::to_string(c) + ";";
        else out += static_cast<char>(c);
    }
    return out;
}

std::string jsonEscape(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < ' ' || c >= 0x80) {
                    // Backslash, u, four digits and the NUL take 7 bytes.
                    char u[8];
                    snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else if (c == 0x7f) {
                    // not printable: dropped
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace xmlmap
