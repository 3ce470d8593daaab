// The work of a page is bounded: a page whose blocks or includes would do
// more than the bound is ended where it reaches it, finished as any page is,
// with one log line, and the worker serves the next page; a large page
// within it renders whole. The trace option's listing of the variables is
// written a few times a page, then counted.
#include "zpage/bounded_log.h"
#include "zpage/page_work.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/zpage/render_child.h"
#include "tests/zpage/render_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using zpage_internal::kPageWorkMax;
using zpage_internal::pageWorkSpent;

const char kBoundLine[] = "Page work bound of 20000000 reached in template ";

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

class RenderWork : public RenderTest {
protected:
    // A template of ten processed includes of a template of ten includes of
    // ..., levels deep, the last holding "x"; its path.
    static std::string fanOut(int levels) {
        std::string inner = write("fan0.htx", "x");
        for (int i = 1; i <= levels; i++)
            inner = write("fan" + std::to_string(i) + ".htx", times("<!--#INCLUDE FILE=\"" + inner + "\"-->", 10));
        return inner;
    }
    // The page at path sent in a child with the trace option, which logs to
    // logPath and ends (SIGXFSZ) when its log grows past limit bytes.
    static ChildPage tracedPage(const std::string& path, const std::string& logPath, rlim_t limit) {
        return InChild([&] {
            logOptions("tA");
            logOpen(logPath.c_str(), 0);
            rlimit size = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &size);
            std::string body = pageOf(path);
            logClose();
            return body;
        });
    }
    // SETs that make the variable name hold 32,768 bytes of c.
    static std::string doubled(const std::string& name, char c) {
        std::string t = "<!--#SET VAR=\"" + name + "\" VALUE=\"" + std::string(1, c) + "\"-->";
        for (int i = 0; i < 15; i++) t += "<!--#SET VAR=\"" + name + "\" VALUE=\"${" + name + "}${" + name + "}\"-->";
        return t;
    }
};

// Renders under a bound of its own, restoring the engine's at its end.
struct LowerBound {
    explicit LowerBound(long long units) { zpageSetWorkBound(units); }
    ~LowerBound() { zpageSetWorkBound(0); }
};

}  // namespace

// Each page would run for minutes to hours: it ends where it has spent the
// bound, having sent what it made up to there, and logs one line naming it.
// The same process then sends the next page whole.
TEST_F(RenderWork, APagePastTheBoundEndsThereWithOneLogLine) {
    const struct {
        const char* what;
        std::string path;
        size_t whole;   // bytes of the body without the bound
    } cases[] = {
        {"a count of 99,999 in two nested blocks",
         file("<!--#SET VAR=\"r.count\" VALUE=\"99999\"--><!--#BEGIN NAME=\"r\"--><!--#BEGIN NAME=\"r\"-->x"
              "<!--#END--><!--#END-->"),
         size_t(99999) * 99999},
        {"a count of 2,000,000,000",
         file("<!--#SET VAR=\"r.count\" VALUE=\"2000000000\"--><!--#BEGIN NAME=\"r\"-->x<!--#END-->"),
         size_t(2000000000)},
        {"includes ten to a file seven deep", fanOut(7), size_t(10000000)},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Processor time for the page many times over, not for the whole.
        ChildPage r = InChild(
            [&] {
                std::string first = pageOf(c.path);
                long long spent = pageWorkSpent();
                return std::to_string(spent) + "|" + first + "|" + page("next");
            },
            0, 60);
        EXPECT_TRUE(r.alive) << c.what << ": " << r.end();
        size_t bar = r.body.find('|'), last = r.body.rfind('|');
        if (!r.alive || bar == last) continue;
        long long spent = std::stoll(r.body.substr(0, bar));
        std::string body = r.body.substr(bar + 1, last - bar - 1);
        // Past the bound by what one step (an include, a pass) spends at once.
        EXPECT_GT(spent, kPageWorkMax) << c.what;
        EXPECT_LT(spent, kPageWorkMax + 1000) << c.what;
        EXPECT_FALSE(body.empty()) << c.what;
        EXPECT_LT(body.size(), c.whole / 10) << c.what;
        EXPECT_EQ(body.find_first_not_of('x'), std::string::npos) << c.what << ": " << body.substr(0, 200);
        EXPECT_EQ(r.body.substr(last + 1), "next") << c.what;
        std::string logged = log.Text();
        EXPECT_EQ(testwait::Occurrences(logged, kBoundLine), 1u) << c.what << "\n" << logged.substr(0, 3000);
        EXPECT_EQ(testwait::Occurrences(logged, std::string(kBoundLine) + c.path +
                                                    ": the rest of the page is not sent\n"),
                  1u)
            << c.what;
    }
}

// The bytes of a page count by what it holds: a value written escaped holds
// up to six bytes for each of its own ("&quot;"), and a page of such values
// holds no more than the bound allows any page (16 bytes a unit), past it by
// at most the value written last.
TEST_F(RenderWork, EscapedValuesCountTheBytesThePageHolds) {
    const long long kBound = 200000;
    const size_t kMost = size_t(kBound) * zpage_internal::kPageBytesPerUnit + 6 * 32768;
    const std::string loop = "<!--#BEGIN NAME=\"L\" MAX=\"32767\"-->";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a variable of \"&\"", doubled("a", '&') + loop + "\\{a}<!--#END-->"},
        {"an echo of \"'\"", doubled("a", '\'') + loop + "<!--#ECHO VALUE=\"${a}\"-->" + "<!--#END-->"},
        {"a variable of \"<\"", doubled("a", '<') + loop + "<!--#ECHO VAR=\"a\"--><!--#END-->"},
    };
    LowerBound bound(kBound);
    for (const auto& c : cases) {
        LogCapture log;
        std::string body = page(c.text);
        EXPECT_GT(body.size(), size_t(32768)) << c.what;
        EXPECT_LE(body.size(), kMost) << c.what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), "Page work bound of 200000 reached"), 1u) << c.what;
    }
}

// A template an include loads is read and compiled in time in proportion to
// its bytes, and that counts: two templates that do not fit the store's
// budget together push each other out, so that each include loads its
// template again, and a page of them is cut once what it loaded comes to
// the bound. One template included again and again is loaded once.
TEST_F(RenderWork, TemplatesLoadedByIncludesCountTheirBytes) {
    const long long kBound = 2000000;
    const size_t kSize = 60000;
    const std::string loop = "<!--#BEGIN NAME=\"L\" MAX=\"32767\"-->";
    std::string one = write("load_one.htx", std::string(kSize, 'a'));
    std::string two = write("load_two.htx", std::string(kSize, 'b'));
    auto asIs = [](const std::string& path) { return "<!--#INCLUDE FILE=\"" + path + "\" PROCESS=\"NO\"-->"; };
    zPageTemplateCache(100000);
    LowerBound bound(kBound);
    std::string body = page(loop + asIs(one) + asIs(two) + "<!--#END-->");
    EXPECT_EQ(body.size() % kSize, 0u);
    EXPECT_LE(body.size() / kSize, size_t(kBound) / kSize + 2);
    body = page("<!--#BEGIN NAME=\"L\" MAX=\"100\"-->" + asIs(one) + "<!--#END-->");
    EXPECT_EQ(body.size(), 100 * kSize);
}

// A look-up of a screen field's name refreshes the field's variable from the
// record, which copies up to the field's length into the table and costs
// more than a look-up of another name: that counts, whatever the look-up is
// made for.
TEST_F(RenderWork, ALookUpThatRefreshesAFieldCountsWhatItCopies) {
    const int kPasses = 1000;
    const size_t kLength = 8192;
    const std::string t3i = "<records><record type=\"main\"><field name=\"big\" mask=\"X(8192)\"/></record></records>";
    static char data[8192];
    memset(data, 'b', sizeof data);
    const std::string loop = "<!--#BEGIN NAME=\"L\" MAX=\"" + std::to_string(kPasses) + "\"-->", end = "<!--#END-->";
    const struct {
        const char* what;
        std::string field, other;   // the same body with the field's name and with another
    } cases[] = {
        {"a true text", "\\{big BOOL 'y'}", "\\{nope BOOL 'y'}"},
        {"a SET", "<!--#SET VAR=\"big\" VALUE=\"1\"-->", "<!--#SET VAR=\"nope\" VALUE=\"1\"-->"},
    };
    zPagePutStr("nope", "0");   // set alike: the look-ups differ only in the refresh
    for (const auto& c : cases) {
        page(loop + c.field + end, data, sizeof data, t3i);
        long long field = pageWorkSpent();
        page(loop + c.other + end, data, sizeof data, t3i);
        long long other = pageWorkSpent();
        EXPECT_GE(field - other, kPasses * static_cast<long long>(kLength / zpage_internal::kCopiedBytesPerUnit))
            << c.what << ": " << field << " against " << other;
    }
}

// A name that is not a variable is looked for in the environment, whose
// entries come from the request (a FastCGI parameter for each header the
// browser sends): each such look-up scans them all, and counts them.
TEST_F(RenderWork, ALookUpInTheEnvironmentCountsItsEntries) {
    const int kEntries = 4096;
    const std::string text = "<!--#BEGIN NAME=\"L\" MAX=\"2000\"-->" + times("<!--#IF EXPR=\"nosuch\"-->y<!--#ENDIF-->", 10) +
                             "<!--#END-->";
    LowerBound bound(2000000);
    LogCapture log;
    EXPECT_EQ(page(text), "");
    EXPECT_EQ(testwait::Occurrences(log.Text(), "Page work bound of 2000000 reached"), 0u);
    for (int i = 0; i < kEntries; i++) setenv(("HTTP_X_" + std::to_string(i)).c_str(), "1", 1);
    EXPECT_EQ(page(text), "");
    for (int i = 0; i < kEntries; i++) unsetenv(("HTTP_X_" + std::to_string(i)).c_str());
    EXPECT_EQ(testwait::Occurrences(log.Text(), "Page work bound of 2000000 reached"), 1u);
}

// A text with references (a SET's VALUE, a quoted operand of an
// expression) is read byte by byte and each reference is copied and looked
// up or given up: a text made of them, or of "$" that begin none, did work
// the page did not count (60 KB of "${}" took half a millisecond a pass and
// counted five units, so the bound let a page run for half an hour).
TEST_F(RenderWork, ATextOfReferencesCountsItsBytesAndItsReferences) {
    const long long kBound = 300000;
    const std::string loop = "<!--#BEGIN NAME=\"L\" MAX=\"100\"-->", end = "<!--#END-->";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"references of no name", "<!--#SET VAR=\"v\" VALUE=\"" + times("${}", 20000) + "\"-->"},
        {"references of numbers", "<!--#SET VAR=\"v\" VALUE=\"" + times("\\{1}", 15000) + "\"-->"},
        {"references of names too long", "<!--#SET VAR=\"v\" VALUE=\"" + times("${" + std::string(70, 'n') + "}", 800) + "\"-->"},
        {"\"$\" that begin none", "<!--#SET VAR=\"v\" VALUE=\"" + std::string(60000, '$') + "\"-->"},
        {"a quoted operand", "<!--#IF EXPR=\"'" + times("${}", 20000) + "' == 'x'\"-->y<!--#ENDIF-->"},
    };
    LowerBound bound(kBound);
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(page(loop + c.text + end), "") << c.what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), "Page work bound of 300000 reached"), 1u) << c.what << ": spent "
                                                                                          << pageWorkSpent();
    }
    // Text between references is copied whole, however many "$" it holds.
    EXPECT_EQ(page("<!--#SET VAR=\"v\" VALUE=\"a$b\\c$${}\\$x\"-->\\{v}"), "a$b\\c$\\$x");
}

// The trace option's listings of the variables write a few thousand lines a
// page together, then one line with the count of those left out: four
// listings of 500 values of 32 KB (a template of 18 KB) wrote 146 MB.
TEST_F(RenderWork, TheTraceListingsOfAPageWriteABoundedNumberOfLines) {
    std::string text = doubled("v", 'a');
    for (int i = 0; i < 500; i++) text += "<!--#SET VAR=\"w" + std::to_string(i) + "\" VALUE=\"${v}\"-->";
    text += "<!--#BEGIN NAME=\"a\" MAX=\"8\"--><!--#BEGIN NAME=\"b\" MAX=\"1\"-->x<!--#END--><!--#END-->";
    std::string path = file(text);
    std::string logPath = dir + "/listing_lines.log";
    ChildPage r = tracedPage(path, logPath, 8 << 20);
    EXPECT_TRUE(r.alive) << r.end();
    EXPECT_EQ(r.body, times("x", 8));
    std::string logged = FileText(logPath);
    size_t listed = testwait::Occurrences(logged, std::string(32, ' ') + "'");
    EXPECT_GT(listed, size_t(zpage_internal::kPageVariableListingLines) / 2);
    EXPECT_LE(listed, size_t(zpage_internal::kPageVariableListingLines));
    EXPECT_LT(logged.size(), size_t(4) << 20);
    EXPECT_EQ(testwait::Occurrences(logged, " more lines of the variable listings not logged in this page\n"), 1u)
        << logged.substr(logged.size() > 3000 ? logged.size() - 3000 : 0);
}

// A block of 32,767 passes whose body holds 100 segments renders whole,
// well within the bound.
TEST_F(RenderWork, ABlockOf32767PassesOf100SegmentsRendersWhole) {
    const std::string text = "<!--#BEGIN NAME=\"L\" MAX=\"32767\"-->" + times("[\\{L.index}", 50) + "<!--#END-->";
    ZpageTemplate* ft = load(text);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(ft->segmentCount, 102);   // the block's ends around 100 segments
    std::string want;
    for (int n = 1; n <= 32767; n++) {
        char index[16];
        snprintf(index, sizeof index, "[%05d", n);
        want += times(index, 50);
    }
    LogCapture log;
    std::string body = page(text);
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want);
    EXPECT_LT(pageWorkSpent(), kPageWorkMax * 3 / 4);
    EXPECT_EQ(testwait::Occurrences(log.Text(), kBoundLine), 0u);
}

// A block nested in a repeated block adds an index variable on every pass of
// the outer one, and with the trace option each addition was followed by a
// listing of the whole table: gigabytes of log for this page. The child ends
// (SIGXFSZ) if its log grows past 1 MB.
TEST_F(RenderWork, TheTraceListingOfTheVariablesIsWrittenAFewTimesAPage) {
    const int kListings = 4;
    std::string path =
        file("<!--#BEGIN NAME=\"a\" MAX=\"8000\"--><!--#BEGIN NAME=\"b\" MAX=\"1\"-->x<!--#END--><!--#END-->");
    std::string logPath = dir + "/listing.log";
    ChildPage r = tracedPage(path, logPath, 1 << 20);
    EXPECT_TRUE(r.alive) << r.end();
    EXPECT_TRUE(r.body == times("x", 8000)) << r.body.size() << " bytes";
    std::string logged = FileText(logPath);
    EXPECT_LT(logged.size(), size_t(1) << 20);
    EXPECT_EQ(testwait::Occurrences(logged, "   Contents\n"), size_t(kListings)) << logged.substr(0, 3000);
    EXPECT_EQ(testwait::Occurrences(logged, " more listings of the variables not logged in this page\n"), 1u)
        << logged.substr(logged.size() > 3000 ? logged.size() - 3000 : 0);
}
