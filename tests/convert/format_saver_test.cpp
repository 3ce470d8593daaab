// The page template and the field table of a converted format: the exact
// page skeleton and body, row breaks and column widths, one field per
// position, style sheet and additional HTML, and the field-table entries.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/convert/convert_support.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"
#include "zpage/zpage.h"

using namespace convtest;
using t3z::Attr;

namespace {

const std::string I36(36, ' ');

// Heading "Name:" at (0,0), an upper/lower field of 20 with default data
// "ABC" at (0,6), a numeric field of 5 at (1,0).
t3z::Stream NameAndNumber() {
    t3z::Stream s;
    s.heading("Name:").blanks(1).data(t3z::UpperLower, 20, Attr::Input(), "ABC").newLine();
    s.data(t3z::Numeric, 5);
    return s;
}

struct Written {
    std::string htx, t3i;
    int result;
};

// Writes the two files of a format read from b (after prepare, when given).
Written Write(const t3z::Bytes& b, const char* additionalHtml = nullptr, const char* stylesheet = nullptr,
              void (*prepare)(CKivLYTFormat&) = nullptr) {
    TempDir dir;
    CKivLYTFormat format;
    Read(format, b);
    if (prepare)
        prepare(format);
    format.SetZatwebFileHTMLType(CKivLYTFormat::RowTables);
    format.SetHtmlUseStyleSheet(1);
    format.SetHtmlStyleSheetPath(stylesheet);
    CKivLYTZatwebFilesInfo files;
    files.SetT3IPath(dir / "f.t3i");
    files.SetHTXPath(dir / "f.htx");
    CKivLYTFormatSaver saver(&format, additionalHtml);
    Written w;
    w.result = saver.WriteZatwebFile(&files);
    w.htx = FileText(dir / "f.htx");
    w.t3i = FileText(dir / "f.t3i");
    return w;
}

// The page body alone.
std::string Body(const t3z::Bytes& b) {
    CKivLYTFormat format;
    Read(format, b);
    CKivLYTFormatSaver saver(&format, nullptr);
    saver.SortFields(0);
    CKivLYTZatwebFilesInfo files;
    std::ostringstream out;
    saver.WriteHtmlFieldsTable3(out, &files);
    return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Cols(const std::string& body) {
    std::string s;
    for (const std::string& line : Lines(body))
        if (line.find("<COL WIDTH=") != std::string::npos)
            s += (s.empty() ? "" : " ") + line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
    return s;
}

}  // namespace

TEST(FormatSaver, PageAndFieldTableOfASmallFormat) {
    Written w = Write(Def(NameAndNumber()));
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.t3i,
              "<record type=\"main\">\n"
              "    <field name=\"field_002\" mask=\"X(20)\" default=\"ABC                 \"/>\n"
              "    <field name=\"field_003\" mask=\"9(5)\"/>\n"
              "</record>\n");
    const std::string filter = " onblur=\"javascript:DisableFilter(this)\" ";
    EXPECT_EQ(FromForm(w.htx),
              "        <FORM NAME=\"\\{mcs.name}\" METHOD=\"POST\" ACTION=\"zatweb?sid=\\{sid}&pib.transaction="
              "\\{pib.transaction}&pib.locap=\\{pib.locap}&mcs.name=\\{mcs.name}&mcs.filler=\\{mcs.filler}\">\n"
              "            <TABLE>\n"
              "                <COL WIDTH=\"6%\">\n"
              "                <COL WIDTH=\"1%\">\n"
              "                <COL WIDTH=\"93%\">\n"
              "                <TD>\n" +
                  I36 + "<SPAN CLASS=\"HEADING\">Name:</SPAN>\n"
                        "                </TD>\n"
                        "                <TD>&nbsp;</TD>\n"
                        "                <TD>\n" +
                  I36 + "<INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(false,false,false)\"" +
                  filter + "NAME=\"field_002\" SIZE=20 MAXLENGTH=20 VALUE=\"\\{field_002}\">\n"
                           "                </TD>\n"
                           "            </TABLE>\n"
                           "            <TABLE>\n"
                           "                <COL WIDTH=\"100%\">\n"
                           "                <TD>\n" +
                  I36 + "<INPUT CLASS=\"DATA_NORMAL\" TYPE=TEXT onfocus=\"javascript:EnableFilter(false,false,true)\"" +
                  filter + "NAME=\"field_003\" SIZE=5 MAXLENGTH=5 VALUE=\"\\{field_003}\">\n"
                           "                </TD>\n"
                           "            </TABLE>\n"
                           "            <INPUT TYPE=HIDDEN NAME=\"McsStatus\" VALUE=\" \">\n"
                           "            <INPUT TYPE=HIDDEN NAME=\"McsSize\" VALUE=\"25\">\n"
                           "            <INPUT TYPE=HIDDEN NAME=\"McsCount\" VALUE=\"25\">\n"
                           "        </FORM>\n"
                           "\n"
                           "    </BODY>\n"
                           "</HTML>\n");

    // The head: the exact lines around the script and the built-in style.
    std::vector<std::string> lines = Lines(w.htx);
    ASSERT_GT(lines.size(), 20u);
    const std::vector<std::string> top = {"<HTML>", "    <HEAD>", "        <SCRIPT LANGUAGE=JAVASCRIPT>", "",
                                          "            var gFilter = false;",
                                          "            var gToUpper, gAlpha, gNumeric;", ""};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), top);
    const std::vector<std::string> tail = {"            if (document.layers)",
                                           "                document.captureEvents(Event.KEYPRESS);",
                                           "",
                                           "            document.onkeypress = FilterInput",
                                           "            document.onsubmit = BeforeXmit",
                                           "",
                                           "        </SCRIPT>",
                                           "        <TITLE></TITLE>",
                                           "        <STYLE>",
                                           "            .ERROR { color:#FF0000;font-style:italic; }",
                                           "        </STYLE>",
                                           "    </HEAD>",
                                           "    <BODY onload=\"OnBodyLoad()\">"};
    auto at = std::find(lines.begin(), lines.end(), tail[0]);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::vector<std::string>(at, at + (long)tail.size()), tail);
    for (const char* head : {"            function DoFKEY(formName, nKey) {", "            function OnBodyLoad() {",
                             "            <!--#if expr=\"mcs.activefield ne ''\"-->",
                             "                    document.\\{mcs.name}.\\{mcs.activefield}.focus()",
                             "            function DoXMIT(formName, nCount, nRecord) {",
                             "            function EnableFilter(toupper, alpha, numeric) {",
                             "            function DisableFilter(fld) {", "            function FilterInput(e) {"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), head), lines.end()) << head;

    // Upper-case fields are upper-cased in every browser: when they lose the
    // focus, and when the form goes while one still has it.
    const std::string script = w.htx.substr(0, w.htx.find("        </SCRIPT>"));
    EXPECT_NE(script.find("            function DisableFilter(fld) {\n"
                          "                if (gToUpper)\n"
                          "                    fld.value = fld.value.toUpperCase();\n"
                          "                gFilter = false;\n"
                          "            }\n\n"
                          "            function BeforeXmit() {\n"
                          "                if (gFilter && document.activeElement)\n"
                          "                    DisableFilter(document.activeElement);\n"
                          "            }\n\n"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("                    BeforeXmit();\n                    formName.submit();\n"),
              std::string::npos);   // DoFKEY
    EXPECT_NE(script.find("                BeforeXmit();\n                formName.submit();\n"),
              std::string::npos);   // DoXMIT

    // The engine compiles the page without complaint.
    EngineTemplate t(w.htx);
    EXPECT_EQ(t.ft->errorCount, 0) << t.messages;
}

TEST(FormatSaver, StyleSheetAndAdditionalHtml) {
    TempDir dir;
    WriteFile(dir / "add.html", "<P>Extra</P>");
    Written w = Write(Def(t3z::Stream()), (dir / "add.html").c_str(), "/css/site.css");
    EXPECT_NE(w.htx.find("        <LINK REL=\"stylesheet\" HREF=\"/css/site.css\" TYPE=\"text/css\">\n    </HEAD>\n"),
              std::string::npos);
    EXPECT_EQ(w.htx.find("<STYLE>"), std::string::npos);
    // A format without fields: no body, the hidden inputs, then the extra HTML.
    EXPECT_EQ(FromForm(w.htx).substr(FromForm(w.htx).find('\n') + 1),
              "            <INPUT TYPE=HIDDEN NAME=\"McsStatus\" VALUE=\" \">\n"
              "            <INPUT TYPE=HIDDEN NAME=\"McsSize\" VALUE=\"0\">\n"
              "            <INPUT TYPE=HIDDEN NAME=\"McsCount\" VALUE=\"0\">\n"
              "    <!-- Following is a contents of the file " + dir.path + "/add.html -->\n"
              "<P>Extra</P>\n"
              "    <!-- End of a  contents of the file " + dir.path + "/add.html -->\n"
              "        </FORM>\n\n    </BODY>\n</HTML>\n");
    EXPECT_EQ(w.t3i, "");

    Written missing = Write(Def(t3z::Stream()), (dir / "none.html").c_str());
    EXPECT_EQ(missing.result, 0);
    EXPECT_EQ(missing.htx.find("contents of the file"), std::string::npos);
    EXPECT_NE(missing.htx.find(".ERROR { color:#FF0000;font-style:italic; }"), std::string::npos);
}

TEST(FormatSaver, RowBreaksBetweenTables) {
    // Rows 0 and 3: nothing before the first table, two breaks between.
    std::string body = Body(Def(t3z::Stream().heading("A").newLine().newLine().newLine().heading("B")));
    EXPECT_EQ(body.substr(0, 20), "            <TABLE>\n");
    EXPECT_NE(body.find("            </TABLE>\n                <BR>\n                <BR>\n            <TABLE>\n"),
              std::string::npos);
    // A first table on row 5 gets four breaks; one on row 1 none.
    t3z::Stream late;
    for (int i = 0; i < 5; ++i)
        late.newLine();
    EXPECT_EQ(Body(Def(late.heading("A"))).substr(0, 4 * 21 + 20),
              "                <BR>\n                <BR>\n                <BR>\n                <BR>\n"
              "            <TABLE>\n");
    EXPECT_EQ(Body(Def(t3z::Stream().newLine().heading("A"))).substr(0, 20), "            <TABLE>\n");
}

TEST(FormatSaver, ColumnWidths) {
    // A field of 10 at column 5 of 80: the gap is 6.25, the last field takes the rest.
    EXPECT_EQ(Cols(Body(Def(t3z::Stream().blanks(5).data(t3z::UpperLower, 10)))), "6% 94%");
    // Exactly one half rounds down: a gap of 1 in 200 columns.
    t3z::Header wide;
    wide.name = "WIDE";
    wide.columns = 200;
    EXPECT_EQ(Cols(Body(t3z::Definition(wide, t3z::Stream().blanks(1).heading("X")))), "0% 100%");
    // 2.5 rounds down as well, 1.25 too; a format without columns counts as 80;
    // 2.857 (2 of 70) rounds up.
    t3z::Header none;
    none.name = "NONE";
    none.columns = 0;
    t3z::Stream s;
    s.heading("AB").blanks(1).heading("CD").blanks(1).heading("E");
    EXPECT_EQ(Cols(Body(Def(s))), "2% 1% 2% 1% 94%");
    EXPECT_EQ(Cols(Body(t3z::Definition(none, s))), "2% 1% 2% 1% 94%");
    t3z::Header odd;
    odd.name = "ODD";
    odd.columns = 70;
    EXPECT_EQ(Cols(Body(t3z::Definition(odd, t3z::Stream().heading("AB").heading("C")))), "3% 97%");
}

// Fields that start at one position are all written, in the order of the
// format's list, so every data field sits in the field table where the
// host's screen data has it: a security marker (a record of length 0)
// followed by data fields A and B puts B at offset 4, not 0.
TEST(FormatSaver, FieldsAtOnePositionKeepTheScreenDataLayout) {
    LogCapture log;
    t3z::Stream s;
    s.heading("Code").blanks(1).security(5, false).data(t3z::UpperLower, 4).data(t3z::UpperCase, 3).newLine();
    s.data(t3z::Numeric, 2);
    Written w = Write(Def(s, "TWOATONE"));
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.t3i,
              "<record type=\"main\">\n"
              "    <field name=\"field_003\" mask=\"X(4)\"/>\n"
              "    <field name=\"field_004\" mask=\"U(3)\"/>\n"
              "    <field name=\"field_005\" mask=\"9(2)\"/>\n"
              "</record>\n");
    EngineTemplate t(w.htx);
    EXPECT_EQ(t.LoadFieldTableText(w.t3i, true), "field_003@0:4 field_004@4:3 field_005@7:2");
    EXPECT_NE(w.htx.find("NAME=\"McsSize\" VALUE=\"9\""), std::string::npos);
    // The page shows the marker and both fields, each input named as in the table.
    const std::string body = FromForm(w.htx);
    size_t marker = body.find("<SPAN CLASS=\"HEADING\">$&lt;5</SPAN>");
    size_t a = body.find("NAME=\"field_003\" SIZE=4"), b = body.find("NAME=\"field_004\" SIZE=3");
    EXPECT_NE(marker, std::string::npos);
    EXPECT_LT(marker, a);
    EXPECT_LT(a, b);
    EXPECT_NE(b, std::string::npos);
    EXPECT_NE(body.find("NAME=\"field_005\" SIZE=2"), std::string::npos);
    EXPECT_TRUE(log.Has(" Problem: format TWOATONE: more than one field at row 1 column 6\n")) << log.Text();
}

// A format with two fields at every other place of its screen: the first
// few places are named, the rest counted in one line; every field is still
// written.
TEST(FormatSaver, FieldsAtOnePositionAreReportedAFewTimesAConversion) {
    LogCapture log;
    t3z::Stream s;
    for (int i = 0; i < 40; ++i)
        s.security(5, false).data(t3z::UpperCase, 1);
    s.newLine(23);
    Written w = Write(Def(s, "PAIRS"));
    ASSERT_EQ(w.result, 0);
    EngineTemplate t(w.htx);
    EXPECT_NE(t.LoadFieldTableText(w.t3i), "not loaded");
    EXPECT_EQ(t.ft->mainCount, 40 * 24);
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find("more than one field at row"); at != std::string::npos;
         at = text.find("more than one field at row", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << text;   // three places, then the count with the last
    EXPECT_TRUE(log.Has(" Problem: format PAIRS: more than one field at row 1 column 1\n")) << text;
    EXPECT_TRUE(log.Has(" 957 more of this conversion message not logged, the last: Problem: format PAIRS: more "
                        "than one field at row 24 column 40\n"))
        << text;
}

// A field of length 0 takes no bytes of the host's record, numeric or not:
// the fields after it are read where the host put them.
TEST(FormatSaver, FieldsOfLengthZeroTakeNoBytes) {
    t3z::Stream s;
    s.heading("Qty").blanks(1).data(t3z::Numeric, 0).blanks(1).data(t3z::UpperLower, 4).newLine();
    s.data(t3z::ZeroSuppressed, 0).blanks(1).data(t3z::Numeric, 3).blanks(1).data(t3z::UpperLower, 0).blanks(1);
    s.data(t3z::UpperCase, 2);
    Written w = Write(Def(s, "ZEROLEN"));
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.t3i,
              "<record type=\"main\">\n"
              "    <field name=\"field_003\" mask=\"X(4)\"/>\n"
              "    <field name=\"field_005\" mask=\"9(3)\"/>\n"
              "    <field name=\"field_007\" mask=\"U(2)\"/>\n"
              "</record>\n");
    EXPECT_NE(w.htx.find("NAME=\"McsSize\" VALUE=\"9\""), std::string::npos);
    EngineTemplate t(w.htx);
    ASSERT_EQ(t.LoadFieldTableText(w.t3i, true), "field_003@0:4 field_005@4:3 field_007@7:2");

    // The page filled from the host's record shows each field's own bytes.
    zPagePutClear();
    fcgicap::reset();
    char record[] = "ABCD123XY";
    t.ft->dataLength = 9;
    zPageSendPreloadedTemplate(t.ft, nullptr, record);
    const std::string& page = fcgicap::output();
    EXPECT_NE(page.find("NAME=\"field_003\" SIZE=4 MAXLENGTH=4 VALUE=\"ABCD\""), std::string::npos) << page;
    EXPECT_NE(page.find("NAME=\"field_005\" SIZE=3 MAXLENGTH=3 VALUE=\"123\""), std::string::npos) << page;
    EXPECT_NE(page.find("NAME=\"field_007\" SIZE=2 MAXLENGTH=2 VALUE=\"XY\""), std::string::npos) << page;
}

TEST(FormatSaver, FieldTableEntries) {
    // Headings take a number but no entry; numeric fields never carry a
    // default; default text is written as XML attribute text.
    t3z::Stream s;
    s.heading("A").heading("B").data(t3z::UpperLower, 3).blanks(1);
    s.data(t3z::UpperCase, 8, Attr::Input(), "a\"<&>'b").blanks(1).data(t3z::Numeric, 2, Attr::Input(), "12");
    Written w = Write(Def(s));
    EXPECT_EQ(w.t3i,
              "<record type=\"main\">\n"
              "    <field name=\"field_003\" mask=\"X(3)\"/>\n"
              "    <field name=\"field_004\" mask=\"U(8)\" default=\"a&quot;&lt;&amp;&gt;'b \"/>\n"
              "    <field name=\"field_005\" mask=\"9(2)\"/>\n"
              "</record>\n");
    EngineTemplate t("x");
    EXPECT_EQ(t.LoadFieldTableText(w.t3i), "field_003:3 field_004:8 field_005:2");

    Written headings = Write(Def(t3z::Stream().heading("ONLY").blanks(1).token(t3z::UserId, 8)));
    EXPECT_EQ(headings.result, 0);
    EXPECT_EQ(headings.t3i, "");
}

// The designer's other bodies: every field once, and a page the engine
// compiles.
TEST(FormatSaver, OtherPageBodies) {
    t3z::Stream s;
    s.heading("Name:").blanks(1).data(t3z::UpperLower, 6).newLine().newLine().token(t3z::ErrorArea, 20);
    for (int layout : {CKivLYTFormat::AbsolutePositions, CKivLYTFormat::SimpleTable}) {
        TempDir dir;
        CKivLYTFormat format;
        Read(format, Def(s));
        format.SetZatwebFileHTMLType(layout);
        CKivLYTZatwebFilesInfo files;
        files.SetHTXPath(dir / "f.htx");
        CKivLYTFormatSaver saver(&format, nullptr);
        ASSERT_EQ(saver.WriteZatwebFile(&files), 0);
        std::string htx = FileText(dir / "f.htx");
        for (const char* piece : {"<SPAN CLASS=\"HEADING\">Name:</SPAN>", "NAME=\"field_002\" SIZE=6",
                                  "<SPAN CLASS=\"ERROR\">\\{mcs.error}</SPAN>"}) {
            size_t at = htx.find(piece);
            EXPECT_NE(at, std::string::npos) << layout << ": " << piece;
            EXPECT_EQ(htx.find(piece, at + 1), std::string::npos) << layout << ": " << piece;
        }
        EngineTemplate t(htx);
        EXPECT_EQ(t.ft->errorCount, 0) << layout << "\n" << t.messages;
        if (layout == CKivLYTFormat::AbsolutePositions) {
            EXPECT_NE(htx.find("                Place(\"F2\", 6, 0, 2);\n"), std::string::npos);
            EXPECT_NE(htx.find("                Place(\"F3\", 0, 2, 0);\n"), std::string::npos);
            EXPECT_NE(htx.find("STYLE='font-family:monospace; font-size:0.9em' CLASS=\"DATA_NORMAL\""),
                      std::string::npos);
        } else {
            EXPECT_NE(htx.find("            <TABLE>\n                <TR>\n                    <TD>\n"
                               "                        <SPAN CLASS=\"HEADING\">Name:</SPAN>\n"
                               "                    </TD>\n                </TR>\n"),
                      std::string::npos);
        }
    }
}
