// Field tables (.t3i): layout of the screen record, record kinds, masks and
// the listing in the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/log.h"
#include "tests/zpage/template_support.h"

namespace {

// Loads small field-table texts into a template record and compares the tables, sizes and log text
// with fixed expectations. A test's text goes through load into a file of its own temporary
// directory, zPageLoadDataDesc fills ft from it, and table turns the fields into one line for a
// single comparison. Loads within a test share ft, so a later successful load replaces the earlier
// tables. loadLogged opens and closes the log around a load.
class T3i : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zpage_t3i_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ft = static_cast<ZpageTemplate*>(calloc(1, sizeof(ZpageTemplate)));
    }
    void TearDown() override {
        zPageFreeTemplate(ft);
        // Also reached after an ASSERT that left a test with the log open; closed before its
        // directory goes.
        logClose();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string write(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        // The stream is a temporary: it is flushed and closed at the semicolon, so the file is
        // complete when the loader opens it.
        std::ofstream(path) << body;
        return path;
    }
    int load(const std::string& body) { return zPageLoadDataDesc(ft, write("f.t3i", body).c_str(), 0); }
    // B@10+5x4/5d2[99999] reads: name B at offset 10, length 5, four occurrences 5 apart, two
    // decimals, mask 99999. Zero parts are left out, so an unexpected pad or count shows up as a
    // difference.
    std::string field(const ZpageField& f) {
        std::ostringstream s;
        s << f.name << "@" << f.location << "+" << f.length;
        if (f.occurs) s << "x" << f.occurs << "/" << f.stride;
        if (f.pad) s << "p" << (int)f.pad;
        if (f.decimals) s << "d" << (int)f.decimals;
        if (f.mask) s << "[" << f.mask << "]";
        return s.str();
    }
    std::string table(const ZpageField* t, int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += (i ? " " : "") + field(t[i]);
        return s;
    }
    // Loads body with the log captured; the log's text.
    std::string loadLogged(const std::string& body) {
        std::string log = dir + "/load.log";
        EXPECT_NE(logOpen(log.c_str(), 0), nullptr);
        EXPECT_EQ(load(body), 1);
        // Closed before reading, so buffered lines have reached the file.
        logClose();
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static int lines(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    }
    std::string dir;
    ZpageTemplate* ft = nullptr;
};

TEST_F(T3i, FieldsLieOneAfterTheOther) {
    ASSERT_EQ(zPageLoadDataDesc(ft, ZAT_FIXTURES "/templates/order.t3i", 0), 1);
    EXPECT_EQ(table(ft->mainFields, ft->mainCount), "A@0+10[X(10)] B@10+5x4/5d2[99999] C@30+1p2[X]");
    // A takes 10, B 4 times 5, C 1 plus its pad of 2.
    EXPECT_EQ(ft->mcsSize, 33);
    // Two for each occurrence: 1 + 4 + 1 = 6 of them.
    EXPECT_EQ(ft->fccModsSize, 12);
    EXPECT_EQ(std::string(ft->mainFields[0].cobName), "A-ITEM");
    EXPECT_EQ(ft->mainFields[0].cobNameLen, 6);
    EXPECT_EQ(ft->mainFields[1].cobName, nullptr);
    EXPECT_EQ(ft->mainFields[0].kind, 1);
    EXPECT_EQ(ft->flags & TF_HUBTX, 0);
}

TEST_F(T3i, RecordKindsChooseTablesAndRestartTheCounter) {
    ASSERT_EQ(load("<records><record type=\"toweb\"><field name=\"a\" mask=\"X(3)\"/><field name=\"b\"/></record>"
                   "<record type=\"fromweb\"><field name=\"c\" mask=\"9(2)\"/></record></records>"),
              1);
    EXPECT_EQ(table(ft->toWebFields, ft->toWebCount), "a@0+3[X(3)] b@3+1");
    // The repeat count of 9(2) is written out, that of X(3) is kept; c starts again at 0.
    EXPECT_EQ(table(ft->fromWebFields, ft->fromWebCount), "c@0+2[99]");
    EXPECT_EQ(ft->mainCount, 0);
    EXPECT_EQ(ft->flags & TF_HUBTX, TF_HUBTX);
    EXPECT_EQ(ft->mcsSize, 4);
    EXPECT_EQ(ft->fccModsSize, 4);

    ASSERT_EQ(load("<RECORD TYPE=\"Main\"><FIELD NAME=\"a\" MASK=\"x(4)\" PAD=\"1\"/></RECORD>"
                   "<record type=\"details\"><field name=\"d\" mask=\"X(2)\" occurs=\"3\"/></record>"
                   "<field name=\"e\" unknown=\"1\"/><other/>"),
              1);
    // A details record adds to the main table but restarts at 0, and the field outside a record
    // goes on from there: d fills 3 times 2, so e lies at 6. Names of elements and attributes and
    // the record type match in either case.
    EXPECT_EQ(table(ft->mainFields, ft->mainCount), "a@0+4p1[x(4)] d@0+2x3/2[X(2)] e@6+1");
    EXPECT_EQ(ft->toWebCount, 0);            // the reload released the old tables
    EXPECT_EQ(ft->mcsSize, 7);
    // d's three occurrences and e's one, times two; a was counted before the restart.
    EXPECT_EQ(ft->fccModsSize, 8);
}

TEST_F(T3i, BlankWhenBlankPicturesKeepTheirLength) {
    ASSERT_EQ(load("<record type=\"main\"><field name=\"n\" mask=\"2(5)\"/><field name=\"m\" mask=\"ZZ2.22\"/>"
                   "</record>"),
              1);
    // ZZ2.22 has six characters but a length of 5: the point takes no room in the record.
    EXPECT_EQ(table(ft->mainFields, ft->mainCount), "n@0+5[22222] m@5+5d2[ZZ2.22]");
}

TEST_F(T3i, OddFieldsAreHandled) {
    // An occurs of 1 is stored as none, and the pad 3x is read as 3, so the next field lies at 0 +
    // 1 + 3 = 4. big would need 8192 times 9 = 73728 bytes; its refusal leaves the counter alone,
    // and z follows at 6.
    ASSERT_EQ(load("<record type=\"main\"><field mask=\"X(2)\"/><field name=\"a\" occurs=\"1\" pad=\"3x\"/>"
                   "<field mask=\"X(2)\"/><field name=\"big\" mask=\"X(8192)\" occurs=\"9\"/>"
                   "<field name=\"z\"/></record>"),
              1);
    // No name first: skipped; later a missing name repeats the one before;
    // a field past the 16-bit record offsets is refused.
    EXPECT_EQ(table(ft->mainFields, ft->mainCount), "a@0+1p3 a@4+2[X(2)] z@6+1");
}

TEST_F(T3i, MissingFileKeepsTheTables) {
    ASSERT_EQ(load("<record type=\"main\"><field name=\"a\"/></record>"), 1);
    // A load that can't find its file must not give up the tables it has.
    EXPECT_EQ(zPageLoadDataDesc(ft, (dir + "/none.t3i").c_str(), 1), 0);
    EXPECT_EQ(ft->mainCount, 1);
}

TEST_F(T3i, ListingGoesToTheTraceLog) {
    std::string log = dir + "/trace.log";
    logOptions("t");
    ASSERT_NE(logOpen(log.c_str(), 0), nullptr);
    ASSERT_EQ(zPageLoadDataDesc(ft, write("l.t3i", "<record type=\"toweb\"><field name=\"w\" mask=\"X(3)\"/></record>"
                                                   "<record type=\"main\"><field name=\"m\" mask=\"9(2)V9\" "
                                                   "occurs=\"2\" pad=\"1\"/></record>")
                                          .c_str(),
                                1),
              1);
    logClose();
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // mcssize is the main record's 2 times 3 plus 1: the pad follows the last occurrence, not each
    // one. #fccmods counts m's two occurrences, without doubling.
    EXPECT_NE(text.find("Loaded t3i file: " + dir + "/l.t3i mcssize=7, #fccmods=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Send To Web                    Mask         Loc  Len  Occ  Adj Pad\n"), std::string::npos);
    EXPECT_NE(text.find("w                              X(3)           0    3    0    0   0\n"), std::string::npos);
    EXPECT_NE(text.find("MCS Fields                     Mask         Loc  Len  Occ  Adj Pad\n"), std::string::npos);
    // V marks the decimal point and takes no place, so 9(2)V9 becomes 999 with length 3; Adj is
    // the step from one occurrence to the next.
    EXPECT_NE(text.find("m                              999            0    3    2    3   1\n"), std::string::npos);
    EXPECT_EQ(text.find("Read From Web"), std::string::npos);
}

// A table of 54,400 fields of 10 bytes: the 6,553 that fit the 65,535-byte
// record load as ever; the 47,847 past it cost a few lines a load, not one
// each.
TEST_F(T3i, FieldsPastTheRecordAreCountedNotListed) {
    std::string body = "<record type=\"main\">";
    for (int i = 1; i <= 54400; i++) body += "<field name=\"f" + std::to_string(i) + "\" mask=\"X(10)\"/>";
    body += "</record>";
    std::string text = loadLogged(body);
    ASSERT_EQ(ft->mainCount, 6553);
    EXPECT_EQ(field(ft->mainFields[0]), "f1@0+10[X(10)]");
    EXPECT_EQ(field(ft->mainFields[6552]), "f6553@65520+10[X(10)]");
    EXPECT_EQ(ft->mcsSize, 65530);
    const std::string path = dir + "/f.t3i";
    // Three refusals and the line that counts the rest.
    EXPECT_EQ(lines(text, "\n"), 4) << text.substr(0, 2000);
    EXPECT_EQ(lines(text, " Field f6554 does not fit the screen record in " + path + "\n"), 1);
    EXPECT_EQ(lines(text, " Field f6556 does not fit the screen record in " + path + "\n"), 1);
    EXPECT_EQ(lines(text, " 47844 more of this field table message not logged, the last: Field f54400 does not fit "
                          "the screen record in " + path + "\n"),
              1)
        << text.substr(0, 2000);
}

// Every other complaint about the elements of a table (a field without a
// name, a mask with a bad repeat count, a value the XML reader cuts) is
// logged for the first few of its kind in a load, then counted; the fields
// load as before.
TEST_F(T3i, EachKindOfComplaintIsLoggedAFewTimesALoad) {
    std::string body = "<record type=\"main\">";
    // These must come first: after a named field they would take its name and load.
    for (int i = 0; i < 50; i++) body += "<field mask=\"X(2)\"/>";
    for (int i = 0; i < 50; i++) body += "<field name=\"m\" mask=\"X(0)\"/>";
    for (int i = 0; i < 50; i++) body += "<field name=\"c\" default=\"" + std::string(2600, 'C') + "\"/>";
    body += "</record>";
    std::string text = loadLogged(body);
    // The 50 nameless ones are skipped; the rest take one byte each, so index and offset agree.
    EXPECT_EQ(ft->mainCount, 100);
    EXPECT_EQ(field(ft->mainFields[49]), "m@49+1[X(0)]");
    EXPECT_EQ(field(ft->mainFields[99]), "c@99+1");
    const std::string path = dir + "/f.t3i";
    const char* const kinds[] = {"Field without name skipped in ", "PROBLEM: with mask X(0); len 0",
                                 "XML: value of default too long, cut to 2559 characters"};
    for (const char* kind : kinds) {
        // Three logged, and a fourth where the summary quotes the last one.
        EXPECT_EQ(lines(text, kind), 4) << kind << "\n" << text;
        EXPECT_EQ(lines(text, std::string(" 47 more of this field table message not logged, the last: ") + kind), 1)
            << kind << "\n" << text;
    }
    EXPECT_EQ(lines(text, "\n"), 12) << text;
}

}  // namespace
