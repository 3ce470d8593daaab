// Form fields found in templates, and display masks.
#include <gtest/gtest.h>

#include <string>

#include "tests/zpage/template_support.h"

namespace {

// The last segment of the given type.
const ZpageSegment* last(const Compiled& c, int type) {
    // The search runs from the end, so with several segments of one type the latest counts. The
    // pointer goes to a segment of c, so c has to outlive its use. With no match it is null, and
    // the callers assert on that first.
    for (int i = c.count() - 1; i >= 0; i--)
        if (c.seg(i).type == type) return &c.seg(i);
    return nullptr;
}

std::string str(const char* p, int n) { return p ? std::string(p, n) : "<null>"; }

// The tag's own name goes to altName, and a reference in its value takes over name and adds
// SF_OUTPUT, as cust for custname shows. A literal value can widen a field: SIZE=8 with ten
// characters of value gives 10. An option with a value attribute counts by that and not by its
// text, so "ab" gives 2 beside a much longer text. A textarea of 3 rows and 10 columns gets 36,
// which is 3 * (10 + 2).
TEST(FormFields, TagsMakeFieldSegments) {
    struct Case {
        const char* text;
        int type;
        const char* name;
        const char* altName;
        int size;
        uint8_t flags;
    } cases[] = {
        {"<input name=\"qty\" type=\"TEXT\" maxlength=5>", SEG_VAR, "qty", "qty", 5, SF_INPUT},
        {"<input type=text name=qty maxlength=5 value=\"\\{qty}\">", SEG_VAR, "qty", "qty", 5, SF_INPUT | SF_OUTPUT},
        {"<input name=\"custname\" value=\"\\{cust}\">", SEG_VAR, "cust", "custname", 16, SF_INPUT | SF_OUTPUT},
        {"<INPUT TYPE=password NAME=pw SIZE=8 VALUE=\"abcdefghij\">", SEG_VAR, "pw", "pw", 10, SF_INPUT},
        {"<input type=hidden name=h value=\"abcdef\">", SEG_VAR, "h", "h", 6, SF_INPUT},
        {"<input type=image name=go src=\"go.gif\">", SEG_INT, "go", "go", 8, SF_INPUT | SF_IMAGE},
        {"<input type=checkbox name=c value=\"yes\">", SEG_CHECKBOX, "c", "c", 3, SF_INPUT},
        {"<input type=checkbox name=c>", SEG_CHECKBOX, "c", "c", 10, SF_INPUT},
        {"<input type=checkbox name=c value=\"a-very-long-value\">", SEG_CHECKBOX, "c", "c", 17, SF_INPUT},
        {"<input type=submit name=go value=\"Send it\">", SEG_SUBMIT, "go", "go", 1, SF_INPUT},
        {"<select name=country><option>ab</option><option> abc defg </option><option>abcd</option></select>",
         SEG_SELECT, "country", "country", 7, SF_INPUT},
        {"<select name=s size=3><option value=\"\\{v SIZE 4}\">x</option></select>", SEG_SELECT, "s", "s", 4,
         SF_INPUT},
        {"<select name=s><option value=\"\\{v SIZE=5}\">x</option></select>", SEG_SELECT, "s", "s", 5, SF_INPUT},
        {"<select name=s><option value=\"\\{v}abc\">x</option></select>", SEG_SELECT, "s", "s", 3, SF_INPUT},
        {"<select name=s><option value=\"ab\">a much longer text</option></select>", SEG_SELECT, "s", "s", 2,
         SF_INPUT},
        {"<textarea name=memo rows=3 cols=10></textarea>", SEG_TEXTAREA, "memo", "memo", 36, SF_INPUT},
        {"<textarea name=m rows=2 cols=5>\\{a SIZE 20}</textarea>", SEG_TEXTAREA, "m", "m", 20, SF_INPUT},
        {"<img src=\"a.gif\" \\{?pic}>", SEG_VAR, "pic", "pic", 11, SF_OUTPUT},
        {"<input type=radio name=r ZPAGE=\"rv SIZE 3\">", SEG_VAR, "rv", "rv", 3, SF_OUTPUT},
    };
    for (const auto& c : cases) {
        Compiled t(c.text);
        const ZpageSegment* s = last(t, c.type);
        ASSERT_NE(s, nullptr) << c.text;
        EXPECT_EQ(str(s->name, s->nameLen), c.name) << c.text;
        EXPECT_EQ(str(s->altName, s->altNameLen), c.altName) << c.text;
        EXPECT_EQ(s->size, c.size) << c.text;
        EXPECT_EQ(s->flags, c.flags) << c.text;
        EXPECT_EQ(s->flags3 & SF3_APP, SF3_APP) << c.text;
    }
}

TEST(FormFields, TagsWithoutFieldsMakeNoSegment) {
    // Reset, button and file inputs give no field even with a name, a text or submit input gives
    // none without one, and an input inside a script is not looked at.
    const char* texts[] = {"<input type=reset name=r>", "<input type=button name=b>", "<input type=file name=f>",
                           "<input type=text>", "<input type=submit>", "<script src=x><input name=a></script >"};
    for (const char* text : texts) {
        Compiled t(text);
        EXPECT_EQ(t.count(), 1) << text;   // the text alone
    }
}

// SCRIPT and SELECT are whole tag names: a tag that only begins with one is
// another tag, and a script ends at its own end tag alone.
TEST(FormFields, ScriptAndSelectAreWholeTagNames) {
    // In the fourth case the end tag in the string has one letter too many to end the script, so
    // input b is still script text and just c counts. The real end tag is accepted with a tab
    // before its bracket.
    struct Case {
        const char* text;
        int fields;   // input variables and selects found
    } cases[] = {
        {"<selection name=s>x</selection>", 0},
        {"<select name=s></select>", 1},
        {"<scripting><input name=a></scripting>", 1},
        {"<script>var t = \"</scripts>\"; var u = '<input name=b>';</script\t><input name=c>", 1},
        {"<SCRIPT>x</SCRIPT><input name=d>", 1},
    };
    for (const Case& c : cases) {
        Compiled t(c.text);
        int fields = 0;
        for (int i = 0; i < t.count(); i++)
            if (t.seg(i).type == SEG_VAR || t.seg(i).type == SEG_SELECT) fields++;
        EXPECT_EQ(fields, c.fields) << c.text;
    }
    // The options after a "</selection>" still belong to the select.
    Compiled t("<select name=s><option>a</option></selection><option>longer</option></select>");
    const ZpageSegment* sel = last(t, SEG_SELECT);
    ASSERT_NE(sel, nullptr);
    // 6 is the length of "longer", the option behind the false end tag; a select that ended there
    // would have 1 from "a".
    EXPECT_EQ(sel->size, 6);
}

TEST(FormFields, AlterFormReplacesTheMarkedAttributeValue) {
    // The marked reference cuts the old value out of the tag. The first text ends at value=, the
    // value with its quotes becomes the default of segment 1, and the text goes on with the
    // closing bracket. The reference and the blank before it are in neither text.
    Compiled t("<input type=text name=t1 value=\"12345\" \\{?t1 SIZE 9}>");
    ASSERT_EQ(t.count(), 3);
    EXPECT_EQ(t.name(0), "<input type=text name=t1 value=");
    const ZpageSegment& v = t.seg(1);
    EXPECT_EQ(str(v.dflt, v.dfltLen), "\"12345\"");
    EXPECT_EQ(v.flags2 & SF2_ATTRVALUE, SF2_ATTRVALUE);
    EXPECT_EQ(v.flags, SF_INPUT | SF_OUTPUT);
    EXPECT_EQ(t.name(2), ">");
}

TEST(FormFields, SameNamedFieldsAreNumbered) {
    Compiled t("<input type=radio name=pay value=a><input type=radio name=pay value=b>"
               "<input type=radio name=pay value=c><input name=d><input name=d>\\{d}");
    // A field follows the text of its tag, so the radios are at 1, 3 and 5, the two inputs at 7
    // and 9, and the plain reference at 10.
    const int radios[] = {1, 3, 5};
    for (int k = 0; k < 3; k++) {
        const ZpageSegment& r = t.seg(radios[k]);
        ASSERT_EQ(r.type, SEG_RADIO);
        EXPECT_EQ(r.index, k + 1);
        EXPECT_EQ(r.flags3 & SF3_APP, k == 0 ? SF3_APP : 0);
    }
    EXPECT_EQ(t.seg(1).count, 3);
    const ZpageSegment& d1 = t.seg(7);
    const ZpageSegment& d2 = t.seg(9);
    const ZpageSegment& out = t.seg(10);
    // Index and count are packed into one number: 12 is the first of two and 22 the second of two.
    EXPECT_EQ(d1.index * 10 + d1.count, 12);
    EXPECT_EQ(d2.index * 10 + d2.count, 22);
    EXPECT_EQ(out.count, 0);                   // outputs count apart from inputs
    EXPECT_EQ(d1.size, 16);                    // the widest of the name
}

TEST(FormFields, NamesInsideRepeatBlocksGetSubscripts) {
    Compiled t("<!--#BEGIN NAME=\"rows\" --><input name=\"line\" size=4><input type=radio name=p value=1>"
               "<!--#END -->");
    ASSERT_GE(t.count(), 6);
    // The text is split right behind the last letter of the name, before its closing quote, and
    // the subscript segment goes in there.
    EXPECT_EQ(t.name(1), "<input name=\"line");
    EXPECT_EQ(t.seg(2).type, SEG_SUBSCRIPT);
    EXPECT_EQ(t.name(2), "line");
    // The radio's subscript knows it is one (TYPE came first); the block holds
    // one radio button but two inputs, so it is no radio group.
    const ZpageSegment* sub = nullptr;
    // The scan starts at 3 to pass by the subscript of line at 2, and so finds the one that
    // belongs to the radio button.
    for (int i = 3; i < t.count(); i++)
        if (t.seg(i).type == SEG_SUBSCRIPT) sub = &t.seg(i);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->flags & SF_RADIOSUB, SF_RADIOSUB);
    EXPECT_EQ(t.seg(0).flags & SF_RADIOGROUP, 0);

    Compiled g("<!--#BEGIN NAME=\"g\" --><input type=radio name=p value=1><!--#END -->");
    EXPECT_EQ(g.seg(0).flags & SF_RADIOGROUP, SF_RADIOGROUP);
    const ZpageSegment* radio = last(g, SEG_RADIO);
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->flags & SF_RADIOGROUP, SF_RADIOGROUP);
    // The button of a group has nest 0 although it stands inside the block.
    EXPECT_EQ(radio->nest, 0);
}

TEST(FormFields, SubstitutionListFeedsTheMainTableAndSizes) {
    // In an entry the name on the left goes to cobName and the one after the equals sign to name.
    // The brackets hold length, occurrences and mask; blanks around the numbers do no harm, and a
    // mask left out stays null.
    Compiled t("<!--#HUBTX-SUBSTITUTION-LIST(~) cust(20,1,'X(20)')=CUSTNAME; qty (5 , 3)=QTY -->"
               "<p>~CUSTNAME~ ~qty~ ~nosuch~</p><select name=CUSTNAME><option>a</option></select>");
    EXPECT_EQ(t.ft->flags & TF_HUBTX, TF_HUBTX);
    ASSERT_EQ(t.ft->mainCount, 2);
    const ZpageField& f = t.ft->mainFields[0];
    EXPECT_EQ(f.kind, 2);
    EXPECT_EQ(std::string(f.name), "CUSTNAME");
    EXPECT_EQ(std::string(f.cobName), "cust");
    EXPECT_EQ(std::string(f.mask), "X(20)");
    EXPECT_EQ(f.length, 20);
    EXPECT_EQ(t.ft->mainFields[1].occurs, 3);
    EXPECT_EQ(t.ft->mainFields[1].mask, nullptr);
    ASSERT_GE(t.count(), 7);
    EXPECT_EQ(t.name(1), "CUSTNAME");
    EXPECT_EQ(t.seg(1).size, 20);
    EXPECT_EQ(t.seg(3).size, 5);               // names compare without case
    EXPECT_EQ(t.seg(3).index, 1);              // a repeating HubTX field counts its occurrences
    EXPECT_EQ(t.seg(3).count, 3);
    EXPECT_EQ(t.name(5), "nosuch");
    // A name that is not in the list still gives a segment, with size 0.
    EXPECT_EQ(t.seg(5).size, 0);
    const ZpageSegment* sel = last(t, SEG_SELECT);
    ASSERT_NE(sel, nullptr);
    // The length of 20 from the list goes before the one character of the option.
    EXPECT_EQ(sel->size, 20);
    EXPECT_EQ(sel->flags3 & SF3_SIZEFIXED, SF3_SIZEFIXED);
}

TEST(FormFields, SubstitutionNamesWithANulKeepTheirLength) {
    // The name compare of a repeating HubTX field runs over all five bytes.
    const char text[] = "<!--#HUBTX-SUBSTITUTION-LIST(~) c(20,3)=AB\0CDE --><p>~AB\0CD~</p>";
    // One byte is taken off for the NUL that ends the literal; passing the length keeps the NULs
    // inside, where a plain conversion would stop.
    Compiled t(std::string(text, sizeof text - 1));
    ASSERT_EQ(t.ft->mainCount, 1);
    EXPECT_EQ(t.ft->mainFields[0].nameLen, 6);
    EXPECT_EQ(std::string(t.ft->mainFields[0].name, 6), std::string("AB\0CDE", 6));
    const ZpageSegment* field = last(t, SEG_VAR);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->count, 3);
}

// A number in brackets repeats the character before it. Points, commas, slashes and the minus sign
// show in the text without counting in the length, so Z(3).9(2) becomes ZZZ.99 with length 5 and 2
// decimals. V marks the decimal point without showing, and 9(0) still keeps its one 9.
TEST(Masks, ExpandAndMeasure) {
    struct Case {
        const char* mask;
        const char* expanded;
        int length;
        int decimals;
        int edit;
    } cases[] = {
        {"9(2)V9", "999", 3, 1, 1},
        {"9(7)V9(2)", "999999999", 9, 2, 1},   // a repeat after the point counts decimals
        {"Z(3).9(2)", "ZZZ.99", 5, 2, 1},
        {"X(10)", "XXXXXXXXXX", 10, 0, 0},
        {"x(3)", "XXX", 3, 0, 0},
        {"ZZ,ZZ9.99", "ZZ,ZZ9.99", 7, 2, 1},
        {"2(4)", "2222", 4, 0, 1},           // blank-when-blank digits count
        {"-9(3)", "-999", 3, 0, 1},
        {"99/99/99", "99/99/99", 6, 0, 1},
        {"9(0)", "9", 1, 0, 1},
        {"(3)X", "", 3, 0, 0},                // a repeat before any counting character ends the text
        {"", "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        char out[ZPAGE_MASK_MAX];
        // Both start at -1 so that an output left unwritten is noticed, as 0 is a valid result.
        int len = -1, dec = -1;
        int edit = zPageExpandMask(c.mask, out, sizeof out, &len, &dec);
        EXPECT_STREQ(out, c.expanded) << c.mask;
        EXPECT_EQ(len, c.length) << c.mask;
        EXPECT_EQ(dec, c.decimals) << c.mask;
        EXPECT_EQ(edit, c.edit) << c.mask;
    }
}

TEST(Masks, HugeRepeatsAreBoundedAndTheTextIsCut) {
    char out[ZPAGE_MASK_MAX];
    int len = 0, dec = 0;
    zPageExpandMask("X(99999999)9(300)", out, sizeof out, &len, &dec);
    // The repeat of 99999999 is held to 8192, and the 300 nines are added to it. The length counts
    // them in full although the text stops at the end of the buffer, which keeps one byte for the
    // NUL.
    EXPECT_EQ(len, 8192 + 300);
    EXPECT_EQ(strlen(out), (size_t)ZPAGE_MASK_MAX - 1);
    char small[8];
    // Seven nines and the NUL fill the 8 bytes while the length still says 20. The last pointer
    // may be null when the decimals are not wanted.
    zPageExpandMask("9(20)", small, sizeof small, &len, nullptr);
    EXPECT_STREQ(small, "9999999");
    EXPECT_EQ(len, 20);
}

}  // namespace
