// Pages of every template fixture, rendered with the same request values and
// a screen record built from each template's field table, compared byte for
// byte with the pages kept in tests/fixtures/pages/golden/ (whole responses:
// header lines, cookies and body). A change of the renderer that changes a
// page shows here. Each page is also rendered with trace logging on, which
// must not change it.
//
// To write the kept pages again after a deliberate change of the output, run
//   <build>/tests/zpage_golden_page_test --gtest_also_run_disabled_tests
//   --gtest_filter='*WriteGoldenPages*'
// and review the difference before committing it.
#include "zpage/zpage.h"
#include "zpage/template.h"
#include "common/log.h"
#include "tests/support/fcgi_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Case {
    const char* golden;     // file name under pages/golden/, without ".page"
    const char* templ;      // path under tests/
    int cut;                // bytes taken off the end of the screen record
};

const Case kCases[] = {
    {"e2e_start", "e2e/htx/start.htx", 0},
    {"e2e_bye", "e2e/htx/bye.htx", 0},
    {"e2e_oops", "e2e/htx/oops.htx", 0},
    {"e2e_order", "e2e/htx/order.htx", 0},
    {"htxgen_big", "fixtures/htxgen/big.htx", 0},
    {"htxgen_screen", "fixtures/htxgen/screen.htx", 0},
    {"htxgen_hubtx", "fixtures/htxgen/hubtx.htm", 0},
    {"htxgen_html_order", "fixtures/htxgen/html-order.htm", 0},
    {"htxgen_html_words", "fixtures/htxgen/html-words.htm", 0},
    {"zpage_fcgi_page", "fixtures/zpage/fcgi_page.htx", 0},
    {"screen_colours", "fixtures/pages/screens/colours.htx", 0},
    {"screen_custent", "fixtures/pages/screens/custent.htx", 0},
    {"screen_custres", "fixtures/pages/screens/custres.htx", 0},
    {"screen_custres_short", "fixtures/pages/screens/custres.htx", 40},
    {"screen_layout", "fixtures/pages/screens/layout.htx", 0},
    {"screen_menu01", "fixtures/pages/screens/menu01.htx", 0},
    {"screen_sfsend", "fixtures/pages/screens/sfsend.htx", 0},
    {"screen_sfsind", "fixtures/pages/screens/sfsind.htx", 0},
    {"features", "fixtures/pages/features.htx", 6},
    {"features_hub", "fixtures/pages/features_hub.htx", 0},
};

// The values a gateway puts before a page, and those the feature pages use.
void PutValues() {
    static const char* const kValues[][2] = {
        {"pib.transaction", "DEMO"}, {"pib.locap", "SIM1"}, {"pib.date", "16.12.26"},
        {"pib.time", "16:40:00"}, {"pib.user", "tester"}, {"pib.pidPoolValue", "7"},
        {"mcs.name", "GOLDEN"}, {"mcs.terminal", "T001"}, {"mcs.filler", "0"},
        {"mcs.error", "Enter the order & press <XMIT>"}, {"mcs.activefield", "field_003"},
        {"cda.text", "Last words: 'bye' & \"done\""}, {"SID", "0123456789abcdef0123456789abcdef"},
        {"err.code", "-1004"}, {"err.administrator", "admin@example.com"},
        {"err.SessTblInvalidSessId", "-4002"}, {"name", "Smith & <Sons>"}, {"qty", "3"},
        {"note", ""}, {"session", "s1"}, {"title", "Order <form>"}, {"line.count", "3"},
        {"note_2", "second note"}, {"flag", "1"}, {"noflag", "0"},
    };
    zPageSetSubscripts(0, nullptr);
    zPagePutClear();
    for (const auto& v : kValues) zPagePutStr(v[0], v[1]);
    std::string big;
    for (int i = 0; big.size() < 6000; i++) big += "<b>" + std::to_string(i) + " & 'more'</b> ";
    zPagePutStr("big", big.c_str());
    setenv("ZPAGE_GOLDEN_ENV", "from the environment", 1);
}

bool NumericMask(const char* mask) { return mask && strchr("9Z(-", mask[0]) && mask[0]; }

// A screen record for the bound table: digits in numeric fields (every other
// one negative, signed the way the template reads it), text with characters
// that need escaping elsewhere, some trailing blanks, an all-blank field and a
// field cut by a NUL byte.
std::vector<char> Record(const ZpageTemplate* ft) {
    const ZpageField* t = ft->toWebFields ? ft->toWebFields : ft->mainFields;
    int n = ft->toWebFields ? ft->toWebCount : ft->mainCount;
    bool hubtx = (ft->flags & TF_HUBTX) != 0;
    static const char kText[] = "Smith & <Sons> 'Ltd' \"Q\" RUSH order ";
    std::vector<char> rec(static_cast<size_t>(ft->mcsSize), ' ');
    for (int i = 0; i < n; i++) {
        const ZpageField& f = t[i];
        int occurs = f.occurs >= 2 ? f.occurs : 1;
        for (int o = 0; o < occurs; o++) {
            size_t at = f.location + static_cast<size_t>(o) * static_cast<size_t>(f.length);
            if (f.length < 1 || at + static_cast<size_t>(f.length) > rec.size()) continue;
            char* p = &rec[at];
            bool numeric = NumericMask(f.mask);
            for (int j = 0; j < f.length; j++)
                p[j] = numeric ? static_cast<char>('0' + (i + o + j) % 10)
                               : kText[static_cast<size_t>(i * 7 + o * 3 + j) % (sizeof kText - 1)];
            char& last = p[f.length - 1];
            if (numeric && (i + o) % 2 == 1) {
                int d = last - '0';
                last = hubtx ? "}JKLMNOPQR"[d] : static_cast<char>('p' + d);
            } else if (numeric && hubtx) {
                int d = last - '0';
                last = "{ABCDEFGHI"[d];
            } else if (!numeric && i % 9 == 8) {
                memset(p, ' ', static_cast<size_t>(f.length));
            } else if (!numeric && i % 5 == 4 && f.length > 2) {
                p[f.length / 2] = 0;
            } else if (!numeric && i % 4 == 3 && f.length > 2) {
                p[f.length - 1] = p[f.length - 2] = ' ';
            }
        }
    }
    return rec;
}

std::string Render(const Case& c) {
    std::string path = std::string(ZAT_SOURCE_DIR) + "/tests/" + c.templ;
    ZpageTemplate* ft = zPageGetFT(path.c_str());
    if (!ft) return "<not loaded>";
    PutValues();
    std::vector<char> rec;
    fcgicap::clearOutput();
    if (ft->toWebFields || ft->mainFields) {
        rec = Record(ft);
        ft->dataLength = static_cast<int32_t>(rec.size()) - c.cut;
        zPageSendPreloadedTemplate(ft, nullptr, rec.data());
    } else {
        zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    }
    return fcgicap::output();
}

std::string GoldenPath(const Case& c) { return std::string(ZAT_FIXTURES) + "/pages/golden/" + c.golden + ".page"; }

bool ReadFile(const std::string& path, std::string* text) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    text->clear();
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text->append(buf, n);
    fclose(f);
    return true;
}

// "" when the pages are equal, else where they first differ.
std::string Difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    size_t from = at < 40 ? 0 : at - 40;
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(want.size()) +
           "\n got: ..." + got.substr(from, 120) + "\nkept: ..." + want.substr(from, 120);
}

class GoldenPages : public ::testing::Test {
protected:
    static std::string logDir;
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zpage_golden_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        logDir = tmpl;
        logOpen((logDir + "/golden.log").c_str(), 0);
        fcgicap::reset();
    }
    static void TearDownTestSuite() {
        logOptions("!t");
        logClose();
        zPagePutClear();
        zPageTemplateCache(0);
        std::string cmd = "rm -rf '" + logDir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
};
std::string GoldenPages::logDir;

TEST_F(GoldenPages, EveryFixturePageIsUnchanged) {
    for (const Case& c : kCases) {
        std::string want;
        ASSERT_TRUE(ReadFile(GoldenPath(c), &want)) << GoldenPath(c) << " is missing";
        EXPECT_EQ(Difference(Render(c), want), "") << c.golden;
        logOptions("t");
        EXPECT_EQ(Difference(Render(c), want), "") << c.golden << " with trace logging";
        logOptions("!t");
    }
}

TEST_F(GoldenPages, DISABLED_WriteGoldenPages) {
    for (const Case& c : kCases) {
        std::string page = Render(c);
        FILE* f = fopen(GoldenPath(c).c_str(), "wb");
        ASSERT_NE(f, nullptr) << GoldenPath(c);
        fwrite(page.data(), 1, page.size(), f);
        fclose(f);
    }
}

}  // namespace
