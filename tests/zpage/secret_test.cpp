// Secrets in trace dumps: decided by the page a value belongs to, whatever
// else the process has compiled.
#include "zpage/accept.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"
#include "tests/zpage/render_child.h"
#include "tests/zpage/template_dir_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

const char kForm[] =
    "<form><input type=\"password\" name=\"pin\" value=\"\\{pin}\"><input name=\"shown\" "
    "value=\"\\{shown}\"></form>";
const char kTable[] =
    "<records><record type=\"main\"><field name=\"pin\" mask=\"X(4)\"/>"
    "<field name=\"shown\" mask=\"X(4)\"/></record></records>";

class Secret : public TemplateDirTest {
protected:
    void SetUp() override {
        zPagePutClear();
        fcgicap::reset();
    }
    void TearDown() override {
        zPageSetPostedPageFinder(nullptr);
        posted.clear();
        logOptions("!t");
    }
    // A template file (and its field table) that nothing has loaded yet.
    static std::string write(const std::string& name, const std::string& text, const std::string& t3i) {
        if (!t3i.empty()) TemplateDirTest::write(name + ".t3i", t3i);
        return TemplateDirTest::write(name + ".htx", text);
    }
    // What the program's finder names: the template of this path, loaded now.
    static std::string posted;
    static void findPosted() {
        if (!posted.empty()) zPageSecretPage(zPageGetFT(posted.c_str()));
    }
    // What a program's finder names from the request's own values: the
    // template in the suite's directory that "mcs.name" names.
    static void findNamed() {
        if (const char* name = zPageRequestValue("mcs.name"))
            zPageSecretPage(zPageGetFT((dir + "/" + name + ".htx").c_str()));
    }
};
std::string Secret::posted;

// What the log's dumps hold, the lines of one dump joined (a hex dump
// " 000000 : 41424344 ...  'ABCD'" as its bytes, a character dump
// "    1 : <80 characters> :" as its text), so that a value split over two
// lines shows.
std::string dumped(const std::string& log) {
    std::string out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t colon = line.find(" : ");
        size_t quote = line.find('\'');
        if (line.size() == colon + 3 + 80 + 2 && line.compare(line.size() - 2, 2, " :") == 0) {
            out += line.substr(colon + 3, 80);
        } else if (colon == 7 && line[0] == ' ' && quote != std::string::npos) {
            std::string hex;
            for (size_t i = colon + 3; i < quote; i++)
                if (line[i] != ' ') hex += line[i];
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        } else {
            out += '\n';
        }
    }
    return out;
}

}  // namespace

// A form posted to a process that has never loaded it: the program's finder
// loads the page the values belong to, and its password input is masked. A
// page the process compiled for another request does not make a name secret.
TEST_F(Secret, PostedValuesAreMaskedByTheirOwnPage) {
    LogCapture log;
    logOptions("t");
    zPageSetPostedPageFinder(&Secret::findPosted);
    posted = write("fresh", kForm, kTable);
    ASSERT_EQ(zPageFindLoaded(posted.c_str()), nullptr);
    zPageGetParsedInput("pin=K3J8&shown=VISI", nullptr);
    std::string other = write("other", "<input type=\"password\" name=\"code\">", "");
    ASSERT_NE(zPageGetFT(other.c_str()), nullptr);
    zPageGetParsedInput("pin=K3J9&code=C0D3", nullptr);
    std::string text = log.Text();
    EXPECT_NE(text.find("VISI"), std::string::npos) << text;
    EXPECT_NE(text.find("C0D3"), std::string::npos) << text;
    EXPECT_EQ(text.find("K3J8"), std::string::npos) << text;
    EXPECT_EQ(text.find("K3J9"), std::string::npos) << text;
}

// Masking by a template: its password inputs seen through block subscripts,
// the names always secret, screen data through the table the data is laid out
// by, and the Set-Cookie values of header lines.
TEST_F(Secret, MaskingByATemplate) {
    ZpageTemplate* ft = zPageGetFT(write("mask", kForm, kTable).c_str());
    ASSERT_NE(ft, nullptr);
    zPageSidName("SID");
    zPageGetParsedInput("", nullptr);   // a new request: no page named yet
    EXPECT_EQ(zPageMaskedForm(ft, "pin_1=K3J8&pin_2_3=K4J9&shown_1=VISI&SID=ab12&pib.pidPoolValue=77&"
                                  "user_pwd=x1&pin_=ok&pin_x=ok"),
              "pin_1=****&pin_2_3=****&shown_1=VISI&SID=****&pib.pidPoolValue=**&user_pwd=**&pin_=ok&"
              "pin_x=ok");
    EXPECT_EQ(zPageMaskedForm(nullptr, "pin=K3J8&SID=ab12"), "pin=K3J8&SID=****");
    char screen[] = "K3J8VISI";
    zPageMaskScreen(ft, true, screen, 8);
    EXPECT_STREQ(screen, "****VISI");
    char cut[] = "K3J8VISI";
    zPageMaskScreen(ft, false, cut, 2);   // never past the bytes given
    EXPECT_STREQ(cut, "**J8VISI");
    const char header[] = "Set-Cookie: KEY=H5T2; path=/\r\nX-Seen: yes\r\nset-cookie: B=1\r\n";
    EXPECT_EQ(zPageMaskedHeader(header, static_cast<int>(sizeof header - 1)),
              "Set-Cookie: KEY=****; path=/\r\nX-Seen: yes\r\nset-cookie: B=*\r\n");
}

// The trace variable listing, where every field of the screen record is
// loaded at once: the page's password field and the pid-pool number masked.
TEST_F(Secret, VariableListingOfThePageSent) {
    ZpageTemplate* ft = zPageGetFT(write("listed", kForm, kTable).c_str());
    ASSERT_NE(ft, nullptr);
    LogCapture log;
    logOptions("t");
    zPageGetParsedInput("", nullptr);   // a new request: no page named yet
    zPagePutStr("pib.pidPoolValue", "4711");
    char screen[] = "Q7Z9VISI";
    ft->dataLength = 8;
    zPageSendPreloadedTemplate(ft, nullptr, screen);
    std::string text = log.Text();
    EXPECT_NE(fcgicap::output().find("value=\"Q7Z9\""), std::string::npos);   // the page itself is whole
    EXPECT_NE(text.find("Variable"), std::string::npos) << text;
    EXPECT_NE(text.find("= 'VISI'"), std::string::npos) << text;
    EXPECT_NE(text.find("= '****'"), std::string::npos) << text;
    for (const char* secret : {"Q7Z9", "4711"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// A password input of a processed include belongs to the including page,
// whether the page is posted to a process that has loaded neither, or sent.
TEST_F(Secret, PasswordInputsOfProcessedIncludesCount) {
    std::string part = write("part", "<input type=\"password\" name=\"tan\">", "");
    posted = write("whole", "<form><!--#INCLUDE FILE=\"" + part + "\"--><input name=\"shown\"></form>", "");
    LogCapture log;
    logOptions("t");
    zPageSetPostedPageFinder(&Secret::findPosted);
    zPageGetParsedInput("tan=T4N5&shown=VISI", nullptr);
    std::string text = log.Text();
    EXPECT_NE(text.find("VISI"), std::string::npos) << text;
    EXPECT_EQ(text.find("T4N5"), std::string::npos) << text;
    EXPECT_EQ(zPageMaskedForm(nullptr, "tan=T4N5"), "tan=****");
}

// A password input is one as the browser reads the tag, quoted with either
// quote or none, on the page and in its processed includes alike.
TEST_F(Secret, PasswordInputsCountAsTheBrowserReadsThem) {
    std::string part = write("quoted_part", "<input type='password' name='tan'>", "");
    posted = write("quoted_whole",
                   "<form><INPUT TYPE=PASSWORD NAME='pin-code'><!--#INCLUDE FILE=\"" + part +
                       "\"--><input name=\"shown\"></form>",
                   "");
    LogCapture log;
    logOptions("t");
    zPageSetPostedPageFinder(&Secret::findPosted);
    zPageGetParsedInput("pin-code=P1N2&tan=T4N5&shown=VISI", nullptr);
    std::string text = log.Text();
    EXPECT_NE(text.find("VISI"), std::string::npos) << text;
    EXPECT_EQ(text.find("P1N2"), std::string::npos) << text;
    EXPECT_EQ(text.find("T4N5"), std::string::npos) << text;
}

// A form whose password inputs come from its processed includes (and theirs):
// masking by the form counts them, in form data and in the screen record read
// back through the form's table, whatever the request named before.
TEST_F(Secret, MaskingByAPageCountsItsIncludes) {
    std::string inner = write("inner", "<input type=\"password\" name=\"pin\">", "");
    std::string part =
        write("incpart", "<input type=\"password\" name=\"tan\"><!--#INCLUDE FILE=\"" + inner + "\"-->", "");
    ZpageTemplate* ft = zPageGetFT(
        write("incform", "<form><!--#INCLUDE FILE=\"" + part + "\"--><input name=\"shown\"></form>",
              "<records><record type=\"fromweb\"><field name=\"shown\" mask=\"X(4)\"/>"
              "<field name=\"tan\" mask=\"X(4)\"/><field name=\"pin\" mask=\"X(4)\"/></record></records>")
            .c_str());
    ASSERT_NE(ft, nullptr);
    zPageGetParsedInput("", nullptr);   // a new request: no page named yet
    EXPECT_EQ(zPageMaskedForm(ft, "shown=VISI&tan=T4N5&pin=P1N2"), "shown=VISI&tan=****&pin=****");
    char screen[] = "VISIT4N5P1N2";
    zPageMaskScreen(ft, true, screen, 12);
    EXPECT_STREQ(screen, "VISI********");
}

// An include sent as is (PROCESS=NO, or named without FILE=) reaches the
// browser as written, from the page or from any processed include the
// renderer reaches, down to the deepest: the password inputs in its text are
// the page's own, for values posted to a process that has loaded none of it
// and in masking by the page.
TEST_F(Secret, PasswordInputsOfIncludesSentAsIsCount) {
    const std::string raw = "<p><INPUT class=k TYPE=Password name='pin-code' value=\"\"></p>";
    auto process = [](const std::string& path) { return "<!--#INCLUDE FILE=\"" + path + "\"-->"; };
    // The page, whose include the case writes (a chain of depth processed
    // includes when depth > 0, the last holding the one sent as is).
    auto page = [&](const std::string& tag, const std::string& include, int depth) {
        std::string inner = include;
        for (int d = depth; d >= 1; d--)
            inner = process(write(tag + "_p" + std::to_string(d), inner, ""));
        return write(tag, "<form>" + inner + "<input name=\"shown\"></form>", "");
    };
    struct Case { const char* tag; const char* directive; int depth; };
    const Case cases[] = {
        {"asis_no", "<!--#INCLUDE FILE=\"%s\" PROCESS=NO-->", 0},
        {"asis_bare", "<!--#INCLUDE \"%s\"-->", 0},
        {"asis_in_processed", "<!--#INCLUDE \"%s\"-->", 1},
        {"asis_deepest", "<!--#INCLUDE FILE=\"%s\" PROCESS=no-->", ZPAGE_INCLUDE_DEPTH_MAX},
    };
    zPageSetPostedPageFinder(&Secret::findPosted);
    for (const Case& c : cases) {
        std::string part = write(std::string(c.tag) + "_raw", raw, "");
        char directive[512];
        snprintf(directive, sizeof directive, c.directive, part.c_str());
        posted = page(c.tag, directive, c.depth);
        ASSERT_EQ(zPageFindLoaded(posted.c_str()), nullptr) << c.tag;
        {
            LogCapture log;
            logOptions("t");
            zPageGetParsedInput("pin-code=P1N2&shown=VISI", nullptr);
            logOptions("!t");
            std::string text = log.Text();
            EXPECT_NE(text.find("VISI"), std::string::npos) << c.tag << "\n" << text;
            EXPECT_EQ(text.find("P1N2"), std::string::npos) << c.tag << "\n" << text;
        }
        ZpageTemplate* ft = zPageGetFT(posted.c_str());
        ASSERT_NE(ft, nullptr) << c.tag;
        zPageGetParsedInput("", nullptr);   // a new request: no page named yet
        EXPECT_EQ(zPageMaskedForm(ft, "pin_code=P1N2&shown=VISI"), "pin_code=****&shown=VISI") << c.tag;
        // What the renderer sends holds the input as written.
        fcgicap::reset();
        zPageSendPreloadedTemplate(ft, nullptr, nullptr);
        EXPECT_NE(fcgicap::output().find(raw), std::string::npos) << c.tag << "\n" << fcgicap::output();
    }
}

// A page may include one template sent as is many times: its password
// inputs are taken once a masking, not once an include (a page of 2,000
// includes of a template of 20,000 password inputs took 40 million names,
// 3.3 s, at every masking and page send while tracing).
TEST_F(Secret, AnIncludeSentAsIsManyTimesIsReadOnce) {
    const int kInputs = 2000, kIncludes = 500;
    std::string inputs;
    for (int i = 0; i < kInputs; i++) inputs += "<input type=password name=p" + std::to_string(i) + ">";
    std::string part = write("asis_many_part", inputs, "");
    std::string includes;
    for (int i = 0; i < kIncludes; i++) includes += "<!--#INCLUDE FILE=\"" + part + "\" PROCESS=NO-->";
    ZpageTemplate* ft = zPageGetFT(write("asis_many", "<form>" + includes + "</form>", "").c_str());
    ASSERT_NE(ft, nullptr);
    logOptions("t");
    zPageGetParsedInput("", nullptr);
    unsigned long long before = zpageSecretKeysTaken();
    EXPECT_EQ(zPageMaskedForm(ft, "p1999=SECR&shown=VISI"), "p1999=****&shown=VISI");
    // Each input counts in its spellings (as written, as a browser posts it
    // in each encoding), taken once as the template is read and once into
    // the page's set: a few dozen keys an input, however often it is included.
    EXPECT_LT(zpageSecretKeysTaken() - before, 50ull * kInputs);
}

// Includes sent as is that together pass the store's budget: the store
// frees the first under the walk of the page and gives their records'
// addresses to the later ones, each still a template of its own whose
// password inputs count. Run in a process of its own, the sanitizer's
// quarantine off, so that a freed address is given again as it is without it.
TEST_F(Secret, IncludesSentAsIsThatTheStoreFreesUnderTheWalkCount) {
    if (!FreshCase()) {
        int status = InFreshProcess("evicted", "quarantine_size_mb=0");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return;
    }
    const int kIncludes = 30;
    std::string includes, form;
    for (int i = 0; i < kIncludes; i++) {
        std::string name = "p" + std::to_string(i);
        std::string part = write("evicted_part" + std::to_string(i),
                                 std::string(100000, ' ') + "<input type=password name=" + name + ">", "");
        includes += "<!--#INCLUDE FILE=\"" + part + "\" PROCESS=NO-->";
        form += name + "=SECR" + std::to_string(i) + "&";
    }
    posted = write("evicted", "<form>" + includes + "</form>", "");
    zPageSetPostedPageFinder(&Secret::findPosted);
    LogCapture log;
    logOptions("t");
    zPageGetParsedInput((form + "shown=VISI").c_str(), nullptr);
    logOptions("!t");
    std::string text = log.Text();
    EXPECT_NE(text.find("VISI"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECR"), std::string::npos) << text;
}

// A password input whose NAME the page fills in when it is rendered (a
// variable, a substitution, a directive) is posted under a name the page
// does not hold: every value posted by the page is then secret, whichever
// request named it. Its VALUE filled in, or its NAME sent as written by an
// include sent as is, changes nothing.
TEST_F(Secret, PasswordInputsNamedWhenRenderedHideEveryValue) {
    // The input as written (%s: an include sent as is), the name its value
    // is posted under, and whether every value is secret.
    struct Case { const char* tag; const char* posted; bool every; };
    const Case cases[] = {
        {"<input type=\"password\" name=\"\\{nm}\">", "PIN", true},
        {"<input type=password name=P\\{nm}>", "PPIN", true},
        {"<!--#HUBTX-CONVERTED--><input type=\"password\" name=\"~nm~\">", "PIN", true},
        {"<input type=\"password\" name=\"P<!--#IF EXPR=\"nm\"-->I<!--#ENDIF-->N\">", "PIN", true},
        {"<input type=\"password\" name=\"PIN\" value=\"\\{pw}\">", "PIN", false},
        {"<input type=\"password\" name=\"PIN\" value=\"\\{}\">", "PIN", false},
        {"<!--#BEGIN NAME=\"b\"--><input type=\"password\" name=\"PIN\"><!--#END-->", "PIN_1", false},
        {"<!--#INCLUDE FILE=\"%s\" PROCESS=NO-->", "%5C%7Bnm%7D", false},
    };
    std::string asIs = write("filled_asis", "<input type=\"password\" name=\"\\{nm}\">", "");
    zPageSetPostedPageFinder(&Secret::findPosted);
    int n = 0;
    for (const Case& c : cases) {
        char tag[512];
        snprintf(tag, sizeof tag, c.tag, asIs.c_str());
        posted = write("filled_" + std::to_string(n++), std::string("<form>") + tag + "<input name=\"shown\"></form>", "");
        // Posted to a process that has not loaded the page: the request's
        // dumps mask by it.
        std::string form = std::string(c.posted) + "=S3CR&shown=VISI";
        std::string masked = std::string(c.posted) + "=****&shown=" + (c.every ? "****" : "VISI");
        LogCapture log;
        logOptions("t");
        zPageGetParsedInput(form.c_str(), nullptr);
        logOptions("!t");
        EXPECT_EQ(zPageMaskedForm(nullptr, form.c_str()), masked) << tag;
        ZpageTemplate* ft = zPageGetFT(posted.c_str());
        ASSERT_NE(ft, nullptr) << tag;
        zPageGetParsedInput("", nullptr);   // a new request: no page named yet
        EXPECT_EQ(zPageMaskedForm(ft, "shown=VISI"), c.every ? "shown=****" : "shown=VISI") << tag;
    }
}

// A form posted as multipart/form-data or text/plain is no form data: its
// body shows as "*" whole in the input dump, the query before it as it is; a
// body of form data is masked by name, whatever parameters its type has.
TEST_F(Secret, BodiesOfAnotherTypeAreHiddenWhole) {
    posted = write("typed", kForm, kTable);
    zPageSetPostedPageFinder(&Secret::findPosted);
    const std::string multipart = "--b7\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\nMPW4711\r\n--b7--\r\n";
    struct Case { const char* type; std::string body; std::string shown; };
    const Case cases[] = {
        {"multipart/form-data; boundary=b7", multipart, std::string(multipart.size(), '*')},
        {" MULTIPART/form-data ;boundary=b7", multipart, std::string(multipart.size(), '*')},
        {"text/plain", "shown=VISI\r\npin=TPW4711\r\n", std::string(25, '*')},
        {"application/x-www-form-urlencoded;charset=windows-1252", "shown=VISI&pin=UPW4711", "shown=VISI&pin=*******"},
        {nullptr, "shown=VISI&pin=NPW4711", "shown=VISI&pin=*******"},
    };
    for (const Case& c : cases) {
        if (c.type)
            setenv("CONTENT_TYPE", c.type, 1);
        else
            unsetenv("CONTENT_TYPE");
        setenv("QUERY_STRING", "q=VISI", 1);
        setenv("CONTENT_LENGTH", std::to_string(c.body.size()).c_str(), 1);
        fcgicap::reset();
        fcgicap::setInput(c.body);
        zpageInputAvail = true;
        LogCapture log;
        logOptions("t");
        zPageGetParsedInput(nullptr, nullptr);
        logOptions("!t");
        std::string shown = dumped(log.Text());
        const char* type = c.type ? c.type : "none";
        EXPECT_EQ(shown.find("PW4711"), std::string::npos) << type << "\n" << shown;
        EXPECT_NE(shown.find("q=VISI&" + c.shown), std::string::npos) << type << "\n" << shown;
    }
    for (const char* v : {"CONTENT_TYPE", "QUERY_STRING", "CONTENT_LENGTH"}) unsetenv(v);
}

// A request line is logged before its input is parsed: it is masked by the
// pages its own query names (loaded when this process has not seen them),
// never by the pages of the request this process served before.
TEST_F(Secret, RequestLineIsMaskedByThePageItNames) {
    write("before", "<input type=\"password\" name=\"code\">", "");
    write("getform", "<form><input name=\"user\"><input type=\"password\" name=\"field_010\"></form>", "");
    LogCapture log;
    logOptions("t");
    zPageSetPostedPageFinder(&Secret::findNamed);
    zPageGetParsedInput("mcs.name=before&code=C0D3", nullptr);
    ASSERT_EQ(zPageFindLoaded((dir + "/getform.htx").c_str()), nullptr);
    EXPECT_EQ(zPageMaskedRequestLine("/zatweb?mcs.name=getform&user=GUEST&field_010=GETPW5555&code=VISI"),
              "/zatweb?mcs.name=getform&user=GUEST&field_010=*********&code=VISI");
    EXPECT_EQ(zPageMaskedRequestLine("/zatweb?mcs.name=before&code=C0D3&SID=ab12"),
              "/zatweb?mcs.name=before&code=****&SID=****");
    EXPECT_EQ(zPageMaskedRequestLine("/zatweb/DEMO"), "/zatweb/DEMO");
    // Once the input is parsed, the finder reads the parsed values.
    zPageGetParsedInput("mcs.name=getform&field_010=GETPW6666&code=VISI", nullptr);
    EXPECT_EQ(log.Text().find("GETPW6666"), std::string::npos) << log.Text();
}

// A browser reads the character references of an attribute value before it
// looks at the value: TYPE and NAME spelled with them (decimal or hexadecimal,
// with or without ";", named) make a password input of the name the browser
// posts, and the compiler's notion agrees (the variables of the tag are
// secret too). A spelling that reads as another type, or a reference that
// does not end where it seems to, is no password input. A posted name counts
// as it came and as the host decodes it.
TEST_F(Secret, PasswordInputsAreReadWithTheirCharacterReferences) {
    struct Case { const char* tag; const char* posted; bool secret; };
    const Case cases[] = {
        {"<input type=\"&#112;assword\" name=\"PIN\">", "PIN", true},
        {"<input type=\"pass&#x77;ord\" name=\"PIN\">", "PIN", true},
        {"<input TYPE=&#80;ASSWORD NAME=PIN>", "PIN", true},
        {"<input type=\"pass&#119ord\" name=\"PIN\">", "PIN", true},
        {"<input type=\"&#0000112;&#X61;&#115&#x73word\" name=\"PIN\">", "PIN", true},
        {"<input type='&#x50;assword' name='PIN'>", "PIN", true},
        {"<input type=\"password\" name=\"P&#73;N\">", "PIN", true},
        {"<input type=\"password\" name=\"P&#x49N\">", "PIN", true},
        {"<input type=\"password\" name=\"&#80&#73&#78\">", "PIN", true},
        {"<input type=\"password\" name=\"pin&lowbar;code\">", "pin_code", true},
        {"<input type=\"password\" name=\"pin&#x2D;code\">", "pin-code", true},
        {"<input type=\"password\" name=\"pin&period;code\">", "pin.code", true},
        {"<input type=\"password\" name=\"&fjlig;ord\">", "fjord", true},
        {"<input type=\"password\" name=\"pin&lpar;2&rpar;\">", "pin%282%29", true},
        {"<input type=\"password\" name=\"pin&#32;2\">", "pin+2", true},
        {"<input type=\"password\" name=\"pin&#128;\">", "pin%80", true},
        {"<input type=\"password\" name=\"pin&#8364;\">", "pin%80", true},
        {"<input type=\"password\" name=\"pin&#x110000;\">", "pin%26%2365533%3B", true},
        {"<input type=\"password\" name=\"Kennw&ouml;rt\">", "Kennw%F6rt", true},
        {"<input type=\"password\" name=\"P&nbsp;IN&euro;\">", "P%A0IN%80", true},
        {"<input type=\"password\" name=\"Pi&ntilde\">", "Pi%F1", true},
        {"<input type=\"password\" name=\"P&alpha;IN\">", "P%26%23945%3BIN", true},
        {"<input type=\"&#112;assword\" name=\"P&#73;N\" value=\"\\{hold}\">", "hold", true},
        {"<input type=\"&#x70assword\" name=\"PIN\">", "PIN", false},     // hex digits go on: U+070A
        {"<input type=\"&#0;password\" name=\"PIN\">", "PIN", false},     // U+FFFD first
        {"<input type=\"&amp;password\" name=\"PIN\">", "PIN", false},
        {"<input type=\"t&#101;xt\" name=\"PIN\">", "PIN", false},
        {"<input type=\"password\" name=\"P&#73;N\">", "P&#73;N", false},  // posted decoded, never as written
        // A line break in a NAME: a raw CR (or CR LF) reads as LF, and the
        // browser posts every lone CR or LF of a name as CR LF.
        {"<input type=\"password\" name=\"P&#10;IN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P&#13;IN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P&NewLine;IN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P&#13;&#10;IN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P\nIN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P\rIN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P\r\nIN\">", "P%0D%0AIN", true},
        {"<input type=\"password\" name=\"P&#10;&#10;IN\">", "P%0D%0A%0D%0AIN", true},
        // A posted name is also taken as the host's form decoder takes it:
        // escaped bytes and "+" decoded, line breaks as the browser posts them.
        {"<input type=\"password\" name=\"PIN\">", "P%49N", true},
        {"<input type=\"password\" name=\"PIN\">", "%70%69%6e_2", true},
        {"<input type=\"password\" name=\"PIN\">", "PIN%5F1%5f2", true},
        {"<input type=\"password\" name=\"pin code\">", "pin%20code", true},
        {"<input type=\"password\" name=\"P&#10;IN\">", "P%0AIN", true},
        {"<input type=\"password\" name=\"P&#10;IN\">", "P%0DIN", true},
        {"<input type=\"password\" name=\"pin_code\">", "pin%2Dcode", true},
        {"<input type=\"password\" name=\"PIN\">", "P%4AN", false},
        {"<input type=\"password\" name=\"PIN\">", "P%49", false},
        {"<input type=\"password\" name=\"PIN\">", "PIN%", false},
        {"<input name=\"shown\">", "%70%61%73%73", true},   // always secret once decoded: "pass"
        // A form with accept-charset="UTF-8" on a page served as ISO-8859-1:
        // the page's bytes are read as windows-1252 and every character of
        // the name is posted in UTF-8, a character reference's too. Each
        // posted as it came and as the host decodes it.
        {"<input type=\"password\" name=\"Kennw&ouml;rt\">", "Kennw%C3%B6rt", true},
        {"<input type=\"password\" name=\"Kennw&ouml;rt\">", "Kennw\xC3\xB6rt", true},
        {"<input type=\"password\" name=\"Kennw&ouml;rt\">", "kennw%c3%b6rt_2", true},
        {"<input type=\"password\" name=\"Kennw&ouml;rt\">", "Kennw%C3%A4rt", false},
        {"<input type=\"password\" name=\"Kennw\xF6rt\">", "Kennw%C3%B6rt", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "Kennw%C3%83%C2%B6rt", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "Kennw\xC3\x83\xC2\xB6rt", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "Kennw%C3%B6rt", true},   // a windows-1252 form
        {"<input type=\"password\" name=\"&Pcy;IN\">", "%D0%9FIN", true},
        {"<input type=\"password\" name=\"&Pcy;IN\">", "\xD0\x9FIN", true},
        {"<input type=\"password\" name=\"&Pcy;IN\">", "%26%231055%3BIN", true},   // a windows-1252 form
        {"<input type=\"password\" name=\"&#x41F;IN\">", "%26%231055%3bIN", true},
        {"<input type=\"password\" name=\"pin\x80\">", "pin%E2%82%AC", true},
        {"<input type=\"password\" name=\"pin&#128;\">", "pin%E2%82%AC", true},
        {"<input type=\"password\" name=\"pin&#x110000;\">", "pin%EF%BF%BD", true},
        {"<input type=\"password\" name=\"pin&#x110000;\">", "pin\xEF\xBF\xBD", true},
        {"<input type=\"password\" name=\"P&#10;&ouml;\">", "P%0D%0A%C3%B6", true},
        // A page that a HubTX host serves as UTF-8 (or that begins with a byte
        // order mark) is read so: a byte that begins no sequence as U+FFFD,
        // posted in UTF-8 or, by a form with accept-charset="ISO-8859-1", in
        // windows-1252.
        {"<input type=\"password\" name=\"Kennw\xF6rt\">", "Kennw%EF%BF%BDrt", true},
        {"<input type=\"password\" name=\"Kennw\xF6rt\">", "Kennw%26%2365533%3Brt_1", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "Kennw%F6rt", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "kennw%f6rt_2", true},
        {"<input type=\"password\" name=\"\xC3\xB6&ouml;\">", "%C3%B6%C3%B6", true},
        {"<input type=\"password\" name=\"\xC3\xB6&ouml;\">", "%F6%F6", true},
        {"<input type=\"password\" name=\"\xD0\x9FIN\">", "%26%231055%3BIN", true},
        {"<input type=\"password\" name=\"pin\xC2\x80\xC2\x81\">", "pin%26%23128%3B%81", true},
        {"<input type=\"password\" name=\"P\r\xC3(\">", "P%0D%0A%EF%BF%BD%28", true},
        {"<input type=\"password\" name=\"Kennw\xC3\xB6rt\">", "Kennw%E4rt", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string tag = "spelling_" + std::to_string(n++);
        std::string page = "<form>" + std::string(c.tag) + "<input name=\"shown\"></form>";
        ZpageTemplate* ft = zPageGetFT(write(tag, page, "").c_str());
        ASSERT_NE(ft, nullptr) << c.tag;
        zPageGetParsedInput("", nullptr);   // a new request: no page named yet
        std::string form = std::string(c.posted) + "=S3CR&shown=VISI";
        std::string masked = std::string(c.posted) + (c.secret ? "=****" : "=S3CR") + "&shown=VISI";
        EXPECT_EQ(zPageMaskedForm(ft, form.c_str()), masked) << c.tag;
    }
}
