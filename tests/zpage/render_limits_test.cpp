// Renderer limits: how deep a page nests and how long a value grows. A page
// past either limit is answered, cut where the limit lies, with one log line,
// and the worker lives on; a page within them renders as it always has.
#include "zpage/zpage.h"
#include "zpage/template.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/zpage/render_child.h"
#include "tests/zpage/render_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// A value that grows without bound ends this program at its first allocation
// over 64 MB instead of taking the machine's memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }
#endif

namespace {

constexpr int kNestLimit = 127;
constexpr int kPathLimit = 128;
constexpr size_t kValueMax = 65535;
const char kNestLine[] = "nested deeper than 127 blocks";
const char kPathLine[] = "with its includes nested deeper than 128 repeat blocks";
const char kCutLine[] = "longer than 65535 bytes";

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Levels of nesting: true #IFs only, or in turn a true #IF, a #BEGIN shown
// once and a false #IF whose #ELSE is shown. Each shown level writes "[" before
// what it holds and "]" after it.
struct Level {
    const char* open;
    const char* close;
};
const Level kLevels[] = {
    {"<!--#IF EXPR=\"1 + 0\"-->[", "]<!--#ENDIF-->"},
    {"<!--#BEGIN NAME=\"b\" MAX=\"1\"-->[", "]<!--#END-->"},
    {"<!--#IF EXPR=\"0 + 0\"-->no<!--#ELSE-->[", "]<!--#ENDIF-->"},
};

std::string nested(int levels, bool closed, bool mixed = true) {
    std::string open, close;
    for (int i = 0; i < levels; i++) open += kLevels[mixed ? i % 3 : 0].open;
    for (int i = levels - 1; closed && i >= 0; i--) close += kLevels[mixed ? i % 3 : 0].close;
    return open + "x" + close;
}

// What such a page shows: the levels within the limit, and nothing deeper.
std::string shown(int levels, bool closed) {
    int kept = levels < kNestLimit ? levels : kNestLimit;
    return times("[", kept) + (levels <= kNestLimit ? "x" : "") + (closed ? times("]", kept) : "");
}

// What a page of repeat blocks nested through includes shows: the levels
// within the block path, nothing deeper.
std::string shownPath(int levels) {
    int kept = levels < kPathLimit ? levels : kPathLimit;
    return times("[", kept) + (levels <= kPathLimit ? "x" : "") + times("]", kept);
}

class RenderLimits : public RenderTest {
protected:
    // A page that includes (as processed) a chain of templates, each holding
    // levels nested #BEGIN blocks around the include of the next; the last
    // holds "x". Returns the top template's text; *last is the last one's path.
    static std::string beginChain(const std::string& tag, int includes, int levels, std::string* last = nullptr) {
        std::string inner = "x";
        for (int i = includes; i >= 1; i--) {
            std::string text =
                times("<!--#BEGIN NAME=\"b\" MAX=\"1\"-->[", levels) + inner + times("]<!--#END-->", levels);
            std::string path = write(tag + "_" + std::to_string(i) + ".htx", text);
            if (i == includes && last) *last = path;
            inner = "<!--#INCLUDE FILE=\"" + path + "\"-->";
        }
        return inner;
    }
};

}  // namespace

TEST_F(RenderLimits, NestingPastTheLimitIsCutWithOneLogLine) {
    struct Case {
        int levels;
        bool closed;
        bool mixed;
    };
    for (Case c : {Case{kNestLimit, true, true}, Case{kNestLimit, false, true}, Case{130, true, true},
                   Case{130, false, true}, Case{130, true, false}, Case{30000, true, false},
                   Case{30000, false, false}}) {
        LogCapture log;
        std::string text = nested(c.levels, c.closed, c.mixed);
        ChildPage r = InChild([&] { return page(text); });
        std::string what = std::to_string(c.levels) + (c.closed ? " closed" : " never closed") +
                           (c.mixed ? " mixed" : " #IF");
        EXPECT_TRUE(r.alive) << what << ": status " << r.status;
        EXPECT_EQ(r.body, shown(c.levels, c.closed)) << what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), kNestLine), c.levels > kNestLimit ? 1u : 0u) << what;
    }
}

// Each template counts its own levels: a page within the limit that includes
// (as processed) templates within the limit, as deep as includes go, renders
// whole. (Of #IF blocks: repeat blocks share one block path of 128 levels
// across includes.)
TEST_F(RenderLimits, AnIncludedTemplateCountsItsOwnLevels) {
    std::string text = "x", want = "x";
    for (int i = 0; i < ZPAGE_INCLUDE_DEPTH_MAX; i++) {
        std::string inc = write("deep_inc" + std::to_string(i) + ".htx", text);
        text = nested(kNestLimit, true, false);
        text.replace(text.find('x'), 1, "<!--#INCLUDE FILE=\"" + inc + "\"-->");
        std::string outer = shown(kNestLimit, true);
        want = outer.replace(outer.find('x'), 1, want);
    }
    LogCapture log;
    ChildPage r = InChild([&] { return page(text); });
    EXPECT_TRUE(r.alive) << "status " << r.status;
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(testwait::Occurrences(log.Text(), kNestLine), 0u);
}

// Repeat blocks share one block path of 128 levels across processed includes:
// a page whose includes nest deeper shows the first 128 levels and says once
// in the log where it was cut; a page within the path renders whole, silently.
TEST_F(RenderLimits, RepeatBlocksPastThePathAcrossIncludesAreCutWithOneLogLine) {
    struct Case {
        int includes;
        int levels;
    };
    for (Case c : {Case{4, 32}, Case{5, 30}, Case{3, 43}, Case{2, 127}}) {
        std::string what = std::to_string(c.includes) + " includes of " + std::to_string(c.levels);
        std::string last;
        std::string top = file(beginChain("path" + std::to_string(c.includes) + "x" + std::to_string(c.levels),
                                          c.includes, c.levels, &last));
        LogCapture log;
        ChildPage r = InChild([&] { return pageOf(top); });
        int total = c.includes * c.levels;
        EXPECT_TRUE(r.alive) << what << ": status " << r.status;
        EXPECT_EQ(r.body, shownPath(total)) << what;
        if (total > kPathLimit) {
            EXPECT_EQ(testwait::Occurrences(log.Text(), "Template " + top + " with its includes nested deeper than "
                                                        "128 repeat blocks: what lies deeper in " + last +
                                                        " is not sent\n"),
                      1u) << what << "\n" << log.Text();
        }
        EXPECT_EQ(testwait::Occurrences(log.Text(), kPathLine), total > kPathLimit ? 1u : 0u) << what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), kNestLine), 0u) << what;
    }
}

// Each kind of cut is told once per page, however often the page cuts: a page
// that cuts twice past the nesting limit and twice past the block path logs
// one line of each, and a second send of it logs them again.
TEST_F(RenderLimits, EachKindOfCutIsLoggedOncePerPage) {
    std::string chain = file(beginChain("both", 5, 30));
    std::string text = nested(130, true) + "<!--#INCLUDE FILE=\"" + chain + "\"-->" + nested(130, true) +
                       "<!--#INCLUDE FILE=\"" + chain + "\"-->";
    std::string path = file(text);
    std::string once = shown(130, true) + shownPath(150) + shown(130, true) + shownPath(150);
    LogCapture log;
    ChildPage r = InChild([&] {
        std::string first = pageOf(path);
        return first + "|" + pageOf(path);
    });
    EXPECT_TRUE(r.alive) << "status " << r.status;
    EXPECT_EQ(r.body, once + "|" + once);
    EXPECT_EQ(testwait::Occurrences(log.Text(), kNestLine), 2u) << log.Text();
    EXPECT_EQ(testwait::Occurrences(log.Text(), kPathLine), 2u) << log.Text();
}

// A line that a page logs for a directive (an include, a transaction link, an
// expression or a name that fails) is logged for its first 32 occurrences
// in the page, however often a block repeats the directive or however many
// directives name other files or codes, and then in one line with the count of
// the rest and the last of them. Each kind is bounded on its own, a compile
// during the page bounds its own messages, and the next page logs again.
TEST_F(RenderLimits, ALineAPageRepeatsIsLoggedAFewTimesAndThenCounted) {
    const int kept = 32;   // lines of a kind a page logs
    const std::string loop = "<!--#BEGIN NAME=\"loop\" MAX=\"32767\"-->";
    const std::string end = "<!--#END-->";
    std::string empty = write("logged_empty.htx", "");
    std::string faulty = write("logged_faulty.htx", times("<!--#ENDIF -->", 5));
    std::string gone, codes;
    for (int i = 0; i < 1000; i++) {
        gone += "<!--#INCLUDE FILE=\"" + dir + "/gone" + std::to_string(i) + ".htx\"-->";
        codes += "\\{$TX" + std::to_string(i) + "}";
    }
    std::string name78(78, 'v');   // too long with a subscript
    struct Case {
        std::string what;
        std::string text;
        std::string kind;   // a text of each line of the kind
        std::string more;   // the line that counts the rest
    };
    const Case cases[] = {
        {"processed include", loop + "<!--#INCLUDE FILE=\"" + empty + "\"-->" + end, "Include and process",
         std::to_string(32767 - kept) + " more of this page message not logged, the last: Include and process " + empty + "\n"},
        {"include sent as is", loop + "<!--#INCLUDE FILE=\"" + empty + "\" PROCESS=\"NO\"-->" + end,
         "Include and send as is",
         std::to_string(32767 - kept) + " more of this page message not logged, the last: Include and send as is " + empty + "\n"},
        {"missing includes", gone, "Unable to open",
         std::to_string(2000 - kept) + " more of this page message not logged, the last: Unable to open " + dir + "/gone999.htx\n"},
        {"transaction codes", codes, "Unknown transaction code",
         std::to_string(1000 - kept) + " more of this page message not logged, the last: Unknown transaction code TX999\n"},
        {"unknown function", loop + "<!--#SET VAR=\"v\" COMPUTE=\"nofn(1)\"-->" + end, "Invalid fuction",
         std::to_string(32767 - kept) + " more of this page message not logged, the last: Error: Invalid fuction nofn in [nofn(1)]\n"},
        {"name too long", loop + "<!--#SET VAR=\"" + std::string(100, 'v') + "\" VALUE=\"1\"-->" + end,
         "too long\n",
         std::to_string(32767 - kept) + " more of this page message not logged, the last: ERROR: variable name " + std::string(80, 'v') +
             "... too long\n"},
        {"name too long with its subscripts", loop + "<!--#IF EXPR=\"" + name78 + " = 1\"--><!--#ENDIF-->" + end,
         "too long with its subscripts",
         std::to_string(32767 - kept) + " more of this page message not logged, the last: ERROR: variable name " + name78 +
             " too long with its subscripts\n"},
    };
    for (const Case& c : cases) {
        std::string path = file(c.text);
        LogCapture log;
        pageOf(path);
        pageOf(path);
        std::string logged = log.Text();
        EXPECT_EQ(testwait::Occurrences(logged, c.kind), 2u * (kept + 1)) << c.what << "\n" << logged.substr(0, 3000);
        EXPECT_EQ(testwait::Occurrences(logged, c.more), 2u) << c.what << "\n" << logged.substr(0, 3000);
    }

    // Two kinds in one loop, and an include whose compile faults.
    std::string path = file(loop + "<!--#INCLUDE FILE=\"" + faulty + "\"-->\\{$TX}" + end);
    LogCapture log;
    pageOf(path);
    std::string logged = log.Text();
    EXPECT_EQ(testwait::Occurrences(logged, "Include and process"), kept + 1u) << logged;
    EXPECT_EQ(testwait::Occurrences(logged, "Unknown transaction code"), kept + 1u) << logged;
    EXPECT_EQ(testwait::Occurrences(logged, "Too many --#ENDif markers"), 4u) << logged;
    EXPECT_EQ(testwait::Occurrences(logged, "2 more of this compile message not logged"), 1u) << logged;
}

// The lines that the debug and trace options add for a name or an include
// that a page does not find are bounded as any line a page repeats: the
// first few of each, then one line with the count of the rest, instead of
// a line on every pass of a block (and, for an include, a listing of every
// loaded template with each line).
TEST_F(RenderLimits, LinesOfTheDebugAndTraceOptionsAreBoundedPerPage) {
    const int kept = 32, listings = 4, passes = 1000;
    const std::string loop = "<!--#BEGIN NAME=\"loop\" MAX=\"" + std::to_string(passes) + "\"-->", end = "<!--#END-->";
    const std::string more = std::to_string(passes - kept) + " more of this page message not logged, the last: ";
    const std::string missing = "ERROR: Variable nosuch not defined for output\n";
    const std::string operand = "Expression error: nosuch not defined (nest 0)\n";
    struct Case {
        const char* what;
        const char* opts;
        std::string text;
        std::string kind;   // a text of each line of the kind
        size_t logged;      // lines that hold it
        std::string rest;   // the line that counts the rest
    };
    const Case cases[] = {
        {"a variable not found, debug", "d", loop + "\\{nosuch}" + end, missing, kept + 1u, more + missing},
        {"an operand not found, trace", "t", loop + "<!--#ECHO EXPR=\"nosuch + 1\"-->" + end, operand, kept + 1u,
         more + operand},
        {"an include not found, trace", "t", loop + "<!--#INCLUDE FILE=\"nosuch.htx\"-->" + end, "Could not find nosuch.htx",
         listings, " more templates not found not logged in this page\n"},
    };
    for (const Case& c : cases) {
        std::string path = file(c.text);
        LogCapture log;
        logOptions(c.opts);
        pageOf(path);
        logOptions(std::string("!").append(c.opts).c_str());
        std::string logged = log.Text();
        EXPECT_EQ(testwait::Occurrences(logged, c.kind), c.logged) << c.what << "\n" << logged.substr(0, 3000);
        EXPECT_EQ(testwait::Occurrences(logged, c.rest), 1u) << c.what;
        EXPECT_LE(testwait::Occurrences(logged, " Template: " + path + "\n"), size_t(listings)) << c.what;
    }
}

// A constant that a page sets keeps its value and, with the debug option,
// says so in the log: a few times a page, then in one line with the count.
TEST_F(RenderLimits, AConstantSetOnEveryPassIsLoggedAFewTimesAPage) {
    if (!FreshCase()) {
        // Constants are made before the first variable is set in a process.
        int status = InFreshProcess("constant");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return;
    }
    const std::string line = "Constant err.kept not changed\n";
    zPageConsStr("err.kept", "1");
    LogCapture log;
    logOptions("d");
    std::string body =
        page("<!--#BEGIN NAME=\"loop\" MAX=\"1000\"--><!--#SET VAR=\"err.kept\" VALUE=\"2\"--><!--#END-->\\{err.kept}");
    logOptions("!d");
    EXPECT_EQ(body, "1");
    std::string logged = log.Text();
    EXPECT_EQ(testwait::Occurrences(logged, line), 33u) << logged.substr(0, 3000);
    EXPECT_EQ(testwait::Occurrences(logged, "968 more of this page message not logged, the last: " + line), 1u);
}

// The loop doubles x forty times: it stops growing at the limit.
TEST_F(RenderLimits, AValueStopsGrowingAtTheLimit) {
    LogCapture log;
    ChildPage r = InChild([&] {
        return page("<!--#SET VAR=\"x\" VALUE=\"ab\"--><!--#BEGIN NAME=b MAX=40-->"
                    "<!--#SET VAR=\"x\" COMPUTE=\"concat(x,x)\"--><!--#END-->len=\\{length(x)}");
    });
    EXPECT_TRUE(r.alive) << "status " << r.status;
    EXPECT_EQ(r.body, "len=65535");
    EXPECT_EQ(testwait::Occurrences(log.Text(), kCutLine), 1u) << log.Text();
}

// Every way a value can grow past the limit gives a value of exactly the
// limit, and one log line.
TEST_F(RenderLimits, EveryWayAValueGrowsIsCutAtTheLimit) {
    const std::string x(40000, 'x'), y(1000, 'y'), big(70000, 'e');
    setenv("ZPAGE_LIMITS_BIG", big.c_str(), 1);
    std::string concat128 = "concat(y";
    for (int i = 1; i < 128; i++) concat128 += ", y";
    concat128 += ")";
    std::string widths = "printf('" + times("%4000d", 20) + "'" + times(", 1", 20) + ")";
    std::string screen(70000, 's');
    struct Case {
        std::string what;
        std::string text;   // leaves the value in r
        bool hostPut;       // r put by the host before the page
        bool screenField;   // r read from the screen record
    };
    const Case cases[] = {
        {"concat", "<!--#SET VAR=\"r\" COMPUTE=\"concat(x, x)\"-->", false, false},
        {"concat of 128", "<!--#SET VAR=\"r\" COMPUTE=\"" + concat128 + "\"-->", false, false},
        {"nested concat", "<!--#SET VAR=\"r\" COMPUTE=\"concat(concat(x, x), concat(x, x))\"-->", false, false},
        {"concat inside", "<!--#SET VAR=\"r\" COMPUTE=\"toupper(concat(x, x))\"-->", false, false},
        {"printf %s", "<!--#SET VAR=\"r\" COMPUTE=\"printf('%s%s', x, x)\"-->", false, false},
        {"printf widths", "<!--#SET VAR=\"r\" COMPUTE=\"" + widths + "\"-->", false, false},
        {"quoted references", "<!--#SET VAR=\"r\" COMPUTE=\"'${x}${x}'\"-->", false, false},
        {"value references", "<!--#SET VAR=\"r\" VALUE=\"${x}${x}\"-->", false, false},
        {"environment", "<!--#SET VAR=\"r\" COMPUTE=\"ZPAGE_LIMITS_BIG\"-->", false, false},
        {"assignment", "<!--#SET VAR=\"q\" COMPUTE=\"r = concat(x, x)\"-->", false, false},
        {"echo", "<!--#ECHO VAR=\"r\" COMPUTE=\"concat(x, x)\"-->", false, false},
        {"host put", "", true, false},
        {"screen field",
         "<!--#HUBTX-SUBSTITUTION-LIST (~) f(70000,1)=scr--><!--#SET VAR=\"r\" COMPUTE=\"scr\"-->", false, true},
    };
    for (const Case& c : cases) {
        zPagePutClear();
        zPagePutStr("x", x.c_str());
        zPagePutStr("y", y.c_str());
        LogCapture log;
        if (c.hostPut) zPagePutStr("r", big.c_str());
        std::string body;
        if (c.screenField)
            body = page(c.text + "\\{length(r)}", &screen[0], static_cast<int>(screen.size()));
        else
            body = page(c.text + "\\{length(r)}");
        // The echo writes its value before the length.
        EXPECT_EQ(body.size() > kValueMax ? body.substr(kValueMax) : body, "65535") << c.what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), kCutLine), 1u) << c.what << "\n" << log.Text();
    }
    unsetenv("ZPAGE_LIMITS_BIG");
}

// Each way of building a value of pieces (concat, printf, a text with
// references) cuts it as it builds it, not only once it is made: eight such
// values of 128 pieces of 65535 bytes, joined, give a value of the limit with
// the heap no larger than the pieces in hand (a value built whole before its
// cut would keep 8 MB for each). A piece from the environment, longer than
// the limit, is cut as it is loaded and keeps no more than the limit while
// it waits for the others (128 pieces of 512 KB would keep 64 MB). Each
// case runs in a process of its own: a heap that earlier cases grew and
// freed would hold a value built whole without growing.
TEST_F(RenderLimits, AValueIsCutWhereItIsBuilt) {
    const std::string x(kValueMax, 'x');
    const struct {
        const char* what;
        std::string built;
    } cases[] = {
        {"concat", "concat(x" + times(", x", 127) + ")"},
        {"printf", "printf('" + times("%s", 127) + "'" + times(", x", 127) + ")"},
        {"references", "'" + times("${x}", 128) + "'"},
        {"environment", "concat(ZPAGE_LIMITS_HUGE" + times(", ZPAGE_LIMITS_HUGE", 127) + ")"},
    };
    const char* only = FreshCase();
    if (!only) {
        for (const auto& c : cases) {
            int status = InFreshProcess(c.what);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
        }
        return;
    }
    setenv("ZPAGE_LIMITS_HUGE", std::string(512 << 10, 'h').c_str(), 1);
    for (const auto& c : cases) {
        if (only != std::string(c.what)) continue;
        zPagePutClear();
        zPagePutStr("x", x.c_str());
        std::string joined = "concat(" + c.built + times(", " + c.built, 7) + ")";
        LogCapture log;
        ChildPage r = InChild([&] { return page("<!--#SET VAR=\"r\" COMPUTE=\"" + joined + "\"-->\\{length(r)}"); },
                              size_t(24) << 20);
        EXPECT_TRUE(r.alive) << c.what << ": " << r.end();
        EXPECT_EQ(r.body, "65535") << c.what;
        EXPECT_EQ(testwait::Occurrences(log.Text(), kCutLine), 1u) << c.what << "\n" << log.Text();
    }
    unsetenv("ZPAGE_LIMITS_HUGE");
}
