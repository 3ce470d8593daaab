// Shared-memory units: attaching the monitor's memory and its page-map allocator.
#include "common/shmunit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/datetime.h"
#include "common/environ.h"
#include "common/log.h"
#include "common/numstore.h"
#include "common/zatrun_env.h"

namespace {

// The top bit is a flag in page map entries, which leaves 15 bits for page numbers and run
// lengths. The page count in word 1 of entry 0 is read without this mask, so it can reach 32768.
constexpr uint16_t kFree = 0x8000;
constexpr uint16_t kMask = 0x7fff;

// shmAddr is set once, by the first pmMap of a segment unit. mapAddr remembers only a mapping that
// starts at offset 0 of its unit; mappings at other offsets are tracked by the caller alone.
struct UnitState {
    void* shmAddr = nullptr;   // attach address of a shared-memory unit
    void* mapAddr = nullptr;   // mapping of the page map (mapped-file units)
    uint32_t mapSize = 0;
};

// What this process knows about its attachment. destroyVmu puts everything but maxClear back to
// these defaults, after which setupVmu can run again.
struct State {
    bool setupDone = false;
    bool setupOk = false;
    bool writable = false;
    bool globalIsShm = false;
    char* global = nullptr;
    uint32_t globalSize = 0;
    vmu table[VMU_COUNT] = {};
    UnitState unit[VMU_COUNT];
    int mmapFd = -1;
    uint32_t maxClear = 0;
    char envVmem[64] = {};
    char envFd[32] = {};
};

State st;

uint32_t pageSize() {
    static uint32_t size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The table starts out zeroed, so each unit is refused here until setupVmu has read the real
// descriptors.
bool validIndex(int idx) {
    if (idx >= 0 && idx < VMU_COUNT && st.table[idx].vmuType != 0) return true;
    logPrintf("#pmMap: unknown vmu %d\n", idx);
    return false;
}

// ---- The page map ----

// One unit's page map, addressed entry by entry.
struct PageMap {
    unsigned char* base = nullptr;
    uint32_t pages = 0;     // from entry 0
    uint32_t mapPages = 0;  // pages that hold the map itself

    uint16_t w0(uint32_t p) const { return mldushort(base + 4 * p); }
    uint16_t w1(uint32_t p) const { return mldushort(base + 4 * p + 2); }
    void set(uint32_t p, uint16_t a, uint16_t b) const {
        mstushort(a, base + 4 * p);
        mstushort(b, base + 4 * p + 2);
    }
    uint32_t head() const { return w0(0); }
    void setHead(uint32_t p) const { mstushort(static_cast<uint16_t>(p), base); }
    bool isFree(uint32_t p) const { return (w0(p) & kFree) != 0; }
    bool singleton(uint32_t p) const { return (w1(p) & kFree) != 0; }
    uint32_t next(uint32_t p) const { return w0(p) & kMask; }
    uint32_t prev(uint32_t p) const { return w1(p) & kMask; }
    // Length of the free run starting at p; 0 when it does not fit the map.
    uint32_t freeLen(uint32_t p) const {
        // The singleton flag has to be tested first: a one-page run has no second entry, and entry
        // p + 1 already belongs to the next run.
        if (singleton(p)) return 1;
        if (p + 1 >= pages) return 0;
        uint32_t len = w0(p + 1) & kMask;
        return (len >= 2 && p + len <= pages) ? len : 0;
    }
    // Page 0 stands for the list head, whose link is stored without the free bit. A run with
    // previous link 0 can therefore be relinked with the same call as one in the middle of the
    // list.
    void setNext(uint32_t p, uint32_t n) const {
        if (p == 0) setHead(n); else mstushort(static_cast<uint16_t>(n | kFree), base + 4 * p);
    }
    void setPrev(uint32_t p, uint32_t v) const {
        if (p == 0) return;
        // The singleton flag shares this word with the back link and must survive the change, or
        // freeLen would look for a length in the next run's entry.
        mstushort(static_cast<uint16_t>(v | (singleton(p) ? kFree : 0)), base + 4 * p + 2);
    }
    // Writes the entries that describe a free run but leaves its neighbours' links alone. For
    // example, writeFree(5, 3, 9, 0) stores 9 | free and 0 in entry 5, and 3 | free in entries 6
    // and 7. With two pages the second and last entry are the same one.
    void writeFree(uint32_t p, uint32_t len, uint32_t nxt, uint32_t prv) const {
        if (len == 1) {
            set(p, static_cast<uint16_t>(nxt | kFree), static_cast<uint16_t>(prv | kFree));
            return;
        }
        set(p, static_cast<uint16_t>(nxt | kFree), static_cast<uint16_t>(prv));
        set(p + 1, static_cast<uint16_t>(len | kFree), 0);
        set(p + len - 1, static_cast<uint16_t>(len | kFree), 0);
    }
    void writeUsed(uint32_t p, uint32_t len, int owner) const {
        // Bit 15 is dropped from the owner, so an owner of -1 is stored as 32767.
        const uint16_t who = static_cast<uint16_t>(owner) & kMask;
        // Zero in the inner entries lets pmFree refuse an offset that points into the middle of a
        // run, because it reads a length of 0 there.
        for (uint32_t i = p + 1; i + 1 < p + len; ++i) set(i, 0, 0);
        set(p, static_cast<uint16_t>(len), who);
        set(p + len - 1, static_cast<uint16_t>(len), who);
    }
    // Needs the links still stored in entry p, so it has to run before writeUsed or a merge
    // overwrites them. The entry itself is left unchanged.
    void unlink(uint32_t p) const {
        const uint32_t n = next(p), v = prev(p);
        setNext(v, n);
        if (n != 0) setPrev(n, v);
    }
    bool inRange(uint32_t p) const { return p >= mapPages && p < pages; }
};

uint32_t mapPagesFor(uint32_t pages) {
    // Four bytes per entry, rounded up to whole pages: with 4096-byte pages, 1025 entries take
    // 4100 bytes and so 2 pages.
    return (pages * 4 + pageSize() - 1) / pageSize();
}

// Fills pm from the map stored in the unit. The page count comes from entry 0, not from the unit's
// size, because pmInit may have covered only part of the unit.
bool loadMap(int idx, PageMap* pm) {
    void* base = pmGetMap(idx);
    if (base == nullptr) return false;
    pm->base = static_cast<unsigned char*>(base);
    pm->pages = pm->w1(0) == 0 ? 0 : pm->w1(0);
    const uint32_t unitPages = st.table[idx].size / pageSize();
    // pmGetMap maps enough bytes for the entries of the whole unit, so a count no larger than
    // unitPages keeps entry accesses below pages inside the mapping.
    if (pm->pages < PM_MIN_PAGES || pm->pages > PM_MAX_PAGES || pm->pages > unitPages) {
        logPrintf("#pmMap: vmu %d has no page map (%u pages)\n", idx, pm->pages);
        return false;
    }
    pm->mapPages = mapPagesFor(pm->pages);
    return true;
}

// Follows the free list from the head and stops at the first inconsistency, logging it. Used runs
// are not examined. An empty list passes.
bool checkMap(const PageMap& pm) {
    if (pm.w0(0) & kFree) {
        logPrintf("#Free bit set for first page of map!\n");
        return false;
    }
    uint32_t expectPrev = 0;
    uint32_t count = 0;
    for (uint32_t p = pm.head(); p != 0; p = pm.next(p)) {
        // Each run holds at least one page, so a list with more runs than the map has pages must
        // contain a loop.
        if (++count > pm.pages) {
            logPrintf("#%d iterations: bailing out\n", static_cast<int>(count));
            return false;
        }
        // This test comes before the entry is read, since a damaged link could otherwise lead
        // outside the map.
        if (!pm.inRange(p)) {
            logPrintf("#%d in free list but outside the map!\n", static_cast<int>(p));
            return false;
        }
        if (!pm.isFree(p)) {
            logPrintf("#%d in free list but not marked free!\n", static_cast<int>(p));
            return false;
        }
        if (pm.prev(p) != expectPrev) {
            logPrintf("#%d has bad backlink! %d, should be %d.\n", static_cast<int>(p),
                      static_cast<int>(pm.prev(p)), static_cast<int>(expectPrev));
            return false;
        }
        const uint32_t len = pm.freeLen(p);
        if (len == 0) {
            logPrintf("#%d has bad size! %d\n", static_cast<int>(p),
                      p + 1 < pm.pages ? static_cast<int>(pm.w0(p + 1) & kMask) : 0);
            return false;
        }
        // pmFree finds the start of the run before a freed one from this last entry, so it has to
        // agree with the length at the front.
        if (len > 1 && pm.w0(p + len - 1) != (len | kFree)) {
            logPrintf("#%d has bad size trailer! %d, should be %d.\n", static_cast<int>(p),
                      static_cast<int>(pm.w0(p + len - 1) & kMask), static_cast<int>(len));
            return false;
        }
        if (pm.next(p) == p) {
            logPrintf("#%d has forward link to itself!\n", static_cast<int>(p));
            return false;
        }
        expectPrev = p;
    }
    return true;
}

// Access follows the writable flag given to setupVmu, not the one given to pmMap. On failure *out
// is left as it was.
bool attachShm(uint32_t id, void* at, void** out) {
    void* addr = shmat(static_cast<int>(id), at, st.writable ? 0 : SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
        logPrintf("#shmat of segment %u failed: %s\n", id, std::strerror(errno));
        return false;
    }
    *out = addr;
    return true;
}

// mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary below
// and the result is moved forward again. With 4096-byte pages, offset 0x1234 maps from 0x1000 and
// returns the mapped address plus 0x234.
void* mapFile(uint32_t fileOffset, uint32_t size, void* forceAddr, bool writable) {
    const uint32_t inPage = fileOffset % pageSize();
    const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    const int flags = MAP_SHARED | (forceAddr != nullptr ? MAP_FIXED_NOREPLACE : 0);
    // The hint is moved back by the same distance so that the requested byte lands on forceAddr
    // itself. This needs forceAddr to have the same position within its page as fileOffset.
    char* hint = forceAddr != nullptr ? static_cast<char*>(forceAddr) - inPage : nullptr;
    void* addr = mmap(hint, size + inPage, prot, flags, st.mmapFd, fileOffset - inPage);
    if (addr == MAP_FAILED) {
        // errno is saved at once because the calls that follow may change it.
        const int err = errno;
        logPrintf("#ERROR: pmMap (Initial mmap) failed: errno %d; %s\n", err, std::strerror(err));
        logPrintf("#  page size %u offset 0x%x size 0x%x mode %s\n", pageSize(), fileOffset, size,
                  writable ? "rw" : "r");
        return nullptr;
    }
    return static_cast<char*>(addr) + inPage;
}

// Reverses the adjustment of mapFile: the distance to the page start is recovered from the
// address, so addr has to be the pointer mapFile returned and size the size it was given.
void unmapRange(void* addr, uint32_t size) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uint32_t inPage = static_cast<uint32_t>(a % pageSize());
    munmap(reinterpret_cast<void*>(a - inPage), size + inPage);
}

bool readTable() {
    // The three descriptors end at byte 64 + 3 * 12 = 100, so a smaller area cannot hold them. The
    // table is copied, and later changes in the shared memory are not seen by this process.
    if (st.globalSize < VMU_TABLE_OFFSET + VMU_COUNT * VMU_DESC_SIZE) {
        logPrintf("#setupVmu: global area of %u bytes has no unit table\n", st.globalSize);
        return false;
    }
    for (int i = 0; i < VMU_COUNT; ++i) {
        vmuLoad(st.global + VMU_TABLE_OFFSET + i * VMU_DESC_SIZE, &st.table[i]);
    }
    return true;
}

bool attachGlobalShm(uint32_t id) {
    void* addr = nullptr;
    if (!attachShm(id, nullptr, &addr)) return false;
    shmid_ds ds;
    // A segment is named by its id alone, so its size has to be asked from the system. If that
    // fails, the segment is detached again and st.global stays null.
    if (shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0) {
        logPrintf("#setupVmu: shmctl of segment %u failed: %s\n", id, std::strerror(errno));
        shmdt(addr);
        return false;
    }
    st.global = static_cast<char*>(addr);
    st.globalSize = static_cast<uint32_t>(ds.shm_segsz);
    st.globalIsShm = true;
    return true;
}

bool mapGlobalFile(uint32_t size, uint32_t offset) {
    void* addr = mapFile(offset, size, nullptr, st.writable);
    if (addr == nullptr) return false;
    st.global = static_cast<char*>(addr);
    st.globalSize = size;
    st.globalIsShm = false;
    return true;
}

// Both forms use hexadecimal numbers: "S1a" attaches segment 26, and "M10000/2000" maps 65536
// bytes from file offset 8192. Trailing characters or a missing number make the value unusable,
// and there is no fallback to the boot description.
bool setupFromEnv(const char* value) {
    char* end = nullptr;
    if (value[0] == 'S') {
        errno = 0;
        unsigned long id = std::strtoul(value + 1, &end, 16);
        if (end == value + 1 || *end != '\0' || errno != 0 || id > 0x7fffffffUL) {
            logPrintf("#error: %s unparseable\n", "ZATVMEM");
            return false;
        }
        return attachGlobalShm(static_cast<uint32_t>(id));
    }
    if (value[0] == 'M') {
        errno = 0;
        unsigned long size = std::strtoul(value + 1, &end, 16);
        if (end == value + 1 || *end != '/' || errno != 0) {
            logPrintf("#error: %s unparseable\n", "ZATVMEM");
            return false;
        }
        const char* second = end + 1;
        unsigned long offset = std::strtoul(second, &end, 16);
        // unsigned long can be wider than 32 bits, so both numbers are checked before the casts
        // below would cut them.
        if (end == second || *end != '\0' || errno != 0 || size > 0xffffffffUL ||
            offset > 0xffffffffUL) {
            logPrintf("#error: %s unparseable\n", "ZATVMEM");
            return false;
        }
        // The value carries no device name. The descriptor has to be open already or come from
        // ZATMMAPFD.
        if (openMmap(nullptr) < 0) return false;
        return mapGlobalFile(static_cast<uint32_t>(size), static_cast<uint32_t>(offset));
    }
    logPrintf("#%s has unknown type %c\n", "ZATVMEM", value[0]);
    return false;
}

// Attaches the first unit of the boot description as the global area. The variable is exported
// only after the attach has worked, in the form setupFromEnv reads, so a process inheriting the
// environment reaches the same memory without a boot description.
bool setupFromBoot(const VmuBoot* boot) {
    if (boot == nullptr) {
        logPrintf("#setupVmu: no %s and no boot description\n", "ZATVMEM");
        return false;
    }
    const vmu& first = boot->unit[0];
    if (first.vmuType == VMU_SHM) {
        if (!attachGlobalShm(first.vmuParam)) return false;
        std::snprintf(st.envVmem, sizeof st.envVmem, "%s=S%x", "ZATVMEM", first.vmuParam);
    } else if (first.vmuType == VMU_MMAP) {
        if (openMmap(boot->device) < 0) return false;
        if (!mapGlobalFile(first.size, first.vmuParam)) return false;
        std::snprintf(st.envVmem, sizeof st.envVmem, "%s=M%lx/%lx", "ZATVMEM",
                      static_cast<unsigned long>(first.size),
                      static_cast<unsigned long>(first.vmuParam));
    } else {
        logPrintf("#pmMap: unknown vmu type %d\n", static_cast<int>(first.vmuType));
        return false;
    }
    zat::putenv(st.envVmem);
    return true;
}

}  // namespace

void vmuLoad(const void* at, vmu* out) {
    const unsigned char* p = static_cast<const unsigned char*>(at);
    out->vmuType = mldint(p);
    out->vmuParam = mlduint(p + 4);
    out->size = mlduint(p + 8);
}

void vmuStore(const vmu& in, void* at) {
    unsigned char* p = static_cast<unsigned char*>(at);
    mstint(in.vmuType, p);
    mstuint(in.vmuParam, p + 4);
    mstuint(in.size, p + 8);
}

// The first descriptor obtained is kept and returned by later calls, whatever device they name. A
// ZATMMAPFD that is set but unusable is an error; the device is not tried instead.
int openMmap(const char* device) {
    if (st.mmapFd >= 0) return st.mmapFd;
    if (const char* env = std::getenv("ZATMMAPFD")) {
        char* end = nullptr;
        errno = 0;
        long fd = std::strtol(env, &end, 16);
        // F_GETFD fails for a number that is not an open descriptor, which catches a variable that
        // was inherited without the open file behind it.
        if (end == env || *end != '\0' || errno != 0 || fd < 0 || fd > 0xffff ||
            fcntl(static_cast<int>(fd), F_GETFD) < 0) {
            logPrintf("#error: bad %s\n", "ZATMMAPFD");
            return -1;
        }
        st.mmapFd = static_cast<int>(fd);
        return st.mmapFd;
    }
    if (device == nullptr || device[0] == '\0') {
        logPrintf("#error: no mapping device for %s\n", "ZATMMAPFD");
        return -1;
    }
    // The file is opened without O_CLOEXEC, so the descriptor stays open across exec and the
    // number exported below still works in the program started. Write access is needed for
    // writable shared mappings.
    int fd = open(device, O_RDWR);
    if (fd < 0) {
        logPrintf("#VMU: open %s failed: %s\n", device, std::strerror(errno));
        return -1;
    }
    st.mmapFd = fd;
    std::snprintf(st.envFd, sizeof st.envFd, "%s=%x", "ZATMMAPFD", static_cast<unsigned>(fd));
    zat::putenv(st.envFd);
    if (logCtrlFlgs & 0x10) logPrintf("#VMU: %s: setEnv %s = %d\n", device, "ZATMMAPFD", fd);
    return fd;
}

bool setupVmu(bool writable, const VmuBoot* boot) {
    if (st.setupDone) {
        logPrintf("#setupVmu() called more than once\n");
        return st.setupOk;
    }
    // Set before the attempt, so a failed setup is remembered too: later calls ignore their
    // arguments and return the first result until destroyVmu resets the state.
    st.setupDone = true;
    // The attach functions read this flag, so it has to be stored before either path below runs.
    st.writable = writable;
    const char* env = std::getenv("ZATVMEM");
    bool ok = (env != nullptr && env[0] != '\0') ? setupFromEnv(env) : setupFromBoot(boot);
    st.setupOk = ok && readTable();
    return st.setupOk;
}

void* vmuGlobal() { return st.global; }

uint32_t vmuSize(int vmuIndex) {
    if (!st.setupOk || vmuIndex < 0 || vmuIndex >= VMU_COUNT || st.table[vmuIndex].vmuType == 0) return 0;
    return st.table[vmuIndex].size;
}

// First gives up this process's mappings, then removes the segments, then closes the descriptor
// and resets the state. Pointers obtained from vmuGlobal or kept by pmMap are invalid afterwards.
bool destroyVmu(const VmuBoot* boot) {
    bool ok = true;
    const vmu* units = boot != nullptr ? boot->unit : st.table;
    for (int i = 0; i < VMU_COUNT; ++i) {
        UnitState& u = st.unit[i];
        if (u.shmAddr != nullptr && u.shmAddr != st.global) shmdt(u.shmAddr);
        if (u.mapAddr != nullptr) unmapRange(u.mapAddr, u.mapSize);
        u = UnitState();
    }
    if (st.global != nullptr) {
        if (st.globalIsShm) shmdt(st.global); else unmapRange(st.global, st.globalSize);
    }
    for (int i = 0; i < VMU_COUNT; ++i) {
        if (units[i].vmuType != VMU_SHM) continue;
        // The system frees a removed segment once the last process has detached from it. A failure
        // is noted but the loop goes on, so the remaining segments are still removed.
        if (shmctl(static_cast<int>(units[i].vmuParam), IPC_RMID, nullptr) != 0) {
            logPrintf("#destroyVmu: remove segment %u failed: %s\n", units[i].vmuParam,
                      std::strerror(errno));
            ok = false;
        }
    }
    if (st.mmapFd >= 0 && close(st.mmapFd) != 0) ok = false;
    const uint32_t maxClear = st.maxClear;
    // units may point into st.table, so the state can only be reset after the loop above. The
    // clearing limit is a setting rather than part of the attachment and is carried over.
    st = State();
    st.maxClear = maxClear;
    return ok;
}

// A segment is attached whole on first use, and later calls only add their offset to that address,
// without regard to writable or forceAddr. A mapped-file unit gets a new mapping on each call.
void* pmMap(bool writable, int vmuIndex, uint32_t offset, uint32_t size, void* forceAddr) {
    if (!validIndex(vmuIndex)) return nullptr;
    const vmu& u = st.table[vmuIndex];
    UnitState& us = st.unit[vmuIndex];
    if (size == 0) size = u.size;
    // Written as a subtraction because the sum could wrap: offset 0x1000 plus size 0xfffff000 is 0
    // in 32 bits, yet in a unit of 0x2000 bytes only 0x1000 remain and the request is refused.
    if (offset > u.size || size > u.size - offset) {
        logPrintf("#pmMap: vmu %d offset 0x%x size 0x%x beyond its 0x%x bytes\n", vmuIndex, offset,
                  size, u.size);
        return nullptr;
    }
    if (u.vmuType == VMU_SHM) {
        if (us.shmAddr == nullptr) {
            char* at = forceAddr != nullptr ? static_cast<char*>(forceAddr) - offset : nullptr;
            if (!attachShm(u.vmuParam, at, &us.shmAddr)) return nullptr;
            if (at != nullptr && us.shmAddr != at) {
                logPrintf("#pmMap: vmu %d attached at %p, not %p\n", vmuIndex, us.shmAddr,
                          static_cast<void*>(at));
            }
        }
        return static_cast<char*>(us.shmAddr) + offset;
    }
    if (u.vmuType == VMU_MMAP) {
        if (st.mmapFd < 0 && openMmap(nullptr) < 0) return nullptr;
        void* addr = mapFile(u.vmuParam + offset, size, forceAddr, writable);
        // Only the newest mapping from offset 0 is remembered, for pmGetMap and destroyVmu. The
        // former one is unmapped here, so pointers into it must not be used after this call.
        if (addr != nullptr && offset == 0) {
            if (us.mapAddr != nullptr) unmapRange(us.mapAddr, us.mapSize);
            us.mapAddr = addr;
            us.mapSize = size;
        }
        return addr;
    }
    logPrintf("#pmMap: unknown vmu type %d\n", static_cast<int>(u.vmuType));
    return nullptr;
}

void pmUnmap(int vmuIndex, void* addr, uint32_t size) {
    if (vmuIndex < 0 || vmuIndex >= VMU_COUNT || addr == nullptr) return;
    if (st.table[vmuIndex].vmuType != VMU_MMAP) return;  // segments stay attached
    UnitState& us = st.unit[vmuIndex];
    // Forgetting the address makes pmGetMap map the page map afresh and keeps destroyVmu from
    // unmapping the range a second time.
    if (addr == us.mapAddr) {
        us.mapAddr = nullptr;
        us.mapSize = 0;
    }
    unmapRange(addr, size);
}

// Reuses the remembered offset-0 mapping when it is long enough for the whole map, so repeated
// allocator calls do not create new mappings. For a segment, pmMap returns the existing
// attachment.
void* pmGetMap(int vmuIndex) {
    if (!validIndex(vmuIndex)) return nullptr;
    UnitState& us = st.unit[vmuIndex];
    const uint32_t pages = st.table[vmuIndex].size / pageSize();
    const uint32_t bytes = mapPagesFor(pages) * pageSize();
    if (st.table[vmuIndex].vmuType == VMU_MMAP && us.mapAddr != nullptr && us.mapSize >= bytes) {
        return us.mapAddr;
    }
    return pmMap(true, vmuIndex, 0, bytes, nullptr);
}

// Any earlier map in the unit is discarded. nbytes is rounded down to whole pages. With 4096-byte
// pages, 1 MiB gives 256 pages: the map takes page 0, entry 0 holds head 1 and count 256, and
// pages 1 to 255 form one free run.
bool pmInit(int vmuIndex, uint32_t nbytes) {
    const uint32_t pages = nbytes / pageSize();
    if (pages < PM_MIN_PAGES || pages > PM_MAX_PAGES) {
        logPrintf("#pmInit: %u bytes is not 2 to %d pages\n", nbytes, PM_MAX_PAGES);
        return false;
    }
    if (!validIndex(vmuIndex)) return false;
    if (nbytes > st.table[vmuIndex].size) {
        logPrintf("#pmInit: %u bytes exceed vmu %d\n", nbytes, vmuIndex);
        return false;
    }
    void* base = pmGetMap(vmuIndex);
    if (base == nullptr) return false;
    PageMap pm;
    pm.base = static_cast<unsigned char*>(base);
    pm.pages = pages;
    pm.mapPages = mapPagesFor(pages);
    if (pm.mapPages >= pages) {
        logPrintf("#pmInit: no room beside the map\n");
        return false;
    }
    // Only the entries of the map's own pages are cleared. Of the free run, writeFree sets the
    // first, second and last entry, which is what a walk of the free list reads.
    std::memset(pm.base, 0, pm.mapPages * 4);
    pm.set(0, 0, static_cast<uint16_t>(pages));
    if (pm.mapPages > 1) pm.set(pm.mapPages - 1, static_cast<uint16_t>(pm.mapPages), 0);
    pm.writeFree(pm.mapPages, pages - pm.mapPages, 0, 0);
    pm.setHead(pm.mapPages);
    return true;
}

bool pmCheck(int vmuIndex) {
    PageMap pm;
    return loadMap(vmuIndex, &pm) && checkMap(pm);
}

// Takes the first run in list order that is long enough. Page 0 belongs to the map, so 0 can never
// be the offset of an allocated run and serves as the failure value.
uint32_t pmAlloc(int vmuIndex, uint32_t nbytes, int owner) {
    PageMap pm;
    if (!loadMap(vmuIndex, &pm)) return 0;
    if (!checkMap(pm)) {
        logPrintf("#pmCheck fails in pmAlloc (before)\n");
        return 0;  // a damaged map is not written to
    }
    const uint32_t want = nbytes == 0 ? 1 : (nbytes + pageSize() - 1) / pageSize();
    for (uint32_t p = pm.head(); p != 0; p = pm.next(p)) {
        const uint32_t len = pm.freeLen(p);
        if (len < want) continue;
        if (len == want) {
            pm.unlink(p);
        } else {
            // The request is cut from the low end, and the rest takes over the run's place in the
            // list. With 4096-byte pages, 10000 bytes need 3 pages: a run of 255 pages at 1
            // becomes used pages 1 to 3 and a free run of 252 at page 4.
            const uint32_t rest = p + want;
            const uint32_t nxt = pm.next(p), prv = pm.prev(p);
            pm.writeFree(rest, len - want, nxt, prv);
            pm.setNext(prv, rest);
            if (nxt != 0) pm.setPrev(nxt, rest);
        }
        pm.writeUsed(p, want, owner);
        // By now the pages are marked used, so a failed check is only logged and the offset is
        // still returned.
        if (!checkMap(pm)) {
            logPrintf(len == 1 ? "#pmCheck fails in pmAlloc (after-S)\n"
                               : "#pmCheck fails in pmAlloc (after)\n");
        }
        return p * pageSize();
    }
    return 0;
}

// Returns a run to the free list and joins it with free runs directly before and after it, so
// adjacent pages can serve a larger request later. The offset has to be the one pmAlloc returned;
// a bad one is logged and changes nothing.
void pmFree(int vmuIndex, uint32_t offset, void* clrAddr) {
    PageMap pm;
    if (!loadMap(vmuIndex, &pm)) return;
    const uint32_t p = offset / pageSize();
    if (offset % pageSize() != 0 || !pm.inRange(p)) {
        logPrintf("#pmFree: bad offset 0x%x\n", offset);
        return;
    }
    if (pm.isFree(p)) {
        logPrintf("#Already free\n");
        return;
    }
    const uint32_t len = pm.w0(p);
    // A used run carries its length in both its first and last entry. Requiring the two to agree
    // guards against writing over entries of other runs.
    if (len == 0 || p + len > pm.pages || pm.w0(p + len - 1) != len) {
        logPrintf("#pmFree: no used run at page %d\n", static_cast<int>(p));
        return;
    }
    if (clrAddr != nullptr) {
        uint32_t bytes = len * pageSize();
        // With a limit of 8192, a run of four 4096-byte pages gets only its first two pages
        // cleared.
        if (st.maxClear != 0 && bytes > st.maxClear) bytes = st.maxClear;
        std::memset(clrAddr, 0, bytes);
    }
    uint32_t start = p, total = len;
    // A free run just before takes it in; else it heads the free list.
    const uint32_t before = p - 1;
    uint32_t beforeStart = 0;
    if (pm.inRange(before) && pm.isFree(before)) {
        // The entry before p is the last one of its run and leads back to the start. If p is 8 and
        // entry 7 holds 3 | free, the run starts at 7 + 1 - 3 = 5.
        if (pm.singleton(before)) beforeStart = before;
        else if ((pm.w0(before) & kMask) <= before) beforeStart = before + 1 - (pm.w0(before) & kMask);
    }
    // The length at the front must reach exactly to p. If it does not, the freed run is put in the
    // list on its own and not merged.
    if (beforeStart != 0 && pm.inRange(beforeStart) && pm.freeLen(beforeStart) == p - beforeStart) {
        start = beforeStart;
        total = p - beforeStart + len;
        // The enlarged run keeps its start page and its links, so no other list entry has to
        // change.
        pm.writeFree(start, total, pm.next(start), pm.prev(start));
    } else {
        const uint32_t head = pm.head();
        pm.writeFree(p, len, head, 0);
        if (head != 0) pm.setPrev(head, p);
        pm.setHead(p);
    }
    const uint32_t after = start + total;
    if (after < pm.pages && pm.isFree(after)) {
        const uint32_t afterLen = pm.freeLen(after);
        if (afterLen != 0) {
            // The following run has to leave the list before the links of start are read, since
            // the two may be neighbours in it. If page 4 was just put ahead of page 6, unlink(6)
            // changes the next link of page 4, and the merged run has to be written with that new
            // value.
            pm.unlink(after);
            pm.writeFree(start, total + afterLen, pm.next(start), pm.prev(start));
        }
    }
}

// Does not run checkMap; the loop carries its own bounds and stops at a damaged run, so the totals
// then cover only the runs before it. Without a usable map both results are 0.
uint32_t pmAvail(int vmuIndex, uint32_t* largest) {
    if (largest != nullptr) *largest = 0;
    PageMap pm;
    if (!loadMap(vmuIndex, &pm)) return 0;
    uint32_t total = 0, big = 0, count = 0;
    for (uint32_t p = pm.head(); p != 0 && pm.inRange(p) && ++count <= pm.pages; p = pm.next(p)) {
        const uint32_t len = pm.freeLen(p);
        if (len == 0) break;
        total += len;
        if (len > big) big = len;
    }
    if (largest != nullptr) *largest = big * pageSize();
    return total * pageSize();
}

void pmSnap(int vmuIndex) {
    PageMap pm;
    if (!loadMap(vmuIndex, &pm)) return;
    logPrintf("#%s Page map for %d pages %dK\n",
              vmuIndex == 2 ? "Activation memory" : "Shared memory", static_cast<int>(pm.pages),
              static_cast<int>(pm.pages * (pageSize() / 1024)));
    const int kPerPage = static_cast<int>(pageSize() / 1024);
    // Moves through the unit by address, each run's length leading to the next, so used runs are
    // listed as well. Page 0 is treated separately because word 0 of its entry is the list head,
    // not a length.
    uint32_t p = 0;
    while (p < pm.pages) {
        uint32_t len;
        const char* kind = nullptr;
        int owner = 0;
        if (p == 0) {
            len = pm.mapPages;
        } else if (pm.isFree(p)) {
            len = pm.freeLen(p);
            kind = len == 1 ? "free singleton" : "free";
        } else {
            len = pm.w0(p);
            owner = pm.w1(p);
        }
        // A length of 0 would keep the loop on the same page forever, and one past the end would
        // lead outside the map.
        if (len == 0 || p + len > pm.pages) {
            logPrintf("#%5d: bad run length %d\n", static_cast<int>(p), static_cast<int>(len));
            return;
        }
        logPrintf("%5d thru ", static_cast<int>(p));
        if (kind == nullptr) {
            logPrintf("%5d: %4dK used by %d\n", static_cast<int>(p + len - 1),
                      static_cast<int>(len) * kPerPage, owner);
        } else {
            logPrintf("%5d: %4dK %s\n", static_cast<int>(p + len - 1),
                      static_cast<int>(len) * kPerPage, kind);
        }
        p += len;
    }
}

uint32_t pmMaxClear(uint32_t max) {
    const uint32_t old = st.maxClear;
    st.maxClear = max;
    return old;
}

void* badAddrOf(const char* file, int line, void* ptr, long off) {
    char* result = static_cast<char*>(ptr) + off;
    // The computed address is tested, not the offset, so a zero offset from a pointer already in
    // this range is logged as well. Before setup there is no base and nothing is refused.
    if (st.global != nullptr && result >= st.global && result - st.global <= 39) {
        writeHistory(" PROBLEM at %s:%d bad offset", file, line);
        return ptr;
    }
    return result;
}

// The file is opened and closed for each line. An empty root, a path that does not fit or a failed
// open drops the line silently. The root is joined without a separator, so it has to end in one.
void appendHistory(const char* line) {
    zatfiles(nullptr);
    char path[160];
    const int n = std::snprintf(path, sizeof path, "%slog/HISTORY", zatrunroot);
    if (zatrunroot[0] == '\0' || n < 0 || static_cast<size_t>(n) >= sizeof path) return;
    FILE* fp = std::fopen(path, "a");
    if (fp == nullptr) return;
    std::fputs(line, fp);
    std::fclose(fp);
}

void writeHistory(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, so percent signs in it are not taken as a format
    // again.
    logPrintf("# %s\n", text);
    DATETIME now;
    datetime(&now);
    // A text of at most 511 characters, the 20-character date for a four-digit year and the
    // newline fit in 600 bytes, so the newline is not cut off.
    char line[600];
    std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %s\n", 1970 + now.year,
                  now.month, now.day, now.hours, now.minutes, now.seconds, text);
    appendHistory(line);
}
