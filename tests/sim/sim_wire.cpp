/*
 * Builds and reads the server's packets as flat byte vectors, with big-endian numbers and
 * blank-padded text at fixed offsets. Builders zero-fill the fixed part, write fields by offset
 * and append variable data behind it. Their results carry no length prefix, so frame has to be
 * applied before the bytes go out on the wire. For received packets, checkGatewayPacket tests the
 * layout and describe makes the log line, both using readers that give 0 or shorter text past the
 * end.
 */
#include "sim_wire.h"

#include <algorithm>
#include <cstdio>

namespace zatsim {

// Grows the buffer with zeros when the field lies past the end, which is what lets append16 pass
// the current size as the offset. Only the low 16 bits are kept: 0x12345 is stored as 23 45.
void put16(Bytes& b, size_t at, unsigned v) {
    if (b.size() < at + 2) b.resize(at + 2, 0);
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

unsigned get16(const Bytes& b, size_t at) {
    // A field cut off by the end reads as 0, just like a real zero, so callers that must tell them
    // apart check the size first.
    if (b.size() < at + 2) return 0;
    return (unsigned(b[at]) << 8) | b[at + 1];
}

uint32_t get32(const Bytes& b, size_t at) {
    if (b.size() < at + 4) return 0;
    // The casts come before the shifts because a byte promotes to signed int, where shifting 0x80
    // or more by 24 would not fit.
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// Longer text is cut to width and no terminator is written; an empty string blanks the whole
// field.
void putText(Bytes& b, size_t at, const std::string& s, size_t width) {
    if (b.size() < at + width) b.resize(at + width, 0);
    for (size_t i = 0; i < width; ++i) b[at + i] = i < s.size() ? s[i] : ' ';
}

std::string getText(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < b.size(); ++i) s += static_cast<char>(b[i]);
    return s;
}

void append16(Bytes& b, unsigned v) { put16(b, b.size(), v); }
void append32(Bytes& b, uint32_t v) { put32(b, b.size(), v); }
void appendBytes(Bytes& b, const Bytes& more) {
    const size_t at = b.size();
    b.resize(at + more.size());
    std::copy(more.begin(), more.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The prefix does not count its own 4 bytes: a 32-byte packet becomes 36 bytes starting 00 00 00
// 20.
Bytes frame(const Bytes& packet) {
    Bytes out;
    append32(out, static_cast<uint32_t>(packet.size()));
    appendBytes(out, packet);
    return out;
}

// The leading 't' is 116, so it doubles as the class byte kHello. The fields add up to the 16
// bytes that checkGatewayPacket expects.
Bytes helloPacket(const std::string& locap) {
    Bytes p = {'t', 'D', 'T', 'P'};
    append16(p, 33);
    p.push_back('W');
    p.push_back(0);
    putText(p, 8, locap, 8);
    return p;
}

Bytes sessionPacket(int cls, uint32_t sender, uint32_t receiver, const std::string& locap,
                    unsigned reason) {
    Bytes p(32, 0);
    p[0] = static_cast<unsigned char>(cls);
    put32(p, 4, sender);
    put32(p, 8, receiver);
    putText(p, 12, locap, 8);
    putText(p, 20, "", 8);
    // Same closing bytes as checkGatewayPacket demands of OPEN and CLOSE, except that byte 29
    // carries the reason here.
    p[28] = 9;
    p[29] = static_cast<unsigned char>(reason);
    p[30] = 24;
    p[31] = 80;
    return p;
}

Bytes prokPacket() {
    Bytes p(20, 0);
    p[0] = kProk;
    return p;
}

Bytes msgoPacket() {
    Bytes p(4, 0);
    p[0] = kMsgo;
    return p;
}

Bytes prenPacket(uint32_t receiver, char reason, const Bytes& cda) {
    Bytes p(28, 0);
    p[0] = kPren;
    put32(p, 4, receiver);
    p[20] = static_cast<unsigned char>(reason);
    p[21] = ' ';
    put32(p, 24, static_cast<uint32_t>(cda.size()));
    appendBytes(p, cda);
    return p;
}

Bytes mcsoPacket(uint32_t receiver, const uint32_t ids[4], unsigned fclass, unsigned fcode,
                 const std::vector<McsParam>& params) {
    // The order of the appends fixes the offsets: ids at 24, class at 40, code at 42, parameter
    // count at 44, total at 46 and the first parameter at 48.
    Bytes p(24, 0);
    p[0] = kMcso;
    put32(p, 4, receiver);
    putText(p, 8, "", 12);
    for (int i = 0; i < 4; ++i) append32(p, ids[i]);
    append16(p, fclass);
    append16(p, fcode);
    append16(p, static_cast<unsigned>(params.size()));
    // The total is known only after the loop, so a zero holds its place and is overwritten at the
    // end. It includes the 4-byte heads: parameters of 10 and 0 bytes give 18.
    size_t totalAt = p.size();
    append16(p, 0);
    size_t start = p.size();
    for (const McsParam& m : params) {
        // lengthWord changes only the announced length; the data and the packet's total still
        // reflect the real bytes.
        append16(p, m.lengthWord >= 0 ? unsigned(m.lengthWord) : unsigned(m.data.size()));
        append16(p, m.type);
        appendBytes(p, m.data);
    }
    put16(p, totalAt, static_cast<unsigned>(p.size() - start));
    return p;
}

// Size and count are passed apart from the data, so a scenario can announce values that differ
// from what follows.
Bytes mcsData(const std::string& name, const std::string& terminal, unsigned size, char status,
              unsigned count, const Bytes& data) {
    Bytes h(20, 0);
    putText(h, 0, name, 8);
    putText(h, 8, terminal, 4);
    h[12] = ' ';
    h[13] = ' ';
    put16(h, 14, size);
    h[16] = static_cast<unsigned char>(status);
    h[17] = ' ';
    put16(h, 18, count);
    appendBytes(h, data);
    return h;
}

Bytes hubReadPacket(uint32_t receiver, const std::string& group, const std::string& form) {
    Bytes p(64, 0);
    p[0] = kHubRead;
    put32(p, 4, receiver);
    putText(p, 8, "", 8);
    p[20] = ' ';
    // Group and form end at byte 55; the four length words from 56 stay zero, as nothing follows
    // the 64 bytes.
    putText(p, 24, group, 8);
    putText(p, 32, form, 24);
    return p;
}

Bytes hubSendPacket(uint32_t receiver, const std::string& group, const std::string& form,
                    const Bytes& header, const Bytes& page) {
    Bytes p(64, 0);
    p[0] = kHubSend;
    put32(p, 4, receiver);
    putText(p, 24, group, 8);
    // At most 23 characters are copied, so byte 55 stays 0 and the form name always ends in a NUL.
    for (size_t i = 0; i < form.size() && i < 23; ++i) p[32 + i] = form[i];
    put16(p, 60, static_cast<unsigned>(header.size()));
    put16(p, 62, static_cast<unsigned>(page.size()));
    appendBytes(p, header);
    // This separator is counted in neither length: a header of 10 and a page of 20 make 64 + 10 +
    // 1 + 20 = 95 bytes.
    p.push_back(0);
    appendBytes(p, page);
    return p;
}

std::string strip(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    return s.substr(0, n);
}

std::string hex(const Bytes& p) {
    std::string s;
    char buf[3];
    for (unsigned char c : p) {
        snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

static std::string printable(const std::string& s) {
    std::string out;
    // Double quotes become dots too, because describe puts the text between quotes.
    for (char c : s) out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '.';
    return out;
}

std::string checkGatewayPacket(const Bytes& p) {
    if (p.empty()) return "empty packet";
    static const Bytes tail = {9, 0, 24, 80};
    switch (p[0]) {
    case kHello:
        if (p.size() != 16) return "Hello size";
        if (getText(p, 0, 4) != "tDTP" || get16(p, 4) != 33 || p[6] != 'W' || p[7] != 0)
            return "Hello fixed bytes";
        return "";
    case kOpen:
    case kClose:
        if (p.size() != 32) return "session header size";
        if (p[1] || p[2] || p[3] || !std::equal(tail.begin(), tail.end(), p.begin() + 28))
            return "session header fixed bytes";
        return "";
    case kPrst:
        // The size test comes first, so the fixed offsets below can be indexed directly. A CDA of
        // 12 bytes requires exactly 120.
        if (p.size() < 108 || p.size() != 108 + size_t(get32(p, 104))) return "PRST length";
        if (p[21] != 3 || p[22] != 1 || p[68] != 14 || get16(p, 64) != 24 || get16(p, 66) != 80)
            return "PRST fixed bytes";
        return "";
    case kMcso: {
        if (p.size() < 48) return "MCSO size";
        size_t at = 48, total = 0;
        for (unsigned i = 0; i < get16(p, 44); ++i) {
            // Only the head is checked here. A length that runs past the end is caught by the next
            // round or by the comparison after the loop, which also rejects leftover bytes.
            if (at + 4 > p.size()) return "MCSO parameter head past the end";
            size_t len = get16(p, at);
            at += 4 + len;
            total += 4 + len;
        }
        if (at != p.size()) return "MCSO parameters do not fill the packet";
        if (total != get16(p, 46)) return "MCSO total length";
        return "";
    }
    case kHubRead: {
        if (p.size() < 64) return "HubTxRead size";
        size_t total = 64;
        for (int i = 0; i < 4; ++i) total += get16(p, 56 + 2 * i);
        if (total != p.size()) return "HubTxRead lengths";
        return "";
    }
    default: return "unexpected class";
    }
}

std::string describe(const Bytes& p) {
    char buf[256];
    if (p.empty()) return "empty";
    int cls = p[0];
    switch (cls) {
    case kHello:
        snprintf(buf, sizeof buf, "Hello locap=\"%s\"", printable(getText(p, 8, 8)).c_str());
        break;
    case kOpen:
    case kAccept:
    case kReject:
    case kClose: {
        // Indexed by class number 1 to 4; the empty entry fills index 0.
        static const char* names[] = {"", "Open", "Accept", "Reject", "Close"};
        // Both ends of the terminal range are clamped to the packet size, so a short packet prints
        // fewer digits or none.
        snprintf(buf, sizeof buf, "%s sender=%u receiver=%u locap=\"%s\" term=%s reason=%u",
                 names[cls], get32(p, 4), get32(p, 8), printable(getText(p, 12, 8)).c_str(),
                 hex(Bytes(p.begin() + std::min<size_t>(20, p.size()),
                           p.begin() + std::min<size_t>(28, p.size())))
                     .c_str(),
                 p.size() > 29 ? p[29] : 0);
        break;
    }
    case kPrst:
        snprintf(buf, sizeof buf, "PRST receiver=%u user=\"%s\" pid=\"%s\" trans=\"%s\" cda=%u",
                 get32(p, 4), printable(getText(p, 24, 8)).c_str(),
                 printable(getText(p, 36, 8)).c_str(), printable(getText(p, 96, 8)).c_str(),
                 get32(p, 104));
        break;
    case kPren:
        snprintf(buf, sizeof buf, "PREN receiver=%u reason='%c' cda=%u", get32(p, 4),
                 p.size() > 20 ? p[20] : '?', get32(p, 24));
        break;
    case kProk: snprintf(buf, sizeof buf, "PROK"); break;
    case kMsgo: snprintf(buf, sizeof buf, "MSGO"); break;
    case kMcso:
        snprintf(buf, sizeof buf,
                 "MCSO receiver=%u ids=%u,%u,%u,%u class=%u code=%u params=%u total=%u",
                 get32(p, 4), get32(p, 24), get32(p, 28), get32(p, 32), get32(p, 36),
                 get16(p, 40), get16(p, 42), get16(p, 44), get16(p, 46));
        break;
    case kHubRead:
    case kHubSend:
        // Only the first 8 of the form's 24 bytes are shown.
        snprintf(buf, sizeof buf, "%s receiver=%u group=\"%s\" form=\"%s\" lengths=%u,%u,%u,%u",
                 cls == kHubRead ? "HubTxRead" : "HubTxSend", get32(p, 4),
                 printable(getText(p, 24, 8)).c_str(), printable(strip(getText(p, 32, 8))).c_str(),
                 get16(p, 56), get16(p, 58), get16(p, 60), get16(p, 62));
        break;
    default: snprintf(buf, sizeof buf, "class<%d>", cls); break;
    }
    return buf;
}

}  // namespace zatsim
