// Look-ups and changes of variables counted in the page's work (see
// page_work.h). Apart from the counter, which stays free of the engine's
// state.
#include "zpage/output.h"
#include "zpage/page_work.h"
#include "zpage/template.h"

namespace zpage_internal {

namespace {

// The bytes of the screen field that the look-up just made set anew from
// the record, if any.
void countRefresh() {
    const ZpageField* f = zpageCurFld();
    if (f && f->length > 0) pageWorkCopied(static_cast<size_t>(f->length));
}

}  // namespace

int pageWorkSearch(const char* name, size_t len) {
    pageWorkLookup(zpageBlki);
    int k = zpageSearchOutTab(name, len);
    countRefresh();
    return k;
}

void pageWorkChange(const char* name, const char* value, size_t n) {
    pageWorkLookup(zpageBlki);
    pageWorkCopied(n);
    int before = zpageVarCount();
    zpageChgVar(name, value, n);
    countRefresh();
    pageWorkAdded(before, zpageVarCount());
}

}  // namespace zpage_internal
