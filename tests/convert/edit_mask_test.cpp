// Edit masks of numeric fields.
#include <gtest/gtest.h>

#include <string>

#include "KivLYTEditMask.h"

TEST(EditMask, ParsingTable) {
    // The negative column is 0 for a leading minus, 1 for a trailing one, 2 for CR, 3 for DB, 4
    // for parentheses and 5 for no sign. An unpaired "(999" is parsed alike in both modes, and
    // mustPair only decides whether it is valid. A single 2 turns the digits of the whole mask
    // into 2.
    struct Case {
        const char* text;
        int mustPair;
        int valid;
        const char* mask;
        int negative;
        int currency;
        int decimals;
        const char* shown;
        const char* forSave;
    } cases[] = {
        {"ZZ,ZZ9.99-", 0, 1, "ZZ,ZZ9.99", 1, 0, 2, "ZZ,ZZ9.99-", "ZZ,ZZ9.99 "},
        {"$ZZ9CR", 0, 1, "ZZ9", 2, 1, 0, "$ZZ9CR", "$ZZ9  "},
        {"ZZ9DB", 0, 1, "ZZ9", 3, 0, 0, "ZZ9DB", "ZZ9  "},
        {"(999)", 1, 1, "999", 4, 0, 0, "(999)", " 999 "},
        {"(999", 1, 0, "999", 4, 0, 0, "(999)", " 999 "},
        {"(999", 0, 1, "999", 4, 0, 0, "(999)", " 999 "},
        {"-$99", 0, 1, "99", 0, 1, 0, "-$99", " $99"},
        {"  zz9.9  ", 0, 1, "ZZ9.9", 5, 0, 1, "ZZ9.9", "ZZ9.9"},
        {"99X9", 0, 0, "99?9", 5, 0, 0, "99?9", "99?9"},
        {",./:", 0, 0, ",", 5, 0, 0, ",", ","},   // no digit; no decimals cuts at the point
        {"9229", 0, 1, "2222", 5, 0, 0, "2222", "2222"},
        {"9.99999999999999999999", 0, 1, "9.999999999999999", 5, 0, 15, "9.999999999999999", "9.999999999999999"},
        {"   ", 0, 0, "", 5, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        CKivLYTEditMask m;
        EXPECT_EQ(m.SetEditMaskText(c.text, c.mustPair), c.valid) << c.text;
        EXPECT_EQ(m.StripEditMaskText(), c.mask) << c.text;
        EXPECT_EQ(m.GetWhenNegative(), c.negative) << c.text;
        EXPECT_EQ(m.GetFloatingCurrency(), c.currency) << c.text;
        EXPECT_EQ(m.GetDecimalPoint(), c.decimals) << c.text;
        EXPECT_EQ(m.GetEditMaskText(), c.shown) << c.text;
        // The text for saving puts spaces in place of the sign and keeps its width: "$ZZ9CR"
        // becomes "$ZZ9" with two spaces, "(999)" becomes 999 with one on each side.
        EXPECT_EQ(m.GetEditMaskTextForSave(), c.forSave) << c.text;
        // Invariants whatever the text: only mask characters or "?", digits counted.
        std::string t = m.StripEditMaskText();
        int digits = 0;
        for (char ch : t) {
            EXPECT_TRUE(CKivLYTEditMask::IsEditMaskCharacter(ch) || ch == '?') << c.text;
            digits += CKivLYTEditMask::IsEditMaskDigitCharacter(ch);
        }
        EXPECT_EQ(m.GetCobolLength(), digits);
    }
}

TEST(EditMask, DecimalsBlankWhenBlankAndEmptyText) {
    CKivLYTEditMask m;
    ASSERT_EQ(m.SetEditMaskText("ZZ9.99", 0), 1);
    // Changing the decimals rewrites the mask: 3 adds a digit after the point, 0 removes the point
    // as well, and a negative count is taken as 0.
    m.SetDecimalPoint(3);
    EXPECT_EQ(m.StripEditMaskText(), "ZZ9.999");
    m.SetDecimalPoint(0);
    EXPECT_EQ(m.StripEditMaskText(), "ZZ9");
    m.SetDecimalPoint(-4);
    EXPECT_EQ(m.GetDecimalPoint(), 0);

    ASSERT_EQ(m.SetEditMaskText("999", 0), 1);
    // Blank when blank swaps the digits for 2, and decimals added later use that digit too: "222"
    // with 2 decimals is "222.22", 5 digits.
    m.SetBlankWhenBlank(1);
    EXPECT_EQ(m.StripEditMaskText(), "222");
    EXPECT_EQ(m.GetCurrentDigitType(), '2');
    m.SetDecimalPoint(2);
    EXPECT_EQ(m.StripEditMaskText(), "222.22");
    EXPECT_EQ(m.GetCobolLength(), 5);
    // A text holding "9" clears blank when blank again.
    ASSERT_EQ(m.SetEditMaskText("99", 0), 1);
    EXPECT_EQ(m.GetBlankWhenBlank(), 0);

    // An empty text changes nothing but the text.
    m.SetWhenNegative(CKivLYTEditMask::Debit);
    EXPECT_EQ(m.SetEditMaskText("", 0), 0);
    EXPECT_EQ(m.GetWhenNegative(), CKivLYTEditMask::Debit);
    EXPECT_EQ(m.SetEditMaskText(nullptr, 0), 0);

    // The text is set before the query because && runs left to right. A mask of one repeated digit
    // character is simple, a mix of Z and 9 is not.
    EXPECT_TRUE(m.SetEditMaskText("ZZZ", 0) && m.IsSimpleEditMask());
    EXPECT_FALSE(m.SetEditMaskText("ZZ9", 0) && m.IsSimpleEditMask());
}
