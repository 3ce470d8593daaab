// Monitor messages: building, reading and the wire form.
#include "common/zatmsg.h"

#include <cstring>

#include "common/log.h"
#include "common/numstore.h"

namespace {

enum { kDesc = 8, kBigDesc = 8 };

struct Area {
    const unsigned char* base = nullptr;
    uint32_t size = 0;
};
Area localArea, ioArea;

int pad4(int n) { return (n + 3) & ~3; }

// Appends a descriptor (and inline bytes) when it fits; returns its offset or -1.
int append(zatmsg* msg, int type, uint32_t size, uint32_t data, const void* bytes, int nbytes) {
    if (msg->len >= ZATMSG_PRM_LIMIT) return -1;
    const int need = kDesc + pad4(nbytes);
    if (msg->len + need > ZATMSG_TEXT) return -1;
    unsigned char* d = msg->text + msg->len;
    mstushort(size, d);
    mstushort(static_cast<uint32_t>(type), d + 2);
    mstuint(data, d + 4);
    if (nbytes > 0) {
        memcpy(d + kDesc, bytes, static_cast<size_t>(nbytes));
        memset(d + kDesc + nbytes, 0, static_cast<size_t>(pad4(nbytes) - nbytes));
    }
    const int at = msg->len;
    msg->len = static_cast<int16_t>(msg->len + need);
    msg->prms++;
    return at;
}

// Bytes a descriptor takes in text (with inline data or the big-string block).
int span(const unsigned char* d) {
    const int type = mldushort(d + 2);
    if (type == PRM_STR && mlduint(d + 4) == 0) return kDesc + pad4(mldushort(d));
    if (type == PRM_STR_BIG) return kDesc + kBigDesc;
    return kDesc;
}

const void* inArea(const Area& a, uint32_t off, uint32_t size) {
    if (a.base == nullptr || off > a.size || size > a.size - off) return nullptr;
    return a.base + off;
}

}  // namespace

void setBaseLvmu(void* base, uint32_t size) {
    localArea.base = static_cast<const unsigned char*>(base);
    localArea.size = base ? size : 0;
}

void setIoBufferArea(void* base, uint32_t size) {
    ioArea.base = static_cast<const unsigned char*>(base);
    ioArea.size = base ? size : 0;
}

void initMsg(zatmsg* msg) { memset(msg, 0, sizeof *msg); }

int putPrmChar(zatmsg* msg, char c) {
    const uint32_t data = static_cast<uint32_t>(static_cast<unsigned char>(c)) << 24;
    return append(msg, PRM_CHAR, 1, data, nullptr, 0) < 0 ? -1 : 0;
}

int putPrmShort(zatmsg* msg, int16_t v) {
    const uint32_t data = static_cast<uint32_t>(static_cast<uint16_t>(v)) << 16;
    return append(msg, PRM_SHORT, 2, data, nullptr, 0) < 0 ? -1 : 0;
}

int putPrmInt(zatmsg* msg, int32_t v) {
    return append(msg, PRM_INT, 4, static_cast<uint32_t>(v), nullptr, 0) < 0 ? -1 : 0;
}

int putPrmLong(zatmsg* msg, int32_t v) { return putPrmInt(msg, v); }

// A string copied into the shared I/O buffer at the message's index: type 5,
// or type 10 with a size and offset block when it is longer than 65000 bytes.
int putPrmStrIo(zatmsg* msg, const unsigned char* p, uint32_t len) {
    const uint32_t at = static_cast<uint32_t>(msg->index);
    if (ioArea.base == nullptr || msg->index < 0 || at > ioArea.size || len > ioArea.size - at) {
        logPrintf("#putPrmStr: %u bytes do not fit in the I/O buffer at %d\n", len, msg->index);
        return -1;
    }
    int rc;
    if (len > ZATMSG_BIG) {
        unsigned char big[kBigDesc];
        mstuint(len, big);
        mstuint(at, big + 4);
        rc = append(msg, PRM_STR_BIG, 0, 0, big, kBigDesc);
    } else {
        rc = append(msg, PRM_STR_IO, len, at, nullptr, 0);
    }
    if (rc < 0) return -1;
    memcpy(const_cast<unsigned char*>(ioArea.base) + at, p, len);
    msg->index = static_cast<int32_t>(at + len);
    return 0;
}

int putPrmStr(zatmsg* msg, const void* data, int len) {
    if (data == nullptr) return -1;
    if (len < 0) len = static_cast<int>(strlen(static_cast<const char*>(data))) + 1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (localArea.base != nullptr) {
        if (p >= localArea.base && static_cast<uint32_t>(len) <= localArea.size &&
            static_cast<uint32_t>(p - localArea.base) <= localArea.size - static_cast<uint32_t>(len)) {
            const uint32_t off = static_cast<uint32_t>(p - localArea.base);
            if (len > 0xffff) return putPrmStrIo(msg, p, static_cast<uint32_t>(len));
            return append(msg, PRM_STR_LOCAL, static_cast<uint32_t>(len), off, nullptr, 0) < 0 ? -1 : 0;
        }
        if (pad4(len) >= 24 || msg->len + kDesc + pad4(len) > ZATMSG_PRM_LIMIT) {
            return putPrmStrIo(msg, p, len);
        }
    }
    if (len <= 0xffff && append(msg, PRM_STR, static_cast<uint32_t>(len), 0, data, len) >= 0) return 0;
    logPrintf("#putPrmStr: %d bytes do not fit in the message\n", len);
    return -1;
}

int getNumPrms(const zatmsg* msg) { return msg->prms; }

const unsigned char* getPrm(const zatmsg* msg, int i) {
    if (i < 1 || i > msg->prms || msg->len < 0 || msg->len > ZATMSG_TEXT) return nullptr;
    int at = 0;
    for (int k = 1;; ++k) {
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
    const int type = mldushort(d + 2);
    return (type == PRM_STR_LOCAL || type == PRM_STR_IO || type == PRM_STR_BIG) ? PRM_STR : type;
}

int getPrmLen(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return -1;
    switch (mldushort(d + 2)) {
        case PRM_CHAR: return 1;
        case PRM_SHORT: return 2;
        case PRM_INT: return 4;
        case PRM_STR_BIG: return static_cast<int>(mlduint(d + kDesc));
        default: return mldushort(d);
    }
}

char getPrmChar(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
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
    const int type = mldushort(d + 2);
    if (type == PRM_STR_LOCAL || type == PRM_STR_IO || (type == PRM_STR && mlduint(d + 4) != 0)) {
        return mldint(d + 4);
    }
    if (type == PRM_STR_BIG) return mldint(d + kDesc + 4);
    return -1;
}

const void* getPrmPtr(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d || mldushort(d + 2) != PRM_STR || mlduint(d + 4) != 0) return nullptr;
    return d + kDesc;
}

const void* getPrmSafePtr(const zatmsg* msg, int i) {
    const unsigned char* d = getPrm(msg, i);
    if (!d) return nullptr;
    const uint32_t size = static_cast<uint32_t>(getPrmLen(msg, i));
    switch (mldushort(d + 2)) {
        case PRM_STR:
            if (mlduint(d + 4) == 0) return d + kDesc;
            return inArea(localArea, mlduint(d + 4), size);
        case PRM_STR_LOCAL: return inArea(localArea, mlduint(d + 4), size);
        case PRM_STR_IO: return inArea(ioArea, mlduint(d + 4), size);
        case PRM_STR_BIG: return inArea(ioArea, mlduint(d + kDesc + 4), size);
        default: return nullptr;
    }
}

int getPrmStr(const zatmsg* msg, int i, void* out, int size) {
    if (getPrmType(msg, i) != PRM_STR || size < 0) return -1;
    const void* p = getPrmSafePtr(msg, i);
    if (!p) return -1;
    int n = getPrmLen(msg, i);
    if (n > size) n = size;
    memcpy(out, p, static_cast<size_t>(n));
    return n;
}

int getPrmStrsz(const zatmsg* msg, int i, char* out, int size) {
    if (size < 1) return -1;
    const int n = getPrmStr(msg, i, out, size - 1);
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
            break;
        }
        if (type == PRM_CHAR) logPrintf("~  %d: char '%c'\n", i, getPrmChar(msg, i));
        else if (type == PRM_SHORT) logPrintf("~  %d: short %d\n", i, getPrmShort(msg, i));
        else if (type == PRM_INT) logPrintf("~  %d: int %d\n", i, getPrmInt(msg, i));
        else if (type == PRM_STR) {
            const void* p = getPrmSafePtr(msg, i);
            const int n = getPrmLen(msg, i);
            if (p) logDumpChar("", p, n > 80 ? 80 : n);
            else logPrintf("~  %d: string of %d bytes out of reach\n", i, n);
        } else {
            logPrintf("~  %d: type %d\n", i, type);
        }
    }
}

int zatmsgPack(const zatmsg* msg, unsigned char* body) {
    mstint(msg->pid, body);
    mstint(msg->qid, body + 4);
    mstint(msg->mid, body + 8);
    mstshort(msg->func, body + 12);
    mstshort(msg->subfunc, body + 14);
    mstshort(msg->prms, body + 16);
    mstshort(msg->len, body + 18);
    mstint(msg->index, body + 20);
    const int most = ZATMSG_TEXT;
    const int len = msg->len < 0 ? 0 : msg->len > most ? most : msg->len;
    memcpy(body + ZATMSG_HDR, msg->text, static_cast<size_t>(len));
    return len + ZATMSG_HDR;
}

bool zatmsgUnpack(const unsigned char* body, int n, long type, zatmsg* msg, const char* file, int line) {
    const int len = n >= ZATMSG_HDR ? mldshort(body + 18) : -1;
    const int prms = n >= ZATMSG_HDR ? mldshort(body + 16) : -1;
    if (len < 0 || len > ZATMSG_TEXT || prms < 0 || (n != len + 24 && n != len + 28)) {
        logPrintf("#%s:%d PROBLEM msgrcv: got %d expected %d; len:%d prms:%d\n", file, line, n,
                  len + 24, len, prms);
        return false;
    }
    initMsg(msg);
    msg->pri = type;
    msg->pid = mldint(body);
    msg->qid = mldint(body + 4);
    msg->mid = mldint(body + 8);
    msg->func = mldshort(body + 12);
    msg->subfunc = mldshort(body + 14);
    msg->prms = static_cast<int16_t>(prms);
    msg->len = static_cast<int16_t>(len);
    msg->index = mldint(body + 20);
    memcpy(msg->text, body + ZATMSG_HDR, static_cast<size_t>(len));
    return true;
}
