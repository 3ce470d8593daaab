// Template rewriter: the rewritten template, its field table and the two
// record layouts, what the switches turn off, and failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "zpage/rewrite.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/file_text.h"

namespace {


// True for anything stat can reach, a directory as much as a file. A failed stat counts as absent,
// whatever the reason for the failure.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A temporary directory holding copies of fixture files.
struct WorkDir {
    // The directory lives as long as this object: the constructor creates it and the destructor
    // removes it with what the rewriter left in it. Paths built from it are plain strings and mean
    // nothing once the object is gone.
    std::string path;
    WorkDir() {
        // mkdtemp writes the unique name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/rewrite_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    // Recursive, because some tests add subdirectories such as out and forms.d. The quotes keep
    // the shell from splitting the path.
    ~WorkDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Copies one form or table from the htxgen fixtures, under its own name or under the name
    // given in as, and returns the full path of the copy. The name may include a subdirectory,
    // which must exist already, since opening a file for output does not create one.
    std::string copy(const std::string& fixture, const std::string& as = "") {
        std::string to = path + "/" + (as.empty() ? fixture : as);
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the path is handed to the rewriter. Binary mode keeps the line ends as they are,
        // which matters to tests that compare CR LF and a lone CR.
        std::ofstream(to, std::ios::binary) << FileText(std::string(ZAT_FIXTURES) + "/htxgen/" + fixture);
        return to;
    }
    std::string file(const std::string& name) const { return FileText(path + "/" + name); }
    bool has(const std::string& name) const { return exists(path + "/" + name); }
};

// The layout without its comment header (whose user and time vary).
bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

std::string layoutBody(const std::string& text) {
    // The layout proper begins at its level 01 line, the first place where seven blanks are
    // followed by 01. Without such a line the result is empty, so a comparison with an expected
    // layout fails and shows the difference.
    size_t at = text.find("       01  ");
    return at == std::string::npos ? "" : text.substr(at);
}

// ft stays null when the load failed, so callers assert on it before they read its fields. The
// messages are filled in either way and are printed when an error count is wrong.
struct Loaded {
    ZpageTemplate* ft = nullptr;
    std::string messages;
};

// Loads a generated template (with the field table beside it) as the
// gateway would, collecting its compile messages.
Loaded loadGenerated(const std::string& path) {
    Loaded l;
    // open_memstream allocates this buffer and keeps both the pointer and the length up to date,
    // but they can be relied on only after a flush or a close. That is why fclose comes before the
    // assign and free comes after it.
    char* buf = nullptr;
    size_t len = 0;
    FILE* m = open_memstream(&buf, &len);
    int ok = zPageLoadTemplate(path.c_str(), m, nullptr, 0);
    fclose(m);
    l.messages.assign(buf, len);
    free(buf);
    // The template is fetched by the same path it was loaded under, and only after a load that
    // reported success.
    if (ok) l.ft = zPageGetFT(path.c_str());
    return l;
}

// Fixes the local host that the rewriter looks for in links. LOCALHTTPS is removed so that a value
// inherited from the shell running the tests cannot change the result. It must be constructed
// before the rewrite, which reads the environment while it runs.
struct Env {
    Env() {
        setenv("LOCALHTTP", "http://myhost", 1);
        unsetenv("LOCALHTTPS");
    }
    ~Env() { unsetenv("LOCALHTTP"); }
};

}  // namespace

// Rewrites a form that has no HubTX markup and no table of its own, compares both results byte for
// byte, then loads the pair back to check that the sizes in the table give the expected record.
TEST(Rewrite, PlainFormBecomesTemplateAndFieldTable) {
    Env env;
    WorkDir w;
    std::string src = w.copy("html-order.htm");
    // The second argument is the directory for the record layouts, the third the one for the
    // template and its table. Both may be the directory of the source here, because html-order.htm
    // comes out as order.htx and is not overwritten.
    ASSERT_EQ(zPageRewriteTemplate(src.c_str(), w.path.c_str(), w.path.c_str()), 1);

    // CR LF line ends (a lone CR stays), the local host as its variable,
    // directives the compiler reads back, and nothing after them: the blank
    // text between directives was never part of the page.
    EXPECT_EQ(w.file("order.htx"),
              "<html>\r\n"
              "<form action=\"\\{LOCALHTTP}/zatweb/x\">\r\n"
              "<h1>\\{title}</h1>\r<input type=\"text\" name=\"item_code\" size=\"8\">\r\n"
              "<input type=\"text\" name=\"qty\" size=\"10\">\r\n"
              "<!--#IF expr=\"qty > 1\" -->many<!--#ELIF expr=\"qty = 1\" -->one<!--#ELSE-->"
              "none<!--#ENDIF-->"
              "<!--#BEGIN NAME=\"rows\" MAX=\"3\" -->r<!--#ENDIF-->"
              "<!--#BEGIN NAME=\"all\" MAX=\"*\" -->a<!--#ENDIF-->"
              "<!--#SET VAR=\"n\" VALUE=\"5\" --><!--#SET VAR=\"m\" COMPUTE=\"n + 1\" -->\r\n"
              "<!--#INCLUDE FILE=\"foot.inc\"-->\r\n"
              "<input type=\"submit\" name=\"send\" value=\"Go\">\r\n"
              "</form></html>\r\n");
    // title appears in the page only as a reference, so it is an output field, while the named
    // inputs become input fields. They stand in the order in which the form mentions them. This
    // table has a single main record and no pad bytes.
    EXPECT_EQ(w.file("order.t3i"),
              "<record type=\"main\">\n"
              "    <field name=\"title\" mask=\"X(16)\" type=\"output\"/>\n"
              "    <field name=\"item_code\" mask=\"X(8)\" type=\"input\"/>\n"
              "    <field name=\"qty\" mask=\"X(10)\" type=\"input\"/>\n"
              "    <field name=\"send\" mask=\"X(1)\" type=\"input\"/>\n"
              "</record>\n");
    EXPECT_TRUE(w.has("HTML-ORDER-OUTPUT"));
    EXPECT_TRUE(w.has("HTML-ORDER-INPUT"));

    Loaded gen = loadGenerated(w.path + "/order.htx");
    ASSERT_NE(gen.ft, nullptr);
    EXPECT_EQ(gen.ft->errorCount, 0) << gen.messages;
    ASSERT_EQ(gen.ft->mainCount, 4);
    // Locations are running sums of the lengths before a field: title takes 16 bytes and item_code
    // 8, so qty, at index 2, starts at 24. Adding its own 10 and the 1 of send gives the record
    // size of 35 checked next.
    EXPECT_EQ(gen.ft->mainFields[2].location, 24);
    EXPECT_EQ(gen.ft->mcsSize, 35);
}

// Takes a form with a field table beside it through the whole path: the rewritten table, the
// template, the output and input layouts, and the load of the result. The pad rule seen in them is
// that each field is followed by 1 to 4 bytes up to the next multiple of 4, so a length that is
// already a multiple gets a full 4.
TEST(Rewrite, HubTxFormLayoutsAndExchangeTable) {
    Env env;
    WorkDir w;
    std::string src = w.copy("hubtx.htm");
    // The table must lie beside the form under the same base name before the rewrite. The output
    // goes to the same directory, so this copy is replaced by the rewritten table that is compared
    // below.
    w.copy("hubtx.t3i");
    // Has to come before the rewrite to take effect. It changes only the data name in the
    // DATA-AREA of both layouts: the control entries below still say CUST-NO or cust_no, as does
    // the cobname in the table.
    zPageReplaceName("CUST-NO", "CUSTNO-X");
    ASSERT_EQ(zPageRewriteTemplate(src.c_str(), w.path.c_str(), w.path.c_str()), 1);

    // Main fields of 8, 10 and 3 x 5 bytes get 4, 2 and 1 pad bytes.
    EXPECT_EQ(w.file("hubtx.t3i"),
              "<records>\n"
              "<record type=\"toweb\">\n"
              "    <field name=\"cust_no\"      mask=\"X(8)\"   pad=\"4\" cobname=\"CUST-NO\"/>\n"
              "    <field name=\"total\"        mask=\"X(10)\"  pad=\"2\" cobname=\"ORDER-TOTAL\"/>\n"
              "    <field name=\"items\"        mask=\"X(5)\"   occurs=\"3\"   pad=\"1\" cobname=\"ITEMS\"/>\n"
              "</record>\n"
              "\n"
              "<record type=\"fromweb\">\n"
              "    <field name=\"cust_no\"      mask=\"X(6)\"   pad=\"2\"/>\n"
              "    <field name=\"qty_in\"       mask=\"X(4)\"   pad=\"4\"/>\n"
              "    <field name=\"ship\"         mask=\"X(1)\"   occurs=\"2\" pad=\"2\"/>\n"
              "    <field name=\"ship\"         mask=\"X(1)\"   pad=\"3\"/>\n"
              "</record>\n"
              "</records>\n");
    std::string htx = w.file("hubtx.htx");
    // The marker goes last, where it can neither fall inside a tag nor make
    // a "~" of the form a variable.
    EXPECT_PRED2(startsWith, htx, "<html>\r\n<form action=\"\\{LOCALHTTP}/zatweb/order\">\r\n<p>\\{cust_no}</p>");
    // 25 is the length of the expected tail, 2 bytes of CR LF and 23 of marker, so this compares
    // the very end of the file and would notice even one line break after the marker.
    EXPECT_EQ(htx.substr(htx.size() - 25), "\r\n<!--#HUBTX-CONVERTED-->") << htx;
    EXPECT_NE(htx.find("name=\"qty_in\""), std::string::npos);

    std::string out = w.file("HTML-HUBTX-OUTPUT");
    // The predicate form prints both strings when the check fails, where a plain EXPECT_TRUE would
    // show only false.
    EXPECT_PRED2(startsWith, out,
              "      * \n"
              "      *    THIS PROCEDURE DEFINES THE FOLLOWING FORM:\n"
              "      *    ******************************************\n"
              "      * \n"
              "      *     NAME        : hubtx\n");
    size_t at = out.find("      *     GENERATED AT: ");
    // The offset is used in pointer arithmetic just below, so a missing line has to end the test
    // here.
    ASSERT_NE(at, std::string::npos);
    int day, year, h, m, s;
    // Three letters of the month and the terminating NUL, matched by the width of 3 in the scan.
    char mon[4];
    // 26 is the length of the label searched for above, so the scan starts at the day. The time
    // varies from run to run, so only its shape is tested: the result is 6 when day, month, year,
    // hour, minute and second were all read.
    EXPECT_EQ(sscanf(out.c_str() + at + 26, "%2d %3s %4d  %2d:%2d:%2d", &day, mon, &year, &h, &m, &s), 6);
    // Names fill 32 bytes, with a filler for the rest: 5 + 27 for hubtx, 7 + 25 for CUST-NO, 11 +
    // 21 for ORDER-TOTAL. The last two header numbers are the count of fields, 3, and the length
    // of the data area with its pads: 8+4 + 10+2 + 15+1 = 40. In the input layout the same sum is
    // 16+4 + 4+4 + 2+2 + 1+3 = 36.
    EXPECT_EQ(layoutBody(out),
              "       01  HTML-HUBTX-OUTPUT.\n"
              "         05  HEADER-AREA.\n"
              "             10 FILLER PIC  X(8) VALUE 'VADADIZ$'.\n"
              "             10 FILLER PIC  X(5) VALUE 'hubtx'.\n"
              "             10 FILLER PIC  X(27) VALUE LOW-VALUES.\n"
              "             10 FILLER PIC  9(8) BINARY VALUE 3.\n"
              "             10 FILLER PIC  9(8) BINARY VALUE 40.\n"
              "      * \n"
              "         05  CONTROL-AREA.\n"
              "      * \n"
              "             10 cust_no-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "                 20 FILLER PIC X(7) VALUE 'CUST-NO'.\n"
              "                 20 FILLER PIC X(25) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 8.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 1.\n"
              "      * \n"
              "             10 total-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 2.\n"
              "                 20 FILLER PIC X(11) VALUE 'ORDER-TOTAL'.\n"
              "                 20 FILLER PIC X(21) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 10.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 1.\n"
              "      * \n"
              "             10 items-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 3.\n"
              "                 20 FILLER PIC X(5) VALUE 'ITEMS'.\n"
              "                 20 FILLER PIC X(27) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 5.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 3.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 3.\n"
              "      * \n"
              "         05  DATA-AREA.\n"
              "           10 CUSTNO-X               PIC X(8)  VALUE SPACES.\n"
              "           10 FILLER                 PIC X(4)  VALUE LOW-VALUES.\n"
              "           10 ORDER-TOTAL            PIC X(10) VALUE SPACES.\n"
              "           10 FILLER                 PIC X(2)  VALUE LOW-VALUES.\n"
              "           10 ITEMS                  PIC X(5)  VALUE SPACES\n"
              "                     OCCURS 3 INDEXED BY ITEMS-INDEX.\n"
              "           10 FILLER                 PIC X(1)  VALUE LOW-VALUES.\n");
    // Every posted field, radio buttons one by one.
    EXPECT_EQ(layoutBody(w.file("HTML-HUBTX-INPUT")),
              "       01  HTML-HUBTX-INPUT.\n"
              "         05  HEADER-AREA.\n"
              "             10 FILLER PIC  X(8) VALUE 'VADADIZ$'.\n"
              "             10 FILLER PIC  X(5) VALUE 'hubtx'.\n"
              "             10 FILLER PIC  X(27) VALUE LOW-VALUES.\n"
              "             10 FILLER PIC  9(8) BINARY VALUE 4.\n"
              "             10 FILLER PIC  9(8) BINARY VALUE 36.\n"
              "      * \n"
              "         05  CONTROL-AREA.\n"
              "      * \n"
              "             10 CUST-NO-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "                 20 FILLER PIC X(7) VALUE 'cust_no'.\n"
              "                 20 FILLER PIC X(25) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 16.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 0.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 0.\n"
              "      * \n"
              "             10 QTY-IN-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 2.\n"
              "                 20 FILLER PIC X(6) VALUE 'qty_in'.\n"
              "                 20 FILLER PIC X(26) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 4.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 0.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 0.\n"
              "      * \n"
              "             10 SHIP-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 3.\n"
              "                 20 FILLER PIC X(4) VALUE 'ship'.\n"
              "                 20 FILLER PIC X(28) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 2.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 0.\n"
              "      * \n"
              "             10 SHIP-CNTRL.\n"
              "               15 CGI-USE.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 4.\n"
              "                 20 FILLER PIC X(4) VALUE 'ship'.\n"
              "                 20 FILLER PIC X(28) VALUE LOW-VALUES.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 1.\n"
              "                 20 FILLER PIC 9(8) BINARY VALUE 0.\n"
              "               15 FIELD-COUNT   PIC 9(8) BINARY VALUE 0.\n"
              "      * \n"
              "         05  DATA-AREA.\n"
              "             10 CUSTNO-X               PIC X(16) VALUE SPACES.\n"
              "             10 FILLER                 PIC X(4)  VALUE LOW-VALUES.\n"
              "             10 QTY-IN                 PIC X(4)  VALUE SPACES.\n"
              "             10 FILLER                 PIC X(4)  VALUE LOW-VALUES.\n"
              "             10 SHIP                   PIC X(1)  VALUE SPACES\n"
              "                     OCCURS 2 INDEXED BY SHIP-INDEX.\n"
              "             10 FILLER                 PIC X(2)  VALUE LOW-VALUES.\n"
              "             10 SHIP                   PIC X(1)  VALUE SPACES.\n"
              "             10 FILLER                 PIC X(3)  VALUE LOW-VALUES.\n");

    // The gateway reads both back: same record lengths as the layouts.
    Loaded gen = loadGenerated(w.path + "/hubtx.htx");
    ASSERT_NE(gen.ft, nullptr);
    EXPECT_EQ(gen.ft->errorCount, 0) << gen.messages;
    // flags is a set of bits, so the test is for this one alone: the rewritten form must still
    // load as a HubTX form.
    EXPECT_TRUE(gen.ft->flags & TF_HUBTX);
    ASSERT_EQ(gen.ft->toWebCount, 3);
    // Pads count in the locations: cust_no takes 8+4 and total 10+2, so items starts at 24.
    EXPECT_EQ(gen.ft->toWebFields[2].location, 24);
    ASSERT_EQ(gen.ft->fromWebCount, 4);
    // The table gives 6+2 for cust_no, 4+4 for qty_in and 2+2 for the repeated ship, so the single
    // ship that follows starts at 20.
    EXPECT_EQ(gen.ft->fromWebFields[3].location, 20);
}

TEST(Rewrite, FormReadAgainTakesItsSizesFromTheFromwebTable) {
    // Each input takes the length of the first fromweb field of its data
    // name, compared in COBOL form (case and "-" or "_" aside).
    Env env;
    // This directory holds the form and the table to be read; the results go to a subdirectory of
    // it.
    WorkDir w;
    // The first two names are the same once case and the dash are set aside, with lengths 7 and 9.
    // Having both shows that the earlier one wins and not the later or the longer.
    std::ofstream(w.path + "/again.t3i") << "<records><record type=\"fromweb\">"
                                            "<field name=\"QTY-IN\" mask=\"X(7)\"/>"
                                            "<field name=\"qty_in\" mask=\"X(9)\"/>"
                                            "<field name=\"Note\" mask=\"X(3)\"/></record></records>\n";
    // note asks for a size of 20 but the table says 3, and the table wins. other is not in the
    // table, so its size of 5 is what counts.
    std::ofstream(w.path + "/again.htx") << "<form><input name=qty-in><input name=note size=20>"
                                            "<input name=other size=5></form>";
    // Form and results have the same base name, so writing beside the form would replace the very
    // table being read. The rewriter does not create a missing directory, so it is made first.
    ASSERT_EQ(mkdir((w.path + "/out").c_str(), 0700), 0);
    // The empty second argument turns the record layouts off; only the template and the table are
    // written.
    ASSERT_EQ(zPageRewriteTemplate((w.path + "/again.htx").c_str(), "", (w.path + "/out").c_str()), 1);
    std::string table = w.file("out/again.t3i");
    // Only the fromweb record is under test. If it were missing, find would return npos and substr
    // would throw, which fails the test as well.
    std::string fromWeb = table.substr(table.find("<record type=\"fromweb\">"));
    // The names come out in lower case with underscores, so qty-in of the form is written as
    // qty_in. The lengths 7, 3 and 5 are padded to 8, 4 and 8.
    EXPECT_EQ(fromWeb, "<record type=\"fromweb\">\n"
                       "    <field name=\"qty_in\"  mask=\"X(7)\"   pad=\"1\"/>\n"
                       "    <field name=\"note\"    mask=\"X(3)\"   pad=\"1\"/>\n"
                       "    <field name=\"other\"   mask=\"X(5)\"   pad=\"3\"/>\n"
                       "</record>\n</records>\n");
}

TEST(Rewrite, BlankDirectorySwitchesItsOutputsOff) {
    struct Case {
        const char* copyDir;   // "@" stands for the work directory
        const char* htxDir;
        bool layouts;
        bool templates;
    };
    // A space, an empty string and a tab each stand for blank. In the last row both outputs are
    // off, and the call still has to return 1: having nothing to write is not a failure.
    const Case cases[] = {
        {"@", " ", true, false},
        {"", "@", false, true},
        {"\t", "", false, false},
    };
    for (const Case& c : cases) {
        // A new directory for each row, so that files written for an earlier row cannot satisfy or
        // spoil the checks of this one.
        WorkDir w;
        // A name with capitals and two dots: cut at the first dot it is HTML-Pick, without the
        // prefix Pick. The layouts then use it in upper case, PICK, and the template files in
        // lower case, pick.
        std::string src = w.copy("html-order.htm", "HTML-Pick.v2.htm");
        auto dir = [&](const char* d) { return std::string(d) == "@" ? w.path : std::string(d); };
        // EXPECT and not ASSERT, so a row that fails still has its files checked and the later
        // rows still run.
        EXPECT_EQ(zPageRewriteTemplate(src.c_str(), dir(c.copyDir).c_str(), dir(c.htxDir).c_str()), 1);
        // The base name is the file name's up to its first ".", without "HTML-".
        EXPECT_EQ(w.has("HTML-PICK-OUTPUT"), c.layouts) << c.copyDir << "|" << c.htxDir;
        EXPECT_EQ(w.has("HTML-PICK-INPUT"), c.layouts);
        EXPECT_EQ(w.has("pick.htx"), c.templates);
        EXPECT_EQ(w.has("pick.t3i"), c.templates);
    }
}

// The directory name has a dot of its own. A base name cut at the first dot of the whole path
// would end inside forms.d; cut in the last component it is entry.
TEST(Rewrite, BaseNameComesFromTheLastPathComponent) {
    WorkDir w;
    // Needed before the copy, which writes into this subdirectory.
    ASSERT_EQ(mkdir((w.path + "/forms.d").c_str(), 0700), 0);
    std::string src = w.copy("html-order.htm", "forms.d/entry.htm");
    ASSERT_EQ(zPageRewriteTemplate(src.c_str(), w.path.c_str(), w.path.c_str()), 1);
    EXPECT_TRUE(w.has("entry.htx"));
    EXPECT_TRUE(w.has("HTML-ENTRY-INPUT"));
}

TEST(Rewrite, FailuresReturnZero) {
    WorkDir w;
    std::string src = w.copy("html-order.htm", "bad.htm");
    // Never created, so that opening an output file in it fails.
    std::string missingDir = w.path + "/nowhere";

    // The rewriter reports its failures on stdout. Capturing begins before the first call, so the
    // messages of the three calls can be checked together afterwards.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zPageRewriteTemplate((w.path + "/absent.htm").c_str(), w.path.c_str(), w.path.c_str()), 0);
    // An output that cannot be written is a failure, not a skipped file.
    EXPECT_EQ(zPageRewriteTemplate(src.c_str(), missingDir.c_str(), w.path.c_str()), 0);
    // The layouts can be written this time and the template cannot, the reverse of the call
    // before.
    EXPECT_EQ(zPageRewriteTemplate(src.c_str(), w.path.c_str(), missingDir.c_str()), 0);
    // Pushes out what stdio still holds in its buffer before the captured text is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unable to load file " + w.path + "/absent.htm for rewrite\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to write " + missingDir + "/HTML-BAD-OUTPUT\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to write " + missingDir + "/bad.htx\n"), std::string::npos) << out;
    // A return of 0 does not mean that nothing was written: the second call failed on its layouts
    // and still produced the template. The third call cannot have made this file, as its template
    // directory does not exist.
    EXPECT_TRUE(w.has("bad.htx"));   // from the second call
}

TEST(Rewrite, BothLocalHostsAreScanned) {
    WorkDir w;
    std::string src = w.path + "/hosts.htm";
    // The secure link comes first in the text and the plain one second, so each variable has to be
    // found wherever its host stands and not in one fixed order.
    std::ofstream(src) << "<a href=\"https://h/s\">s</a><a href=\"http://h/p\">p</a>";
    setenv("LOCALHTTP", "http://h", 1);
    setenv("LOCALHTTPS", "https://h", 1);
    // The result is kept and asserted only after the variables are removed. An ASSERT here would
    // leave the function on failure, with both still set for the tests that follow.
    int ok = zPageRewriteTemplate(src.c_str(), "", w.path.c_str());
    unsetenv("LOCALHTTP");
    unsetenv("LOCALHTTPS");
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(w.file("hosts.htx"), "<a href=\"\\{LOCALHTTPS}/s\">s</a><a href=\"\\{LOCALHTTP}/p\">p</a>");
}

TEST(Rewrite, NameOf32OrMoreLeavesNoFiller) {
    WorkDir w;
    std::string src = w.path + "/long.htm";
    // Exactly as long as the space a control entry has for a name, so the filler after it would be
    // 32 - 32 = 0 bytes long. This is the boundary case.
    const std::string name = "a_field_name_of_thirty_two_chars";   // 32 characters
    std::ofstream(src) << "<form><input type=\"text\" name=\"" << name << "\" size=\"2\"></form>";
    ASSERT_EQ(zPageRewriteTemplate(src.c_str(), w.path.c_str(), ""), 1);
    std::string in = w.file("HTML-LONG-INPUT");
    EXPECT_TRUE(in.find("                 20 FILLER PIC X(32) VALUE '" + name +
                        "'.\n"
                        "                 20 FILLER PIC 9(8) BINARY VALUE 2.\n") != std::string::npos)
        << in;
    // A picture of length zero must appear nowhere in the layout; the filler line is left out
    // instead.
    EXPECT_EQ(in.find("X(0)"), std::string::npos);
}

namespace {

// The body of the page that a loaded template gives with the variables below.
std::string body(ZpageTemplate* ft) {
    // Clearing first makes each page start from the same variables. Without it, what one page sets
    // with SET or ECHO would still be there for the next, and a reference the rewriter had damaged
    // could be filled from the page before.
    zPagePutClear();
    zPagePutStr("name", "Ann");
    zPagePutStr("n", "2");
    zPagePutStr("f", "1.5");
    zPagePutStr("v", "abcdef");
    zPagePutStr("on", "1");
    zPagePutStr("off", "0");
    zPagePutStr("val", "new");
    // Ends the block case after two passes although its MAX is 5.
    zPagePutStr("r.count", "2");
    zPagePutStr("cust", "Bob");
    // Drops the captured output of the page before, so that the result holds this page alone.
    fcgicap::reset();
    zPageSendPreloadedTemplate(ft, nullptr, nullptr);
    std::string out = fcgicap::output();
    // The first blank line ends the response head. The body starts 4 bytes further on, past both
    // CR LF pairs; blank lines within the body do not matter, since the search stops at the first.
    size_t at = out.find("\r\n\r\n");
    // The prefix makes a page without a head differ from the expected text, and shows in the
    // failure message what was sent instead.
    return at == std::string::npos ? "<no head>" + out : out.substr(at + 4);
}

}  // namespace

// Every kind of reference and directive comes out of the rewriter in a form
// that the compiler reads (with the errors of the form itself, no more) and
// that renders the same page, byte for byte. The forms end their lines with
// CR LF, as the rewriter writes them.
TEST(Rewrite, EveryKindCompilesAndRendersAsBefore) {
    WorkDir w;
    // The cases name this file by its full path, so it has to be written before the table of cases
    // is built.
    std::string inc = w.path + "/inc.htx";
    std::ofstream(inc) << "[inc \\{name}]";
    // want is the body both versions must give, and errors the count the original form must
    // compile with, 0 unless stated. The last case has 3, one for each of its conditions that do
    // not compile: EXPR=n, the unclosed parenthesis, and EXPR=m.
    struct Case { const char* what; std::string text; std::string want; int errors = 0; } cases[] = {
        {"plain", "[\\{name}]", "[Ann]"},
        {"types", "[\\{n INT}][\\{f FLOAT}][\\{v VARCHAR 3}][\\{name ECHO}]", "[2][1.5][abcdef][Ann]"},
        {"bool", "[\\{on BOOL 'yes'}][\\{off BOOL 'yes'}][\\{on BOOL \"it's\"}]", "[yes][][it's]"},
        {"alter", "<input name=val value=\"old\" \\{?val}><input name=zz value=\"old\" \\{?zz}>",
         "<input name=val value=\"new\"><input name=zz value=\"old\">"},
        {"bool in a tag", "<input type=checkbox name=c \\{on BOOL 'checked'}>", "<input type=checkbox name=c checked>"},
        {"chain", "<!--#IF EXPR=\"n == 1\"-->one<!--#ELIF EXPR=\"n == 2\"-->two<!--#ELSE-->other<!--#ENDIF-->",
         "two"},
        {"block", "<!--#BEGIN NAME=\"r\" MAX=\"5\"-->[\\{r.index}]<!--#END-->", "[00001][00002]"},
        {"set", "<!--#SET VAR=\"s\" VALUE=\"v\"--><!--#SET VAR=\"c\" EXPR=\"2 * 3\"-->[\\{s}][\\{c}]", "[v][6]"},
        {"echo", "<!--#ECHO VAR=\"e\" VALUE=\"ev\"-->|<!--#ECHO EXPR=\"1 + 2\"-->|\\{n + 4}|\\{e}", "ev|3|6|ev"},
        {"include", "<!--#INCLUDE FILE=\"" + inc + "\"-->|<!--#INCLUDE \"" + inc + "\"-->",
         "[inc Ann]|[inc \\{name}]"},
        {"transaction", "\\{$tx1}|\\{*tx2}",
         "**** Unknown transaction code tx1\n|**** Unknown transaction code tx2\n"},
        {"hubtx", "<!--#HUBTX-SUBSTITUTION-LIST(~) cust(5,1)=cust -->\r\n<input name=\"c\" value=\"~cust~\">",
         "\r\n<input name=\"c\" value=\"Bob\">"},
        // Directives are live inside attribute values: a line break after the
        // #ELSE or #ENDIF would be posted back in the hidden value.
        {"branches in a value",
         "<input type=\"hidden\" name=\"q\" value=\"<!--#IF EXPR=\"n == 1\"-->x<!--#ELSE-->y<!--#ENDIF-->\">\r\n"
         "<p><!--#IF EXPR=\"n == 2\"-->two<!--#ENDIF-->|<!--#IF EXPR=\"n == 3\"-->three<!--#ELSE-->else<!--#ENDIF-->|</p>",
         "<input type=\"hidden\" name=\"q\" value=\"y\">\r\n<p>two|else|</p>"},
        // A "~" of a HubTX form's own text stays text in the rewritten form,
        // whose marker makes "~" the substitution character.
        {"tilde of a hubtx form",
         "<!--#HUBTX-SUBSTITUTION-LIST(^) cust(5,1)=cust -->\r\n"
         "<p>http://host/~user/x and ~5~ off ^cust^</p>\r\n"
         "<a href=\"/~ann/\">home</a><input type=\"hidden\" name=\"h\" value=\"~x~\">\r\n"
         "<script>var m = ~0 & 7;</script>",
         "\r\n<p>http://host/~user/x and ~5~ off Bob</p>\r\n"
         "<a href=\"/~ann/\">home</a><input type=\"hidden\" name=\"h\" value=\"~x~\">\r\n"
         "<script>var m = ~0 & 7;</script>"},
        // A condition that did not compile is false, in the form and in its
        // rewrite: with its text in quotes and without.
        {"condition not compiled", "<!--#IF EXPR=n-->a<!--#ELSE-->b<!--#ENDIF-->|"
         "<!--#IF EXPR=\"(n\"-->c<!--#ELIF EXPR=m-->d<!--#ELSE-->e<!--#ENDIF-->",
         "b|e", 3},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Adds the name of the case to failure messages. The ASSERTs below leave the whole test,
        // so the cases after a failing one are not run.
        SCOPED_TRACE(c.what);
        // kind1, kind2 and so on: each case has its own source and its own output, side by side in
        // one directory and told apart by .htm and .htx.
        std::string base = "kind" + std::to_string(++k);
        std::string src = w.path + "/" + base + ".htm";
        std::ofstream(src) << c.text;
        // The form is loaded directly as a template, without the rewriter, to get the page that
        // the rewrite is measured against.
        ZpageTemplate* orig = zPageGetFT(src.c_str());
        ASSERT_NE(orig, nullptr);
        // Rendered and kept as a string before the rewrite is loaded, so the comparison at the end
        // needs nothing more from orig.
        std::string before = body(orig);
        // Checked against the fixed text too, since two versions that are wrong in the same way
        // would still equal each other.
        EXPECT_EQ(before, c.want);
        EXPECT_EQ(orig->errorCount, c.errors);
        // The blank layout directory switches the layouts off, since only the template is compared
        // here.
        ASSERT_EQ(zPageRewriteTemplate(src.c_str(), " ", w.path.c_str()), 1);
        Loaded gen = loadGenerated(w.path + "/" + base + ".htx");
        ASSERT_NE(gen.ft, nullptr);
        // At most, not equal: the rewriter may write a bad condition in a form that gives fewer
        // errors, but it must not add any.
        EXPECT_LE(gen.ft->errorCount, c.errors) << gen.messages << w.file(base + ".htx");
        EXPECT_EQ(body(gen.ft), before) << w.file(base + ".htx");
    }
    // Takes the budget of the template store down to 0 and then sets it to 409600, the value in
    // force when the test ends. No template pointer from the loop is used after this point.
    zPageTemplateCache(0);
    zPageTemplateCache(409600);
}
