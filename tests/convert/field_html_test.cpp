// Page pieces of the drawable fields at the three FCC-modification levels.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/convert/convert_support.h"

using namespace convtest;
using t3z::Attr;

namespace {

// The pieces of every field of a definition read at level, each written as
// the page body writes it (field number = page position, indent given).
std::vector<std::string> Pieces(const t3z::Stream& s, int level, int indent = 2) {
    // The saver is given the format's address and the set holds pointers to its fields, so the
    // format is declared first and outlives both. Only the finished strings leave this function.
    CKivLYTFormat format;
    Read(format, Def(s), level);
    CKivLYTFormatSaver saver(&format, nullptr);
    // Sorting comes before GetSortedFields, as the loop below walks the sorted set.
    saver.SortFields(0);
    std::vector<std::string> out;
    int n = 1;
    const CKivLYT::SetOfPointers_t& set = saver.GetSortedFields();
    for (CKivLYT::SetOfPointers_t::Pos_t p = set.GetStartPos(); !set.IsPosAtEnd(p); ++p, ++n) {
        // Number and indent are set on the saver before each WriteHtml, which reads them from
        // there. The count starts at 1 and takes in headings, so a data field after one heading is
        // named field_002.
        saver.SetFieldCount(n);
        saver.SetHtmlIndent(indent);
        std::ostringstream piece;
        set.GetAtPos(p)->WriteHtml(piece, saver);
        out.push_back(piece.str());
    }
    return out;
}

// Returns the piece of the last field in screen order, or an empty string when there is none. A
// test can thus put a heading in front just to move the field number.
std::string Piece(const t3z::Stream& s, int level, int indent = 2) {
    std::vector<std::string> all = Pieces(s, level, indent);
    return all.empty() ? std::string() : all.back();
}

// Tail of a text input from the filter calls to the closing bracket, for field 2 with length 4.
// Two level 0 cases share it because they differ only in the CLASS before it.
const char kInputField002[] =
    " onfocus=\"javascript:EnableFilter(false,false,false)\" onblur=\"javascript:DisableFilter(this)\" "
    "NAME=\"field_002\" SIZE=4 MAXLENGTH=4 VALUE=\"\\{field_002}\">";

}  // namespace

// Display-only fields give the same span at every level; host text is
// escaped, tokens are not.
TEST(FieldHtml, SpansOfDisplayFieldsAtEveryLevel) {
    t3z::Stream s;
    // The literal is split after \x01 because a following "d" would be read as part of the hex
    // number. The control character comes out as a space and the backslash as &#92;, so "\\{PATH}"
    // in host text is not taken for a token. The quote stays as it is.
    s.heading(std::string("a<b>&c\x01" "d\"\\{PATH}")).blanks(1).token(t3z::DayMonthYear, 9).blanks(1);
    s.token(t3z::MonthDayYear, 8).blanks(1).token(t3z::YearMonthDay, 8).blanks(1).token(t3z::HourMinute, 5);
    s.blanks(1).token(t3z::UserId, 8).blanks(1).token(t3z::TerminalId, 4).blanks(1).token(t3z::FormatName, 8);
    // A security record takes no columns: each ends its row here.
    s.blanks(1).token(t3z::TransactionId, 8).newLine().heading("X").blanks(1).security(5, false).newLine();
    s.security(7, true).newLine().token(t3z::ErrorArea, 30);
    // The three date tokens give the same pib.date whatever their order of day, month and year.
    // Security fields are written as HEADING text, so the "<" of "$<5" is escaped like other host
    // text.
    const std::vector<std::string> want = {
        "  <SPAN CLASS=\"HEADING\">a&lt;b&gt;&amp;c d\"&#92;{PATH}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.date}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.date}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.date}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.time}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.user}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{mcs.terminal}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{mcs.name}</SPAN>\n",
        "  <SPAN CLASS=\"SPECIAL\">\\{pib.transaction}</SPAN>\n",
        "  <SPAN CLASS=\"HEADING\">X</SPAN>\n",
        "  <SPAN CLASS=\"HEADING\">$&lt;5</SPAN>\n",
        "  <SPAN CLASS=\"HEADING\">$=7</SPAN>\n",
        "  <SPAN CLASS=\"ERROR\">\\{mcs.error}</SPAN>\n",
    };
    for (int level : {0, 1, 2}) {
        std::vector<std::string> got = Pieces(s, level);
        // The sizes have to match before the loop indexes got by the positions of want, so this
        // check ends the test on a mismatch.
        ASSERT_EQ(got.size(), want.size()) << "level " << level;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(got[i], want[i]) << "level " << level << " field " << i;
    }
}

// Level 0: one enterable text input per data field, whatever its
// protection; the filter flags follow the field's letters.
TEST(FieldHtml, InputsAtLevelZero) {
    Attr prot = Attr::Protected(2);
    // EnableFilter takes three flags: upper case, alphabetic only and numeric. Alphabetic fields
    // set the first two. A field of length 0 gets the upper-case flag even though its record is
    // upper and lower. SIZE follows the field length, so the mask "ZZ9.99" gives 6, and the
    // non-display field is still TYPE=TEXT at this level.
    struct {
        const char* what;
        t3z::Stream s;
        std::string piece;
    } cases[] = {
        {"upper and lower", t3z::Stream().heading("N:").data(t3z::UpperLower, 4),
         std::string("  <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT") + kInputField002 + "\n"},
        {"protected: still an input", t3z::Stream().heading("N:").data(t3z::UpperLower, 4, prot),
         std::string("  <INPUT CLASS=\"DATA_READONLY\" TYPE=TEXT") + kInputField002 + "\n"},
        {"upper case", t3z::Stream().data(t3z::UpperCase, 3),
         "  <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(true,false,false)\" "
         "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=3 MAXLENGTH=3 "
         "VALUE=\"\\{field_001}\">\n"},
        {"alphabetic only", t3z::Stream().data(t3z::AlphaOnly, 1),
         "  <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(true,true,false)\" "
         "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=1 MAXLENGTH=1 "
         "VALUE=\"\\{field_001}\">\n"},
        {"length 0", t3z::Stream().data(t3z::UpperLower, 0),
         "  <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(true,false,false)\" "
         "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=0 MAXLENGTH=0 "
         "VALUE=\"\\{field_001}\">\n"},
        {"numeric, non-display", t3z::Stream().edited("ZZ9.99", 2, 0, false, 5, Attr::Input(1)),
         "  <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(false,false,true)\" "
         "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=6 MAXLENGTH=6 "
         "VALUE=\"\\{field_001}\">\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Piece(c.s, 0), c.piece) << c.what;
    // 44 characters are the 36 of indent plus the 8 of "<INPUT C", which shows that the indent is
    // taken from the saver at its full width.
    EXPECT_EQ(Piece(t3z::Stream().data(t3z::UpperCase, 3), 0, 36).substr(0, 44),
              std::string(36, ' ') + "<INPUT C");
}

TEST(FieldHtml, InputsAtLevelOne) {
    t3z::Stream s;
    // One unprotected and one protected field, because the two start from opposite conditions at
    // this level.
    s.data(t3z::UpperLower, 4).blanks(1).data(t3z::UpperLower, 4, Attr::Protected(2));
    std::vector<std::string> got = Pieces(s, 1);
    ASSERT_EQ(got.size(), 2u);
    // The page holds both forms and the condition picks one when it is served. The display form
    // adds a hidden input with the same name, so the value is still sent back when the user cannot
    // edit it. The inner lines are indented four columns deeper, and the piece ends with an empty
    // line.
    EXPECT_EQ(got[0],
              "  <!--#if expr = \"(mcs.fccmods[0].protected eq 0) and (mcs.filler ne ' ')\"-->\n"
              "      <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(false,false,false)\" "
              "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=4 MAXLENGTH=4 "
              "VALUE=\"\\{field_001}\">\n"
              "  <!--#else-->\n"
              "      <SPAN CLASS=\"DATA_NORMAL\">\\{field_001}</SPAN>\n"
              "      <INPUT TYPE=HIDDEN NAME=\"field_001\" VALUE=\"\\{field_001}\">\n"
              "  <!--#endif-->\n"
              "\n");
    // A field protected in the definition becomes an input only if the program unprotects it. Only
    // the first line is compared, since that is where the condition stands.
    EXPECT_EQ(got[1].substr(0, got[1].find('\n')), "  <!--#if expr = \"mcs.fccmods[1].unprotected\"-->");
}

TEST(FieldHtml, InputsAtLevelTwo) {
    t3z::Stream s;
    // The first field is non-display and the second is normal, which changes the test for hiding
    // the text.
    s.data(t3z::UpperLower, 4, Attr::Input(1)).blanks(1).data(t3z::UpperLower, 2);
    std::vector<std::string> got = Pieces(s, 2);
    ASSERT_EQ(got.size(), 2u);
    const std::string input = " onfocus=\"javascript:EnableFilter(false,false,false)\" "
                              "onblur=\"javascript:DisableFilter(this)\" NAME=\"field_001\" SIZE=4 MAXLENGTH=4 "
                              "VALUE=\"\\{field_001}\">\n";
    // Protection is decided outside and visibility inside. For the non-display field, the input is
    // a PASSWORD unless the video bit is set and off is not, and the display form leaves out the
    // span under the same condition. The hidden input stands outside that inner test, so the value
    // is sent even when nothing is shown. The blink mark follows as a block of its own.
    EXPECT_EQ(got[0],
              "  <!--#if expr = \"(mcs.fccmods[0].protected eq 0) and (mcs.filler ne ' ')\"-->\n"
              "      <!--#if expr = \"(mcs.fccmods[0].off) or (mcs.fccmods[0].mask.video eq 0)\"-->\n"
              "          <INPUT CLASS=\"DATA_NORMAL\" TYPE=PASSWORD" + input +
              "      <!--#else-->\n"
              "          <INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT" + input +
              "      <!--#endif-->\n"
              "  <!--#else-->\n"
              "      <!--#if expr = \"(mcs.fccmods[0].off eq 0) and (mcs.fccmods[0].mask.video)\"-->\n"
              "          <SPAN CLASS=\"DATA_NORMAL\">\\{field_001}</SPAN>\n"
              "      <!--#endif-->\n"
              "      <INPUT TYPE=HIDDEN NAME=\"field_001\" VALUE=\"\\{field_001}\">\n"
              "  <!--#endif-->\n"
              "  <!--#if expr = \"mcs.fccmods[0].blink\"-->\n"
              "      <SPAN CLASS=\"DATA_NORMAL\"> *</SPAN>\n"
              "  <!--#endif-->\n");
    std::istringstream lines(got[1]);
    std::string line, second, eighth;
    for (int i = 1; std::getline(lines, line); ++i) {
        if (i == 2)
            second = line;
        if (i == 8)
            eighth = line;
    }
    EXPECT_EQ(second, "      <!--#if expr = \"mcs.fccmods[1].off\"-->");
    EXPECT_EQ(eighth, "      <!--#if expr = \"mcs.fccmods[1].off eq 0\"-->");
}

// HTML types that no conversion gives a field, set by hand.
TEST(FieldHtml, OtherHtmlTypes) {
    CKivLYTFormat format;
    Read(format, Def(t3z::Stream().heading("T<1").blanks(1).data(t3z::UpperLower, 3)));
    CKivLYTFormatSaver saver(&format, nullptr);
    // The saver is filled by hand here, without sorting: 2 gives the name field_002, 9 is the
    // first argument of DoXMIT for the button, and 1 is the single space of indent.
    saver.SetFieldCount(2);
    saver.SetHtmlDataCount(9);
    saver.SetHtmlIndent(1);
    CKivLYTDrawableField* heading = format.GetFieldByIdx(0);
    CKivLYTDrawableField* data = format.GetFieldByIdx(1);
    // Types 2, 3 and 11 write nothing for a heading. The title escapes its text like a span does,
    // and the pieces of types 4 and 9 end without a line break, unlike the other written ones.
    struct {
        CKivLYTDrawableField* field;
        int type;
        const char* piece;
    } cases[] = {
        {heading, 1, " <H1 CLASS=\"TITLE\">T&lt;1</H1>\n"},
        {heading, 2, ""},
        {heading, 3, ""},
        {heading, 7, " <HR>\n"},
        {heading, 11, ""},
        {data, 4, " <SPAN CLASS=\"DATA_NORMAL\">\\{field_002}</SPAN><INPUT TYPE=HIDDEN NAME=\"field_002\" "
                  "VALUE=\"\\{field_002}\">"},
        {data, 6, " <SELECT CLASS=\"DATA_NORMAL\" NAME=\"field_002\" SIZE=1>\n </SELECT>\n"},
        {data, 8, " <INPUT TYPE=HIDDEN NAME=\"field_002\" VALUE=\"\\{field_002}\">\n"},
        {data, 9, " <INPUT CLASS=\"DATA_NORMAL\" TYPE=BUTTON VALUE=\"field_002\" TITLE=\"field_002\" "
                  "onClick=\"DoXMIT(9, 0)\">"},
    };
    for (const auto& c : cases) {
        // The type stays on the field, and both fields are used several times, so it is set anew
        // before each write. The output stream is new each time as well, which keeps the pieces
        // apart.
        c.field->SetHtmlType(c.type);
        std::ostringstream out;
        c.field->WriteHtml(out, saver);
        EXPECT_EQ(out.str(), c.piece) << "type " << c.type;
    }
}
