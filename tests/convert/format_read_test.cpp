// Reading screen-format definitions into drawable fields: the fixture set
// read into field tables, the help block, cursor end, hostile definitions,
// and independence of one definition from the ones read before it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KivLYTFieldMeta.h"
#include "KivLYTFormat.h"
#include "tests/convert/convert_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/t3zbuild/t3zfixtures.h"

namespace {

struct Row {
    std::string cls;       // class name without the "CKivLYT" prefix
    int row, column, length;
    std::string text;      // heading text, token, data letters or edit mask
    int colour;            // own colour, 255 when it equals the default
    int prot;
    int index;             // data field number, 0 for the others
    int sfsInds;
    std::string help;
};

std::vector<Row> Dump(const CKivLYTFormat& f) {
    std::vector<Row> out;
    for (int i = 0; i < f.GetFieldCount(); ++i) {
        const CKivLYTDrawableField* d = f.GetFieldByIdx(i);
        out.push_back({d->GetRuntimeClass()->m_lpszClassName + 7, d->GetRow(), d->GetColumn(), d->GetLength(),
                       d->GetText(), d->GetOwnColor().GetMcsColor(), d->IsProtected(), d->GetIndex(),
                       (int)d->GetSFSIndData().size(), d->GetHelpId()});
    }
    return out;
}

std::string Show(const Row& r) {
    return r.cls + " (" + std::to_string(r.row) + "," + std::to_string(r.column) + ") len " +
           std::to_string(r.length) + " \"" + r.text + "\" colour " + std::to_string(r.colour) + " prot " +
           std::to_string(r.prot) + " index " + std::to_string(r.index) + " sfs " + std::to_string(r.sfsInds) +
           " help \"" + r.help + "\"";
}

void ExpectFields(const CKivLYTFormat& f, const std::vector<Row>& want) {
    std::vector<Row> got = Dump(f);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(Show(got[i]), Show(want[i])) << "field " << i;
}

CBuffer ToBuffer(const t3z::Bytes& b) { return CBuffer((const char*)b.data(), (int)b.size()); }

// Reads a definition; false when the reader threw its exception.
bool Read(CKivLYTFormat& f, const t3z::Bytes& b) {
    CBuffer buf = ToBuffer(b);
    try {
        f.ReadFromBuffer(buf);
    } catch (int e) {
        EXPECT_EQ(e, 0);
        return false;
    }
    return true;
}

t3z::Bytes LoadFixture(const std::string& name) {
    std::ifstream in(std::string(ZAT_FIXTURES) + "/t3z/" + name + ".t3z", std::ios::binary);
    return t3z::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string E79(79, 'E');

}  // namespace

TEST(FormatRead, FixtureFilesMatchTheBuilder) {
    for (const t3z::Fixture& fx : t3z::StandardFixtures())
        EXPECT_TRUE(LoadFixture(fx.file) == fx.bytes) << fx.file << ".t3z is stale: run t3zbuild";
}

TEST(FormatRead, LayoutRulesGiveTheFieldTable) {
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, LoadFixture("layout")));
    ExpectFields(f, {
        // heading 02 13 07 "AB"; four-byte run 83 93 02 "*"; blank run of 5;
        // continued 10 + heading 5 = 15 text bytes; heading spaces of 4.
        {"HeadingTextField", 0, 0, 2, "AB", 7, 0, 0, 0, ""},
        {"HeadingTextField", 0, 2, 3, "***", 2, 1, 0, 0, ""},
        {"HeadingTextField", 0, 10, 15, "CONTINUED-HEAD!", 255, 1, 0, 0, ""},
        {"HeadingTextField", 0, 25, 4, "    ", 255, 1, 0, 0, ""},
        // a new line with count 2 repeats its line twice on the next rows
        {"DataField", 1, 0, 5, "UUUUU", 255, 0, 1, 0, ""},
        {"HeadingTextField", 1, 5, 1, ":", 255, 1, 0, 0, ""},
        {"DataField", 2, 0, 5, "UUUUU", 255, 0, 2, 0, ""},
        {"HeadingTextField", 2, 5, 1, ":", 255, 1, 0, 0, ""},
        {"DataField", 3, 0, 5, "UUUUU", 255, 0, 3, 0, ""},
        {"HeadingTextField", 3, 5, 1, ":", 255, 1, 0, 0, ""},
        // a section duplicate re-reads the 5 bytes before it once
        {"HeadingTextField", 4, 0, 1, "X", 255, 1, 0, 0, ""},
        {"HeadingTextField", 4, 2, 1, "X", 255, 1, 0, 0, ""},
        // tokens take the token's length; the record's length moves the column
        {"SpecialField", 5, 0, 9, "$DDMMMYY$", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 9, 8, "$MMDDYY$", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 17, 8, "$YYMMDD$", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 25, 5, "$HHMM", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 30, 8, "$FRMTID$", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 38, 8, "$USERID$", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 46, 4, "$TID", 255, 1, 0, 0, ""},
        {"SpecialField", 5, 50, 8, "$TRANID$", 255, 1, 0, 0, ""},
        // logical field begin records (length 0) and what follows them
        {"SecurityField", 6, 0, 3, "$<5", 255, 0, 0, 0, ""},
        {"HeadingTextField", 6, 0, 2, "S5", 255, 1, 0, 0, ""},
        {"SecurityField", 6, 2, 3, "$=0", 255, 0, 0, 0, ""},
        {"HeadingTextField", 6, 2, 2, "E0", 255, 1, 0, 0, ""},
        {"SecurityField", 6, 4, 2, "$>", 255, 0, 0, 0, ""},
        // data kinds: alpha only, upper/lower, numeric, zero suppressed, edited
        {"DataField", 7, 0, 3, "AAA", 255, 0, 4, 0, ""},
        {"DataField", 7, 4, 4, "XXXX", 255, 0, 5, 0, ""},
        {"NumericField", 7, 9, 5, "99999", 255, 0, 6, 0, ""},
        {"NumericField", 7, 15, 4, "ZZZZ", 255, 0, 7, 0, ""},
        {"NumericField", 7, 20, 6, "$ZZ9.9CR", 255, 0, 8, 0, ""},
        // blank when blank, a protected field, colour 5 gives the letter R
        {"NumericField", 8, 0, 3, "222", 255, 0, 9, 0, ""},
        {"DataField", 8, 4, 2, "UU", 255, 1, 10, 0, ""},
        {"DataField", 8, 7, 2, "RR", 5, 0, 11, 0, ""},
        {"ErrorField", 8, 10, 20, std::string(20, 'E'), 3, 1, 0, 0, ""},
    });
    // Cursor end (4, 3) falls inside the first repeated data field.
    EXPECT_EQ(f.GetFieldByIdx(8)->GetCursorEndPosOffset(), 2);
    EXPECT_EQ(f.GetFieldByIdx(4)->GetCursorEndPosOffset(), -1);
    // Default data, blinking and the sum of the data fields' COBOL lengths.
    EXPECT_EQ(static_cast<CKivLYTDataErrorField*>(f.GetFieldByIdx(26))->GetDefaultText(), "ab  ");
    EXPECT_TRUE(f.GetFieldByIdx(32)->IsBlinking());
    EXPECT_EQ(f.GetTotalLengthOfDataFields(), 3 * 5 + 3 + 4 + 5 + 4 + 4 + 3 + 2 + 2);
}

TEST(FormatRead, RealisticScreens) {
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, LoadFixture("menu01")));
    EXPECT_EQ(f.GetFormatName(), "MENU01");
    ExpectFields(f, {
        {"SpecialField", 0, 0, 8, "$TRANID$", 255, 1, 0, 0, ""},
        {"HeadingTextField", 0, 35, 9, "MAIN MENU", 255, 1, 0, 0, ""},
        {"SpecialField", 0, 64, 8, "$MMDDYY$", 255, 1, 0, 0, ""},
        {"HeadingTextField", 1, 0, 40, std::string(40, '='), 255, 1, 0, 0, ""},
        {"HeadingTextField", 3, 10, 17, "1  Customer entry", 255, 1, 0, 0, ""},
        {"HeadingTextField", 4, 10, 19, "2  Customer inquiry", 255, 1, 0, 0, ""},
        {"HeadingTextField", 5, 10, 15, "3  Order status", 255, 1, 0, 0, ""},
        {"HeadingTextField", 6, 10, 11, "9  Sign off", 255, 1, 0, 0, ""},
        {"HeadingTextField", 8, 10, 10, "Selection:", 255, 1, 0, 0, ""},
        {"NumericField", 8, 21, 1, "9", 255, 0, 1, 0, "SELHELP"},
        {"ErrorField", 23, 0, 79, E79, 255, 1, 0, 0, ""},
    });
    const CKivLYTHelp& help = f.GetHelpDataConst();
    EXPECT_EQ(help.GetHelpPresent(), 1);
    EXPECT_EQ(help.m_sSystemHelpId, "SYSHELP");
    EXPECT_EQ(help.m_sScreenHelpId, "MENU01H");
    EXPECT_TRUE(help.m_rect == CRect(0, 0, 79, 23));
    EXPECT_EQ(f.GetFieldByIdx(9)->GetCursorEndPosOffset(), 0);

    ASSERT_TRUE(Read(f, LoadFixture("custent")));
    ExpectFields(f, {
        {"SpecialField", 0, 0, 8, "$TRANID$", 255, 1, 0, 0, ""},
        {"HeadingTextField", 0, 33, 14, "CUSTOMER ENTRY", 255, 1, 0, 0, ""},
        {"SpecialField", 0, 64, 8, "$USERID$", 255, 1, 0, 0, ""},
        {"SpecialField", 0, 74, 4, "$TID", 255, 1, 0, 0, ""},
        {"HeadingTextField", 2, 0, 12, "Customer no.", 255, 1, 0, 0, ""},
        {"NumericField", 2, 17, 6, "ZZZZZZ", 255, 0, 1, 0, ""},
        {"HeadingTextField", 3, 0, 4, "Name", 255, 1, 0, 0, ""},
        {"DataField", 3, 17, 30, std::string(30, 'X'), 255, 0, 2, 0, ""},
        {"HeadingTextField", 4, 0, 4, "City", 255, 1, 0, 0, ""},
        {"DataField", 4, 17, 20, std::string(20, 'U'), 255, 0, 3, 0, ""},
        {"HeadingTextField", 5, 0, 11, "Postal code", 255, 1, 0, 0, ""},
        {"DataField", 5, 17, 5, "AAAAA", 255, 0, 4, 0, ""},
        {"HeadingTextField", 6, 0, 12, "Credit limit", 255, 1, 0, 0, ""},
        {"NumericField", 6, 17, 10, "ZZ,ZZ9.99-", 255, 0, 5, 0, ""},
        {"ErrorField", 23, 0, 79, E79, 255, 1, 0, 0, ""},
    });
    EXPECT_EQ(f.GetHelpDataConst().GetHelpPresent(), 0);   // help of the menu is not carried over
    EXPECT_EQ(f.GetTotalLengthOfDataFields(), 6 + 30 + 20 + 5 + 7);

    ASSERT_TRUE(Read(f, LoadFixture("custres")));
    std::vector<Row> got = Dump(f);
    ASSERT_EQ(got.size(), 17u);
    // The order list is one line repeated twice by its new-line count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Show(got[10 + 2 * i]), Show({"DataField", 7 + i, 0, 8, "UUUUUUUU", 255, 1, 3 + 2 * i, 0, ""}));
        EXPECT_EQ(Show(got[11 + 2 * i]), Show({"NumericField", 7 + i, 10, 10, "$ZZ,ZZ9.99", 255, 1, 4 + 2 * i, 0, ""}));
    }
}

TEST(FormatRead, ColourFormatTakesThePalette) {
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, LoadFixture("colours")));
    ASSERT_NE(f.GetColorTable(), nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(f.GetColorTable()->GetFgColor(i).GetMcsColor(), i % 8);
        EXPECT_EQ(f.GetColorTable()->GetBgColor(i).GetMcsColor(), 7 - i % 8);
    }
    // In a colour format an upper-case field shows "U" whatever its colour.
    ExpectFields(f, {
        {"HeadingTextField", 0, 0, 3, "RED", 5, 1, 0, 0, ""},
        {"DataField", 0, 4, 4, "UUUU", 6, 0, 1, 0, ""},
    });
    // The palette of a colour format does not survive into the next format.
    ASSERT_TRUE(Read(f, LoadFixture("menu01")));
    EXPECT_EQ(f.GetColorTable(), nullptr);
    ASSERT_TRUE(Read(f, LoadFixture("colours")));
    t3z::Header h;
    h.flags |= 0x20;
    ASSERT_TRUE(Read(f, t3z::Definition(h, t3z::Stream().heading("NOPAL"))));
    EXPECT_EQ(f.GetColorTable()->GetFgColor(3).GetMcsColor(), 7);
    EXPECT_EQ(f.GetColorTable()->GetBgColor(3).GetMcsColor(), 0);
    // A palette in a format without the colour flag changes nothing.
    uint8_t fg[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, bg[16] = {};
    ASSERT_TRUE(Read(f, t3z::Definition(t3z::Header(), t3z::Stream().colours(fg, bg).heading("X"))));
    EXPECT_EQ(f.GetFieldCount(), 1);
    EXPECT_EQ(f.GetColorTable(), nullptr);
}

TEST(FormatRead, SfsIndicatorsAndDefinitions) {
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, LoadFixture("sfsind")));
    ExpectFields(f, {
        {"DataField", 4, 0, 4, "UUUU", 255, 0, 1, 2, ""},   // carries indicators 7 and 5
        {"DataField", 5, 0, 2, "UU", 255, 0, 2, 0, ""},     // a new line came between: none
        {"DataField", 5, 3, 3, "XXX", 255, 0, 3, 0, ""},
        {"HeadingTextField", 6, 7, 4, "KEPT", 255, 1, 0, 0, ""},   // "DROPPED" followed the error indicator
    });
    const VectorOfSFSIndDataPtrs_t& inds = f.GetFieldByIdx(0)->GetSFSIndData();
    EXPECT_EQ(inds[0]->m_ucIndicator, 7);
    EXPECT_EQ(inds[0]->GetIndicFlagsByte(), 0);
    EXPECT_EQ(inds[1]->m_ucIndicator, 5);
    EXPECT_EQ(inds[1]->GetIndicFlagsByte(), 0x88);
    EXPECT_EQ(inds[1]->m_ucColour, 3);
    EXPECT_EQ(f.GetSFSOutputInds(), (std::set<uint8_t>{5, 7}));
    EXPECT_TRUE(static_cast<CKivLYTDataErrorField*>(f.GetFieldByIdx(2))->IsInputOnly());

    CKivLYTFormat::SFSErrIndData_t err = f.GetSFSErrIndData();
    EXPECT_EQ(err.m_nIndicator, '*');
    EXPECT_EQ(err.m_nRow, 8);      // 1-based row of the first indicator record, plus one
    EXPECT_EQ(err.m_bRepeat, 1);   // met a second time
    EXPECT_EQ(f.GetSFSNonDispIndData().m_sIndicator, "NDIN");
    EXPECT_EQ(f.GetSFSNonDispIndData().m_bBidirectional, 0);

    // SFS bounds ignore the header's rows, columns and start row.
    EXPECT_EQ(f.GetFormatTop(), 0);
    EXPECT_EQ(f.GetFormatRight(), 79);
    EXPECT_EQ(f.GetFormatBottom(), 23);
}

TEST(FormatRead, ADefinitionReadsTheSameAfterAnyOther) {
    // Each definition alone, then each after every other one (the SFS end
    // fixture leaves a skip flag and collected indicators behind).
    std::vector<std::string> names = {"menu01", "custent", "custres", "layout", "colours", "sfsind", "sfsend"};
    for (const std::string& x : names) {
        CKivLYTFormat alone;
        ASSERT_TRUE(Read(alone, LoadFixture(x)));
        std::vector<Row> want = Dump(alone);
        CKivLYTFormat::SFSErrIndData_t wantErr = alone.GetSFSErrIndData();
        for (const std::string& y : names) {
            CKivLYTFormat f;
            ASSERT_TRUE(Read(f, LoadFixture(y)));
            ASSERT_TRUE(Read(f, LoadFixture(x)));
            std::vector<Row> got = Dump(f);
            ASSERT_EQ(got.size(), want.size()) << x << " after " << y;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(Show(got[i]), Show(want[i])) << x << " after " << y;
            EXPECT_EQ(f.GetSFSErrIndData().m_nIndicator, wantErr.m_nIndicator) << x << " after " << y;
            EXPECT_EQ(f.GetHelpDataConst().GetHelpPresent(), alone.GetHelpDataConst().GetHelpPresent());
        }
    }
    // A failed read leaves nothing behind either.
    CKivLYTFormat f;
    ASSERT_FALSE(Read(f, LoadFixture("unknown")));
    ASSERT_TRUE(Read(f, LoadFixture("menu01")));
    EXPECT_EQ(f.GetFieldCount(), 11);
}

TEST(FormatRead, HostileDefinitionsEndWithTheReadersException) {
    const char* hostile[] = {"empty", "short", "loopdup", "grow", "backjmp", "helpcnt", "pastend", "unknown"};
    for (const char* name : hostile) {
        CKivLYTFormat f;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Read(f, LoadFixture(name))) << name;
        // It ends: no loop over the definition's own offsets.
        EXPECT_LT(std::chrono::steady_clock::now() - start, testwait::kEventBound) << name;
        // The format stays usable: a header, a meta object, a name.
        EXPECT_NE(f.GetHdrPeeker(), nullptr) << name;
        EXPECT_NE(f.GetFieldMetaObject(), nullptr) << name;
    }
    // A stream that stops inside a record, and a help block cut short.
    t3z::Bytes cut = t3z::Definition(t3z::Header(), t3z::Stream().heading("ABCDEFGH"));
    cut.resize(cut.size() - 3);
    CKivLYTFormat f;
    EXPECT_FALSE(Read(f, cut));
    t3z::Help help;
    t3z::Bytes noTail = t3z::Definition(t3z::Header(), t3z::Stream().heading("A"), &help);
    noTail.resize(noTail.size() - 1);   // "J" and 38 bytes: fewer than 40 remain, no help read
    EXPECT_TRUE(Read(f, noTail));
    EXPECT_EQ(f.GetHelpDataConst().GetHelpPresent(), 0);
    // "J" and 39 bytes, a help block without entries: exactly 40 remain, and it is read.
    CKivLYTFormat g;
    EXPECT_TRUE(Read(g, t3z::Definition(t3z::Header(), t3z::Stream().heading("A"), &help)));
    EXPECT_EQ(g.GetHelpDataConst().GetHelpPresent(), 1);
}

// A section duplicate that starts a line is not part of that line's
// repeats: the line after it is repeated alone.
TEST(FormatRead, SectionDuplicateAtTheStartOfALine) {
    CKivLYTFormat f;
    t3z::Stream s;
    s.heading("A").newLine().sectionDuplicate(1, 3).heading("B").newLine(1);
    ASSERT_TRUE(Read(f, t3z::Definition(t3z::Header(), s)));
    // The duplicated new line leaves row 1 empty; "B" and its one repeat follow.
    ExpectFields(f, {
        {"HeadingTextField", 0, 0, 1, "A", 255, 1, 0, 0, ""},
        {"HeadingTextField", 2, 0, 1, "B", 255, 1, 0, 0, ""},
        {"HeadingTextField", 3, 0, 1, "B", 255, 1, 0, 0, ""},
    });
}

// The consistency line of the stream walk names the reader's source file and
// a line of that file.
TEST(FormatRead, WalkProblemsNameALineOfTheReader) {
    LogCapture log;
    CKivLYTFormat f;
    EXPECT_FALSE(Read(f, LoadFixture("unknown")));
    std::string text = log.Text();
    size_t at = text.find("LYTFormat Line ");
    ASSERT_NE(at, std::string::npos) << text;
    int number = atoi(text.c_str() + at + 15);
    std::ifstream source(std::string(ZAT_SOURCE_DIR) + "/convert/LYTFormat.cpp");
    std::string line;
    for (int i = 0; i < number && std::getline(source, line); ++i) {
    }
    EXPECT_NE(line.find("McsStreamWalk::Run("), std::string::npos) << "line " << number << ": " << line;
}

TEST(FormatRead, RecordCapEndsAnOverlongWalk) {
    // 65,536 records are read; one more is refused.  A line of 255 empty
    // continued records (which place nothing on the screen) and a new line
    // with count 127 is 256 records read 128 times.
    auto build = [](int extra) {
        t3z::Stream s;
        for (int line = 0; line < 2; ++line) {
            for (int i = 0; i < 255; ++i)
                s.continued(0);
            s.newLine(127);
        }
        for (int i = 0; i < extra; ++i)
            s.continued(0);
        return t3z::Definition(t3z::Header(), s);
    };
    CKivLYTFormat f;
    EXPECT_TRUE(Read(f, build(0)));
    EXPECT_FALSE(Read(f, build(1)));
}

TEST(FormatRead, RunawayRepeatsAreRefusedBeforeAnyRecordIsHandedOn) {
    // Repeats that re-read one another: walks that never end (one repeat uses
    // up the counter of another, which then starts again) and a walk that
    // ends only far past the cap.  Each is refused with a line that names the
    // format, before a single record is handed on, so no field is built:
    // at the record cap when it places nothing on the screen, else where it
    // first leaves the screen.
    t3z::Header nestedHdr;
    nestedHdr.name = "NESTED";
    t3z::Stream nested;   // a heading, a section repeat of it, a line repeat, a section repeat of all three
    nested.heading("A").sectionDuplicate(3, 4).newLine(2).sectionDuplicate(5, 10);
    t3z::Header wideHdr;
    wideHdr.name = "WIDE";
    t3z::Stream wide;     // 60 headings repeated 127 times on each of 128 lines: 975,000 records
    for (int i = 0; i < 60; ++i)
        wide.heading("A");
    wide.sectionDuplicate(127, 240).newLine(127);
    const struct {
        const char* name;
        t3z::Bytes bytes;
        const char* why;
    } cases[] = {
        {"LOOPDUP", LoadFixture("loopdup"), "has more than 65536 field records"},
        {"GROW", LoadFixture("grow"), "has a field at row 25 column 1"},
        {"NESTED", t3z::Definition(nestedHdr, nested), "has a field at row 25 column 1"},
        {"WIDE", t3z::Definition(wideHdr, wide), "has a field at row 1 column 81"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        CBuffer buf = ToBuffer(c.bytes);
        int records = 0;
        try {
            CKivMcsFormatHdr hdr(buf, 0);
            _tagMCSFIELDINFO state;
            McsStreamWalk::Run(buf, hdr, state, "test", __LINE__, [&records](std::unique_ptr<CKivMcsField>&) { ++records; });
            ADD_FAILURE() << c.name << ": read to the end";
        } catch (int e) {
            EXPECT_EQ(e, 0) << c.name;
        }
        EXPECT_EQ(records, 0) << c.name;
        EXPECT_TRUE(log.Has(std::string("test: format ") + c.name + " " + c.why)) << c.name << ":\n" << log.Text();
        // The format model: refused with no field built, and usable again.
        CKivLYTFormat f;
        EXPECT_FALSE(Read(f, c.bytes)) << c.name;
        EXPECT_EQ(f.GetFieldCount(), 0) << c.name;
        EXPECT_TRUE(Read(f, LoadFixture("menu01"))) << c.name;
    }
}

TEST(FormatRead, TheWalkIsHeldToTheScreenItDeclares) {
    // Repeats place records only on the screen the header declares, and no
    // more of them than it has cells; a format within its screen, up to its
    // last cell, reads as ever.
    auto def = [](const char* name, const t3z::Stream& s, uint8_t rows = 24, uint8_t columns = 80,
                  uint8_t startRow = 1) {
        t3z::Header h;
        h.name = name;
        h.rows = rows;
        h.columns = columns;
        h.startRow = startRow;
        return t3z::Definition(h, s);
    };
    t3z::Stream piled;   // 85 empty data fields on one cell, 128 times over
    for (int i = 0; i < 85; ++i)
        piled.data(t3z::UpperCase, 0);
    piled.sectionDuplicate(127, 255);
    t3z::Stream full;    // every cell of a 24x80 screen, one heading each
    for (int i = 0; i < 80; ++i)
        full.heading("-");
    full.newLine(23);
    t3z::Stream runOn;   // a field that starts on the last column and runs on past it
    runOn.blanks(63).blanks(16).heading("ABCDE");
    const struct {
        t3z::Bytes bytes;
        int fields;          // -1: refused
        const char* line;    // the line that names the format
    } cases[] = {
        {convtest::SwollenScreen(), -1,
         "LYTFormat: format SWOLLEN has a field at row 1 column 81, past its screen of 24 rows from row 1 and 80 "
         "columns; not read\n"},
        {def("DEEP", t3z::Stream().heading("A").newLine(22), 22, 80, 3), -1,
         "LYTFormat: format DEEP has a field at row 25 column 1, past its screen of 22 rows from row 3 and 80 "
         "columns; not read\n"},
        {def("PILED", piled), -1,
         "LYTFormat: format PILED places more fields than its screen of 24 rows from row 1 and 80 columns has "
         "cells; not read\n"},
        {def("SMALL", t3z::Stream().blanks(10).heading("X"), 2, 10), -1,
         "LYTFormat: format SMALL has a field at row 1 column 11, past its screen of 2 rows from row 1 and 10 "
         "columns; not read\n"},
        // A record without a length past the last row: the walk's new lines
        // ran on below the screen (each row of them a line of the page).
        {def("BELOW", t3z::Stream().newLine(25).data(t3z::UpperCase, 0)), -1,
         "LYTFormat: format BELOW has a field at row 27 column 1, past its screen of 24 rows from row 1 and 80 "
         "columns; not read\n"},
        {def("LASTROW", t3z::Stream().heading("A").newLine(21), 22, 80, 3), 22, nullptr},
        // ... but it may stand where the last line's new line leaves the walk.
        {def("TRAILER", t3z::Stream().heading("A").newLine(21).security(1, false), 22, 80, 3), 23, nullptr},
        {def("FULL", full), 1920, nullptr},
        {def("RUNON", runOn), 1, nullptr},
        {def("NOCOLS", runOn, 24, 0), 1, nullptr},   // no columns: the page's 80
    };
    for (const auto& c : cases) {
        LogCapture log;
        CKivLYTFormat f;
        EXPECT_EQ(Read(f, c.bytes), c.fields >= 0);
        EXPECT_EQ(f.GetFieldCount(), c.fields >= 0 ? c.fields : 0);
        if (c.line)
            EXPECT_TRUE(log.Has(c.line)) << log.Text();
        else
            EXPECT_FALSE(log.Has("not read")) << log.Text();
    }
}

TEST(FormatRead, AnUnknownRecordKeepsTheFieldsReadBeforeIt) {
    // Records are handed on only once the stream is read, but a stream that
    // fails for another reason still leaves the fields before the failure.
    CKivLYTFormat f;
    EXPECT_FALSE(Read(f, LoadFixture("unknown")));
    EXPECT_GT(f.GetFieldCount(), 0);
}

TEST(FormatRead, CursorEndRule) {
    struct Case {
        uint8_t startRow, curRow, curCol;
        bool anyUnprotected;
        int wantRow, wantCol;
    };
    // Fields: protected heading at (1,1), unprotected data at (3,5) length 4.
    const Case cases[] = {
        {1, 3, 7, true, 3, 7},    // inside the bounds: kept
        {1, 3, 0, true, 3, 5},    // column 0 lies outside: row and column of the first input field
        {1, 30, 10, true, 3, 5},  // below the bottom
        {2, 1, 10, true, 3, 5},   // above the top (start row 2)
        {1, 5, 81, true, 3, 5},   // beyond the right edge
        {1, 3, 0, false, 3, 0},   // no unprotected field: the header values stay
    };
    for (const Case& c : cases) {
        t3z::Header h;
        h.startRow = c.startRow;
        h.cursorEndRow = c.curRow;
        h.cursorEndColumn = c.curCol;
        t3z::Stream s;
        s.heading("TITLE").newLine().newLine().blanks(4);
        s.data(t3z::UpperCase, 4, c.anyUnprotected ? t3z::Attr::Input() : t3z::Attr::Protected());
        CKivLYTFormat f;
        ASSERT_TRUE(Read(f, t3z::Definition(h, s)));
        const int row0 = c.startRow + 1;   // 0-based row of the data field
        if (c.startRow == 2) {
            EXPECT_EQ(f.GetHdrPeeker()->GetCursorEndRow(), row0 + 1);
            EXPECT_EQ(f.GetHdrPeeker()->GetCursorEndColumn(), c.wantCol);
            continue;
        }
        EXPECT_EQ(f.GetHdrPeeker()->GetCursorEndRow(), c.wantRow) << int(c.curRow) << "," << int(c.curCol);
        EXPECT_EQ(f.GetHdrPeeker()->GetCursorEndColumn(), c.wantCol) << int(c.curRow) << "," << int(c.curCol);
        int offset = f.GetFieldByIdx(1)->GetCursorEndPosOffset();
        EXPECT_EQ(offset, c.wantCol >= 5 && c.wantCol <= 8 && c.wantRow == 3 ? c.wantCol - 5 : -1);
        EXPECT_EQ(f.GetFieldByIdx(0)->GetCursorEndPosOffset(), -1);
    }
}

TEST(FormatRead, BoundsAndWidth) {
    t3z::Header h;
    h.rows = 24;
    h.columns = 80;
    h.startRow = 3;
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, t3z::Definition(h, t3z::Stream().heading("A"))));
    EXPECT_EQ(f.GetFormatTop(), 2);
    EXPECT_EQ(f.GetFormatRight(), 79);
    EXPECT_EQ(f.GetFormatBottom(), 25);
    EXPECT_EQ(f.GetFormatWidth(), 80);
    h.columns = 0;   // a header with no columns gives the 80-column page
    ASSERT_TRUE(Read(f, t3z::Definition(h, t3z::Stream().heading("A"))));
    EXPECT_EQ(f.GetFormatRight(), -1);
    EXPECT_EQ(f.GetFormatWidth(), 80);
}

TEST(FormatRead, FccLevelSetsTheHtmlType) {
    for (int level : {0, 1, 2, 7}) {
        CKivLYTFormat f;
        f.SetFccModsStyle(level);
        ASSERT_TRUE(Read(f, LoadFixture("custent")));
        for (int i = 0; i < f.GetFieldCount(); ++i)
            EXPECT_EQ(f.GetFieldByIdx(i)->GetHtmlType(), level == 1 ? 10 : level == 2 ? 5 : 0);
    }
}

TEST(FormatRead, NameIsCutAtWhiteSpaceAndUpperCased) {
    struct Case {
        const char* raw;
        const char* name;
    } cases[] = {{"menu01  ", "MENU01"}, {"AB CD", "AB"}, {"        ", ""}, {"A\tB", "A"}};
    for (const Case& c : cases) {
        t3z::Header h;
        h.name = c.raw;
        CKivLYTFormat f;
        ASSERT_TRUE(Read(f, t3z::Definition(h, t3z::Stream())));
        EXPECT_EQ(f.GetFormatName(), c.name);
    }
}

TEST(FormatRead, HelpEntriesAttachToCoveringFields) {
    t3z::Help help;
    help.entries = {{1, 3, 2, "  FLDA  "}, {1, 10, 1, "NONE"}, {2, 1, 1, "FLDB"}};
    t3z::Stream s;
    s.heading("AB").data(t3z::UpperCase, 4).newLine().data(t3z::Numeric, 2);
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, t3z::Definition(t3z::Header(), s, &help)));
    EXPECT_EQ(f.GetFieldByIdx(0)->GetHelpId(), "");
    EXPECT_EQ(f.GetFieldByIdx(1)->GetHelpId(), "FLDA");
    EXPECT_EQ(f.GetFieldByIdx(2)->GetHelpId(), "FLDB");
    EXPECT_EQ(f.GetHelpDataConst().m_nSystemHelpFKey, 1);
    EXPECT_EQ(f.GetHelpDataConst().m_nFieldHelpFKey, 3);
}

TEST(FormatRead, LargeDefinitionsAreReadWhole) {
    // The largest screen, 255 by 255, filled with 64,516 protected one-column
    // headings (a line of 254 repeated on 128 rows, another on 126) and an
    // input field on its last row, with the cursor end outside the format,
    // so the search for the first input field passes every heading, and
    // 5,000 help entries.
    t3z::Stream s;
    for (int repeats : {127, 125}) {
        for (int i = 0; i < 254; ++i)
            s.heading("-");
        s.newLine((uint8_t)repeats);
    }
    s.data(t3z::UpperCase, 2);
    t3z::Header h;
    h.cursorEndColumn = 0;
    h.rows = 255;
    h.columns = 255;
    t3z::Help help;
    for (int i = 0; i < 5000; ++i)
        help.entries.push_back({(uint8_t)(1 + i % 200), (uint8_t)(1 + i % 126), 1, "H"});
    CKivLYTFormat f;
    ASSERT_TRUE(Read(f, t3z::Definition(h, s, &help)));
    ASSERT_EQ(f.GetFieldCount(), 254 * 254 + 1);
    EXPECT_EQ(f.GetNextUnprotectedFieldFromPos(0, 0), f.GetFieldByIdx(f.GetFieldCount() - 1));
    EXPECT_EQ(f.GetHdrPeeker()->GetCursorEndColumn(), 1);
    EXPECT_EQ(f.GetFieldByIdx(0)->GetHelpId(), "H");
    EXPECT_EQ(f.GetFieldByIdx(254 + 1)->GetHelpId(), "H");   // row 2, column 2 (entry 1)
}

TEST(FormatRead, MutatedDefinitionsReadOrThrowCleanly) {
    // Byte flips, cuts and length changes of the fixtures: every read ends,
    // with fields or with the reader's exception, and touches nothing outside
    // the bytes (the sanitizers watch).
    std::vector<t3z::Bytes> seeds;
    for (const char* name : {"menu01", "custent", "custres", "layout", "sfsind", "colours"})
        seeds.push_back(LoadFixture(name));
    uint32_t rng = 12345;
    auto next = [&rng]() { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7FFF; };
    CKivLYTFormat f;
    int read = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        t3z::Bytes b = seeds[next() % seeds.size()];
        int edits = 1 + next() % 4;
        for (int e = 0; e < edits && !b.empty(); ++e) {
            size_t at = next() % b.size();
            switch (next() % 4) {
            case 0: b[at] = (uint8_t)next(); break;
            case 1: b.resize(at); break;
            case 2: b.insert(b.begin() + at, (uint8_t)next()); break;
            case 3: if (b.size() > 39) { b[38] = (uint8_t)next(); b[39] = (uint8_t)next(); } break;
            }
        }
        (Read(f, b) ? read : refused)++;
        ASSERT_NE(f.GetHdrPeeker(), nullptr);
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}
