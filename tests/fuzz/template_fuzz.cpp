// Template compiler and renderer: any text is compiled the way the store
// compiles a loaded file, dumped, and rendered with a few variables, a
// repeat count and a transaction table in place.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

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

// Blocks repeat their body by design: <name>.count times (3 for the names
// PutValues sets, else what a SET of the template gives it), or MAX times.
// Every pass of a nested block also adds index variables that later passes
// search, so rendering time grows with the square of the passes: nested
// blocks of a hundred passes each render for minutes without being at
// fault, as does a template that sets a count of a million. So a template
// is rendered only when its blocks make at most kMaxPasses passes and its
// segments are walked at most kMaxVisits times in all; it is always
// compiled and dumped.
const int64_t kMaxPasses = 1000;
const int64_t kMaxVisits = 10000;
const int64_t kUnknownCount = kMaxVisits + 1;

bool sameName(const char* a, size_t alen, const std::string& b) {
    return alen == b.size() && strncasecmp(a, b.data(), alen) == 0;
}

// Passes of the block that segment `begin` opens, at the most.
int64_t blockCount(const ZpageTemplate* ft, const ZpageSegment& begin) {
    // Names are taken as the renderer takes them: up to their first NUL.
    const std::string name(begin.name ? begin.name : "",
                           begin.name ? strnlen(begin.name, size_t(begin.nameLen)) : 0);
    const std::string countName = name + ".count";
    int64_t count = begin.count >= 1 ? begin.count : 0;
    for (const char* preset : {"r", "row", "list", "b"})
        if (sameName(name.data(), name.size(), preset)) count = 3;
    for (int i = 0; i < ft->segmentCount; i++) {
        const ZpageSegment& s = ft->segments[i];
        if (s.type != SEG_SET || !s.name || !sameName(s.name, strnlen(s.name, size_t(s.nameLen)), countName))
            continue;
        // Only a plain number is known before rendering.
        int64_t v = 0;
        bool plain = !(s.flags & SF_COMPUTE) && s.expr && s.exprLen > 0 && s.exprLen <= 6;
        for (int k = 0; plain && k < s.exprLen; k++) {
            plain = isdigit(static_cast<unsigned char>(s.expr[k])) != 0;
            v = v * 10 + (s.expr[k] - '0');
        }
        count = std::max(count, plain ? v : kUnknownCount);
    }
    return count;
}

// How often rendering passes through block bodies and walks over segments:
// each segment once per pass of every block around it.
bool TooMuchRendering(const ZpageTemplate* ft) {
    struct Open {
        int end;
        int64_t passes;
    };
    std::vector<Open> open;
    int64_t visits = 0, passes = 0;
    for (int i = 0; i < ft->segmentCount; i++) {
        while (!open.empty() && i > open.back().end) open.pop_back();
        const int64_t around = open.empty() ? 1 : open.back().passes;
        visits += around;
        const ZpageSegment& s = ft->segments[i];
        if (s.type == SEG_BEGIN) {
            // A block without its end runs to the end of the range it is in.
            const int end = s.endIndex > i ? s.endIndex : open.empty() ? ft->segmentCount : open.back().end;
            open.push_back({end, std::min(around * blockCount(ft, s), kUnknownCount)});
            passes += open.back().passes;
        }
        if (visits > kMaxVisits || passes > kMaxPasses) return true;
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
    if (size > 64 * 1024) return 0;
    // The record as the store builds it: the text with 32 zero bytes after it.
    ZpageTemplate* ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    ft->path = strdup((scratch.Dir() + "/t.htx").c_str());
    ft->text = static_cast<char*>(calloc(size + 32, 1));
    if (size) memcpy(ft->text, data, size);
    ft->textSize = int32_t(size);
    zPageCompile(ft, devNull);
    zPageDumpTemplate(ft, devNull);
    if (TooMuchRendering(ft)) {
        zPageFreeTemplate(ft);
        return 0;
    }

    PutValues();
    fcgicap::reset();
    zPageSendPreloadedTemplate(ft, kRow, nullptr);
    zPageFreeTemplate(ft);
    zPageTemplateCache(0);   // includes loaded by the page
    return 0;
}
