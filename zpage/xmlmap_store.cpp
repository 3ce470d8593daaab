// An XML tree stored into a COBOL record through its book.
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <utility>

#include "common/base64.h"
#include "common/log.h"
#include "common/numstore.h"
#include "common/strcase.h"
#include "zpage/folded_names.h"
#include "zpage/xmlmap.h"
#include "zpage/xmlmap_internal.h"

namespace {

using xmlmap::kMaxDepth;

// A decimal value read the way the record expects it.
struct Decimal {
    // Digit characters alone, without sign or point; either string may be empty, which counts as
    // zero.
    std::string intDigits, decDigits;
    bool negative = false;
};

// Takes edited numbers too: a minus sign may stand anywhere, and characters other than digits,
// minus and point are passed over. "1,234.50-" gives the digits "1234" and "50" and a negative
// sign. A NUL ends the value early.
Decimal readDecimal(const char* v, size_t n) {
    Decimal d;
    size_t i = 0;
    if (i < n && (v[i] == '0' || v[i] == ' ')) ++i;
    bool inDec = false;
    for (; i < n && v[i] != '\0'; ++i) {
        const char c = v[i];
        if (c == '-') d.negative = true;
        else if (c == '.') inDec = true;
        else if (c >= '0' && c <= '9') (inDec ? d.decDigits : d.intDigits) += c;
    }
    return d;
}

// `count` digit positions: integer digits ending where the `npl` decimals
// begin (high-order integer digits that do not fit are dropped), then the
// decimals cut or filled with "0".
std::string digitPositions(const Decimal& d, int count, int npl) {
    // For 12345.678 in 6 positions with npl 2, four integer places are left and the result is
    // "234567"; 12.3 becomes "001230". This limit keeps the integer room from going below zero.
    if (npl > count) npl = count;
    const int intRoom = count - npl;
    std::string ip = d.intDigits;
    if (static_cast<int>(ip.size()) > intRoom) ip.erase(0, ip.size() - intRoom);
    std::string out(static_cast<size_t>(intRoom - static_cast<int>(ip.size())), '0');
    out += ip;
    std::string dp = d.decDigits.substr(0, static_cast<size_t>(npl));
    dp.append(static_cast<size_t>(npl) - dp.size(), '0');
    return out + dp;
}

int64_t scaled(const Decimal& d, int npl) {
    // Eighteen digits always fit in an int64_t, and at least one of them stays an integer digit.
    // "-12.5" with npl 2 gives -1250.
    const std::string digits = digitPositions(d, 18, npl > 17 ? 17 : npl);
    int64_t v = std::strtoll(digits.c_str(), nullptr, 10);
    return d.negative ? -v : v;
}

// Stores a tree by looking up the node's tag in the book and writing its value at the field's
// current dataPos. The progress through repeated fields is kept in the book itself, in occn and
// dataPos, so the book must be prepared before a Storer uses it. siblings and node call each other
// down the tree.
class Storer {
public:
    // Each XML name stands for the first field that identifies itself so.
    Storer(XmlBook* book, unsigned char* rec, uint32_t limit)
        : book_(book), rec_(rec), limit_(limit) {
        for (int i = 0; i < book_->numFields; ++i)
            if (const char* id = book_->field[i].identify) fields_.emplace(id, i);
    }

    void siblings(xmlNode* n, int depth) {
        for (; n; n = n->next) node(n, depth);
    }

private:
    // Gives -1 for a missing or unknown tag.
    int findField(const char* tag) const {
        if (!tag) return -1;
        auto it = fields_.find(tag);
        return it == fields_.end() ? -1 : it->second;
    }

    void trace(const xmlNode* n, const XmlBookFld& f, const char* data, size_t len, bool fromAttr) {
        if (!(logCtrlFlgs & 0x10)) return;
        // The heading is printed before the first traced node only; clearing the flag in the book
        // keeps it from coming again.
        if (book_->bDoHdr) {
            logPrintf("#%-22s   Loc T  Occurs    * %s\n", "Field Name ---", "Data");
            book_->bDoHdr = 0;
        }
        char occ[16] = "";
        if (f.occurs > 1) snprintf(occ, sizeof occ, "%3d of %-3d", f.occn, f.occurs);
        std::string shown = f.type == 'G' ? std::string()
                            : data ? std::string(data, len) : std::string(" <nul value>");
        logPrintf(fromAttr ? "#%-22s %05X %c %10s | value=%s\n" : "#%-22s %05X %c %10s | %s\n",
                  n->tag, f.dataPos, f.type, occ, shown.c_str());
    }

    void storeZoned(const XmlBookFld& f, unsigned char* p, const char* v, size_t n) {
        const Decimal d = readDecimal(v, n);
        int from = 0, count = f.size;
        // A separate sign uses one of the field's bytes, so one digit position fewer is left.
        // "-12.5" in five bytes with npl 2 and a trailing sign is stored as "1250-".
        if (f.signLdg && count > 0) {
            p[0] = d.negative ? '-' : '+';
            from = 1, --count;
        } else if (f.signTrl && count > 0) {
            p[f.size - 1] = d.negative ? '-' : '+';
            --count;
        }
        const std::string digits = digitPositions(d, count, f.npl);
        memcpy(p + from, digits.data(), digits.size());
        if (f.sign && !f.signLdg && !f.signTrl && d.negative && count > 0) {
            // Turns the last digit's 0x3n into 0x7n: -12 in three bytes becomes 0x30 0x31 0x72.
            // zonedText recognises the sign by bit 0x40.
            p[from + count - 1] |= 0x70;
        }
    }

    void storePacked(const XmlBookFld& f, unsigned char* p, const char* v, size_t n) {
        const Decimal d = readDecimal(v, n);
        // The nibbles are put in with OR, so the bytes must start as zero.
        memset(p, 0, f.size);
        if (f.size == 0) return;
        // All nibbles but the last hold digits. "-12.3" in three bytes with npl 1 gives "00123"
        // and is stored as 0x00 0x12 0x3D.
        const std::string digits = digitPositions(d, 2 * f.size - 1, f.npl);
        for (size_t k = 0; k < digits.size(); ++k) {
            const unsigned char nib = static_cast<unsigned char>(digits[k] - '0');
            p[k / 2] |= (k % 2 == 0) ? static_cast<unsigned char>(nib << 4) : nib;
        }
        // Sign nibble: F for a field without sign, D for negative, C otherwise. The loop above
        // left this half byte at zero.
        p[f.size - 1] |= !f.sign ? 0x0f : d.negative ? 0x0d : 0x0c;
    }

    void storeBinary(const XmlBookFld& f, unsigned char* p, const char* v, size_t n) {
        if (f.npl == 0 && f.size <= 4) {
            // The copy ends in a NUL, which strtoll needs and the value's own bytes may not have.
            const std::string text(v, n);
            const int32_t value = static_cast<int32_t>(std::strtoll(text.c_str(), nullptr, 10));
            unsigned char four[4];
            mstint(value, four);
            // The low-order bytes stand last in the four, so a shorter field takes the tail: 258
            // in two bytes is 0x01 0x02.
            memcpy(p, four + 4 - f.size, f.size);
            return;
        }
        const int64_t value = scaled(readDecimal(v, n), f.npl);
        unsigned char eight[8];
        mstlonglong(value, eight);
        if (f.size <= 8) {
            memcpy(p, eight + 8 - f.size, f.size);
        } else {
            // Fields wider than eight bytes get the sign spread over the leading bytes, so -2 in
            // ten bytes starts with two bytes of 0xFF.
            memset(p, value < 0 ? 0xff : 0, f.size - 8u);
            memcpy(p + f.size - 8, eight, 8);
        }
    }

    // Trailing groups of "A" are zero bytes, which the cleared record already holds, so they are
    // cut four characters at a time until one such group is left. The rest is decoded group by
    // group, and decoding stops at the end of the field.
    void storeBase64(const XmlBookFld& f, unsigned char* p, const char* v, size_t n) {
        while (n > 8 && memcmp(v + n - 8, "AAAAAAAA", 8) == 0) n -= 4;
        while (n > 8 && memcmp(v + n - 8, "========", 8) == 0) n -= 4;
        size_t at = 0, i = 0;
        char bytes[4];
        while (i + 4 <= n && at + 3 <= f.size) {
            fromBase64(bytes, v + i, 4);
            memcpy(p + at, bytes, 3);
            at += 3, i += 4;
        }
        // Left over is either a group short of characters or room for fewer than three bytes.
        // Missing characters are filled with "A", which adds zero bits; in a ten-byte field the
        // fourth group supplies just one byte.
        if (i < n && at < f.size) {
            char group[4] = {'A', 'A', 'A', 'A'};
            memcpy(group, v + i, n - i < 4 ? n - i : 4);
            fromBase64(bytes, group, 4);
            memcpy(p + at, bytes, f.size - at < 3 ? f.size - at : 3);
        }
    }

    void store(const xmlNode* nd, XmlBookFld& f, const char* v, size_t n) {
        unsigned char* p = rec_ + f.dataPos;
        const bool textType = f.type == 'X' || f.type == 'E' || f.type == 'N';
        // Blanks first, so a short or missing value leaves no old bytes in a text field.
        if (textType) memset(p, ' ', f.size);
        if (f.type == 'G') return;
        // Without a value 'X' and 'E' fields stay blank, while the other types go on as if the
        // text were "0": a 'D' field of three bytes becomes "000".
        if (!v) {
            if (f.type == 'X' || f.type == 'E') return;
            v = "0", n = 1;
        }
        switch (f.type) {
            case 'X':
                memcpy(p, v, n < f.size ? n : f.size);
                if (f.toUpper) {
                    for (int k = 0; k < f.size; ++k) {
                        if (p[k] >= 'a' && p[k] <= 'z') p[k] = static_cast<unsigned char>(p[k] - 'a' + 'A');
                    }
                }
                break;
            case 'E':
            case 'N':
                // A value that is too long loses characters on the left: "12345" in three bytes is
                // stored as "345". Shorter ones end at the field's right edge.
                if (n > f.size) v += n - f.size, n = f.size;
                memcpy(p + f.size - n, v, n);
                break;
            case 'D': storeZoned(f, p, v, n); break;
            case 'P': storePacked(f, p, v, n); break;
            case 'B': storeBinary(f, p, v, n); break;
            case 'Z': storeBase64(f, p, v, n); break;
            default:
                logPrintf("#Node %s has unknown type '%c'\n", nd->tag, f.type);
                break;
        }
    }

    // Counts one more occurrence in the field's count field, unless the tree
    // gave that count itself (the text a record was written as holds it).
    void countUp(const XmlBookFld& f) {
        if (f.countInPos == XMLBOOK_NOFIELD || f.countInPos >= book_->numFields) return;
        const XmlBookFld& c = book_->field[f.countInPos];
        // A count in the tree stands in either order: named before the occurrences it is found
        // here, and named after them it overwrites what was counted.
        if (given_.count({f.countInPos, c.dataPos})) return;
        if (c.dataPos > limit_ || c.size > limit_ - c.dataPos) return;
        unsigned char* p = rec_ + c.dataPos;
        if (c.type == 'D') {
            // Add one to the digits, carrying from the right. Every position
            // is written as a digit: a count field the tree did not name
            // still holds the cleared record's zero bytes.
            bool carry = true;
            for (int k = c.size - 1; k >= 0; --k) {
                // The low half alone is the digit, so two zero bytes count up to "01", and "099"
                // becomes "100".
                int digit = (p[k] & 0x0f) > 9 ? 9 : p[k] & 0x0f;
                if (carry) {
                    carry = digit == 9;
                    digit = carry ? 0 : digit + 1;
                }
                p[k] = static_cast<unsigned char>('0' + digit);
            }
        } else if (c.type == 'B' && c.size == 2) {
            mstshort(mldshort(p) + 1, p);
        } else {
            logPrintf("Field %d is count type %c(%d) unknown\n", static_cast<int>(f.countInPos), c.type,
                      c.size);
        }
    }

    void nextOccurrence(int fi) {
        XmlBookFld& f = book_->field[fi];
        // Once the last occurrence is stored occn equals occurs, and node turns down any further
        // one.
        if (f.occurs <= 1 || f.occn >= f.occurs) return;
        f.occn++;
        f.dataPos += f.size;
        if (f.type != 'G') return;
        for (int k = fi + 1; k < book_->numFields && book_->field[k].level > f.level; ++k) {
            XmlBookFld& m = book_->field[k];
            // Fields inside the group start counting afresh in its next occurrence. The loop
            // covers all deeper levels, so nested groups are reset along with it.
            m.occn = 0;
            // loc is the place in the first occurrence, and the group's own shift is added to it.
            // With a group at loc 10 of size 20 and a member at loc 14, the second occurrence puts
            // the member at 34. After the last occurrence the positions stay put.
            if (f.occn < f.occurs) m.dataPos = m.loc + f.dataPos - f.loc;
        }
    }

    void node(xmlNode* nd, int depth) {
        if (depth > kMaxDepth) {
            logPrintf("#Node %s nested deeper than %d levels\n", nd->tag, kMaxDepth);
            return;
        }
        const int fi = findField(nd->tag);
        // A tag the book does not know is skipped together with everything below it.
        if (fi < 0) return;
        XmlBookFld& f = book_->field[fi];
        const char* data = nd->value;
        size_t len = nd->value ? static_cast<size_t>(nd->vallen) : 0;
        bool fromAttr = false;
        // An element without text may carry its value in an attribute called "value", in upper or
        // lower case; if there are several, the last one counts.
        if (!nd->isAttribute && !data) {
            for (const xmlNode* a = nd->attr; a; a = a->next) {
                if (a->tag && stricmp(a->tag, "value") == 0 && a->value) {
                    data = a->value, len = static_cast<size_t>(a->vallen), fromAttr = true;
                }
            }
        }
        if (f.occurs > 1 && f.occn >= f.occurs) {
            logPrintf("#Node %s: more than %d occurrences\n", nd->tag, f.occurs);
            return;
        }
        // The store functions write f.size bytes without checking, so this test has to come first.
        // The subtraction avoids overflow.
        if (f.dataPos > limit_ || f.size > limit_ - f.dataPos) {
            logPrintf("#Node %s lies beyond the record\n", nd->tag);
            return;
        }
        // Raises the book's record length to the furthest byte stored so far.
        if (f.dataPos + f.size > book_->reclen) book_->reclen = f.dataPos + f.size;
        trace(nd, f, data, len, fromAttr);
        store(nd, f, data, len);
        // Noted with the present position, before nextOccurrence moves it, so that countUp can
        // tell one occurrence of a count field from another.
        if (f.type != 'G') given_.insert({fi, f.dataPos});
        // Attributes are stored like child elements, but not when one of them has already supplied
        // the element's value.
        if (!fromAttr && !nd->isAttribute) {
            for (xmlNode* a = nd->attr; a; a = a->next) {
                if (a->tag && a->value) node(a, depth + 1);
            }
        }
        if (!nd->isAttribute) siblings(nd->sub, depth + 1);
        countUp(f);
        // Comes last because it moves the positions of the group's members, which must still point
        // into this occurrence while the children are stored.
        nextOccurrence(fi);
    }

    XmlBook* book_;
    unsigned char* rec_;
    uint32_t limit_;
    std::set<std::pair<int, uint32_t>> given_;  // fields (and where) stored from the tree
    // Fields by their XML names, compared as stricmp compares.
    zpage_internal::FoldedNameMap<int, zpage_internal::ByteFold::Upper> fields_;
};

}  // namespace

bool XmlToCobol(XmlRef tree, XmlBook* book, void* rec, int reclen) {
    // With nothing to store the record is left untouched, and the result is still true.
    if (!book || !rec || reclen <= 0 || !tree.root) return true;
    const uint32_t limit = static_cast<uint32_t>(reclen);
    // Clears no more than the book's size or the buffer, whichever is smaller; bytes after the
    // book's fields keep their content.
    memset(rec, 0, limit < static_cast<uint32_t>(book->size) ? limit : static_cast<uint32_t>(book->size));
    XmlBookPrep(book);
    XmlRef walk = tree;
    xmlNode* first = XmlWalk(&walk, 1);
    // The limit is the buffer's length, not the book's size. A tree without nodes leaves a cleared
    // record.
    if (first) Storer(book, static_cast<unsigned char*>(rec), limit).siblings(first, 0);
    return true;
}
