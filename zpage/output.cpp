// Output variable table: the named values that templates show, the constants
// that survive from one request to the next, the screen-record binding of the
// page being sent, and the saved screen record and header bytes.
#include "zpage/output.h"
#include "zpage/bounded_log.h"
#include "zpage/header.h"
#include "zpage/secret.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zpage/name_index.h"
#include "zpage/settings.h"

int32_t zpageBlks[ZPAGE_MAX_BLOCKS];
int zpageBlki = 0;
bool zpageAddNewDone = false;
bool zpageFixupTab = true;

namespace {

ZpageVar* oTab = nullptr;
int iOtab = 0, mOtab = 0, cOtab = 0, rOtab = 0;
char* oData = nullptr;
size_t iOdata = 0, mOdata = 0, cOdata = 0;
// Bytes of the area that the entries hold (names, values and their NULs, the
// constants included); the rest of the first iOdata bytes was left behind by
// values that changed.
size_t liveOdata = 0;
static_assert(sizeof(ZpageVar) + ZpageNameIndex::BytesPerName() <= ZPAGE_VAR_COST,
              "a variable's cost covers its entry and its place in the name index");
// The lowest offset of what changed values left behind since the area was
// last compacted (SIZE_MAX: nothing).
size_t firstDead = SIZE_MAX;
bool consOk = true;
bool sidUsed = false;
// The entries by name (positions 0 to iOtab - 1).
ZpageNameIndex varIndex;

// Screen record bound for the page being sent.
const char* outData = nullptr;
int maxdata = -1;
ZpageField* outHtData = nullptr;
int nOutHtData = 0;
const ZpageField* curfld = nullptr;
bool bInSearchtab = false;
// The bound field table's index (null: look-ups scan the table), and its
// non-repeating fields that are still to be loaded into the table.
const ZpageFieldIndex* outIndex = nullptr;
enum : uint8_t {
    kFieldPut = 1,   // the field is in the table
    kNamePut = 2,    // on the first field of a name: every field of it is
};
std::vector<uint8_t> fieldLoaded;
int pendingLoads = 0;
bool loadingField = false;
// Per bound field, the entry its name comes to outside blocks (-1: not known).
std::vector<int32_t> fieldEntry;

// A page is being sent, and which of its once-told lines it has logged.
bool pageSending = false;
bool pageLineLogged[PAGE_LINE_KINDS];

// At most 80 bytes of a name or text in a log line.
int shown(size_t len) { return static_cast<int>(len < 80 ? len : 80); }

char* pMcsData = nullptr;
int nMcsCount = 0;
char* pHdrData = nullptr;
int nHdrCount = 0;

void fixOtabPtrs() {
    for (int i = 0; i < iOtab; i++) {
        oTab[i].name = oData + oTab[i].nameOffset;
        oTab[i].value = oData + oTab[i].valueOffset;
    }
}

// Moves the names and values of the entries down over the room that changed
// values left behind, keeping the order they lie in. Names lie in the order
// of their entries, each followed by its value unless the value has moved
// since: only the values that moved are sorted, and what lies before the
// first byte left behind stays where it is.
void compactArea() {
    if (firstDead >= iOdata) return;
    const size_t from = firstDead;
    firstDead = SIZE_MAX;
    struct Moved {
        uint32_t offset;
        int32_t entry;
    };
    std::vector<Moved> moved;
    auto adjacent = [](const ZpageVar& v) { return v.valueOffset == v.nameOffset + v.nameLen + 1; };
    for (int i = cOtab; i < iOtab; i++)
        if (oTab[i].valueOffset >= from && !adjacent(oTab[i])) moved.push_back({oTab[i].valueOffset, i});
    std::sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.offset < b.offset; });
    // Each piece moves down, never over one still to move; pieces that lie
    // one after the other move together.
    size_t at = from, runFrom = 0, runTo = 0, runLen = 0;
    auto flush = [&] {
        if (runLen) memmove(oData + runTo, oData + runFrom, runLen);
        runLen = 0;
    };
    auto place = [&](uint32_t* offset, size_t size) {
        if (!runLen || *offset != runFrom + runLen) {
            flush();
            runFrom = *offset;
            runTo = at;
        }
        runLen += size;
        *offset = static_cast<uint32_t>(at);
        at += size;
    };
    auto placeValue = [&place](const Moved& m) { place(&oTab[m.entry].valueOffset, oTab[m.entry].valueLen + 1); };
    // The names before the first byte left behind (and the values that
    // follow them there) stay.
    int first = static_cast<int>(
        std::partition_point(oTab + cOtab, oTab + iOtab, [from](const ZpageVar& v) { return v.nameOffset < from; }) -
        oTab);
    size_t next = 0;
    for (int i = first; i < iOtab; i++) {
        ZpageVar& v = oTab[i];
        for (; next < moved.size() && moved[next].offset < v.nameOffset; next++) placeValue(moved[next]);
        bool withValue = adjacent(v);
        place(&v.nameOffset, v.nameLen + 1);
        if (withValue) place(&v.valueOffset, v.valueLen + 1);
    }
    for (; next < moved.size(); next++) placeValue(moved[next]);
    flush();
    iOdata = at;
    fixOtabPtrs();
}

// What the variables count against ZPAGE_AREA_MAX.
size_t heldBytes() { return liveOdata + static_cast<size_t>(iOtab) * ZPAGE_VAR_COST; }

// Makes room for `need` more bytes at the end of the character area, for a
// change that makes the variables count `grows` bytes more (heldBytes). Takes back what
// changed values left behind once it comes to a third of what the entries
// hold, else grows the area to half as much again as it then needs: the area
// so stays below twice the most the entries have held and one and a half
// times the value that made it grow, and each byte put into it is copied a
// bounded number of times, however long a page goes on. False, with a log
// line naming the variable (name, not inside the area), when the variables
// would count more than ZPAGE_AREA_MAX or the memory is not there.
bool makeRoom(size_t need, size_t grows, const char* name, size_t nameLen) {
    if (heldBytes() + grows > ZPAGE_AREA_MAX) {
        if (zpagePageLineDue(PAGE_LINE_AREA_FULL))
            logPrintf("#Variables of the page past %zu bytes: %.*s not stored\n", ZPAGE_AREA_MAX, shown(nameLen), name);
        return false;
    }
    if (iOdata + need <= mOdata) return true;
    if (3 * (iOdata - liveOdata) >= liveOdata) compactArea();
    if (iOdata + need <= mOdata) return true;
    size_t cap = std::max<size_t>(4096, (iOdata + need) / 2 * 3);
    char* p = static_cast<char*>(realloc(oData, cap + 16));
    if (!p) {
        logPrintf("#ERROR: output variable area of %zu bytes not allocated: %.*s not stored\n", cap,
                  shown(nameLen), name);
        return false;
    }
    memset(p + mOdata, 0, cap + 16 - mOdata);
    oData = p;
    mOdata = cap;
    fixOtabPtrs();
    return true;
}

// The length of a value of n bytes as the entry named name stores it.
size_t storedLength(const char* name, size_t nameLen, size_t n) {
    if (n <= ZPAGE_VALUE_MAX) return n;
    zpageLogValueCut("variable", name, nameLen);
    return ZPAGE_VALUE_MAX;
}

// The n bytes at p, copied into *copy when they lie inside the area, which
// can move or be compacted before they are stored.
const char* outsideArea(const char* p, size_t n, std::string* copy) {
    uintptr_t at = reinterpret_cast<uintptr_t>(p), area = reinterpret_cast<uintptr_t>(oData);
    if (!oData || at < area || at >= area + mOdata + 16) return p;
    copy->assign(p, n);
    return copy->data();
}

// False (logged) when the memory is not there.
bool createTable() {
    if (oTab && oData) return true;
    if (!oTab) {
        oTab = static_cast<ZpageVar*>(calloc(32 + 1, sizeof(ZpageVar)));
        mOtab = oTab ? 32 : 0;
    }
    if (!oData) {
        oData = static_cast<char*>(calloc(4096 + 16, 1));
        mOdata = oData ? 4096 : 0;
    }
    if (oTab && oData) return true;
    logPrintf("#ERROR: output variable table not allocated\n");
    return false;
}

bool sameName(const char* a, const char* b, size_t n) { return zpageSameName(a, n, b, n); }

using Key = ZpageNameIndex::Key;

// The indexes are keyed again when the locale's case mapping has changed
// since they were filled, before they serve key, made under the new one.
void refoldVars(Key key) {
    if (varIndex.Stale(key))
        varIndex.Refold([](int32_t i) { return std::string_view(oTab[i].name, oTab[i].nameLen); });
}
void refoldFields(Key key) {
    if (outIndex->names.Stale(key))
        outIndex->names.Refold([](int32_t i) { return std::string_view(outHtData[i].name); });
}

// Searching and changing pass the key of the name along: a look-up hashes a
// name once, however many tables it probes for it.
int search(const char* name, size_t len, Key key);
void loadPending(const char* cand, size_t len, Key key);
// Returns the entry it set when that is the only one of its name, else -1.
int chgVar(const char* name, size_t nameLen, Key key, const char* rawValue, size_t n);
// Sets entry k, found for name, to the n bytes at value (not inside the area);
// returns k when unique, else -1.
int setEntry(int k, bool unique, const char* name, const char* value, size_t n);

// The last probe found exactly one entry of the name.
bool probeUnique = false;

// Adds an entry for name (with the block path in force). key is the key of a
// name that matches it by the name rule.
void addNewVar(const char* name, size_t nameLen, const char* value, size_t n, Key key) {
    char full[ZPAGE_NAME_MAX + 1];
    size_t len = nameLen;
    if (len > ZPAGE_NAME_MAX) return;
    memcpy(full, name, len);
    for (int i = 0; i < zpageBlki; i++) {
        int w = snprintf(full + len, sizeof full - len, "_%d", zpageBlks[i]);
        if (w < 0 || len + static_cast<size_t>(w) > ZPAGE_NAME_MAX) {
            zpage_internal::logBounded("ERROR: variable name %.*s too long with its subscripts\n",
                                       static_cast<int>(nameLen), name);
            return;
        }
        len += static_cast<size_t>(w);
    }
    n = storedLength(full, len, n);
    if (!createTable() || !makeRoom(len + n + 2, len + n + 2 + ZPAGE_VAR_COST, full, len)) return;
    if (iOtab + 12 >= mOtab) {
        // Doubled, so that adding entries costs time in proportion to them.
        int cap = mOtab + std::max(mOtab, 24);
        ZpageVar* p = static_cast<ZpageVar*>(realloc(oTab, (cap + 1) * sizeof(ZpageVar)));
        if (!p) {
            logPrintf("#ERROR: output variable table of %d entries not allocated: %.*s not stored\n", cap,
                      shown(len), full);
            return;
        }
        memset(p + mOtab, 0, (cap + 1 - mOtab) * sizeof(ZpageVar));
        oTab = p;
        mOtab = cap;
    }
    zpageAddNewDone = true;
    zpageFixupTab = true;
    if (iOtab > 0) rOtab = iOtab - 1;
    // Outside blocks the name is the one key was made of.
    Key fullKey = zpageBlki == 0 ? key : ZpageNameIndex::KeyOf(full, len);
    refoldVars(fullKey);
    varIndex.Add(fullKey, iOtab);
    ZpageVar& v = oTab[iOtab];
    v.nameOffset = static_cast<uint32_t>(iOdata);
    memcpy(oData + iOdata, full, len);
    oData[iOdata + len] = 0;
    iOdata += len + 1;
    v.valueOffset = static_cast<uint32_t>(iOdata);
    if (n) memcpy(oData + iOdata, value, n);
    oData[iOdata + n] = 0;
    iOdata += n + 1;
    v.nameLen = static_cast<uint32_t>(len);
    v.valueLen = static_cast<uint32_t>(n);
    v.name = oData + v.nameOffset;
    v.value = oData + v.valueOffset;
    liveOdata += len + n + 2;
    iOtab++;
}

// Sets the variable of bound field f to the n bytes at value, as chgVar does.
// Outside blocks a field's name always comes to the same entry once it is
// the only one of its name, so the search is made once per send.
int setField(const ZpageField* f, Key key, const char* value, size_t n) {
    size_t nameLen = strlen(f->name);
    int32_t* known = nullptr;
    if (zpageBlki == 0 && nameLen <= ZPAGE_NAME_MAX && f >= outHtData && f < outHtData + nOutHtData)
        known = &fieldEntry[static_cast<size_t>(f - outHtData)];
    // The search would first put the fields of this name still to be put,
    // which finds the entry of a field put now.
    if (known && *known < 0) loadPending(f->name, nameLen, key);
    if (known && *known >= 0) {
        rOtab = *known;   // where the search would have left the rotor
        return setEntry(*known, true, f->name, value, n);
    }
    int entry = chgVar(f->name, nameLen, key, value, n);
    if (known) *known = entry;
    return entry;
}

// Sets the variable of field f from occurrence occ of the bound record: at
// most its length, up to the first NUL; a field beyond the record reads as
// one blank. key is the key of f's name. Returns what chgVar returns.
int fieldValue(const ZpageField* f, int occ, Key key) {
    long loc = static_cast<long>(f->location) + static_cast<long>(occ) * f->stride;
    if (loc >= maxdata) return setField(f, key, " ", 1);
    size_t avail = static_cast<size_t>(maxdata - loc);
    size_t n = f->length > 0 ? static_cast<size_t>(f->length) : 0;
    if (n > avail) n = avail;
    const char* p = outData + loc;
    const void* nul = memchr(p, 0, n);
    if (nul) n = static_cast<size_t>(static_cast<const char*>(nul) - p);
    return setField(f, key, p, n);
}

// The first field of the bound table named name, or null.
ZpageField* findField(const char* name, size_t len, Key key) {
    if (outIndex) {
        refoldFields(key);
        ZpageField* found = nullptr;
        outIndex->names.ForEach(key, [&](int32_t i) {   // in table order
            ZpageField* f = &outHtData[i];
            if (strlen(f->name) != len || !sameName(f->name, name, len)) return true;
            found = f;
            return false;
        });
        return found;
    }
    for (int i = 0; i < nOutHtData; i++) {
        ZpageField* f = &outHtData[i];
        if (f->name && strlen(f->name) == len && sameName(f->name, name, len)) return f;
    }
    return nullptr;
}

// Refreshes the variable of the field named name from the bound record (the
// next occurrence of a repeating field). Returns the entry it set when that
// is the only one of its name, else -1.
int refreshField(const char* name, size_t len, Key key) {
    if (!outHtData || !outData || bInSearchtab) return -1;
    ZpageField* f = findField(name, len, key);
    if (!f) return -1;
    bInSearchtab = true;
    int entry;
    if (f->occurs < 2) {
        entry = fieldValue(f, 0, key);
    } else {
        if (f->cursor >= f->occurs) f->cursor = 0;
        entry = fieldValue(f, f->cursor, key);
        f->cursor++;
    }
    bInSearchtab = false;
    curfld = f;
    return entry;
}

// A send puts every non-repeating field of the record into the table before
// the page. Those that no look-up has needed yet are put when a look-up first
// probes their name, each as it would have been put at the start of the send
// (outside any block, in table order, without refreshing), so that every
// look-up sees the table it would have seen.
void loadPending(const char* cand, size_t len, Key key) {
    if (pendingLoads == 0 || loadingField) return;
    loadingField = true;
    const ZpageField* saveCurfld = curfld;
    bool saveInSearch = bInSearchtab;
    int saveBlki = zpageBlki;
    zpageBlki = 0;
    bInSearchtab = true;
    // The fields of a name are all put at the first probe of it, which its
    // first field notes: later probes stop there instead of walking every
    // field of the name again.
    bool first = true;
    auto load = [&](int32_t i) {
        const ZpageField* f = &outHtData[i];
        if (!f->name || strlen(f->name) != len || !sameName(f->name, cand, len)) return true;
        uint8_t& loaded = fieldLoaded[static_cast<size_t>(i)];
        if (first) {
            first = false;
            if (loaded & kNamePut) return false;
            loaded |= kNamePut;
        }
        if (f->occurs >= 2 || (loaded & kFieldPut)) return true;
        loaded |= kFieldPut;
        pendingLoads--;
        fieldValue(f, 0, key);
        return true;
    };
    refoldFields(key);
    outIndex->names.ForEach(key, load);   // in table order
    zpageBlki = saveBlki;
    bInSearchtab = saveInSearch;
    curfld = saveCurfld;
    loadingField = false;
}

// The entry named cand found from the rotor on, as a circular scan of the
// table from the rotor would find it; -1 when there is none.
int probe(const char* cand, size_t len, Key key) {
    loadPending(cand, len, key);
    refoldVars(key);
    int k = -1, first = -1, matches = 0;
    varIndex.ForEach(key, [&](int32_t i) {
        const ZpageVar& v = oTab[i];
        if (v.nameLen != len || !sameName(v.name, cand, len)) return true;
        matches++;
        if (first < 0 || i < first) first = i;
        if (i >= rOtab && (k < 0 || i < k)) k = i;
        return true;
    });
    if (k < 0) k = first;
    probeUnique = matches == 1;
    if (k >= 0) rOtab = k;
    return k;
}

int search(const char* name, size_t len, Key key) {
    // Entry pointers are recomputed whenever the area moves, so a search
    // needs no fix-up of its own.
    curfld = nullptr;
    int refreshed = refreshField(name, len, key);
    if (iOtab == 0 && pendingLoads == 0) return -1;
    if (rOtab < 1 || rOtab > iOtab - 1) rOtab = 0;
    if (len > ZPAGE_NAME_MAX) return -1;
    if (zpageBlki == 0) {
        // The refresh has just set the only entry of this name: the probe
        // would find it.
        if (refreshed >= 0) {
            rOtab = refreshed;
            probeUnique = true;
            return refreshed;
        }
        return probe(name, len, key);
    }
    // Deepest subscripted form first: F_2_5, then F_2, then F.
    char cand[ZPAGE_NAME_MAX + 1];
    memcpy(cand, name, len);
    for (int d = zpageBlki; d >= 0; d--) {
        size_t clen = len;
        bool fits = true;
        for (int i = 0; i < d && fits; i++) {
            int w = snprintf(cand + clen, sizeof cand - clen, "_%d", zpageBlks[i]);
            if (w < 0 || clen + static_cast<size_t>(w) > ZPAGE_NAME_MAX) fits = false;
            else clen += static_cast<size_t>(w);
        }
        if (!fits) continue;
        int k = probe(cand, clen, d == 0 ? key : ZpageNameIndex::KeyOf(cand, clen));
        if (k >= 0) return k;
    }
    return -1;
}

int chgVar(const char* name, size_t nameLen, Key key, const char* rawValue, size_t n) {
    std::string copy;
    const char* value = outsideArea(rawValue, n, &copy);
    consOk = false;
    if (!createTable()) return -1;
    if (nameLen > ZPAGE_NAME_MAX) {
        zpage_internal::logBounded("ERROR: variable name %.80s... too long\n", name);
        return -1;
    }
    int k = search(name, nameLen, key);
    if (k < 0) {
        int before = iOtab;
        addNewVar(name, nameLen, value, n, key);
        return iOtab > before ? before : -1;
    }
    return setEntry(k, probeUnique, name, value, n);
}

int setEntry(int k, bool unique, const char* name, const char* value, size_t n) {
    int entry = unique ? k : -1;
    if (k < cOtab) {
        // Constants live in the part of the area that outlives the request;
        // a request never changes them.
        if (logCtrlFlgs & LOG_DEBUG) zpage_internal::logBounded("Constant %s not changed\n", name);
        return entry;
    }
    if (k > 0) rOtab = k - 1;
    ZpageVar& v = oTab[k];
    n = storedLength(v.name, v.nameLen, n);
    if (v.valueLen >= n) {
        memmove(v.value, value, n);
        v.value[n] = 0;
        if (v.valueLen > n) firstDead = std::min<size_t>(firstDead, v.valueOffset + n + 1);
        liveOdata -= v.valueLen - n;
        v.valueLen = static_cast<uint32_t>(n);
        return entry;
    }
    // The value moves to the end of the area, and its old room is taken back
    // when the area is compacted. Refused, the variable keeps its value.
    char full[ZPAGE_NAME_MAX + 1];
    size_t fullLen = v.nameLen < sizeof full ? v.nameLen : sizeof full - 1;
    memcpy(full, v.name, fullLen);
    if (!makeRoom(n + 1, n - v.valueLen, full, fullLen)) return entry;
    firstDead = std::min<size_t>(firstDead, v.valueOffset);
    v.valueOffset = static_cast<uint32_t>(iOdata);
    memcpy(oData + iOdata, value, n);
    oData[iOdata + n] = 0;
    iOdata += n + 1;
    v.value = oData + v.valueOffset;
    liveOdata += n - v.valueLen;
    v.valueLen = static_cast<uint32_t>(n);
    zpageAddNewDone = true;
    return entry;
}

std::string maskedValue(const ZpageVar& v) {
    if (zpageSecretName(v.name, v.nameLen)) return std::string(v.valueLen, '*');
    return std::string(v.value, v.valueLen);
}

void saveCopy(char** dst, int* count, const char* data, int length) {
    free(*dst);
    *dst = nullptr;
    *count = 0;
    if (length < 1 || !data) return;
    *dst = static_cast<char*>(calloc(static_cast<size_t>(length) + 4, 1));
    if (!*dst) return;
    memcpy(*dst, data, static_cast<size_t>(length));
    *count = length;
}

char* takeCopy(char** src, int* count, int* length) {
    char* p = *src;
    *length = p ? *count : 0;
    *src = nullptr;
    *count = 0;
    return p;
}

}  // namespace

bool zpageSameName(const char* a, size_t alen, const char* b, size_t blen) {
    if (alen != blen) return false;
    size_t i = 0;
    for (; i + 8 <= alen; i += 8) {   // equal runs eight bytes at a time
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    for (; i < alen; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;   // the common case, without a call per byte
        if (x == '-') x = '_';
        if (y == '-') y = '_';
        if (x == y) continue;
        // toupper changes letters only: two different ASCII bytes that are not
        // both letters never match, whatever the locale.
        auto letter = [](unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; };
        if (x < 0x80 && y < 0x80 && !(letter(x) && letter(y))) return false;
        if (toupper(x) != toupper(y)) return false;
    }
    return true;
}

bool zpageAppendValue(std::string* out, const char* p, size_t n) {
    size_t room = out->size() < ZPAGE_VALUE_MAX ? ZPAGE_VALUE_MAX - out->size() : 0;
    out->append(p, n < room ? n : room);
    return n > room;
}

void zpageLogValueCut(const char* kind, const char* what, size_t len) {
    if (zpagePageLineDue(PAGE_LINE_VALUE_CUT))
        logPrintf("#Value longer than %zu bytes cut there: %s %.*s\n", ZPAGE_VALUE_MAX, kind, shown(len), what);
}

void zpagePageSend(bool begins) {
    pageSending = begins;
    for (bool& logged : pageLineLogged) logged = false;
}

bool zpagePageLineDue(ZpagePageLine line) {
    bool due = !(pageSending && pageLineLogged[line]);
    pageLineLogged[line] = true;
    return due;
}

size_t zpageAreaSize() { return mOdata; }

int zpageSearchOutTab(const char* name, size_t len) { return search(name, len, ZpageNameIndex::KeyOf(name, len)); }

ZpageVar* zpageVarAt(int index) { return index >= 0 && index < iOtab ? &oTab[index] : nullptr; }
int zpageVarCount() { return iOtab; }
int zpageConsCount() { return cOtab; }

int zpageChgVar(const char* name, const char* value, size_t n) {
    size_t len = strlen(name);
    chgVar(name, len, ZpageNameIndex::KeyOf(name, len), value, n);   // refuses a name too long
    return len > ZPAGE_NAME_MAX ? 0 : 1;
}

int zPageChgFld(const char* name, const char* value, int maxLen) {
    if (!name || !value) return 0;
    size_t n = strlen(value);
    if (maxLen >= 0 && n > static_cast<size_t>(maxLen)) n = static_cast<size_t>(maxLen);
    if (maxLen < 0) n = 0;
    return zpageChgVar(name, value, n);
}

int zPagePutStr(const char* name, const char* value) {
    // However long the string: the table cuts it.
    if (name && value) zpageChgVar(name, value, strlen(value));
    return 1;
}

int zPagePutFld(const char* name, const char* value, int length) {
    zPageChgFld(name, value, length);
    return 1;
}

int zPagePutInt(const char* name, int32_t value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return zPagePutStr(name, buf);
}

int zPagePutHex(const char* name, uint32_t value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%X", value);
    return zPagePutStr(name, buf);
}

int zPagePutChr(const char* name, char value) {
    char buf[2] = {value, 0};
    if (value == 0) return zPagePutFld(name, buf, 0);
    return zPagePutStr(name, buf);
}

int zPagePutDbl(const char* name, double value, int width, int decimals) {
    char buf[512];
    if (width < 0) width = 0;
    if (width > 256) width = 256;
    if (decimals)
        snprintf(buf, sizeof buf, "%*f", width, value);
    else
        snprintf(buf, sizeof buf, "%*.*f", width, 0, value);
    return zPagePutStr(name, buf);
}

int zPagePutSid(const char* value) {
    const char* sid = zPageSidName(nullptr);
    if (!sid || static_cast<unsigned char>(sid[0]) <= ' ') return 1;
    return zPagePutStr(sid, value);
}

// Only a null string value ends the list early: zero numbers are stored.
int zPagePutValues(char* buffer, ...) {
    if (buffer) buffer[0] = 0;
    va_list ap;
    va_start(ap, buffer);
    int result = 1;
    for (;;) {
        const char* name = va_arg(ap, const char*);
        if (!name) break;
        char kind = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
        if (kind == 'F') {
            const char* s = va_arg(ap, const char*);
            int len = va_arg(ap, int);
            if (!s) { result = 0; break; }
            zPagePutFld(name, s, len);
        } else if (kind == 'D') {
            double d = va_arg(ap, double);
            int width = va_arg(ap, int);
            int dec = va_arg(ap, int);
            zPagePutDbl(name, d, width, dec);
        } else if (kind == 'H') {
            zPagePutHex(name, va_arg(ap, unsigned int));
        } else if (kind == 'I') {
            zPagePutInt(name, va_arg(ap, int));
        } else {
            const char* s = va_arg(ap, const char*);
            if (!s) { result = 0; break; }
            zPagePutStr(name, s);
        }
    }
    va_end(ap);
    return result;
}

int zPageConsStr(const char* name, const char* value) {
    if (!name || !value) return 0;
    size_t nameLen = strlen(name);
    if (nameLen > ZPAGE_NAME_MAX || !createTable()) return 0;
    size_t n = strlen(value);
    std::string copy;
    int saveBlki = zpageBlki;
    zpageBlki = 0;
    addNewVar(name, nameLen, outsideArea(value, n, &copy), n, ZpageNameIndex::KeyOf(name, nameLen));
    zpageBlki = saveBlki;
    if (consOk) {
        cOtab = iOtab;
        cOdata = iOdata;
    }
    return 1;
}

int zPageConsInt(const char* name, int32_t value) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", value);
    return zPageConsStr(name, buf);
}

void zPagePutClear() {
    iOdata = cOdata;
    liveOdata = cOdata;
    firstDead = SIZE_MAX;
    iOtab = cOtab;
    varIndex.Truncate(cOtab);
    rOtab = 0;
    zpageFixupTab = true;
    sidUsed = false;
    // The storage stays for the next page, up to many times what an ordinary
    // page's variables take: what a page took beyond that goes back.
    constexpr size_t kept = size_t(1) << 20;
    if (mOdata > kept) {
        size_t cap = std::max<size_t>(4096, cOdata + cOdata / 2);
        if (char* p = static_cast<char*>(realloc(oData, cap + 16))) {
            oData = p;
            mOdata = cap;
            fixOtabPtrs();
        }
    }
    if (static_cast<size_t>(mOtab) * sizeof(ZpageVar) > kept) {
        int cap = std::max(32, cOtab + 24);
        if (ZpageVar* t = static_cast<ZpageVar*>(realloc(oTab, (cap + 1) * sizeof(ZpageVar)))) {
            oTab = t;
            mOtab = cap;
        }
        varIndex.Shrink();
    }
}

void zPageFreeFlds() {
    if (cOtab == 0) {
        free(oTab);
        oTab = nullptr;
        free(oData);
        oData = nullptr;
        mOtab = mOdata = 0;
    } else {
        char* p = static_cast<char*>(realloc(oData, cOdata + 8));
        if (p) { oData = p; mOdata = cOdata; }
        ZpageVar* t = static_cast<ZpageVar*>(realloc(oTab, (cOtab + 1) * sizeof(ZpageVar)));
        if (t) { oTab = t; mOtab = cOtab; }
        fixOtabPtrs();
    }
    iOtab = cOtab;
    iOdata = cOdata;
    liveOdata = cOdata;
    firstDead = SIZE_MAX;
    varIndex.Truncate(cOtab);
    varIndex.Shrink();
    zpageBlki = 0;
    rOtab = 0;
    zpageFixupTab = true;
    zpageDropText();
}

void zPageSetSubscripts(int n, const int32_t* subs) {
    if (n < 0) n = 0;
    if (n > ZPAGE_MAX_BLOCKS) n = ZPAGE_MAX_BLOCKS;
    for (int i = 0; i < n; i++) zpageBlks[i] = subs[i];
    zpageBlki = n;
}

int zPageSidUsed() { return sidUsed ? 1 : 0; }
void zpageSetSidUsed() { sidUsed = true; }

void zPageSaveMcsData(const char* data, int length) { saveCopy(&pMcsData, &nMcsCount, data, length); }
void zPageSaveHdrData(const char* data, int length) { saveCopy(&pHdrData, &nHdrCount, data, length); }
char* zpageTakeMcsData(int* length) { return takeCopy(&pMcsData, &nMcsCount, length); }
char* zpageTakeHdrData(int* length) { return takeCopy(&pHdrData, &nHdrCount, length); }

void zpageBindScreen(const char* data, int length, ZpageField* fields, int count, const ZpageFieldIndex* index) {
    outData = data;
    maxdata = length;
    outHtData = fields;
    nOutHtData = fields ? count : 0;
    outIndex = index && index->table == fields && index->count == nOutHtData ? index : nullptr;
    pendingLoads = 0;
    fieldEntry.assign(static_cast<size_t>(nOutHtData), -1);
}

void zpageLoadScreenFields() {
    if (!outData || !outHtData) return;
    // Every occurrence cursor starts again (only repeating fields move theirs).
    if (outIndex) {
        for (int32_t i : outIndex->occurring) outHtData[i].cursor = 0;
    } else {
        for (int i = 0; i < nOutHtData; i++) outHtData[i].cursor = 0;
    }
    // Loaded when first looked up; at once where the order of the table is
    // seen (the variable listing of a trace) or there is no index to serve.
    bool now = !outIndex || zpageBlki != 0 || (logCtrlFlgs & LOG_TRACE);
    if (!now) {
        fieldLoaded.assign(static_cast<size_t>(nOutHtData), 0);
        pendingLoads = nOutHtData - static_cast<int>(outIndex->occurring.size());
        return;
    }
    for (int i = 0; i < nOutHtData; i++)
        if (outHtData[i].occurs < 2) zpageSetFieldVar(&outHtData[i]);
}

void zpageUnbindScreen() {
    outData = nullptr;
    maxdata = -1;
    outHtData = nullptr;
    nOutHtData = 0;
    curfld = nullptr;
    outIndex = nullptr;
    pendingLoads = 0;
}

int zpageBoundLength() { return outData ? maxdata : -1; }
const ZpageField* zpageCurFld() { return curfld; }

void zpageSetFieldVar(const ZpageField* f) {
    if (!outData || !f || !f->name) return;
    bInSearchtab = true;
    fieldValue(f, 0, ZpageNameIndex::KeyOf(f->name, strlen(f->name)));
    bInSearchtab = false;
}

namespace {

// A line of a listing of the variables: the listings of a page write at most
// kPageVariableListingLines lines together (a full variable area lists as
// tens of megabytes), the rest counted in one line when the page ends.
bool listingLineDue() {
    return zpage_internal::BoundedLog::due("#%lld more lines of the variable listings not logged in this page\n",
                                           zpage_internal::kPageVariableListingLines);
}

}  // namespace

void zpageDumpVars(bool skipErr) {
    int shown = 0;
    for (int i = skipErr ? 0 : cOtab; i < iOtab; i++) {
        const ZpageVar& v = oTab[i];
        if (skipErr && strncmp(v.name, "err.", 4) == 0) continue;
        if (shown++ == 0) {
            if (listingLineDue()) logPrintf("%-29s   %s\n", "Variable", "Contents");
            if (listingLineDue()) logPrintf("%-29s   %s\n", "---------------", "---------------------------------------");
        }
        std::string val = maskedValue(v);
        if (val.size() <= 70) {
            if (listingLineDue()) logPrintf("%-29s = '%s'\n", v.name, val.c_str());
            continue;
        }
        if (listingLineDue()) logPrintf("%-29s = '%.60s'\n", v.name, val.c_str());
        for (size_t at = 60; at < val.size(); at += 60)
            if (listingLineDue()) logPrintf("%-29s   '%.60s'\n", "", val.c_str() + at);
    }
    if (shown && listingLineDue())
        logPrintf("%-22s   %s\n\n", "***************", "***************************************");
}
