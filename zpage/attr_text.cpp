// Attribute values as a browser reads them (see attr_text.h).
#include "zpage/attr_text.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "zpage/named_refs.h"

namespace {

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The characters of windows-1252's bytes 0x80 to 0x9F (the five it leaves
// undefined stand for themselves).
const uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The character of windows-1252 whose byte is b.
uint32_t fromCp1252(uint32_t b) { return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b; }

// What an attribute value reads as: the page's bytes decoded in the set the
// browser reads the page in, characters from its references, all of it
// encoded in the set the form posts in.
class ReadText {
public:
    ReadText(ZpageCharset page, ZpageCharset form) : page_(page), form_(form) {}

    // The character c; U+0000 (which a browser reads as U+FFFD), a surrogate
    // or a number past U+10FFFF stands for U+FFFD. In windows-1252 one the
    // set cannot hold is written "&#N;", as a browser posts it.
    void character(uint32_t c) {
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (form_ == ZpageCharset::Utf8) {
            utf8(c);
            return;
        }
        if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
            out_ += static_cast<char>(c);
            return;
        }
        for (int i = 0; i < 32; i++)
            if (kCp1252High[i] == c) {
                out_ += static_cast<char>(0x80 + i);
                return;
            }
        out_ += "&#" + std::to_string(c) + ";";
    }

    // n bytes of the page as written.
    void bytes(const char* text, size_t n) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        if (page_ == ZpageCharset::Windows1252) {
            for (size_t i = 0; i < n; i++) character(fromCp1252(p[i]));
            return;
        }
        // UTF-8 as a browser decodes it: a byte that begins no sequence, or
        // a sequence broken off, stands for one U+FFFD, and the byte that
        // broke it off is read anew.
        for (size_t i = 0; i < n;) {
            unsigned char b = p[i++];
            int more = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
            if (more <= 0) {
                character(more == 0 ? b : 0xFFFD);
                continue;
            }
            uint32_t c = b & (0x3Fu >> more);
            unsigned char lower = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;   // no overlong form
            unsigned char upper = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;   // no surrogate, none past U+10FFFF
            for (; more > 0 && i < n && p[i] >= lower && p[i] <= upper; more--, i++) {
                c = c << 6 | (p[i] & 0x3Fu);
                lower = 0x80;
                upper = 0xBF;
            }
            character(more == 0 ? c : 0xFFFD);
        }
    }

    std::string& text() { return out_; }

private:
    void utf8(uint32_t c) {
        if (c < 0x80) {
            out_ += static_cast<char>(c);
            return;
        }
        static const unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};   // by the sequence's length
        char buf[4];
        int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        for (int i = n - 1; i > 0; i--, c >>= 6) buf[i] = static_cast<char>(0x80 | (c & 0x3F));
        buf[0] = static_cast<char>(kLead[n] | c);
        out_.append(buf, static_cast<size_t>(n));
    }

    ZpageCharset page_;
    ZpageCharset form_;
    std::string out_;
};

int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A numeric reference at p ("&#"): its character into out and the position
// after it; null when no digit follows (the text is then no reference). A
// browser reads the numbers 128 to 159 as windows-1252's characters of those
// bytes.
const char* numericRef(const char* p, const char* end, ReadText& out) {
    const char* q = p + 2;
    bool hex = q < end && (*q == 'x' || *q == 'X');
    if (hex) q++;
    const char* digits = q;
    uint32_t value = 0;
    for (int d; q < end && (d = digitValue(*q, hex)) >= 0; q++)
        value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (q == digits) return nullptr;
    if (q < end && *q == ';') q++;
    out.character(fromCp1252(value));
    return q;
}

// A named reference at p ("&"): the longest name there, its characters into
// out and the position after it; null when none is read there. A name
// without ";" followed by "=" or a letter or digit is not read in an
// attribute value.
const char* namedRef(const char* p, const char* end, ReadText& out) {
    const ZpageNamedRef* r = zpageNamedRefAt(p + 1, static_cast<size_t>(end - p - 1));
    if (!r) return nullptr;
    size_t len = strlen(r->name);
    const char* after = p + 1 + len;
    if (r->name[len - 1] != ';' && after < end && (*after == '=' || isAsciiAlnum(*after))) return nullptr;
    out.character(r->first);
    if (r->second) out.character(r->second);
    return after;
}

}  // namespace

ZpageAttrValue zpageAttrValueAt(const char* p, const char* end) {
    if (p < end && (*p == '"' || *p == '\'')) {
        const char* text = p + 1;
        const char* close = static_cast<const char*>(memchr(text, *p, static_cast<size_t>(end - text)));
        if (!close) return {text, static_cast<size_t>(end - text), end};
        return {text, static_cast<size_t>(close - text), close + 1};
    }
    const char* q = p;
    while (q < end && !zpageHtmlBlank(*q) && *q != '>') q++;
    return {p, static_cast<size_t>(q - p), q};
}

std::string zpageAttrText(const char* text, size_t n, ZpageCharset page, ZpageCharset form) {
    // A browser reads a page's line breaks as LF before anything else.
    std::string read;
    if (memchr(text, '\r', n)) {
        read.reserve(n);
        for (size_t i = 0; i < n; i++) {
            if (text[i] != '\r') {
                read += text[i];
            } else {
                read += '\n';
                if (i + 1 < n && text[i + 1] == '\n') i++;
            }
        }
        text = read.data();
        n = read.size();
    }
    ReadText out(page, form);
    const char* end = text + n;
    for (const char* p = text; p < end;) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (!amp) {
            out.bytes(p, static_cast<size_t>(end - p));
            break;
        }
        out.bytes(p, static_cast<size_t>(amp - p));
        const char* after = amp + 1 < end && amp[1] == '#' ? numericRef(amp, end, out) : namedRef(amp, end, out);
        if (after) {
            p = after;
        } else {
            out.bytes("&", 1);
            p = amp + 1;
        }
    }
    return std::move(out.text());
}

bool zpagePasswordType(const ZpageAttrValue& v) {
    std::string type = zpageAttrText(v.text, v.len);
    return type.size() >= 8 && strncasecmp(type.c_str(), "password", 8) == 0;
}

std::string zpagePostedLineBreaks(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] != '\r' && name[i] != '\n') {
            out += name[i];
            continue;
        }
        out += "\r\n";
        if (name[i] == '\r' && i + 1 < name.size() && name[i + 1] == '\n') i++;
    }
    return out;
}

std::string zpageFormEncoded(const std::string& text, const char* kept) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (isAsciiAlnum(c) || (c != '\0' && strchr(kept, c))) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}
