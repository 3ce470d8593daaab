// Field-table (.t3i) loader: any file is loaded into a template record, then
// a screen record made of the rest of the input is bound and rendered, and
// posted form fields are written back into a screen record.
// Input: the field table, then (after a NUL byte) the screen record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fcgi_capture.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace {
fuzz::ScratchFile scratch("f.t3i");
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t tableLen = nul ? size_t(nul - data) : size;
    std::vector<char> screen(data + tableLen + (nul ? 1 : 0), data + size);

    ZpageTemplate* ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    static const char kText[] = "<p>\\{A}</p>";
    ft->path = strdup("f.htx");
    ft->text = static_cast<char*>(calloc(sizeof kText + 32, 1));
    memcpy(ft->text, kText, sizeof kText - 1);
    ft->textSize = int32_t(sizeof kText - 1);
    zPageCompile(ft, nullptr);
    zPageLoadDataDesc(ft, scratch.Write(data, tableLen), 1);

    // Render with the screen record bound (exact size: reads past it are caught).
    zPagePutClear();
    fcgicap::reset();
    ft->dataLength = int32_t(screen.size());
    zPageSendPreloadedTemplate(ft, nullptr, screen.empty() ? nullptr : screen.data());
    ft->screenData = nullptr;

    // Form input back into the record's own screen buffer.
    zPageGetParsedInput("A=abc&B=12.5&B=x&C=%41&C_2=1", nullptr);
    zPageGetMcsData(nullptr, ft);

    zPageFreeTemplate(ft);
    return 0;
}
