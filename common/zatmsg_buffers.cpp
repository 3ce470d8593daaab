// The shared buffers of the message client: the monitor's local memory area,
// the I/O buffer and the CDA buffer, mapped from the monitor's memory units.
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/shmunit.h"
#include "common/zatmsg.h"
#include "common/zatmsg_internal.h"

namespace {

using zatmsg_detail::Area;

// A buffer the monitor handed out: a run of a unit, mapped here.
struct Buffer {
    // Null means nothing is mapped; current and unmap go by this.
    unsigned char* base = nullptr;
    uint32_t size = 0;
    // Kept with size because pmUnmap needs both again.
    int unit = -1;
};

// Only the address is stored; localArea asks vmuSize for the size on each call.
unsigned char* localBase = nullptr;
Buffer io, cda;
// Backs the pointer that getCdaLocal returns, so refilling or clearing it ends that pointer's
// validity.
std::vector<unsigned char> cdaCopy;

void unmap(Buffer* b) {
    if (b->base != nullptr) pmUnmap(b->unit, b->base, b->size);
    *b = Buffer();
}

// Asks the monitor for the buffer of `func` with at least `size` bytes (0: as
// it is) and maps what it names in place of the earlier mapping.
bool ask(int func, uint32_t size, Buffer* b) {
    zatmsg m;
    initMsg(&m);
    m.func = static_cast<int16_t>(func);
    putPrmInt(&m, static_cast<int32_t>(size));
    // m now holds the confirmation in place of the request.
    if (zatSendChkR(&m) != 0) return false;
    const int32_t unit = getPrmInt(&m, 2), offset = getPrmInt(&m, 3), length = getPrmInt(&m, 4);
    // A missing parameter reads as 0, so the count and type are checked before the values are
    // used.
    if (getNumPrms(&m) < 4 || getPrmType(&m, 4) != PRM_INT || offset < 0 || length <= 0) {
        logPrintf("#%s: the monitor named no buffer\n", funcName(func));
        return false;
    }
    // The new run is mapped before the old one is released, so a failure leaves the earlier buffer
    // usable.
    void* addr = pmMap(true, unit, static_cast<uint32_t>(offset), static_cast<uint32_t>(length), nullptr);
    if (addr == nullptr) return false;
    unmap(b);
    b->base = static_cast<unsigned char*>(addr);
    b->size = static_cast<uint32_t>(length);
    b->unit = unit;
    return true;
}

void* current(int func, Buffer* b, uint32_t* size) {
    // The result can be ignored: after a failure base is still null and size 0, which is what the
    // caller gets.
    if (b->base == nullptr) ask(func, 0, b);
    if (size != nullptr) *size = b->size;
    return b->base;
}

int resize(int func, Buffer* b, uint32_t size) {
    if (!ask(func, size, b)) return -1;
    // When the monitor grants less than asked, the call fails but the smaller buffer stays mapped.
    if (b->size >= size) return 0;
    logPrintf("#%s: asked for %u bytes, got %u\n", funcName(func), size, b->size);
    return -1;
}

}  // namespace

Area zatmsg_detail::localArea() {
    const uint32_t size = vmuSize(VMU_LOCAL);
    if (localBase == nullptr || size == 0) return Area();
    return Area{localBase, size};
}

Area zatmsg_detail::ioArea() { return Area{io.base, io.size}; }

Area zatmsg_detail::ioBufferFor(uint32_t need, uint32_t grow) {
    if (current(ZATF_IO_BUFFER, &io, nullptr) == nullptr) return Area();
    // need decides whether to grow, but resize then insists on the full grow size.
    if (io.size < need && resize(ZATF_IO_BUFFER, &io, grow) != 0) return Area();
    return ioArea();
}

void setBaseLvmu(void* base) {
    localBase = static_cast<unsigned char*>(base);
    // The base is kept even so; localArea stays empty until the unit reports a size.
    if (base != nullptr && vmuSize(VMU_LOCAL) == 0) {
        logPrintf("#setBaseLvmu: unit %d is not attached\n", VMU_LOCAL);
    }
}

void* getIoBuffer(uint32_t* size) { return current(ZATF_IO_BUFFER, &io, size); }
int setIoBufferSize(uint32_t size) { return resize(ZATF_IO_BUFFER, &io, size); }
void unmapIoBuffer() { unmap(&io); }

void* getCdaBuffer(uint32_t* size) { return current(ZATF_CDA_BUFFER, &cda, size); }
int setCdaBufferSize(uint32_t size) { return resize(ZATF_CDA_BUFFER, &cda, size); }

void unmapCdaBuffer() {
    unmap(&cda);
    cdaCopy.clear();
}

const void* getCdaLocal(uint32_t* size) {
    uint32_t n = 0;
    const unsigned char* p = static_cast<const unsigned char*>(getCdaBuffer(&n));
    if (size != nullptr) *size = n;
    if (p == nullptr) return nullptr;
    cdaCopy.assign(p, p + n);
    return cdaCopy.data();
}

int passCdaForward(const void* data, uint32_t len) {
    if (data != nullptr) {
        uint32_t have = 0;
        if (getCdaBuffer(&have) == nullptr) return -1;
        if (have < len && setCdaBufferSize(len) != 0) return -1;
        // cda.base is read only now because growing may have moved the buffer. memmove allows data
        // to overlap it.
        memmove(cda.base, data, len);
    }
    zatmsg m;
    initMsg(&m);
    m.func = ZATF_CDA_FORWARD;
    // With null data the buffer's content is left alone and only the length is sent.
    putPrmInt(&m, static_cast<int32_t>(len));
    return zatSendChk(&m);
}
