// The character area of the output variables on a page: it holds the values
// the variables hold now (what a changed value leaves behind is taken back),
// within ZPAGE_AREA_MAX, and no page that would need more ends its worker.
#include "zpage/zpage.h"
#include "zpage/output.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/zpage/render_child.h"
#include "tests/zpage/render_fixture.h"

#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
// A page that grows without bound ends this program at its first allocation
// over 64 MB instead of taking the machine's memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }
#endif

namespace {

constexpr size_t kValueMax = ZPAGE_VALUE_MAX;
const char kFullLine[] = "not stored";

class OutputArea : public RenderTest {};

}  // namespace

// A 65535-byte value set empty and set again on every pass of the longest
// loop, beside a 1000-byte value that does the same: the page is answered
// with the heap in proportion to the values it holds (each pass would
// otherwise leave both values' old room behind), and every value is as it
// was put, byte for byte.
TEST_F(OutputArea, AValueRewrittenInALoopLeavesNoRoomBehind) {
    std::string big(kValueMax, 'b'), a;
    for (int i = 0; i < 1000; i++) a += static_cast<char>('a' + i % 26);
    zPagePutStr("big", big.c_str());
    zPagePutStr("a", a.c_str());
    LogCapture log;
    ChildPage r = InChild(
        [&] {
            return page("<!--#SET VAR=\"before\" VALUE=\"${a}\"--><!--#BEGIN NAME=loop MAX=32767-->"
                        "<!--#SET VAR=\"x\" VALUE=\"\"--><!--#SET VAR=\"x\" VALUE=\"${big}\"-->"
                        "<!--#SET VAR=\"y\" VALUE=\"\"--><!--#SET VAR=\"y\" VALUE=\"${a}\"-->"
                        "<!--#END--><!--#SET VAR=\"after\" VALUE=\"${a}${a}\"-->"
                        "\\{x}|\\{big}|\\{a}|\\{before}|\\{y}|\\{after}|\\{loop.index}");
        },
        32 * kValueMax);
    EXPECT_TRUE(r.alive) << r.end();
    std::string want = big + "|" + big + "|" + a + "|" + a + "|" + a + "|" + a + a + "|32767";
    EXPECT_TRUE(r.body == want) << r.body.substr(0, 200);
    EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 0u) << log.Text();
}

// Values that together need more than the area holds: each one that no
// longer fits is not stored, one log line tells it, and the page goes on
// with the values stored before.
TEST_F(OutputArea, ValuesPastTheAreaBoundAreNotStored) {
    std::string big(kValueMax, 'b');
    zPagePutStr("big", big.c_str());
    std::string passes = std::to_string(ZPAGE_AREA_MAX / kValueMax + 8);
    LogCapture log;
    ChildPage r = InChild(
        [&] {
            // Each pass stores a value of its own: v_1, v_2, ...
            return page("<!--#BEGIN NAME=loop MAX=" + passes + "--><!--#IF EXPR=\"v = big\"--><!--#ENDIF-->"
                        "<!--#END-->\\{length(v_1)}|\\{length(v_" + passes + ")}|end");
        },
        3 * ZPAGE_AREA_MAX);
    EXPECT_TRUE(r.alive) << r.end();
    EXPECT_EQ(r.body, "65535|0|end");
    EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 1u) << log.Text();
}

// A page of many variables of one byte each comes to the bound as a page of
// large values does: each variable counts its entry in the table and in the
// name index besides its name and value, so those past the bound are not
// stored (one log line) and the page's memory stays within twice the bound.
TEST_F(OutputArea, ManySmallVariablesCountTheirEntries) {
    LogCapture log;
    ChildPage r = InChild(
        [&] {
            // Each pass stores a variable of its own: v_1_1, v_1_2, ...
            return page("<!--#BEGIN NAME=a MAX=700--><!--#BEGIN NAME=b MAX=700--><!--#IF EXPR=\"v = 1\"-->"
                        "<!--#ENDIF--><!--#END--><!--#END-->\\{v_1_1}|\\{length(v_700_700)}|end");
        },
        2 * ZPAGE_AREA_MAX);
    EXPECT_TRUE(r.alive) << r.end();
    EXPECT_EQ(r.body, "1|0|end");
    EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 1u) << log.Text();
}

// The bound counts what it says: names, values (each with its NUL) and
// ZPAGE_VAR_COST a variable, the constants included. Variables that come to
// exactly the bound are all stored; one more variable, or one more byte of a
// value, is refused, and a value that grows past it keeps what it held.
TEST_F(OutputArea, TheBoundCountsNamesValuesAndEntries) {
    size_t held = 0;
    for (int i = 0; i < zpageConsCount(); i++)
        held += zpageVarAt(i)->nameLen + zpageVarAt(i)->valueLen + 2 + ZPAGE_VAR_COST;
    auto cost = [](const std::string& name, size_t n) { return name.size() + n + 2 + ZPAGE_VAR_COST; };
    // Values of 65000 bytes while they leave room for "last", which takes
    // the rest (less than one of them and a variable's cost).
    const std::string big(65000, 'b');
    int count = 0;
    for (std::string name = "f0"; held + cost(name, big.size()) + cost("last", 0) <= ZPAGE_AREA_MAX;
         name = "f" + std::to_string(++count)) {
        zPagePutStr(name.c_str(), big.c_str());
        held += cost(name, big.size());
    }
    const std::string last(ZPAGE_AREA_MAX - held - cost("last", 0), 'l');
    ASSERT_LE(last.size(), kValueMax);
    LogCapture log;
    zPagePutStr("last", last.c_str());
    ASSERT_GE(zpageSearchOutTab("last", 4), 0);
    EXPECT_EQ(zpageVarAt(zpageSearchOutTab("last", 4))->valueLen, last.size());
    for (int i = 0; i < count; i++) {
        std::string name = "f" + std::to_string(i);
        int k = zpageSearchOutTab(name.c_str(), name.size());
        ASSERT_GE(k, 0) << name;
        ASSERT_EQ(zpageVarAt(k)->valueLen, big.size()) << name;
    }
    EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 0u) << log.Text();
    zPagePutStr("e", "");
    EXPECT_LT(zpageSearchOutTab("e", 1), 0);
    zPagePutStr("last", (last + "l").c_str());
    EXPECT_EQ(zpageVarAt(zpageSearchOutTab("last", 4))->valueLen, last.size());
    EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 2u) << log.Text();
    // Shorter, a value gives back room that the next variable takes.
    zPagePutStr("last", last.substr(cost("e", 0)).c_str());
    zPagePutStr("e", "");
    EXPECT_GE(zpageSearchOutTab("e", 1), 0);
}

// A page that took much memory for its variables leaves the worker as it
// found it: clearing the table for the next request gives back what the page
// took beyond an ordinary page's room. Each of two such pages past the bound
// is told in a line of its own.
TEST_F(OutputArea, AClearGivesBackWhatAPageTook) {
    std::string big(kValueMax, 'b');
    // Each pass stores a value of 64 KB and a thousand variables of one byte.
    const std::string text = "<!--#BEGIN NAME=a MAX=130--><!--#IF EXPR=\"w = big\"--><!--#ENDIF-->"
                             "<!--#BEGIN NAME=b MAX=1000--><!--#IF EXPR=\"v = 1\"--><!--#ENDIF--><!--#END-->"
                             "<!--#END-->\\{length(w_1)}|\\{v_1_1}|\\{length(w_130)}";
    zPageFreeFlds();
    const size_t before = HeapInUse();
    for (int round = 0; round < 2; round++) {
        zPagePutStr("big", big.c_str());
        LogCapture log;
        EXPECT_EQ(page(text), "65535|1|0") << "page " << round;
        EXPECT_EQ(testwait::Occurrences(log.Text(), kFullLine), 1u) << "page " << round << "\n" << log.Text();
        EXPECT_GT(HeapInUse(), before + ZPAGE_AREA_MAX) << "page " << round;
        zPagePutClear();
        EXPECT_LT(HeapInUse(), before + (size_t(2) << 20)) << "page " << round;
    }
}
