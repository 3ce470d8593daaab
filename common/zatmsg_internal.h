// What the files of the message client share: where the monitor's memory
// areas are mapped in this process.
#ifndef ZAT_COMMON_ZATMSG_INTERNAL_H
#define ZAT_COMMON_ZATMSG_INTERNAL_H

#include <cstdint>

struct zatmsg;

namespace zatmsg_detail {

struct Area {
    unsigned char* base = nullptr;  // null: not mapped
    uint32_t size = 0;
};

// The monitor's local memory area as set by setBaseLvmu.
Area localArea();
// The I/O buffer as mapped now (nothing is asked of the monitor).
Area ioArea();
// The I/O buffer with room for `need` bytes: asked of the monitor, or grown
// by a request to `grow` bytes when too small. An empty area when that fails.
Area ioBufferFor(uint32_t need, uint32_t grow);

// Addresses msg as a request to toPid with replies expected on replyQid.
void addressRequest(zatmsg* msg, long toPid, int replyQid);
// Records sig in the signal ring again (for waitsig).
void recordSignalAgain(int sig);

}  // namespace zatmsg_detail

#endif
