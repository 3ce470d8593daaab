// Test fixture of the renderer tests: templates written into the suite's own
// directory and sent through the capturing FastCGI stand-in.
#ifndef ZATWEB_TESTS_ZPAGE_RENDER_FIXTURE_H
#define ZATWEB_TESTS_ZPAGE_RENDER_FIXTURE_H

#include "zpage/zpage.h"
#include "zpage/template.h"
#include "tests/support/fcgi_capture.h"
#include "tests/zpage/template_dir_test.h"

#include <string>

class RenderTest : public TemplateDirTest {
protected:
    static constexpr const char* kHead = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n";
    inline static int seq = 0;

    void SetUp() override {
        zPageSetSubscripts(0, nullptr);
        zPagePutClear();
        fcgicap::reset();
    }

    // Path of a new template file holding text (and a field table when given).
    static std::string file(const std::string& text, const std::string& t3i = "") {
        std::string base = "t" + std::to_string(++seq);
        if (!t3i.empty()) write(base + ".t3i", t3i);
        return write(base + ".htx", text);
    }
    static ZpageTemplate* load(const std::string& text, const std::string& t3i = "") {
        return zPageGetFT(file(text, t3i).c_str());
    }
    // The whole response for a template text.
    static std::string response(const std::string& text, char* data = nullptr, int len = 0,
                                const std::string& t3i = "") {
        return responseOf(file(text, t3i), data, len);
    }
    // The whole response for the template file at path.
    static std::string responseOf(const std::string& path, char* data = nullptr, int len = 0) {
        ZpageTemplate* ft = zPageGetFT(path.c_str());
        if (!ft) return "<not loaded>";
        if (data) ft->dataLength = len;
        fcgicap::clearOutput();
        zPageSendPreloadedTemplate(ft, nullptr, data);
        return fcgicap::output();
    }
    // The body only.
    static std::string page(const std::string& text, char* data = nullptr, int len = 0,
                            const std::string& t3i = "") {
        return body(response(text, data, len, t3i));
    }
    static std::string pageOf(const std::string& path) { return body(responseOf(path)); }
    static std::string body(const std::string& out) {
        std::string head = std::string(kHead) + "\r\n";
        if (out.compare(0, head.size(), head) != 0) return "<bad head>" + out;
        return out.substr(head.size());
    }
};

#endif
