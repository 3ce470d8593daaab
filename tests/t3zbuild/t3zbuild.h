// Test-side builder of MCS screen-format definitions (.t3z bytes) from named
// parts: a header, a stream of records and an optional help block.  It
// writes every byte itself (big-endian, field by field) so that a mistake in
// the reader cannot cancel out against the same mistake here.
#ifndef T3Z_BUILD_H
#define T3Z_BUILD_H

#include <cstdint>
#include <string>
#include <vector>

namespace t3z {

typedef std::vector<uint8_t> Bytes;

// Attribute bits of a record head.
struct Attr {
    bool prot = false;      // byte 1 bit 7
    bool tab = false;       // byte 1 bit 6
    bool bwb = false;       // byte 1 bit 5: numeric blank when blank (exact security in type 30)
    bool changed = false;   // byte 2 bit 7
    bool inputOnly = false; // byte 2 bit 5
    bool blink = false;     // byte 2 bit 4
    uint8_t colour = 0;     // byte 2 bits 0-3

    static Attr Protected(uint8_t colour = 3) { Attr a; a.prot = true; a.colour = colour; return a; }
    static Attr Input(uint8_t colour = 2) { Attr a; a.tab = true; a.colour = colour; return a; }
};

enum Type : uint8_t {
    UpperCase = 1, UpperLower = 2, Continued = 3, AlphaOnly = 4, Numeric = 9, ZeroSuppressed = 10,
    NumericEdited = 12, SfsIndicator = 16, HeadingSpaces = 17, ErrorArea = 18, Heading = 19, NewLine = 20,
    SectionDuplicate = 21, YearMonthDay = 22, MonthDayYear = 23, HourMinute = 24, UserId = 25, TerminalId = 26,
    FormatName = 27, TransactionId = 28, DayMonthYear = 29, LogicalFieldBegin = 30, DefineColours = 31,
};

class Stream {
public:
    const Bytes& bytes() const { return m_b; }
    size_t size() const { return m_b.size(); }

    Stream& raw(std::initializer_list<uint8_t> b) { m_b.insert(m_b.end(), b); return *this; }
    Stream& head(uint8_t len, uint8_t type, const Attr& a, bool defaultData = false) {
        uint8_t b1 = (uint8_t)((a.prot ? 0x80 : 0) | (a.tab ? 0x40 : 0) | (a.bwb ? 0x20 : 0) | (type & 0x1F));
        uint8_t b2 = (uint8_t)((a.changed ? 0x80 : 0) | (defaultData ? 0x40 : 0) | (a.inputOnly ? 0x20 : 0) |
                               (a.blink ? 0x10 : 0) | (a.colour & 0x0F));
        return raw({len, b1, b2});
    }
    Stream& text(const std::string& s) { m_b.insert(m_b.end(), s.begin(), s.end()); return *this; }

    // Type 19: literal text.
    Stream& heading(const std::string& s, Attr a = Attr::Protected()) {
        return head((uint8_t)s.size(), Heading, a).text(s);
    }
    // Types 1, 2, 4, 9, 10: a data field of len columns, optional default data.
    Stream& data(uint8_t type, uint8_t len, Attr a = Attr::Input(), const std::string& def = std::string()) {
        head(len, type, a, !def.empty());
        if (!def.empty())
            text(Padded(def, len));
        return *this;
    }
    // Type 12: edit byte 1 (decimals | sign | currency), digits, the mask, default data.
    Stream& edited(const std::string& mask, uint8_t decimals, uint8_t sign, bool currency, uint8_t digits,
                   Attr a = Attr::Input(), const std::string& def = std::string()) {
        head((uint8_t)mask.size(), NumericEdited, a, !def.empty());
        raw({(uint8_t)((decimals & 0x0F) | (sign & 0x70) | (currency ? 0x80 : 0)), (uint8_t)(digits & 0x3F)});
        text(mask);
        if (!def.empty())
            text(Padded(def, mask.size()));
        return *this;
    }
    // Types 22-29 and 18: a token or an error area of len columns.
    Stream& token(uint8_t type, uint8_t len, Attr a = Attr::Protected()) { return head(len, type, a); }
    Stream& newLine(uint8_t count = 0) { return raw({count, NewLine, 0}); }
    Stream& blanks(uint8_t n) { return raw({(uint8_t)(0xC0 | (n & 0x3F))}); }
    Stream& repeatChar(uint8_t n, char c, Attr a = Attr::Protected()) {
        head((uint8_t)(0x80 | (n & 0x3F)), Heading, a);
        m_b.push_back((uint8_t)c);
        return *this;
    }
    Stream& headingSpaces(uint8_t n, Attr a = Attr::Protected()) { return head(n, HeadingSpaces, a); }
    Stream& continued(uint8_t len) { return raw({len, Continued, 0}); }
    // Type 21: repeat the `back` bytes before this record `count` more times.
    Stream& sectionDuplicate(uint8_t count, uint8_t back) { return raw({count, SectionDuplicate, back}); }
    Stream& security(uint8_t level, bool exact) {
        return raw({0, (uint8_t)((exact ? 0x20 : 0) | LogicalFieldBegin), level});
    }
    // Type 31 with length 0: palette byte i = 0x40 | bg << 3 | fg.
    Stream& colours(const uint8_t fg[16], const uint8_t bg[16]) {
        raw({0, DefineColours, 0});
        for (int i = 0; i < 16; ++i)
            m_b.push_back((uint8_t)(0x40 | (bg[i] & 7) << 3 | (fg[i] & 7)));
        return *this;
    }
    // Type 16, old style: indicator number in byte 2.
    Stream& sfsIndicatorOld(uint8_t number) { return raw({0, SfsIndicator, number}); }
    // Type 16, new style: number in the length byte (+128 through byte 2 bit 7), then the flag byte.
    Stream& sfsIndicator(uint8_t number, uint8_t flags, uint8_t colour = 0) {
        uint8_t len = number & 0x7F;
        raw({len, SfsIndicator, (uint8_t)((number & 0x80) | (colour & 0x0F))});
        m_b.push_back(flags);
        return *this;
    }
    // Types 241-245: type bits 31, subtype in byte 2, data text.
    Stream& definition(uint8_t subtype, const std::string& data) {
        raw({(uint8_t)data.size(), DefineColours, (uint8_t)(subtype & 0x0F)});
        return text(data);
    }

private:
    static std::string Padded(const std::string& s, size_t n) {
        std::string t = s.substr(0, n);
        t.resize(n, ' ');
        return t;
    }
    Bytes m_b;
};

struct Header {
    uint16_t dpsLength = 0;
    uint8_t sfsIndicators = 0;
    uint16_t outputCount = 0;
    uint16_t inputCount = 0;
    uint8_t rows = 24;
    uint8_t columns = 80;
    std::string name2;
    std::string name;
    uint8_t flags = 0x01 | 0x80;   // erase screen, proceed data with tab
    uint8_t flags2 = 0;            // 0x20: SFS emulation
    uint8_t type = 58;
    uint8_t startRow = 1;
    uint8_t cursorEndRow = 1;
    uint8_t cursorEndColumn = 1;
    uint16_t dataBytes = 0;
    uint16_t errorBytes = 0;
    int formatSize = -1;           // -1: the stream's size
    uint8_t headingIntensity = 3;
    uint8_t dataIntensity = 2;
    uint8_t negativeIntensity = 2;
    uint8_t errorIntensity = 4;
};

struct HelpEntry {
    uint8_t row, column, length;
    std::string id;
};

struct Help {
    uint8_t systemKey = 1, screenKey = 2, fieldKey = 3;
    std::string systemId, screenId;
    uint8_t top = 1, left = 1, bottom = 24, right = 80;
    uint8_t frameAttr = 0, textAttr = 0;
    std::vector<HelpEntry> entries;
    int count = -1;                // -1: the number of entries
};

inline void Put16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

inline void PutText(Bytes& b, const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i)
        b.push_back(i < s.size() ? (uint8_t)s[i] : (uint8_t)' ');
}

inline Bytes HeaderBytes(const Header& h, size_t streamSize) {
    Bytes b;
    Put16(b, h.dpsLength);
    b.push_back(h.sfsIndicators);
    b.push_back(0);
    Put16(b, h.outputCount);
    Put16(b, h.inputCount);
    b.push_back(h.rows);
    b.push_back(h.columns);
    Put16(b, 0);
    PutText(b, h.name2, 8);
    PutText(b, h.name, 8);
    for (uint8_t v : {h.flags, h.flags2, h.type, h.startRow, h.cursorEndRow, h.cursorEndColumn})
        b.push_back(v);
    Put16(b, h.dataBytes);
    Put16(b, h.errorBytes);
    Put16(b, (uint16_t)(h.formatSize >= 0 ? h.formatSize : (int)streamSize));
    for (uint8_t v : {h.headingIntensity, h.dataIntensity, h.negativeIntensity, h.errorIntensity})
        b.push_back(v);
    for (int i = 0; i < 4; ++i)
        b.push_back(0);
    return b;
}

inline Bytes HelpBytes(const Help& h) {
    Bytes b{'J', 0, h.systemKey, h.screenKey, h.fieldKey, 0, 0, 0};
    PutText(b, h.systemId, 8);
    PutText(b, h.screenId, 8);
    for (uint8_t v : {h.top, h.left, h.bottom, h.right, (uint8_t)0, h.frameAttr, h.textAttr})
        b.push_back(v);
    PutText(b, "", 5);
    Put16(b, 0);
    Put16(b, (uint16_t)(h.count >= 0 ? h.count : (int)h.entries.size()));
    for (const HelpEntry& e : h.entries) {
        b.push_back(e.row);
        b.push_back(e.column);
        b.push_back(e.length);
        PutText(b, e.id, 8);
    }
    return b;
}

inline Bytes Definition(const Header& h, const Stream& s, const Help* help = nullptr) {
    Bytes b = HeaderBytes(h, s.size());
    b.insert(b.end(), s.bytes().begin(), s.bytes().end());
    if (help) {
        Bytes hb = HelpBytes(*help);
        b.insert(b.end(), hb.begin(), hb.end());
    }
    return b;
}

// One file of the fixture set (t3zfixtures.h): file stem and bytes.
struct Fixture {
    std::string file;
    Bytes bytes;
};

}  // namespace t3z

#endif
