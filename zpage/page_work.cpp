// The work of one page send and its bound (see page_work.h).
#include "zpage/page_work.h"
#include "zpage/output.h"

#include <cstdlib>
#include <unistd.h>

namespace zpage_internal {

namespace {

long long bound = kPageWorkMax;
bool sending = false;
long long spent = 0;
// Bytes not yet a whole unit.
size_t written = 0, walked = 0, copied = 0, fresh = 0, loaded = 0;
// Entries of the environment while the page is sent.
size_t environmentEntries = 0;

void countBytes(size_t n, size_t* carry, size_t perUnit) {
    if (!sending) return;
    *carry += n;
    spent += static_cast<long long>(*carry / perUnit);
    *carry %= perUnit;
}

}  // namespace

void pageWorkSend(bool begins) {
    sending = begins;
    if (!begins) return;
    spent = 0;
    written = walked = copied = fresh = loaded = 0;
    environmentEntries = 0;
    while (environ && environ[environmentEntries]) environmentEntries++;
}

void pageWork(long long units) {
    if (sending) spent += units;
}

void pageWorkWritten(size_t n) { countBytes(n, &written, kPageBytesPerUnit); }
void pageWorkWalked(size_t n) { countBytes(n, &walked, kWalkedBytesPerUnit); }
void pageWorkCopied(size_t n) { countBytes(n, &copied, kCopiedBytesPerUnit); }
void pageWorkFresh(size_t n) { countBytes(n, &fresh, kFreshBytesPerUnit); }
void pageWorkLoaded(size_t bytes, size_t segmentBytes) {
    countBytes(bytes, &loaded, kLoadedBytesPerUnit);
    pageWorkFresh(2 * segmentBytes);
}

void pageWorkLookup(int depth) {
    // Each level adds at least two bytes ("_1") to the name, so a form with
    // more levels than this does not fit and is given up as it is written.
    constexpr long long levelsThatFit = ZPAGE_NAME_MAX / 2;
    long long d = depth;
    pageWork(1 + d * (d < levelsThatFit ? d : levelsThatFit));
}

void pageWorkAdded(int before, int now) {
    if (now > before) pageWork(kNewVariableWork * (now - before));
}

const char* pageWorkGetenv(const char* name) {
    pageWork(1 + static_cast<long long>(environmentEntries / kEnvironmentEntriesPerUnit));
    return getenv(name);
}

bool pageWorkOver() { return sending && spent > bound; }

long long pageWorkBound() { return bound; }
long long pageWorkSpent() { return spent; }

}  // namespace zpage_internal

void zpageSetWorkBound(long long units) { zpage_internal::bound = units > 0 ? units : zpage_internal::kPageWorkMax; }
