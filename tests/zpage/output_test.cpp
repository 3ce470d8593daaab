// Output variable table: puts, constants, the block path and the screen-record
// refresh.
#include "zpage/zpage.h"
#include "zpage/output.h"
#include "zpage/settings.h"
#include "zpage/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Value of a variable as the renderer sees it, or "<none>".
std::string value(const char* name) {
    int k = zpageSearchOutTab(name, strlen(name));
    if (k < 0) return "<none>";
    ZpageVar* v = zpageVarAt(k);
    return std::string(v->value, v->valueLen);
}

std::string foundName(const char* name) {
    int k = zpageSearchOutTab(name, strlen(name));
    return k < 0 ? "<none>" : std::string(zpageVarAt(k)->name);
}

class OutputTable : public ::testing::Test {
protected:
    void SetUp() override {
        zPageSetSubscripts(0, nullptr);
        zPagePutClear();
    }
    void TearDown() override {
        zpageUnbindScreen();
        zPageSetSubscripts(0, nullptr);
    }
};

}  // namespace

// Runs first: constants can only be made before the first put of the process.
TEST(OutputNames, MatchIgnoringCaseWithDashAsUnderscore) {
    const struct { const char* a; const char* b; bool same; } cases[] = {
        {"field_003", "field_003", true},  {"Field_003", "FIELD_003", true},
        {"field-003", "FIELD_003", true},  {"a-b", "a_b", true},
        {"field_003", "field_005", false}, {"field_003", "field_00x", false},
        {"a.b", "a_b", false},             {"a", "A ", false},
        {"a1", "a!", false},               {"\xe9t\xe9", "\xe9t\xe9", true},
        {"\xe9", "e", false},              {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zpageSameName(c.a, strlen(c.a), c.b, strlen(c.b)), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(zpageSameName(c.b, strlen(c.b), c.a, strlen(c.a)), c.same) << c.b << " / " << c.a;
    }
}

TEST(OutputConstants, SurviveClearOnlyWhenMadeBeforeAnyPut) {
    zPageConsInt("err.Unknown", -1);
    zPagePutStr("page.value", "x");
    zPageConsInt("err.Late", 5);
    zPagePutClear();
    EXPECT_EQ(value("err.Unknown"), "-1");
    EXPECT_EQ(value("err.Late"), "<none>");
    EXPECT_EQ(value("page.value"), "<none>");
    // A request never changes a constant.
    zPagePutStr("err.Unknown", "a much longer value than before");
    zPagePutClear();
    EXPECT_EQ(value("err.Unknown"), "-1");
}

TEST_F(OutputTable, ChangeInPlaceAndGrowth) {
    EXPECT_EQ(zPageChgFld("a", "abcdef", 3), 1);
    EXPECT_EQ(value("a"), "abc");
    uint32_t at = zpageVarAt(zpageSearchOutTab("a", 1))->valueOffset;
    zPagePutStr("a", "xy");
    ZpageVar* v = zpageVarAt(zpageSearchOutTab("a", 1));
    EXPECT_EQ(v->valueOffset, at);
    EXPECT_EQ(v->valueLen, 2u);
    EXPECT_EQ(zPageChgFld(nullptr, "x", 1), 0);
    EXPECT_EQ(zPageChgFld("a", nullptr, 1), 0);

    // A value larger than the free area moves; no other entry is lost.
    for (int i = 0; i < 100; i++) zPagePutInt(("n" + std::to_string(i)).c_str(), i);
    std::string big(20000, 'q');
    int before = zpageVarCount();
    zPagePutStr("a", big.c_str());
    EXPECT_EQ(zpageVarCount(), before);
    EXPECT_EQ(value("a"), big);
    for (int i = 0; i < 100; i++) EXPECT_EQ(value(("n" + std::to_string(i)).c_str()), std::to_string(i));
}

// Values set in any order, growing and shrinking, over two requests: each
// stays exact, and the area stays in proportion to the most the variables
// held at once (the room a value leaves when it moves is taken back).
TEST_F(OutputTable, RewrittenValuesStayExactInAnAreaOfTheirSize) {
    zPageFreeFlds();   // the area starts from the constants
    uint32_t seed = 12345;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::map<std::string, std::string> model;
    size_t peak = 0;
    auto check = [&model](int step) {
        ASSERT_EQ(zpageVarCount() - zpageConsCount(), static_cast<int>(model.size())) << "step " << step;
        for (const auto& [name, val] : model) ASSERT_TRUE(value(name.c_str()) == val) << name << " at step " << step;
    };
    for (int step = 0; step < 20000; step++) {
        if (step == 10000) {
            zPagePutClear();
            model.clear();
        }
        // New names keep coming among the old ones.
        std::string name = "v" + std::to_string(rnd(40 + step / 25));
        size_t len = rnd(4) == 0 ? rnd(3000) : rnd(40);
        std::string val(len, static_cast<char>('a' + step % 26));
        zPagePutStr(name.c_str(), val.c_str());
        model[name] = val;
        size_t live = 0;
        for (const auto& [n, v] : model) live += n.size() + v.size() + 2;
        peak = std::max(peak, live);
        if (step % 97 == 0) check(step);
    }
    check(20000);
    // Twice the most held, room for the largest value and a step of growth.
    EXPECT_LE(zpageAreaSize(), 2 * peak + 2 * 3000 + 4096) << "most held " << peak;
}

TEST_F(OutputTable, ManyNamesFoundByTheNameRuleAcrossRequests) {
    for (int round = 0; round < 2; round++) {
        std::string mine = "r" + std::to_string(round) + "-v", other = "r" + std::to_string(1 - round) + "-v";
        for (int i = 0; i < 500; i++) zPagePutInt((mine + std::to_string(i)).c_str(), i);
        for (int i = 0; i < 500; i += 7) {
            std::string asked = "R" + std::to_string(round) + "_V" + std::to_string(i);
            EXPECT_EQ(value(asked.c_str()), std::to_string(i)) << asked;
        }
        EXPECT_EQ(value((other + "3").c_str()), "<none>");
        // A name with a byte beyond ASCII is compared through the locale.
        zPagePutStr("caf\xe9", "accent");
        EXPECT_EQ(value("CAF\xe9"), "accent");
        EXPECT_EQ(value((mine + "499").c_str()), "499");
        zPagePutClear();
        EXPECT_EQ(value((mine + "0").c_str()), "<none>");
        EXPECT_EQ(value("caf\xe9"), "<none>");
    }
}

TEST_F(OutputTable, PutKinds) {
    zPagePutHex("h", 0xBEEFu);
    zPagePutChr("c", 'Z');
    zPagePutDbl("d0", 2.5, 6, 0);
    zPagePutDbl("d1", 2.5, 0, 1);
    zPagePutFld("f", "abcdef", 4);
    char buf[8];
    EXPECT_EQ(zPagePutValues(buf, "Ival", 0, "Hval", 255u, "sval", "text", nullptr), 1);
    EXPECT_EQ(value("h"), "BEEF");
    EXPECT_EQ(value("c"), "Z");
    EXPECT_EQ(value("d0"), "     2");
    EXPECT_EQ(value("d1"), "2.500000");
    EXPECT_EQ(value("f"), "abcd");
    EXPECT_EQ(value("Ival"), "0");  // a zero is stored like any number
    EXPECT_EQ(value("Hval"), "FF");
    EXPECT_EQ(value("sval"), "text");
    EXPECT_EQ(zPagePutValues(buf, "s2", static_cast<const char*>(nullptr), nullptr), 0);
    // Names longer than 79 characters are refused, not cut.
    std::string longName(80, 'n');
    zPagePutStr(longName.c_str(), "v");
    EXPECT_EQ(value(longName.substr(0, 79).c_str()), "<none>");
}

TEST_F(OutputTable, BlockPathFindsDeepestNameFirst) {
    zPagePutStr("F", "plain");
    zPagePutStr("F_3", "three");
    int32_t path[] = {3, 1};
    zPageSetSubscripts(2, path);
    EXPECT_EQ(value("F"), "three");
    zPageSetSubscripts(0, nullptr);
    zPagePutStr("F_3_1", "deep");
    zPageSetSubscripts(2, path);
    EXPECT_EQ(value("f"), "deep");
    // A put inside the block adds the subscripted name.
    zPagePutStr("cust-name", "x");
    zPageSetSubscripts(0, nullptr);
    EXPECT_EQ(foundName("CUST_NAME_3_1"), "cust-name_3_1");
}

TEST_F(OutputTable, ScreenFieldsRefreshOnLookup) {
    char names[] = "code\0item\0far";
    ZpageField fields[3] = {};
    fields[0].name = names;        // "code" at 0, 4 bytes
    fields[0].length = 4;
    fields[1].name = names + 5;    // "item" occurs 3 times from 4, 2 bytes each
    fields[1].length = 2;
    fields[1].occurs = 3;
    fields[1].stride = 2;
    fields[1].location = 4;
    fields[2].name = names + 10;   // "far" beyond the record
    fields[2].length = 3;
    fields[2].location = 40;
    const char data[] = "AB12aabbcc";
    zpageBindScreen(data, 10, fields, 3);
    EXPECT_EQ(value("CODE"), "AB12");
    EXPECT_EQ(zpageCurFld(), &fields[0]);
    EXPECT_EQ(value("item"), "aa");
    EXPECT_EQ(value("item"), "bb");
    EXPECT_EQ(value("item"), "cc");
    EXPECT_EQ(value("item"), "aa");
    EXPECT_EQ(value("far"), " ");
    zpageUnbindScreen();
    EXPECT_EQ(zpageCurFld(), nullptr);
}

TEST_F(OutputTable, SessionIdAndSavedCopies) {
    zPageSidName("");
    zPagePutSid("abc");
    EXPECT_EQ(value("SID"), "<none>");
    zPageSidName("SID");
    zPagePutSid("abc");
    EXPECT_EQ(value("SID"), "abc");

    zPageSaveMcsData("xyz", 3);
    zPageSaveMcsData("xyz", 0);
    int len = -1;
    EXPECT_EQ(zpageTakeMcsData(&len), nullptr);
    EXPECT_EQ(len, 0);
    zPageSaveHdrData("hdr", 3);
    char* p = zpageTakeHdrData(&len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, len), "hdr");
    free(p);
}
