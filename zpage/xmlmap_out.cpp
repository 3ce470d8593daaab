// A COBOL record written as XML or JSON text through its book.
#include <cstring>
#include <string>

#include "common/base64.h"
#include "common/log.h"
#include "common/numstore.h"
#include "zpage/xmlmap.h"
#include "zpage/xmlmap_internal.h"

namespace {

using xmlmap::Sink;

const char kNl[] = "\n";

// Digits with a "." before the last `npl`, leading zeros of the integer part removed.
std::string placeDecimals(const std::string& digits, int npl, bool negative) {
    // With fewer digits than decimals the whole string goes to the decimal part, which is then
    // filled with zeros on the left: "5" with npl 3 gives "0.005", while "00123" with npl 2 gives
    // "1.23".
    std::string intPart = digits.substr(0, digits.size() > static_cast<size_t>(npl)
                                               ? digits.size() - npl : 0);
    std::string decPart = digits.substr(intPart.size());
    while (decPart.size() < static_cast<size_t>(npl)) decPart.insert(0, "0");
    size_t z = 0;
    while (z < intPart.size() && intPart[z] == '0') ++z;
    intPart.erase(0, z);
    // An integer part of nothing but zeros still shows one, so the text does not begin with the
    // point.
    if (intPart.empty()) intPart = "0";
    std::string out = negative ? "-" : "";
    out += intPart;
    if (npl > 0) out += "." + decPart;
    return out;
}

// Nibbles 10 to 15 count as 9, so a nibble always yields exactly one digit character and the digit
// count stays that of the field.
int digitOf(unsigned v) { return v > 9 ? 9 : static_cast<int>(v); }

// A separate sign takes up the first or last byte, which is then no digit. Otherwise bit 0x40 of
// the last byte marks a negative number: 0x31 0x72 reads as -12, the form storeZoned writes.
// Digits come from the low half of the byte alone, so blanks and zero bytes read as 0.
std::string zonedText(const XmlBookFld& f, const unsigned char* p) {
    int from = 0, to = f.size;
    bool negative = false;
    if (f.signLdg && to > 0) negative = p[from++] == '-';
    else if (f.signTrl && to > 0) negative = p[--to] == '-';
    else if (to > 0) negative = (p[to - 1] & 0x40) != 0;
    std::string digits;
    for (int i = from; i < to; ++i) digits += static_cast<char>('0' + digitOf(p[i] & 0x0f));
    return placeDecimals(digits, f.npl, negative);
}

// The low half of the last byte is the sign, so f.size bytes give 2 * f.size - 1 digits. The bytes
// 0x12 0x3D with npl 2 become "-1.23".
std::string packedText(const XmlBookFld& f, const unsigned char* p) {
    std::string digits;
    for (int i = 0; i < f.size; ++i) {
        digits += static_cast<char>('0' + digitOf(p[i] >> 4));
        if (i + 1 < f.size) digits += static_cast<char>('0' + digitOf(p[i] & 0x0f));
    }
    // Just the sign nibble 13 means negative; the other fifteen values read as positive.
    const bool negative = f.size > 0 && (p[f.size - 1] & 0x0f) == 13;
    return placeDecimals(digits, f.npl, negative);
}

// Trailing blanks go first, so the scan for leading ones stops at the trimmed end and a field of
// blanks gives an empty string.
std::string rawText(const unsigned char* p, int n, bool trimLeading) {
    int from = 0, to = n;
    while (to > 0 && p[to - 1] == ' ') --to;
    if (trimLeading) while (from < to && p[from] == ' ') ++from;
    return std::string(reinterpret_cast<const char*>(p) + from, to - from);
}

// Trailing zero bytes are dropped in groups of three, since XmlToCobol clears the record before it
// stores. With n 10 the last group starts at 9; if that byte is zero n becomes 9, and if bytes 6
// to 8 are zero too it becomes 6, where the loop ends.
std::string base64Text(const unsigned char* p, int n) {
    while (n > 6) {
        const int g = ((n - 1) / 3) * 3;
        bool zero = true;
        for (int i = g; i < n; ++i) zero = zero && p[i] == 0;
        if (!zero) break;
        n = g;
    }
    // Four characters for every three bytes begun, plus one byte for the terminator that strlen
    // looks for below.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    toBase64(&out[0], p, n);
    out.resize(strlen(out.c_str()));
    return out;
}

// Walks the book's flat field list as a tree: range steps over siblings, group writes one group
// and calls range for its members, elementary writes plain fields. Positions are the field's
// dataPos plus a base that holds the shift of the enclosing occurrences. XML and JSON share the
// walk, with json_ choosing the punctuation, first_ placing commas and stop_ ending the walk where
// the record ends.
class Writer {
public:
    // The pointers are kept as they are, so the buffers must outlive the writer. fcc holds two
    // bytes and crs one byte per field, indexed by the field's place in the book; either may be
    // null.
    Writer(XmlBook* book, const unsigned char* rec, uint32_t reclen, const char* fcc,
           const char* crs, Sink& out, bool json)
        : book_(book), rec_(rec), reclen_(reclen), fcc_(fcc), crs_(crs), out_(out), json_(json) {}

    // The record's text; a message header tree, when given, goes first (in
    // JSON as the first members of the record's one object).
    void run(XmlRef* tree, const char* errTag) {
        if (logCtrlFlgs & 0x10) {
            logPrintf("#%-22s   Loc  Occ Len * %-36s Fcc Crs\n", "Field Name ---", "Data");
        }
        if (json_) {
            out_.print("{%s", kNl);
            // Header members that were written make the record's first field need a comma before
            // it.
            if (tree && xmlmap::writeJsonMembers(*tree, out_)) first_ = false;
        } else if (tree) {
            xmlmap::writeXmlTree(*tree, out_);
        }
        range(0, book_->numFields, 0, 0);
        messages(errTag);
        if (json_) out_.print("%s}%s", kNl, kNl);
    }

private:
    const XmlBookFld& fld(int i) const { return book_->field[i]; }
    // The XML name wins over the COBOL name; a field with neither gets an empty tag, not a null
    // pointer.
    const char* tag(int i) const {
        const XmlBookFld& f = fld(i);
        return f.identify ? f.identify : (f.name ? f.name : "");
    }
    // Index after a group's members.
    int groupEnd(int g) const {
        // Members are the fields that follow with a higher level number. For the levels 1, 5, 10,
        // 10, 5 the group at index 1 ends at index 4.
        int e = g + 1;
        while (e < book_->numFields && fld(e).level > fld(g).level) ++e;
        return e;
    }
    // Subtracting after the first test keeps the sum of pos and size from wrapping around.
    bool fits(uint32_t pos, uint32_t size) const { return pos <= reclen_ && size <= reclen_ - pos; }

    // The value of a field at pos; false for a type that cannot be written.
    bool value(int i, uint32_t pos, std::string* out) const {
        // Reads f.size bytes without a check of its own, so callers must have made sure that they
        // lie within the record.
        const XmlBookFld& f = fld(i);
        const unsigned char* p = rec_ + pos;
        switch (f.type) {
            case 'X': *out = rawText(p, f.size, false); return true;
            // These types are stored right-justified, so their fill is on the left and is removed
            // there as well; 'X' keeps its leading blanks.
            case 'E':
            case 'N': *out = rawText(p, f.size, true); return true;
            case 'D': *out = zonedText(f, p); return true;
            case 'P': *out = packedText(f, p); return true;
            case 'B': {
                char text[48];
                mcompstr(p, f.npl, f.size > 8 ? 8 : f.size, f.sign, text);
                *out = text;
                return true;
            }
            case 'Z': *out = base64Text(p, f.size); return true;
            default:
                logPrintf("Not yet coded %s for type %c\n", f.name ? f.name : "", f.type);
                return false;
        }
    }

    // How many occurrences to write for field i whose first one is at pos.
    int occurrences(int i, uint32_t pos) const {
        const XmlBookFld& f = fld(i);
        // The declared maximum is the starting point; a count field can lower it but not raise it.
        int n = f.occurs > 1 ? f.occurs : 1;
        if (f.countInPos != XMLBOOK_NOFIELD && f.countInPos < book_->numFields) {
            const XmlBookFld& c = fld(f.countInPos);
            // When the count field lies past the end of the record, nothing is written for the
            // fields it counts.
            if (!fits(c.dataPos, c.size)) return 0;
            if (c.type == 'D') {
                int count = 0;
                // Stopping once the count reaches 100000 keeps a long count field from overflowing
                // the int.
                for (int k = 0; k < c.size && count < 100000; ++k) {
                    count = count * 10 + digitOf(rec_[c.dataPos + k] & 0x0f);
                }
                n = count < n ? count : n;
            } else if (c.type == 'B' && c.size == 2) {
                const int count = mldshort(rec_ + c.dataPos);
                n = count < n ? count : n;
            } else {
                logPrintf("Field %d is count type %c(%d) unknown\n", static_cast<int>(f.countInPos),
                          c.type, c.size);
            }
        }
        if (f.size > 0 && (f.occurs > 1 || f.countInPos != XMLBOOK_NOFIELD)) {
            // Occurrences that would run past the record are cut: with 10 bytes left and a size of
            // 4, two remain. The test for a size above 0 guards this division.
            const uint32_t room = pos <= reclen_ ? (reclen_ - pos) / f.size : 0;
            if (static_cast<uint32_t>(n) > room) n = static_cast<int>(room);
        }
        return n;
    }

    // A field's FCC modification or cursor bytes (up to a NUL), escaped as
    // any other value: they may be any byte, a quote too.
    void screenBytes(const char* before, const char* p, size_t n, const char* after) {
        n = strnlen(p, n);
        out_.put(before, strlen(before));
        out_.put(json_ ? xmlmap::jsonEscape(p, n) : xmlmap::xmlEscape(p, n, true));
        out_.put(after, strlen(after));
    }

    // Must come before every JSON member, as it writes the comma that separates it from the one
    // before. In XML it does nothing.
    void member() {
        if (!json_) return;
        if (!first_) out_.print(",%s", kNl);
        first_ = false;
    }

    void trace(int i, uint32_t pos, int occ, const std::string& v) const {
        if (!(logCtrlFlgs & 0x10)) return;
        // These bytes have no terminator; the precisions in the format below limit how much of
        // them is read.
        const char* fcc = fcc_ ? fcc_ + 2 * i : "  ";
        const char* crs = crs_ ? crs_ + i : " ";
        logPrintf("~%-22s %05X %4d %3d | %-36s %.2s  %.1s\n", fld(i).name ? fld(i).name : "", pos,
                  occ, fld(i).size, v.c_str(), fcc, crs);
    }

    // Attributes of group g (its direct members marked as attributes).
    void attributes(int g, int end, uint32_t base) {
        // Called in XML while the start tag is still open, and in JSON before the other members.
        // Fields of nested groups also lie in this index range, and the ownerPos test leaves them
        // to their own group.
        for (int a = g + 1; a < end; ++a) {
            const XmlBookFld& f = fld(a);
            if (!f.isAttr || f.ownerPos != g || f.type == 'G') continue;
            const uint32_t pos = base + f.dataPos;
            std::string v;
            // An attribute outside the record is just left out; unlike in elementary, the walk
            // goes on.
            if (!fits(pos, f.size) || !value(a, pos, &v)) continue;
            trace(a, pos, 0, v);
            if (json_) {
                member();
                out_.print(" \"%s\": \"", tag(a));
                out_.put(xmlmap::jsonEscape(v.data(), v.size()));
                out_.put("\"", 1);
            } else {
                out_.print(" %s=\"", tag(a));
                out_.put(xmlmap::xmlEscape(v.data(), v.size(), true));
                out_.put("\"", 1);
            }
        }
    }

    // The messages after the record: errsize bytes each, blank ones skipped.
    void messages(const char* errTag) {
        // Messages begin where the book's own fields end, so a record no longer than the book has
        // none.
        const uint32_t size = book_->size > 0 ? static_cast<uint32_t>(book_->size) : 0;
        const uint32_t each = book_->errsize > 0 ? static_cast<uint32_t>(book_->errsize) : 0;
        if (each == 0 || reclen_ <= size) return;
        bool any = false;
        for (uint32_t at = size; at < reclen_; at += each) {
            // The last message may be short: with a book size of 100, errsize 80 and a record of
            // 220 bytes, the second one starts at 180 and has 40.
            const uint32_t n = reclen_ - at < each ? reclen_ - at : each;
            const std::string text = rawText(rec_ + at, static_cast<int>(n), true);
            // The set is built with a length because the literal "\0" would be taken as an empty
            // string. A message of NUL bytes alone counts as blank.
            if (text.empty() || text.find_first_not_of(std::string(1, '\0')) == std::string::npos) continue;
            if (json_) {
                // The list is opened at the first message with text, so an area of blank messages
                // leaves no empty list behind.
                if (!any) {
                    member();
                    out_.print("\"%s_List\": [%s", errTag, kNl);
                } else {
                    out_.print(",%s", kNl);
                }
                out_.put("\"", 1);
                out_.put(xmlmap::jsonEscape(text.data(), text.size()));
                out_.put("\"", 1);
            } else {
                if (!any) out_.print("<%s_List>%s", errTag, kNl);
                out_.print("<%s>", errTag);
                out_.put(xmlmap::xmlEscape(text.data(), text.size(), false));
                out_.print("</%s>%s", errTag, kNl);
            }
            any = true;
        }
        if (!any) return;
        if (json_) out_.print("%s]", kNl);
        else out_.print("</%s_List>%s", errTag, kNl);
    }

    void group(int g, uint32_t base, int depth) {
        const XmlBookFld& f = fld(g);
        if (depth >= xmlmap::kMaxDepth) {
            logPrintf("#Field %s nested deeper than %d levels: left out\n", f.name ? f.name : "",
                      xmlmap::kMaxDepth);
            return;
        }
        const int end = groupEnd(g);
        const uint32_t pos = base + f.dataPos;
        // A group that can repeat is an array in JSON even when just one occurrence is written, so
        // readers see one shape.
        const bool occurs = f.occurs > 1 || f.countInPos != XMLBOOK_NOFIELD;
        const int n = occurrences(g, pos);
        if (n < 1) return;
        if (json_) {
            member();
            out_.print(occurs ? "\"%s\": [%s{" : "\"%s\": {%s", tag(g), kNl);
        }
        for (int o = 0; o < n && !stop_; ++o) {
            // Members' dataPos values already point into the first occurrence, so just the
            // distance from it is added. With a group size of 20 and a member at 14, the third
            // occurrence reads it at 54.
            const uint32_t shift = base + static_cast<uint32_t>(o) * f.size;
            if (json_) {
                if (o > 0) out_.print("},%s{", kNl);
                // A new object has begun and its first member takes no comma.
                first_ = true;
                attributes(g, end, shift);
                range(g + 1, end, shift, depth + 1);
            } else {
                out_.print("<%s", tag(g));
                attributes(g, end, shift);
                out_.print(">%s", kNl);
                range(g + 1, end, shift, depth + 1);
                out_.print("</%s>%s", tag(g), kNl);
            }
        }
        if (json_) {
            if (occurs) out_.print("}%s]", kNl);
            else out_.print("%s}", kNl);
            // Back in the enclosing object, which now holds at least this group.
            first_ = false;
        }
    }

    void elementary(int i, uint32_t base) {
        const XmlBookFld& f = fld(i);
        const uint32_t pos = base + f.dataPos;
        // The record ends before this field. stop_ ends the walk at all levels, while the open
        // groups still write their closing tags or brackets.
        if (!fits(pos, f.size)) {
            stop_ = true;
            return;
        }
        const bool occurs = f.occurs > 1 || f.countInPos != XMLBOOK_NOFIELD;
        const int n = occurrences(i, pos);
        if (n < 1) return;
        if (json_) {
            member();
            if (occurs) out_.print("\"%s\": [", tag(i));
        }
        for (int o = 0; o < n; ++o) {
            const uint32_t at = pos + static_cast<uint32_t>(o) * f.size;
            std::string v;
            if (!value(i, at, &v)) return;
            trace(i, at, o + 1, v);
            if (json_) {
                if (occurs) {
                    out_.print("%s\"", o > 0 ? ", " : "");
                } else {
                    out_.print("\"%s\": \"", tag(i));
                }
                out_.put(xmlmap::jsonEscape(v.data(), v.size()));
                out_.put("\"", 1);
                // A JSON string has no place for attributes, so the screen bytes go into a sibling
                // member named after the field. Repeating fields go without them.
                if (!occurs && (fcc_ || crs_)) {
                    out_.print(", \"%s_attr\": {", tag(i));
                    if (fcc_) screenBytes(" \"fcc\": \"", fcc_ + 2 * i, 2, "\"");
                    if (crs_) screenBytes(fcc_ ? ", \"crs\": \"" : " \"crs\": \"", crs_ + i, 1, "\"");
                    out_.put(" }", 2);
                }
            } else {
                out_.print("<%s", tag(i));
                if (fcc_) screenBytes(" fcc=\"", fcc_ + 2 * i, 2, "\"");
                if (crs_) screenBytes(" crs=\"", crs_ + i, 1, "\"");
                out_.put(">", 1);
                out_.put(xmlmap::xmlEscape(v.data(), v.size(), false));
                out_.print("</%s>%s", tag(i), kNl);
            }
        }
        if (json_ && occurs) out_.put("]", 1);
    }

    void range(int from, int to, uint32_t base, int depth) {
        int i = from;
        while (i < to && !stop_) {
            const XmlBookFld& f = fld(i);
            if (f.type == 'G') {
                group(i, base, depth);
                // group has dealt with the members, so the walk resumes behind them.
                i = groupEnd(i);
                continue;
            }
            // Attributes that belong to a group were written by attributes; one without an owner
            // is written as an element.
            if (!(f.isAttr && f.ownerPos >= 0)) elementary(i, base);
            ++i;
        }
    }

    XmlBook* book_;
    const unsigned char* rec_;
    uint32_t reclen_;
    const char* fcc_;
    const char* crs_;
    Sink& out_;
    bool json_;
    // Set once a field lies beyond the record; it is not reset.
    bool stop_ = false;
    // True while the JSON object being written has no members. One flag serves all levels because
    // group sets it on the way in and out.
    bool first_ = true;
};

int fromCobol(bool json, XmlBook* book, XmlRef* tree, const void* rec, int reclen,
              const char* fcc, const char* crs, char* out, int outlen, FILE* fd) {
    Sink sink(fd, out, outlen);
    if (!book || !rec) return 0;
    // Has to run before the walk reads positions, since XmlToCobol moves dataPos in the book while
    // it stores.
    XmlBookPrep(book);
    // A negative length stands for the size of the book, in which case there are no messages after
    // the record.
    const uint32_t len = static_cast<uint32_t>(reclen < 0 ? book->size : reclen);
    // The tag around messages comes from the tree's root when it names one.
    const char* errTag = tree && tree->root && tree->root->errTag ? tree->root->errTag : "Error_Field";
    Writer(book, static_cast<const unsigned char*>(rec), len, fcc, crs, sink, json).run(tree, errTag);
    return sink.written();
}

}  // namespace

int XmlFromCobol(XmlBook* book, XmlRef* tree, const void* rec, int reclen, const char* fcc,
                 const char* crs, char* out, int outlen, FILE* fd) {
    return fromCobol(false, book, tree, rec, reclen, fcc, crs, out, outlen, fd);
}

int JsonFromCobol(XmlBook* book, XmlRef* tree, const void* rec, int reclen, const char* fcc,
                  const char* crs, char* out, int outlen, FILE* fd) {
    return fromCobol(true, book, tree, rec, reclen, fcc, crs, out, outlen, fd);
}
