// Helpers of the template tests: compile a text without a file.
#ifndef TESTS_ZPAGE_TEMPLATE_SUPPORT_H
#define TESTS_ZPAGE_TEMPLATE_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zpage/template.h"

// A template record compiled from text, with its messages and dump.
struct Compiled {
    // Owned: freed by the destructor, which is why copying is deleted.
    ZpageTemplate* ft = nullptr;
    std::string messages;

    explicit Compiled(const std::string& text, const char* path = "t.htx", bool withMsg = true,
                      void (*prepare)(ZpageTemplate*) = nullptr) {
        ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
        ft->path = strdup(path);
        // Zeroed with 32 bytes to spare, so the text is followed by NULs that textSize does not
        // count.
        ft->text = static_cast<char*>(calloc(text.size() + 32, 1));
        memcpy(ft->text, text.data(), text.size());
        ft->textSize = (int32_t)text.size();
        // After the text is in place and before compiling, so a test can set up the record.
        if (prepare) prepare(ft);
        char* buf = nullptr;
        size_t len = 0;
        // Without messages the compiler gets a null stream and messages stays empty.
        FILE* m = withMsg ? open_memstream(&buf, &len) : nullptr;
        zPageCompile(ft, m);
        if (m) {
            // buf and len are settled by fclose; the memory is then the caller's to free.
            fclose(m);
            messages.assign(buf, len);
            free(buf);
        }
    }
    ~Compiled() { zPageFreeTemplate(ft); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    std::string dump() const {
        char* buf = nullptr;
        size_t len = 0;
        FILE* m = open_memstream(&buf, &len);
        zPageDumpTemplate(ft, m);
        fclose(m);
        std::string s(buf, len);
        free(buf);
        return s;
    }
    const ZpageSegment& seg(int i) const { return ft->segments[i]; }
    // Taken by nameLen, not up to a NUL.
    std::string name(int i) const { return std::string(seg(i).name, seg(i).nameLen); }
    int count() const { return ft->segmentCount; }
};

#endif
