// Monitor messages: building, reading and the wire form.
#include "common/zatmsg.h"

#include <cstring>

#include "common/log.h"
#include "common/numstore.h"
#include "common/zatmsg_internal.h"

namespace {

using zatmsg_detail::Area;

enum { kDesc = 8, kBigDesc = 8 };

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
int pad4(int n) { return (n + 3) & ~3; }

// The monitor's records are in the processor's own byte order.
void putNative16(uint16_t v, unsigned char* p) { memcpy(p, &v, sizeof v); }
void putNative32(uint32_t v, unsigned char* p) { memcpy(p, &v, sizeof v); }
// Copying the bytes lets a field be read at any alignment.
uint16_t getNative16(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t getNative32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Descriptor fields.
uint16_t descSize(const unsigned char* d) { return getNative16(d); }
uint16_t descType(const unsigned char* d) { return getNative16(d + 2); }
uint32_t descOffset(const unsigned char* d) { return getNative32(d + 4); }
uint32_t bigSize(const unsigned char* d) { return getNative32(d + kDesc); }
uint32_t bigOffset(const unsigned char* d) { return getNative32(d + kDesc + 4); }

// Appends a descriptor (its data word already in wire form) and the bytes that
// follow it, when it fits; returns its offset or -1.
int append(zatmsg* msg, int type, uint32_t size, const unsigned char data[4], const void* bytes, int nbytes) {
    // A negative len, possible in a damaged message, would put the descriptor in front of text.
    if (msg->len < 0 || msg->len >= ZATMSG_PRM_LIMIT) return -1;
    const int need = kDesc + pad4(nbytes);
    // The padding counts too: with len at 500, a 5-byte string needs 8 + 8 bytes, which would end
    // at 516, so it is refused.
    if (msg->len + need > ZATMSG_TEXT) return -1;
    unsigned char* d = msg->text + msg->len;
    // The field holds 16 bits. Callers pass at most 65535 here; the big form passes 0 and carries
    // its size in the block that follows.
    putNative16(static_cast<uint16_t>(size), d);
    putNative16(static_cast<uint16_t>(type), d + 2);
    memcpy(d + 4, data, 4);
    if (nbytes > 0) {
        memcpy(d + kDesc, bytes, static_cast<size_t>(nbytes));
        // Zeroes the padding so that no stale bytes travel with the message.
        memset(d + kDesc + nbytes, 0, static_cast<size_t>(pad4(nbytes) - nbytes));
    }
    const int at = msg->len;
    // len and prms change only once the parameter is written, so a refused append leaves the
    // message as it was.
    msg->len = static_cast<int16_t>(msg->len + need);
    msg->prms++;
    return at;
}

int appendOffset(zatmsg* msg, int type, uint32_t size, uint32_t offset) {
    unsigned char data[4];
    putNative32(offset, data);
    return append(msg, type, size, data, nullptr, 0);
}

// Bytes a descriptor takes in text (with inline data or the big-string block).
int span(const unsigned char* d) {
    const int type = descType(d);
    // A zero offset marks the bytes as inline: a size of 5 then takes 8 + 8 = 16 bytes of text.
    // With any other offset the string lies elsewhere and the descriptor stands alone.
    if (type == PRM_STR && descOffset(d) == 0) return kDesc + pad4(descSize(d));
    if (type == PRM_STR_BIG) return kDesc + kBigDesc;
    return kDesc;
}

const void* inArea(const Area& a, uint32_t off, uint32_t size) {
    // Comparing size with what remains after off avoids a sum that could wrap. In an area of 100
    // bytes, offset 90 with size 10 passes and size 11 does not.
    if (a.base == nullptr || off > a.size || size > a.size - off) return nullptr;
    return a.base + off;
}

// A string copied into the I/O buffer at the message's index: type 5, or
// type 10 with a size and offset block when it is longer than 65000 bytes.
int putPrmStrIo(zatmsg* msg, const unsigned char* p, uint32_t len) {
    if (msg->index < 0) return -1;
    const uint32_t at = static_cast<uint32_t>(msg->index);
    // The buffer must hold at + len bytes; if it has to grow, 256 more are requested to leave room
    // for later strings. Index 1000 and length 500 need 1500 and ask for 1756.
    const Area io = zatmsg_detail::ioBufferFor(at + len, at + len + 256);
    if (io.base == nullptr) {
        logPrintf("#putPrmStr: %u bytes do not fit in the I/O buffer at %d\n", len, msg->index);
        return -1;
    }
    int rc;
    // Up to the limit the length fits the descriptor's 16-bit size; beyond it, size and offset go
    // into the extra block and the descriptor's own fields stay 0.
    if (len > ZATMSG_BIG) {
        unsigned char big[kBigDesc];
        putNative32(len, big);
        putNative32(at, big + 4);
        const unsigned char none[4] = {0, 0, 0, 0};
        rc = append(msg, PRM_STR_BIG, 0, none, big, kBigDesc);
    } else {
        rc = appendOffset(msg, PRM_STR_IO, len, at);
    }
    // The descriptor is appended before the copy, so when text is full neither the buffer's
    // content nor index has changed.
    if (rc < 0) return -1;
    memcpy(io.base + at, p, len);
    // The next string starts right behind this one, without padding.
    msg->index = static_cast<int32_t>(at + len);
    return 0;
}

}  // namespace

void initMsg(zatmsg* msg) { memset(msg, 0, sizeof *msg); }

int putPrmChar(zatmsg* msg, char c) {
    const unsigned char data[4] = {static_cast<unsigned char>(c), 0, 0, 0};
    return append(msg, PRM_CHAR, 1, data, nullptr, 0) < 0 ? -1 : 0;
}

int putPrmShort(zatmsg* msg, int16_t v) {
    unsigned char data[4] = {0, 0, 0, 0};
    // Only the first two bytes of the data word carry a short; the other two keep the zeroes set
    // above.
    mstshort(v, data);
    return append(msg, PRM_SHORT, 2, data, nullptr, 0) < 0 ? -1 : 0;
}

int putPrmInt(zatmsg* msg, int32_t v) {
    unsigned char data[4];
    mstint(v, data);
    return append(msg, PRM_INT, 4, data, nullptr, 0) < 0 ? -1 : 0;
}

int putPrmLong(zatmsg* msg, int32_t v) { return putPrmInt(msg, v); }

int putPrmStr(zatmsg* msg, const void* data, int len) {
    if (data == nullptr) return -1;
    // The terminating NUL is counted, so "name" is sent as 5 bytes.
    if (len < 0) len = static_cast<int>(strlen(static_cast<const char*>(data))) + 1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const Area local = zatmsg_detail::localArea();
    // These are the same limits that append applies, worked out beforehand so that a string that
    // does not fit can take another route.
    const bool fitsInline = len <= 0xffff && msg->len >= 0 &&
                            msg->len + kDesc + pad4(len) <= ZATMSG_TEXT && msg->len < ZATMSG_PRM_LIMIT;
    const unsigned char none[4] = {0, 0, 0, 0};
    if (local.base != nullptr) {
        // This covers lengths up to 20: 21 pads to 24 and goes by offset even when text has room.
        // A short string that no longer fits inline also goes on to the routes below, which need
        // less room in text.
        if (pad4(len) < 24 && fitsInline) return append(msg, PRM_STR, static_cast<uint32_t>(len), none, p, len) < 0 ? -1 : 0;
        const uintptr_t from = reinterpret_cast<uintptr_t>(p);
        const uintptr_t base = reinterpret_cast<uintptr_t>(local.base);
        // from >= base is tested first so that the subtractions cannot wrap. The whole string must
        // lie in the area, not just its start, and the comparison uses integers because ordering
        // pointers into unrelated objects is unspecified.
        if (len <= 0xffff && from >= base && from - base <= local.size &&
            static_cast<uint32_t>(len) <= local.size - (from - base)) {
            return appendOffset(msg, PRM_STR_LOCAL, static_cast<uint32_t>(len), static_cast<uint32_t>(from - base)) < 0 ? -1 : 0;
        }
        return putPrmStrIo(msg, p, static_cast<uint32_t>(len));
    }
    if (fitsInline && append(msg, PRM_STR, static_cast<uint32_t>(len), none, p, len) >= 0) return 0;
    logPrintf("#putPrmStr: %d bytes do not fit in the message\n", len);
    return -1;
}

int getNumPrms(const zatmsg* msg) { return msg->prms; }

const unsigned char* getPrm(const zatmsg* msg, int i) {
    // len may come from a received message, so it is checked before the walk relies on it.
    if (i < 1 || i > msg->prms || msg->len < 0 || msg->len > ZATMSG_TEXT) return nullptr;
    int at = 0;
    // Descriptors differ in length, so the i-th is found by stepping over those before it. After a
    // char (8 bytes) and an inline 5-byte string (16), the third starts at 24. Each step advances
    // at least 8 bytes, so the checks against len also bound the loop.
    for (int k = 1;; ++k) {
        // The whole descriptor must be in use before span reads its type and size.
        if (at + kDesc > msg->len) return nullptr;
        const unsigned char* d = msg->text + at;
        const int n = span(d);
        if (at + n > msg->len) return nullptr;  // inline bytes beyond the text in use
        if (k == i) return d;
        at += n;
    }
}

int getPrmType(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return -1;
    const int type = descType(d);
    return (type == PRM_STR_LOCAL || type == PRM_STR_IO || type == PRM_STR_BIG) ? PRM_STR : type;
}

int getPrmLen(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return -1;
    switch (descType(d)) {
        case PRM_CHAR: return 1;
        case PRM_SHORT: return 2;
        case PRM_INT: return 4;
        // A size that an int cannot hold is reported as -1.
        case PRM_STR_BIG: return bigSize(d) > INT32_MAX ? -1 : static_cast<int>(bigSize(d));
        default: return descSize(d);
    }
}

char getPrmChar(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    // The type is not checked, and 0 also stands for a missing parameter; a caller that must tell
    // them apart asks getPrmType. The short and int readers behave the same way.
    return d ? static_cast<char>(d[4]) : 0;
}

int16_t getPrmShort(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    return d ? mldshort(d + 4) : 0;
}

int32_t getPrmInt(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    return d ? mldint(d + 4) : 0;
}

int32_t getPrmLong(const zatmsg* msg, int i) { return getPrmInt(msg, i); }

int32_t getPrmAdrs(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return -1;
    const int type = descType(d);
    if (type == PRM_STR_LOCAL || type == PRM_STR_IO || (type == PRM_STR && descOffset(d) != 0)) {
        return static_cast<int32_t>(descOffset(d));
    }
    if (type == PRM_STR_BIG) return static_cast<int32_t>(bigOffset(d));
    return -1;
}

const void* getPrmPtr(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    // A PRM_STR with an offset has no bytes behind its descriptor, so it gets null here;
    // getPrmSafePtr resolves that kind.
    if (!d || descType(d) != PRM_STR || descOffset(d) != 0) return nullptr;
    return d + kDesc;
}

const void* getPrmSafePtr(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return nullptr;
    switch (descType(d)) {
        case PRM_STR:
            if (descOffset(d) == 0) return d + kDesc;
            return inArea(zatmsg_detail::localArea(), descOffset(d), descSize(d));
        case PRM_STR_LOCAL: return inArea(zatmsg_detail::localArea(), descOffset(d), descSize(d));
        // ioArea gives the mapping as it stands and asks the monitor for nothing, so this is null
        // until the process has mapped its I/O buffer.
        case PRM_STR_IO: return inArea(zatmsg_detail::ioArea(), descOffset(d), descSize(d));
        case PRM_STR_BIG: return inArea(zatmsg_detail::ioArea(), bigOffset(d), bigSize(d));
        default: return nullptr;
    }
}

int getPrmStr(const zatmsg* msg, int i, void* out, int size) {
    if (getPrmType(msg, i) != PRM_STR || size < 0) return -1;
    const void* p = getPrmSafePtr(msg, i);
    if (!p) return -1;
    // The length cannot be -1 here: that would take a big string above INT32_MAX bytes, which
    // inArea has refused because the I/O buffer's size came from a positive int32.
    int n = getPrmLen(msg, i);
    if (n > size) n = size;
    memcpy(out, p, static_cast<size_t>(n));
    return n;
}

int getPrmStrsz(const zatmsg* msg, int i, char* out, int size) {
    if (size < 1) return -1;
    const int n = getPrmStr(msg, i, out, size - 1);
    // out gets a terminator on failure as well, leaving an empty string. With size 10, at most 9
    // bytes are copied and the NUL goes behind them.
    out[n < 0 ? 0 : n] = '\0';
    return n;
}

void dumpTipMsg(const char* title, const zatmsg* msg) {
    logPrintf("#%s: to P%ld from P%d Q%d M%d func %s/%d prms %d len %d index %d\n",
              title ? title : "Msg", msg->pri, msg->pid, msg->qid, msg->mid, funcName(msg->func),
              msg->subfunc, msg->prms, msg->len, msg->index);
    for (int i = 1; i <= msg->prms; ++i) {
        const int type = getPrmType(msg, i);
        if (type < 0) {
            logPrintf("~  %d: damaged parameter area\n", i);
            // Later parameters can only be reached by stepping over this one, so they would fail
            // too.
            break;
        }
        if (type == PRM_CHAR) logPrintf("~  %d: char '%c'\n", i, getPrmChar(msg, i));
        else if (type == PRM_SHORT) logPrintf("~  %d: short %d\n", i, getPrmShort(msg, i));
        else if (type == PRM_INT) logPrintf("~  %d: int %d\n", i, getPrmInt(msg, i));
        else if (type == PRM_STR) {
            const void* p = getPrmSafePtr(msg, i);
            const int n = getPrmLen(msg, i);
            // At most 80 bytes of a string are logged.
            if (p) logDumpChar("", p, n > 80 ? 80 : n);
            else logPrintf("~  %d: string of %d bytes out of reach\n", i, n);
        } else {
            logPrintf("~  %d: type %d\n", i, type);
        }
    }
}

// body needs room for up to ZATMSG_MAX bytes. pri is not written, since it travels as the message
// type in front of the body.
int zatmsgPack(const zatmsg* msg, unsigned char* body) {
    putNative32(static_cast<uint32_t>(msg->pid), body);
    putNative32(static_cast<uint32_t>(msg->qid), body + 4);
    putNative32(static_cast<uint32_t>(msg->mid), body + 8);
    putNative16(static_cast<uint16_t>(msg->func), body + 12);
    putNative16(static_cast<uint16_t>(msg->subfunc), body + 14);
    putNative16(static_cast<uint16_t>(msg->prms), body + 16);
    putNative16(static_cast<uint16_t>(msg->len), body + 18);
    putNative32(static_cast<uint32_t>(msg->index), body + 20);
    const int most = ZATMSG_TEXT;
    // Keeps the copy within text whatever len says; a len of 40 gives a body of 64 bytes.
    const int len = msg->len < 0 ? 0 : msg->len > most ? most : msg->len;
    memcpy(body + ZATMSG_HDR, msg->text, static_cast<size_t>(len));
    return len + ZATMSG_HDR;
}

bool zatmsgUnpack(const unsigned char* body, int n, long type, zatmsg* msg, const char* file, int line) {
    // The header is read only if all of it arrived; otherwise -1 makes the check below fail. The
    // signed cast turns 0xffff into -1, which is refused as well.
    const int len = n >= ZATMSG_HDR ? static_cast<int16_t>(getNative16(body + 18)) : -1;
    const int prms = n >= ZATMSG_HDR ? static_cast<int16_t>(getNative16(body + 16)) : -1;
    // For a len of 40, both 64 and 68 bytes are accepted; the 4 extra bytes are not read.
    if (len < 0 || len > ZATMSG_TEXT || prms < 0 || (n != len + 24 && n != len + 28)) {
        logPrintf("#%s:%d PROBLEM msgrcv: got %d expected %d; len:%d prms:%d\n", file, line, n,
                  len + 24, len, prms);
        return false;
    }
    // msg is first touched here, so a refused body leaves it unchanged. Clearing it also zeroes
    // the text beyond len.
    initMsg(msg);
    msg->pri = type;
    msg->pid = static_cast<int32_t>(getNative32(body));
    msg->qid = static_cast<int32_t>(getNative32(body + 4));
    msg->mid = static_cast<int32_t>(getNative32(body + 8));
    msg->func = static_cast<int16_t>(getNative16(body + 12));
    msg->subfunc = static_cast<int16_t>(getNative16(body + 14));
    msg->prms = static_cast<int16_t>(prms);
    msg->len = static_cast<int16_t>(len);
    msg->index = static_cast<int32_t>(getNative32(body + 20));
    memcpy(msg->text, body + ZATMSG_HDR, static_cast<size_t>(len));
    return true;
}
