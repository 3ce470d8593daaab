// Shared-memory units of the transaction monitor, seen from a client process.
//
// The monitor keeps its global data and buffers in up to three units, each a
// System V shared-memory segment or a range of a mapped file. Pages of a unit
// are handed out by a page-map allocator whose map lies at the start of the
// unit itself: one 4-byte entry (two big-endian 16-bit words, bit 15 = "free")
// per page.
//
//   entry 0             word 0: first page of the free list (0: none),
//                       word 1: number of pages
//   used run, n pages   first and last entry: n, owner
//   free run, n >= 2    first entry: next run | free, previous run;
//                       second and last entry: n | free
//   free run, 1 page    next run | free, previous run | free
//
// The unit table lies in the global area (the memory named by ZATVMEM, or the
// first unit of a boot description) at VMU_TABLE_OFFSET: three descriptors of
// 12 bytes, each type, parameter and size as big-endian 32-bit words.
#ifndef ZAT_COMMON_SHMUNIT_H
#define ZAT_COMMON_SHMUNIT_H

#include <cstddef>
#include <cstdint>

enum { VMU_COUNT = 3, VMU_SHM = 1, VMU_MMAP = 2 };
enum { VMU_TABLE_OFFSET = 64, VMU_DESC_SIZE = 12 };
enum { PM_MIN_PAGES = 2, PM_MAX_PAGES = 32768 };

struct vmu {
    int32_t vmuType;    // VMU_SHM or VMU_MMAP (0: unused)
    uint32_t vmuParam;  // segment id, or byte offset in the mapped file
    uint32_t size;      // bytes
};

// A boot description: the units and the device that holds mapped-file units.
struct VmuBoot {
    vmu unit[VMU_COUNT];
    char device[128];
};

// Reads and writes one descriptor of a unit table (12 bytes at `at`).
void vmuLoad(const void* at, vmu* out);
void vmuStore(const vmu& in, void* at);

// Attaches the global area once per process and reads its unit table. With
// ZATVMEM set it names the area ("S<hex id>" or "M<hex size>/<hex offset>");
// otherwise the first unit of `boot` is attached and ZATVMEM exported.
bool setupVmu(bool writable, const VmuBoot* boot);
// Detaches and removes the shared-memory units of `boot` (null: of the
// attached unit table) and closes the mapped file; true when every step worked.
bool destroyVmu(const VmuBoot* boot);
// Base address of the attached global area, or null.
void* vmuGlobal();
// Size in bytes of unit vmuIndex of the attached unit table; 0 when unknown.
uint32_t vmuSize(int vmuIndex);

// The descriptor of the mapped file: ZATMMAPFD when set, else `device` opened
// for reading and writing and its descriptor exported. -1 on failure.
int openMmap(const char* device);

// Address of `offset` in unit vmuIndex, mapping it as needed (size 0: the
// unit's size). forceAddr is a hint: a clash with an existing mapping fails.
// Returns null on failure.
void* pmMap(bool writable, int vmuIndex, uint32_t offset, uint32_t size, void* forceAddr);
void pmUnmap(int vmuIndex, void* addr, uint32_t size);
// Maps the pages that hold the unit's page map.
void* pmGetMap(int vmuIndex);

// Sets up an empty page map for a unit of nbytes (2 to 32768 pages).
bool pmInit(int vmuIndex, uint32_t nbytes);
// Byte offset of a run of whole pages for nbytes, or 0.
uint32_t pmAlloc(int vmuIndex, uint32_t nbytes, int owner);
// Frees the run at offset; clrAddr (when given) is where the run is mapped
// and gets its first bytes (up to the pmMaxClear limit) cleared.
void pmFree(int vmuIndex, uint32_t offset, void* clrAddr);
// Free bytes of the unit; *largest (when given) gets the largest free run.
uint32_t pmAvail(int vmuIndex, uint32_t* largest);
// Walks the free list; true when the map is sound.
bool pmCheck(int vmuIndex);
// Logs the page map, one line per run.
void pmSnap(int vmuIndex);
// Sets the most bytes cleared by pmFree (0: the whole run); returns the old limit.
uint32_t pmMaxClear(uint32_t max);

// ptr + off, except that an address within 39 bytes of the global area's base
// is refused (history line) and ptr is returned.
void* badAddrOf(const char* file, int line, void* ptr, long off);

// Logs "# <text>" and appends a dated line to "log/HISTORY" under the Zatrun root.
void writeHistory(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one line (a date in the given form, then text) to the history file.
void appendHistory(const char* line);

#endif
