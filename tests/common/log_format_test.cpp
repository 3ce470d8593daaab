// Option strings, the control word and the exact line prefixes of messages.
#include <string>
#include <vector>

#include "log_test_util.h"

namespace {

using zlog::g;

// The strings in opts are applied one after another to a freshly reset log; word is the value
// g.saveCtrl must then hold.
struct WordCase {
    std::vector<const char*> opts;
    int32_t word;
};

TEST_F(LogTest, OptionLettersSetAndClearTheirBits) {
    // Order matters within and between strings. "dw" gives 0x108 | 0x2, and a following "!d" takes
    // back 0x108 only, leaving 0x2. Of h (0x40) and T (0x8000) the later one wins, so "hT" and
    // "Th" differ.
    const WordCase cases[] = {
        {{"dw"}, 0x10A},
        {{"dw", "!d"}, 0x2},
        {{"t"}, 0x51A},
        {{"FSqt", "!t"}, 0},
        {{"a"}, 0x50A},
        {{"sqrckZS"}, 0x4 | 0x800 | 0x400 | 0x100 | 0x1000 | 0x20000 | 0x80000},
        {{"hT"}, 0x8000},
        {{"Th"}, 0x40},
        {{"Ee"}, 0},
        {{"!e"}, 0x10000},
        {{"E!E"}, 0},
        {{"FN"}, 0},
        {{"!N"}, 0x80},
        {{"w!d!s"}, 0x6},
        {{"A"}, 0x4000},
        {{"f"}, 0x200},
        {{"fn"}, 0},
        {{"xyz;-"}, 0},
        {{"p"}, 0x40000},
    };
    for (const auto& c : cases) {
        resetLog();
        for (const char* o : c.opts) logOptions(o);
        EXPECT_EQ(g.saveCtrl, c.word) << c.opts.back();
    }
}

TEST_F(LogTest, RingSizeUnits) {
    // Without a unit letter the number's magnitude picks the unit: 5 and 29 count as megabytes, 40
    // to 699 as kilobytes, 700 and up as bytes. Results below 32768 are raised to it, hence 32768
    // for "1K", "700" and "5000".
    const struct {
        const char* opt;
        int64_t size;
    } cases[] = {
        {"5", 5 * 1048576}, {"64", 64 * 1024},   {"5000", 32768},      {"1K", 32768},    {"3M", 3 * 1048576},
        {"64k", 65536},     {"2m", 2097152},     {"100000", 100000},   {"29", 29 * 1048576},
        {"40", 40 * 1024},  {"699", 699 * 1024}, {"700", 32768},
    };
    for (const auto& c : cases) {
        resetLog();
        logOptions(c.opt);
        EXPECT_EQ(g.logSize, c.size) << c.opt;
    }
    // A huge digit run is clamped, never wrapped.
    resetLog();
    // The exact limit is left open here; a product that wrapped to something small or negative
    // could not end up above the 32768 minimum.
    logOptions("99999999999999999999M");
    EXPECT_GT(g.logSize, 32768);
    // The unit letter is consumed: "K" after digits is no keep option.
    resetLog();
    logOptions("h3MPK");
    EXPECT_EQ(g.logSize, 3 * 1048576);
    EXPECT_TRUE(g.bKeepOld);
    EXPECT_EQ(g.saveCtrl, 0x40 | 0x40000);
    // P builds the tag from the process id, padded with blanks to ten characters, so only its
    // fixed start can be compared.
    EXPECT_EQ(g.tag.size(), 10u);
    EXPECT_EQ(g.tag.compare(0, 2, ":P"), 0);
}

TEST_F(LogTest, TagKeepCountAndSkippedCharacters) {
    logOptions("'APP'd");
    EXPECT_EQ(g.tag, "APP ");
    EXPECT_EQ(g.saveCtrl, 0);  // the d after the closing quote is skipped

    resetLog();
    logOptions("'ABCDEFGHdw");
    EXPECT_EQ(g.tag, "ABCDEFGH ");
    EXPECT_EQ(g.saveCtrl, 0x2);  // ninth character skipped, w applied

    resetLog();
    // The character that ends the count is consumed with it, so this d sets no bits. A count of 0
    // gives 32 copies, and K without a count gives 16.
    logOptions("K=5d");
    EXPECT_TRUE(g.bKeepOld);
    EXPECT_EQ(g.keepCopies, 5);
    EXPECT_EQ(g.saveCtrl, 0);

    resetLog();
    logOptions("K=0");
    EXPECT_EQ(g.keepCopies, 32);

    resetLog();
    logOptions("K");
    EXPECT_EQ(g.keepCopies, 16);
}

TEST_F(LogTest, SavedOptionsStopAtSixtyThreeCharacters) {
    // Repeating w fills the saved string without changing the control word, so the 0x108 in the
    // final 0x10A can only come from the unsaved "ddd".
    std::string thirty(30, 'w');
    logOptions(thirty.c_str());
    logOptions(thirty.c_str());  // 30 + 30 + 1 <= 63
    logOptions("ddd");           // 60 + 3 + 1 > 63: applied, not saved
    EXPECT_EQ(g.saveOptions, thirty + thirty);
    EXPECT_EQ(g.saveCtrl, 0x10A);
}

// Arbitrary option strings (descriptor adoption left out) never break the state.
TEST_F(LogTest, RandomOptionStringsStayInBounds) {
    const char alphabet[] = "wdasqrcSZkFtEehTANfnGCK=0123456789'op,P!~$/xM";
    unsigned seed = 7;
    for (int round = 0; round < 2000; ++round) {
        std::string opts;
        // The shift binds tighter than the mask, so the length is 0 to 63. The fixed seed makes a
        // failing string repeatable.
        size_t len = (seed = seed * 1103515245u + 12345u) >> 16 & 63;
        for (size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            opts += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
        }
        // There is no reset between rounds: the limits must hold for state piled up over all the
        // strings, not just for one.
        logOptions(opts.c_str());
        ASSERT_LE(g.saveOptions.size(), 63u) << opts;
        ASSERT_GE(g.logSize, 32768) << opts;
        ASSERT_LE(g.tag.size(), 10u) << opts;
        ASSERT_GE(g.keepCopies, 1) << opts;
    }
}

TEST_F(LogTest, NameOptionWithProcessIdAndComma) {
    // The comma ends the file name, so d is read as an option again and adds its 0x108 to the
    // 0x2000 that marks a name given by option.
    logOptions("o=run$$.log,d");
    std::string want = "run" + std::to_string(getpid()) + ".log";
    EXPECT_EQ(std::string(logGetFname()), want);
    EXPECT_EQ(g.saveCtrl, 0x2000 | 0x108);
    // The given name is ignored for this open; the option name is used.
    ASSERT_NE(logOpen("other.log", 0), nullptr);
    logPrintf("#x\n");
    logClose();
    EXPECT_TRUE(exists(want));
    EXPECT_FALSE(exists("other.log"));
    EXPECT_EQ(g.saveCtrl & 0x2000, 0);  // one open only
}

TEST_F(LogTest, TraceModeFromEnvironment) {
    setenv("COB_SET_TRACE", "Yes", 1);
    // Starts nonzero so that the final check for 0 proves that F reset it.
    logTimeInterval = 5;
    logOptions("F");
    EXPECT_EQ(g.logSize, 524288000);
    EXPECT_EQ(g.saveCtrl & 0x80, 0);
    EXPECT_EQ(logTimeInterval, 0);
}

TEST_F(LogTest, ControlWordFollowsOpenOptionsAndClose) {
    EXPECT_EQ(logCtrlFlgs, 0x80);
    logOptions("dk");
    ASSERT_NE(logOpen("a.log", 0), nullptr);
    // d gives 0x108 and k 0x1000; the extra 0x1 appears once the log is open.
    EXPECT_EQ(logCtrlFlgs, 0x1109);
    logOptions("w");
    EXPECT_EQ(logCtrlFlgs, 0x110B);
    logOptions("f");  // logging off closes the open log
    EXPECT_EQ(logGetFILE(), nullptr);
    // Of the earlier bits only k's 0x1000 survives the close.
    EXPECT_EQ(logCtrlFlgs, 0x1000);
    EXPECT_EQ(logPrintf("#gone\n"), 0);
    // With logging off nothing is opened.
    EXPECT_EQ(logOpen("b.log", 0), nullptr);
    EXPECT_FALSE(exists("b.log"));
}

struct PrefixCase {
    const char* opts;
    int timeSec;
    const char* want;
};

TEST_F(LogTest, TimePrefixForms) {
    // By default the time shows date and minutes. Either h or a nonzero logTimeSec switches to
    // hundredths, T to whole seconds, and a tag goes before the time.
    const PrefixCase cases[] = {
        {"", 0, " 05/14 09:05 hello\n"},
        {"h", 0, " 09:05:07.42 hello\n"},
        {"", 1, " 09:05:07.42 hello\n"},
        {"T", 0, " 09:05:07 hello\n"},
        {"'APP'", 0, " APP 05/14 09:05 hello\n"},
    };
    for (const auto& c : cases) {
        resetLog();
        logOptions(c.opts);
        logTimeSec = c.timeSec;
        ASSERT_NE(logOpen("p.log", 0), nullptr);
        EXPECT_EQ(logPrintf("#hello\n"), 1);
        EXPECT_EQ(closeAndRead("p.log"), c.want) << c.opts;
    }
}

TEST_F(LogTest, CycleMarkerWithoutRingAndOnLaterPasses) {
    ASSERT_NE(logOpen("m.log", 0), nullptr);
    // With size 0 and cycle 0 even the blank marker column is dropped; a nonzero cycle brings it
    // back, as A for 1 and B for 2.
    g.logSize = 0;
    logPrintf("#none\n");
    g.cycle = 1;
    logPrintf("#odd\n");
    g.cycle = 2;
    logPrintf("#even\n");
    EXPECT_EQ(closeAndRead("m.log"), "05/14 09:05 none\nA05/14 09:05 odd\nB05/14 09:05 even\n");
}

TEST_F(LogTest, EntriesContinuationsAndTagLines) {
    logOptions("'APP'");
    ASSERT_NE(logOpen("e.log", 0), nullptr);
    logPrintf("#first");
    logPrintf(" part\n");
    // Left without a newline on purpose: the next "#" must end this line before starting its own
    // entry.
    logPrintf("#second");
    logPrintf("#third\n");
    logPrintf("~tagged\n");
    // A message that begins with a newline gets no prefix, not even on the text after it.
    logPrintf("\nbare\n");
    EXPECT_EQ(closeAndRead("e.log"),
              " APP 05/14 09:05 first part\n"
              " APP 05/14 09:05 second\n"
              " APP 05/14 09:05 third\n"
              "APP              tagged\n"
              "\nbare\n");
}

TEST_F(LogTest, HangingIndentAlignsTextAfterTab) {
    // The prefix takes 13 columns and the indent 5 more, so "value" and the continuation both
    // start after 18. "longername" is already past the indent, so its tab stays as it is.
    ASSERT_NE(logOpen("h.log", 5), nullptr);
    logPrintf("#name\tvalue\n");
    logPrintf("more\n");
    logPrintf("#longername\tx\n");
    EXPECT_EQ(closeAndRead("h.log"),
              " 05/14 09:05 name value\n"
              "                  more\n"
              " 05/14 09:05 longername\tx\n");
}

TEST_F(LogTest, AbbreviatedStampsBetweenFullTimes) {
    ASSERT_NE(logOpen("i.log", 0), nullptr);
    // Entries with "#" now alternate between a full time and "...". The "~" line shows blanks and
    // does not disturb the alternation, and the new cycle changes the marker without forcing a
    // full time.
    logTimeInterval = 2;
    logPrintf("#a\n");
    logPrintf("#b\n");
    logPrintf("~c\n");
    logPrintf("#d\n");
    g.cycle = 1;
    logPrintf("#e\n");
    EXPECT_EQ(closeAndRead("i.log"),
              " 05/14 09:05 a\n"
              " ...         b\n"
              "             c\n"
              " 05/14 09:05 d\n"
              "A ...        e\n");
}

TEST_F(LogTest, LongMessagesAreCutAndNoLogWritesNothing) {
    EXPECT_EQ(logPrintf("#nothing open\n"), 0);
    ASSERT_NE(logOpen("l.log", 0), nullptr);
    std::string big(3000, 'x');
    // The cut still counts as written, so the result is 1. The message has no newline; the one in
    // the file comes from the "#" of the next entry.
    EXPECT_EQ(logPrintf("#%s", big.c_str()), 1);
    logPrintf("#next\n");
    // The leading "#" counts: 2197 characters of text follow the prefix.
    EXPECT_EQ(closeAndRead("l.log"), " 05/14 09:05 " + std::string(2197, 'x') + "\n 05/14 09:05 next\n");
}

}  // namespace
