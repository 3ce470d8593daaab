// Template compiler and renderer: any text is compiled the way the store
// compiles a loaded file, dumped, and rendered with a few variables, a
// repeat count and a transaction table in place.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fcgi_capture.h"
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

// A block runs MAX times by design, and every pass can add variables that
// the next passes search: a block of thousands of passes takes minutes
// without being a fault. Such inputs are skipped.
bool LongBlock(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (toupper(data[i]) != 'M' || toupper(data[i + 1]) != 'A' || toupper(data[i + 2]) != 'X') continue;
        size_t j = i + 3;
        while (j < size && (data[j] == ' ' || data[j] == '=' || data[j] == '"' || data[j] == '\'')) j++;
        while (j < size && data[j] == '0') j++;
        size_t digits = 0;
        while (j + digits < size && isdigit(data[j + digits])) digits++;
        if (digits > 2) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No trace lines: they dump the variable table on every pass of a block,
    // which makes a block of MAX=32767 take seconds.
    fuzz::QuietLog("w");
    devNull = fopen("/dev/null", "w");
    zPageSetTranTab(kTable, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024 || LongBlock(data, size)) return 0;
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
