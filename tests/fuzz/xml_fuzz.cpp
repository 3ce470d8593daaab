// XML reader: any bytes, read from memory and through a small stream work
// buffer, in XML and in form-data mode; the tree is walked and searched.
// The first byte picks the mode and the work-buffer size.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "zpage/xml.h"

namespace {

void WalkAll(XmlRef& ref) {
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2)) {
        volatile size_t sum = strlen(n->tag);
        for (xmlNode* a = n->attr; a; a = a->next)
            if (a->value) sum = sum + size_t(a->vallen) + size_t(a->value[0]);
        if (n->value && n->vallen > 0) sum = sum + size_t(n->value[n->vallen - 1]);
    }
    char out[16];
    for (const char* name : {"field", "record", "name", "a"}) XmlWalk(&ref, 5, name, out, int(sizeof out));
    XmlWalk(&ref, 6, "added", "v");
    XmlWalk(&ref, 7, "child", "w");
    XmlWalk(&ref, 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0];
    const bool get = mode & 1;
    std::vector<char> text(data + 1, data + size);

    XmlRef ref = XmlCreate();
    if (!ref.root) return 0;
    // Stream input goes through a work buffer of 1 to 64 bytes, so tokens
    // straddle the refills; both stay alive while the tree is walked.
    std::vector<char> copy = text;
    std::vector<char> work(size_t(1 + (mode >> 2)));
    if (mode & 2) {
        FILE* f = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
        if (f) {
            XmlParse(ref, f, work.data(), int(work.size()), get);
            fclose(f);
        }
    } else {
        XmlParse(ref, nullptr, text.empty() ? nullptr : text.data(), int(text.size()), get);
    }
    WalkAll(ref);
    XmlDestroyIt(&ref);
    return 0;
}
