// Template compiler and renderer: any text is compiled the way the store
// compiles a loaded file, dumped, and rendered with a few variables, a
// repeat count and a transaction table in place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fcgi_capture.h"
#include "zpage/page_work.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {

fuzz::ScratchFile scratch("t.htx");
FILE* devNull;

const char* const kRow[19] = {"TX1", nullptr, "<a href=\"", "/app/go"};
const ZpageTranRow kTable[] = {kRow, nullptr};

void PutValues() {
    zPagePutClear();
    zPagePutStr("a", "x<&>\"y");
    zPagePutStr("b", "");
    zPagePutInt("n", 2);
    zPagePutStr("s", "hello world");
    zPagePutStr("SID", "s&1");
    for (const char* block : {"r.count", "row.count", "list.count", "b.count"}) zPagePutStr(block, "3");
    int32_t sub = 2;
    zPageSetSubscripts(1, &sub);
    zPagePutStr("cell", "c2");
    zPageSetSubscripts(0, nullptr);
}

// Every input is rendered, under the page work bound that ends any page
// past it, set far lower than the engine's own so that each input renders
// in milliseconds: blocks repeat their body <name>.count times (3 for the
// names PutValues sets, else what a SET of the template gives it) or MAX
// times, and nested blocks multiply their passes.
const long long kFuzzPageWork = 100000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No trace lines: the evaluator writes one for each name it does not
    // find, which most inputs make on every pass of their blocks.
    fuzz::QuietLog("w");
    zpageSetWorkBound(kFuzzPageWork);
    devNull = fopen("/dev/null", "w");
    zPageSetTranTab(kTable, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    // The record as the store builds it: the text with 32 zero bytes after it.
    ZpageTemplate* ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    ft->path = strdup((scratch.Dir() + "/t.htx").c_str());
    ft->text = static_cast<char*>(calloc(size + 32, 1));
    if (size) memcpy(ft->text, data, size);
    ft->textSize = int32_t(size);
    zPageCompile(ft, devNull);
    zPageDumpTemplate(ft, devNull);
    PutValues();
    fcgicap::reset();
    zPageSendPreloadedTemplate(ft, kRow, nullptr);
    zPageFreeTemplate(ft);
    zPageTemplateCache(0);   // includes loaded by the page
    return 0;
}
