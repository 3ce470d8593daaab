// The name indexes of the posted input, the variables and a field table:
// names with bytes above 0x7f are found by the name rule as a scan of the
// table finds them, under the locale in force and after it changes, and the
// work of look-ups stays in proportion to the names however they are chosen.
#include "zpage/input.h"
#include "zpage/name_index.h"
#include "zpage/output.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/colliding_names.h"
#include "tests/support/temp_dir.h"

namespace {

// Value of a variable as the renderer sees it, or "<none>".
std::string value(const std::string& name) {
    int k = zpageSearchOutTab(name.data(), name.size());
    if (k < 0) return "<none>";
    ZpageVar* v = zpageVarAt(k);
    return std::string(v->value, v->valueLen);
}

std::string posted(const std::string& name) {
    const char* v = zPageGetInpStr(name.c_str());
    return v ? v : "<none>";
}

// The nodes that index look-ups step through while fn runs.
template <class Fn>
uint64_t stepsOf(Fn fn) {
    uint64_t before = ZpageNameIndex::Steps();
    fn();
    return ZpageNameIndex::Steps() - before;
}

// A screen record of one-byte fields, bound with its field table's index as
// the renderer binds it: field i holds the byte 'a' + i % 26. With
// firstOccurs, the first field repeats that often (its occurrences overlay
// the fields after it).
class Screen {
public:
    explicit Screen(const std::vector<std::string>& names, int firstOccurs = 0)
        : names_(names), data_(names.size(), ' ') {
        fields_.resize(names_.size());
        for (size_t i = 0; i < names_.size(); i++) {
            fields_[i].name = &names_[i][0];
            fields_[i].nameLen = static_cast<uint8_t>(names_[i].size());
            fields_[i].length = 1;
            fields_[i].location = static_cast<uint16_t>(i);
            data_[i] = static_cast<char>('a' + i % 26);
        }
        if (firstOccurs >= 2 && !fields_.empty()) {
            fields_[0].occurs = static_cast<int16_t>(firstOccurs);
            fields_[0].stride = 1;
        }
        ft_ = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
        int count = static_cast<int>(fields_.size());
        zpageBindScreen(data_.data(), count, fields_.data(), count, zPageFieldIndex(ft_, fields_.data(), count));
        zpageLoadScreenFields();
    }
    ~Screen() {
        zpageUnbindScreen();
        zPageFreeTemplate(ft_);
    }
    std::string field(size_t i) const { return std::string(1, data_[i]); }

private:
    std::vector<std::string> names_;
    std::string data_;
    std::vector<ZpageField> fields_;
    ZpageTemplate* ft_ = nullptr;
};

class NameIndexes : public ::testing::Test {
protected:
    void SetUp() override {
        zPageSetSubscripts(0, nullptr);
        zPagePutClear();
    }
    void TearDown() override {
        zPagePutClear();
        setlocale(LC_CTYPE, "C");
    }
};

// Look-ups through each index, and what they cost.
TEST_F(NameIndexes, CollidingPostedNamesCostInProportion) {
    const std::vector<std::string> names = colliding::PostedNames(2000);
    ASSERT_EQ(names.size(), 2000u);
    std::string body;
    for (size_t i = 0; i < names.size(); i++) body += names[i] + "=" + std::to_string(i) + "&";
    uint64_t steps = stepsOf([&] {
        zPageGetParsedInput(body.c_str(), nullptr);
        for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(posted(names[i]), std::to_string(i));
    });
    EXPECT_LT(steps, 8 * names.size());
}

TEST_F(NameIndexes, CollidingVariableNamesCostInProportion) {
    const std::vector<std::string> names = colliding::VarNames(2000);
    ASSERT_EQ(names.size(), 2000u);
    uint64_t steps = stepsOf([&] {
        for (size_t i = 0; i < names.size(); i++) zPagePutInt(names[i].c_str(), static_cast<int>(i));
        for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(value(names[i]), std::to_string(i));
    });
    EXPECT_LT(steps, 8 * names.size());
}

// One name beyond ASCII among many plain ones, in the variables and in a
// field table.
TEST_F(NameIndexes, HighByteNameAmongManyCostsInProportion) {
    const size_t n = 2000;
    std::vector<std::string> names = {"caf\xe9"};
    for (size_t i = 1; i < n; i++) names.push_back("v" + std::to_string(i));
    uint64_t steps = stepsOf([&] {
        for (size_t i = 0; i < n; i++) zPagePutInt(names[i].c_str(), static_cast<int>(i));
        for (size_t i = 0; i < n; i++) ASSERT_EQ(value(names[i]), std::to_string(i));
        EXPECT_EQ(value("CAF\xe9"), "0");
    });
    EXPECT_LT(steps, 8 * n);
    zPagePutClear();
    for (std::string& name : names) name[0] = 'f';   // "faf\xe9", "f1", ...
    steps = stepsOf([&] {
        Screen screen(names);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(value(names[i]), screen.field(i)) << names[i];
        EXPECT_EQ(value("FAF\xe9"), "a");
    });
    EXPECT_LT(steps, 8 * n);
}

// Many fields of one name (a field table repeats a name for each field that
// names none), the name looked up again and again inside a block while other
// fields are still to be put: each look-up costs the same, whatever the
// number of fields of the name.
TEST_F(NameIndexes, FieldsOfOneNameCostInProportion) {
    const size_t n = 2000;
    std::vector<std::string> names(n, "SAME");
    names.push_back("OTHER");   // never looked up: it stays to be put
    const int32_t subs[] = {1};
    for (bool repeating : {false, true}) {
        SCOPED_TRACE(repeating ? "the first of them repeats" : "none repeats");
        Screen screen(names, repeating ? 2 : 0);
        uint64_t steps = stepsOf([&] {
            zPageSetSubscripts(1, subs);
            // The repeating field gives its occurrences in turn.
            for (size_t i = 0; i < n; i++) ASSERT_EQ(value("SAME"), repeating && i % 2 ? "b" : "a");
            zPageSetSubscripts(0, nullptr);
        });
        EXPECT_LT(steps, 8 * n);
        EXPECT_EQ(value("other"), screen.field(n));
        zPagePutClear();
    }
}

// Locales of one byte a character, built for the test (the machine need not
// have them) and found through LOCPATH.
class HighByteNames : public NameIndexes {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("zat_locales");
        setenv("LOCPATH", dir_->path().c_str(), 1);
        for (const char* locale : {"de_DE.ISO-8859-1", "tr_TR.ISO-8859-9"}) {
            std::string source(locale, strchr(locale, '.')), charmap = strchr(locale, '.') + 1;
            std::string cmd = "localedef -i " + source + " -f " + charmap + " '" + dir_->File(locale) +
                              "' >/dev/null 2>&1";
            if (system(cmd.c_str()) != -1 && setlocale(LC_CTYPE, locale)) built_.push_back(locale);
        }
        setlocale(LC_CTYPE, "C");
    }
    static void TearDownTestSuite() {
        unsetenv("LOCPATH");
        delete dir_;
        dir_ = nullptr;
    }
    bool Use(const std::string& locale) {
        for (const std::string& b : built_)
            if (b == locale) return setlocale(LC_CTYPE, locale.c_str()) != nullptr;
        return false;
    }

    static TempDir* dir_;
    static std::vector<std::string> built_;
};
TempDir* HighByteNames::dir_ = nullptr;
std::vector<std::string> HighByteNames::built_;

TEST_F(HighByteNames, MatchByTheRuleThroughEveryIndex) {
    const struct {
        const char* locale;
        const char* stored;
        const char* asked;
        bool same;
    } cases[] = {
        {"de_DE.ISO-8859-1", "\xe4rger", "\xc4RGER", true},       // a umlaut, lower and upper
        {"de_DE.ISO-8859-1", "caf\xe9-x", "CAF\xc9_x", true},      // and "-" as "_"
        {"de_DE.ISO-8859-1", "\xfe", "\xde", true},                // thorn
        {"de_DE.ISO-8859-1", "\xf7", "\xd7", false},               // division and multiplication signs
        {"de_DE.ISO-8859-1", "stra\xdf" "e", "STRASSE", false},   // sharp s has no capital of one byte
        {"de_DE.ISO-8859-1", "\xe4", "a", false},
        {"tr_TR.ISO-8859-9", "file", "F\xddLE", true},             // dotted i: its capital lies above 0x7f
        {"tr_TR.ISO-8859-9", "file", "FILE", false},
        {"C", "\xe4rger", "\xc4RGER", false},
        {"C", "caf\xe9-x", "CAF\xe9_X", true},
    };
    int ran = 0;
    for (const auto& c : cases) {
        if (strcmp(c.locale, "C") != 0 && !Use(c.locale)) continue;
        if (strcmp(c.locale, "C") == 0) setlocale(LC_CTYPE, "C");
        ran++;
        SCOPED_TRACE(std::string(c.locale) + ": " + c.stored + " / " + c.asked);
        std::string stored = c.stored, asked = c.asked;
        ASSERT_EQ(zpageSameName(stored.data(), stored.size(), asked.data(), asked.size()), c.same);
        // Among other names, so that the index is the way to it.
        zPagePutClear();
        for (int i = 0; i < 100; i++) zPagePutInt(("x" + std::to_string(i)).c_str(), i);
        zPagePutStr(c.stored, "set");
        EXPECT_EQ(value(asked), c.same ? "set" : "<none>");
        std::string body = "x1=1&" + stored + "=sent&y=2";
        zPageGetParsedInput(body.c_str(), nullptr);
        EXPECT_EQ(posted(asked), c.same ? "sent" : "<none>");
        zPagePutClear();
        Screen screen({"x1", c.stored, "y"});
        EXPECT_EQ(value(asked), c.same ? "b" : "<none>");
    }
    if (ran < 3) GTEST_SKIP() << "no locale of one byte a character could be built here (localedef)";
}

// The locale changes after the tables were filled (the user look-up sets it
// from LANG): every index answers by the mapping in force at the look-up.
TEST_F(HighByteNames, FollowTheLocaleAsItChanges) {
    if (!Use("de_DE.ISO-8859-1")) GTEST_SKIP() << "no Latin-1 locale could be built here (localedef)";
    setlocale(LC_CTYPE, "C");
    for (int i = 0; i < 100; i++) zPagePutInt(("x" + std::to_string(i)).c_str(), i);
    zPagePutStr("\xe4rger", "set");
    zPageGetParsedInput("x1=1&\xe4rger=sent&y=2", nullptr);
    Screen screen({"x1", "\xfc" "ber", "y"});
    const struct {
        const char* locale;
        bool same;
    } steps[] = {{"C", false}, {"de_DE.ISO-8859-1", true}, {"C", false}, {"de_DE.ISO-8859-1", true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.locale);
        ASSERT_TRUE(setlocale(LC_CTYPE, s.locale));
        EXPECT_EQ(value("\xc4RGER"), s.same ? "set" : "<none>");
        EXPECT_EQ(posted("\xc4RGER"), s.same ? "sent" : "<none>");
        EXPECT_EQ(value("\xdc" "BER"), s.same ? "b" : "<none>");
    }
}

}  // namespace
