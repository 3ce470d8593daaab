// The request loop's URL cutting, template naming, the request context's early
// answers and the built-in error page.
#include "ZwApp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ZbParserIntegrator.h"
#include "gateway/page_lookup.h"
#include "common/log.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"
#include "zpage/secret.h"
#include "zpage/settings.h"
#include "zpage/zpage.h"

namespace fs = std::filesystem;

// The first key runs through the second slash, or is the whole path when there is no second one.
// The full key is the path up to the question mark. The transaction is what follows the last
// slash, upper-cased, and it stays empty when that slash opens or ends the path. So
// "/shop/order/ab12?x=1" gives "/shop/", "/shop/order/ab12" and "AB12".
TEST(SplitUri, KeysAndTransaction) {
    struct Case { const char* uri; const char* first; const char* full; const char* tran; };
    const Case cases[] = {
        {"/shop/order/ab12?x=1", "/shop/", "/shop/order/ab12", "AB12"},
        {"/shop", "/shop", "/shop", ""},
        {"/grp/tx1", "/grp/", "/grp/tx1", "TX1"},
        {"/grp/a/b/", "/grp/", "/grp/a/b/", ""},
        {"/grp//x?y/z", "/grp/", "/grp//x", "X"},
        {"/", "/", "/", ""},
        {"", "", "", ""},
        {"?pib.transaction=A/B", "", "", ""},
    };
    // Two cases put a slash after the question mark: "/grp//x?y/z" must still give "X", and
    // "?pib.transaction=A/B" must give three empty strings. The query therefore has to be cut off
    // before slashes are looked for.
    for (const Case& c : cases) {
        std::string first, full, tran;
        CZwApp::SplitUri(c.uri, first, full, tran);
        EXPECT_EQ(first, c.first) << c.uri;
        EXPECT_EQ(full, c.full) << c.uri;
        EXPECT_EQ(tran, c.tran) << c.uri;
    }
}

// A format name is cut at its first blank, lower-cased and given ".htx", so "MENU01 X" becomes
// "menu01.htx". A name with a slash or a leading dot yields an empty string, which keeps a name
// sent from outside from reaching files beyond the template directory.
TEST(TemplateName, ConverterNamingAndPlainNamesOnly) {
    struct Case { const char* format; const char* name; };
    const Case cases[] = {
        {"CUSTENT", "custent.htx"}, {"AB_X1   ", "ab_x1.htx"}, {"MENU01 X", "menu01.htx"},
        {"", ""},                   {"../../etc/passwd", ""},  {"/ETC/PASSWD", ""},
        {".HIDDEN", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CZwConversation::TemplateName(c.format), c.name) << c.format;
}

namespace {

// What the code under test writes to standard error while it lives.
class StderrCapture {
public:
    // Standard error is flushed before descriptor 2 is switched, so text buffered earlier still
    // goes to the real stream and not into the capture file. The descriptor is redirected, not the
    // FILE, so direct writes to descriptor 2 are captured too.
    StderrCapture() {
        char tmpl[] = "/tmp/zwerrXXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    // The flush has to come before the restore, or text still buffered would come out on the real
    // standard error. Since the saved descriptor is put back here, nested captures must end in the
    // reverse order of their start.
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
        unlink(path_.c_str());
    }
    // Flushes first, since the text is read back through the file's path and would otherwise lack
    // what the stream still holds. It can be called repeatedly while the capture lives.
    std::string Text() const {
        fflush(stderr);
        return FileText(path_);
    }

private:
    int fd_, saved_;
    std::string path_;
};

// Gives each test its own directory and context. The captured output, session id name,
// configuration path, template store and server root belong to the process, not to the fixture, so
// SetUp and TearDown have to put them in a known state.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zwctxXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        fcgicap::reset();
        zwgw::sSessId = "SID";
        zwgw::sConfFile[0] = 0;
    }
    // Clears the process-wide paths before the directory goes, so that a later test does not look
    // for a configuration or templates under a directory that no longer exists.
    void TearDown() override {
        zwgw::sConfFile[0] = 0;
        CZbParserIntegrator::SetRegularStorePath("");
        zPageServerRoot("/usr/local/zatweb/");
        fs::remove_all(dir_);
    }
    // Reads the given elements as a complete configuration into a context reset just before, so
    // whatever a test sets on the context must be set after this call. The temporary stream is
    // closed at the end of its statement, so the file is complete when it is opened for reading. A
    // failed ASSERT leaves this helper but not the calling test.
    void Configure(const std::string& body) {
        std::ofstream(dir_ + "/z.conf") << "<ZwConf>" << body << "</ZwConf>";
        ctx_.Reset();
        ASSERT_EQ(CZbParserIntegrator(&ctx_).OpenConfigFile(dir_ + "/z.conf"), 0);
    }
    // Everything after the first blank line. Output without a blank line is returned whole, so a
    // missing header shows up in a failed comparison instead of as an empty body.
    std::string Body() {
        const std::string& out = fcgicap::output();
        size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? out : out.substr(at + 4);
    }
    // Keeps the line end of the last header line, so a search for "\r\nStatus: ...\r\n" also
    // matches when the status comes last. Without a blank line the result is empty.
    std::string Header() {
        const std::string& out = fcgicap::output();
        size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : out.substr(0, at + 2);
    }
    // Points the process's configuration path at a file of the test.
    void UseConfigFile(const std::string& name, const std::string& text) {
        std::ofstream(dir_ + "/" + name) << text;
        snprintf(zwgw::sConfFile, sizeof zwgw::sConfFile, "%s/%s", dir_.c_str(), name.c_str());
    }
    // Runs the request context on decoded input, as the loop does.
    void Request(const char* input, const std::string& uriTransaction = "") {
        // The input is parsed first, because ProcessRequest works on decoded fields and gets the
        // raw text only as an argument. With no uriTransaction the transaction can come only from
        // the input's pib.transaction.
        zPageGetParsedInput(input, nullptr);
        ctx_.ProcessRequest(uriTransaction, "/zatweb", "", "", input, false, 0);
        ctx_.OnEndRequest();
    }
    std::string dir_;
    CZwServerContext ctx_;
};

// The page expected when neither an administrator nor a stylesheet is configured: no contact
// paragraph and no link element.
const char kPlain[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Application Terminated</title>"
    "<style>p { text-align: center }</style></head>\n<body>\n"
    "<p>Application DEMO ended with code -1009</p>\n</body></html>\n";

}  // namespace

TEST_F(ContextTest, BuiltInErrorPage) {
    Configure("");
    // Set after Configure, which resets the context; the page's text names this transaction. The
    // same step follows the second Configure below.
    ctx_.GetConversation().SetTransaction("DEMO", nullptr, nullptr);
    ctx_.OutputErrorFile(-1009);
    EXPECT_EQ(fcgicap::output(),
              std::string("Content-Type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n"
                          "Status: 502 Bad Gateway\r\n\r\n") + kPlain);

    fcgicap::reset();
    Configure("<ServerAdmin VALUE=\"ops@example.com\"/><DefaultStylesheet VALUE=\"/css/a.css\"/>");
    ctx_.GetConversation().SetTransaction("DEMO", nullptr, nullptr);
    ctx_.OutputErrorFile(-1009);
    EXPECT_EQ(Body(),
              "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Application Terminated</title>"
              "<style>p { text-align: center }</style><link rel=\"stylesheet\" "
              "type=\"text/css\" href=\"/css/a.css\"></head>\n<body>\n"
              "<p>Application DEMO ended with code -1009</p>\n"
              "<p>More information could be available in the Web Server log "
              "file.<br>\nTo report this error, please contact Web Master at<br>\n"
              "<a href=\"mailto:ops@example.com\">ops@example.com</a><br>\n"
              "Please describe what you were doing at the time that the error occured.</p>\n"
              "</body></html>\n");

    // A notice is no failure: no contact paragraph, no error status.
    fcgicap::reset();
    // The administrator from the second configuration is still in force here, so the missing
    // contact paragraph is due to the positive result code and not to a missing setting.
    ctx_.OutputErrorFile(1001);
    EXPECT_EQ(Body().find("More information"), std::string::npos);
    EXPECT_EQ(Header(), "Content-Type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n");
}

// The sign alone does not decide: 1004 is positive yet counts as a failure, while 1001 to 1003 and
// 4001 are notices. A new result code needs a place in one of the two groups.
TEST(ErrorStatus, EachFailureHasAFittingStatus) {
    struct Case { int result; const char* status; };
    const Case cases[] = {
        {-7, "400 Bad Request"},           // no transaction, no input, a bad name
        {-4005, "404 Not Found"},          // stale session id
        {-4009, "404 Not Found"},
        {-5005, "404 Not Found"},          // the host knows no such transaction
        {-5004, "403 Forbidden"},
        {-4004, "503 Service Unavailable"},   // session table full
        {-5006, "504 Gateway Timeout"},
        {-1000, "502 Bad Gateway"},        // host unreachable, closed, rejected, garbage
        {-1004, "502 Bad Gateway"},
        {-1010, "502 Bad Gateway"},
        {-5001, "502 Bad Gateway"},
        {-5007, "503 Service Unavailable"},
        {1004, "502 Bad Gateway"},         // a HubTX answer without a form
        {-2, "500 Internal Server Error"},    // a template missing
        {-2000, "500 Internal Server Error"},
        {-3001, "500 Internal Server Error"},
        {-4000, "500 Internal Server Error"},
        {-1, "500 Internal Server Error"},
    };
    for (const Case& c : cases) {
        const char* status = CZwServerContext::ErrorStatus(c.result);
        ASSERT_NE(status, nullptr) << c.result;
        EXPECT_STREQ(status, c.status) << c.result;
    }
    // A null pointer means that no Status line is written, which a web server takes as a plain 200
    // answer.
    for (int notice : {0, 2, 1001, 1002, 1003, 4001}) EXPECT_EQ(CZwServerContext::ErrorStatus(notice), nullptr);
}

TEST_F(ContextTest, ConfiguredErrorPageAndNoPageAnswersCarryTheStatus) {
    std::ofstream(dir_ + "/oops.htx") << "<p>code \\{err.code}</p>";
    Configure("<OnErrorPage VALUE=\"oops.htx\"/>");
    CZbParserIntegrator::SetRegularStorePath(dir_);
    // The configured page replaces the built-in one, and its \{err.code} is filled from the error
    // record. The whole output is compared, so the header's spelling counts: this path writes
    // "Content-type", the built-in page "Content-Type".
    ctx_.OutputErrorFile(-4005);
    EXPECT_EQ(fcgicap::output(), "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n"
                                 "Status: 404 Not Found\r\n\r\n<p>code -4005</p>");

    // A configured page that cannot be found: the status and an empty body.
    fcgicap::reset();
    Configure("<OnErrorPage VALUE=\"gone.htx\"/>");
    ctx_.OutputErrorFile(-4004);
    EXPECT_EQ(fcgicap::output(), "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n"
                                 "Status: 503 Service Unavailable\r\n\r\n");

    struct Case { int result; const char* header; };
    const Case cases[] = {
        {0, "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n"},
        {1003, "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n"},
        {1004, "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\nStatus: 502 Bad Gateway\r\n\r\n"},
        {-2, "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n"
             "Status: 500 Internal Server Error\r\n\r\n"},
    };
    // SendNoPage writes a header and no body. The Status line follows the same split as
    // ErrorStatus: none for 0 and 1003, one for 1004 and -2.
    for (const Case& c : cases) {
        fcgicap::reset();
        CZwServerContext::SendNoPage(c.result);
        EXPECT_EQ(fcgicap::output(), c.header) << c.result;
    }
}

// Bad or missing names end with -7, an unknown locap with -1006. The default locap points at port
// 1 of the local machine, where normally nothing listens, so a request that slipped through would
// not find a host to answer it. The %00 cases matter because C string handling would cut "DEMO\0X"
// to the valid name "DEMO".
TEST_F(ContextTest, EarlyAnswersNeverReachTheHost) {
    Configure("<Locap NAME=\"SIM1\" ADDRESS=\"127.0.0.1\" PORT=\"1\" DEFAULT=\"yes\"/>");
    struct Case { const char* input; const char* shows; const char* status; };
    const Case cases[] = {
        {"x=1", "Application  ended with code -7", "400 Bad Request"},
        {"pib.transaction=%3Cb%3Ex", "Application &lt;b&gt;x ended with code -7", "400 Bad Request"},
        {"pib.transaction=DEMO&pib.locap=nowhere", "Application DEMO ended with code -1006",
         "502 Bad Gateway"},
        {"pib.transaction=DEMO&pib.locap=a%22b", "ended with code -7", "400 Bad Request"},
        // Names the host takes 8 wide are refused whole, never cut.
        {"pib.transaction=DEMOLONGX", "Application DEMOLONGX ended with code -7", "400 Bad Request"},
        {"pib.transaction=DEMO%00X", "ended with code -7", "400 Bad Request"},
        {"pib.transaction=DEMO&pib.locap=SIM1%00X", "ended with code -7", "400 Bad Request"},
        {"pib.transaction=DEMO&pib.locap=SIM1LONGX", "ended with code -7", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        fcgicap::reset();
        Request(c.input);
        EXPECT_NE(Body().find(c.shows), std::string::npos) << c.input << "\n" << Body();
        // The refused name is echoed on the page, so its decoded markup must appear only in
        // escaped form: %3Cb%3E is shown as &lt;b&gt;.
        EXPECT_EQ(Body().find("<b>"), std::string::npos) << c.input;
        EXPECT_NE(Header().find(std::string("\r\nStatus: ") + c.status + "\r\n"), std::string::npos)
            << c.input << "\n" << Header();
    }
}

// The URL carries a session id and a password, and both must be masked in the request line and
// wherever the id is logged again. Each mask is as long as its value: 32 asterisks for the id, 6
// for "secret". The parameter is written "sid" while the fixture's name is "SID", so the match
// ignores case.
TEST_F(ContextTest, SessionIdsStayOutOfTheTraceLog) {
    const char sid[] = "0123456789abcdef0123456789abcdef";
    std::string uri = std::string("/zatweb?sid=") + sid + "&Password=secret&x=1";
    setenv("REQUEST_URI", uri.c_str(), 1);
    // Skips the 8 characters of "/zatweb?", so the query begins at "sid=".
    setenv("QUERY_STRING", uri.c_str() + 8, 1);
    setenv("REQUEST_METHOD", "GET", 1);
    LogCapture log;
    logOptions("tc");
    ASSERT_TRUE(zPageAccept());
    CZwApp app;
    EXPECT_TRUE(app.ServeRequest());
    // The environment is shared by the whole process; left in place, these variables would feed a
    // later test's request.
    unsetenv("REQUEST_URI");
    unsetenv("QUERY_STRING");
    unsetenv("REQUEST_METHOD");
    std::string text = log.Text();
    EXPECT_NE(text.find("++++ Process [/zatweb?sid=********************************&Password=******&x=1]"),
              std::string::npos) << text;
    EXPECT_NE(text.find("found SID as ********************************"), std::string::npos) << text;
    EXPECT_EQ(text.find(sid), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A form sent with GET has its inputs in the request line, logged before the
// input is parsed: its password input is masked there by the page it belongs
// to, loaded for it (this process has never loaded it): the form its cookie
// names, or the screen its "mcs.name" names (the value the request reads);
// never by the pages of the process's last request.
TEST_F(ContextTest, AFormSentWithGetIsMaskedByItsPage) {
    // Neither "code" nor "field_010" looks like a password by its name, so only the password input
    // in the page's markup can cause the masking. "LOGIN" leads to login.htx by the naming that
    // TemplateName applies.
    fs::create_directories(dir_ + "/htx");
    std::ofstream(dir_ + "/htx/gform.htx") << "<form><input type=\"password\" name=\"code\"></form>";
    std::ofstream(dir_ + "/htx/login.htx") << "<form><input type=\"password\" name=\"field_010\"></form>";
    zPageServerRoot((dir_ + "/").c_str());
    CZbParserIntegrator::SetRegularStorePath(dir_ + "/htx");
    // Built after zPageServerRoot is set, since the form's path in the cookie depends on that
    // root.
    std::string cookie = std::string("LAST_ZATWEB_FORM=") + zPageRelDir((dir_ + "/htx/gform.htx").c_str());
    struct Case { const char* cookie; const char* query; const char* shown; const char* secret; };
    const Case cases[] = {
        {cookie.c_str(), "code=T0PS3CR&x=1", "code=*******&x=1", "T0PS3CR"},
        {nullptr, "mcs.name=LOGIN&field_010=GETPW5555&x=1", "mcs.name=LOGIN&field_010=*********&x=1",
         "GETPW5555"},
        // Named twice: the screen is the one the request reads, named by the
        // last pair.
        {nullptr, "mcs.name=OTHER&field_010=GETPW4444&mcs.name=LOGIN",
         "mcs.name=OTHER&field_010=*********&mcs.name=LOGIN", "GETPW4444"},
    };
    zPageSetPostedPageFinder(&zwgw::NamePostedPages);   // as the gateway's start-up does
    for (const Case& c : cases) {
        std::string uri = std::string("/zatweb?") + c.query;
        if (c.cookie) setenv("HTTP_COOKIE", c.cookie, 1);
        setenv("REQUEST_URI", uri.c_str(), 1);
        setenv("QUERY_STRING", c.query, 1);
        setenv("REQUEST_METHOD", "GET", 1);
        LogCapture log;
        logOptions("tc");
        // Leaves "OTHER" as the screen of the previous request. Code that chose the page from
        // these old fields would miss the password input and log the value in clear.
        zPageGetParsedInput("mcs.name=OTHER", nullptr);   // the last request: another program
        ASSERT_TRUE(zPageAccept());
        CZwApp app;
        EXPECT_TRUE(app.ServeRequest());
        // HTTP_COOKIE is cleared as well, or the first case's form would still be named in the
        // cases that are meant to rely on mcs.name.
        for (const char* name : {"HTTP_COOKIE", "REQUEST_URI", "QUERY_STRING", "REQUEST_METHOD"}) unsetenv(name);
        std::string text = log.Text();
        EXPECT_NE(text.find(std::string("++++ Process [/zatweb?") + c.shown + "]"), std::string::npos) << text;
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    }
    // The finder is a process-wide hook, so it is taken out again for the tests that follow.
    zPageSetPostedPageFinder(nullptr);
}

TEST_F(ContextTest, AConfigurationThatDoesNotReadKeepsTheOneInForce) {
    UseConfigFile("z.conf", "<?xml version=\"1.0\"?>\n<ZwConf><ServerAdmin VALUE=\"first\"/>"
                            "<MaxSessions VALUE=\"none\"/></ZwConf>\n");
    LogCapture log;
    StderrCapture err;
    ASSERT_EQ(ctx_.LoadConfiguration(), 0);
    EXPECT_EQ(ctx_.GetServerAdmin(), "first");
    // "none" is not a number, so MaxSessions takes its default of 1024 and one note records it;
    // the load itself still succeeds with 0.
    EXPECT_EQ(ctx_.GetMaxSessions(), 1024);
    ASSERT_EQ(ctx_.GetNotes().size(), 1u);

    std::string path = zwgw::sConfFile;
    struct Case { const char* text; int status; const char* why; };
    const Case cases[] = {
        {"<ZwConf><ServerAdmin VALUE=\"second\"/><ZwConf", -6, "ends before its element <ZwConf> is closed"},
        {"<ZwConf><ServerAdmin VALUE=\"second\" x/></ZwConf>", -6, "does not parse"},
        {nullptr, -3001, "cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        if (c.text)
            std::ofstream(path) << c.text;
        else
            fs::remove(path);
        // In the first two cases the ServerAdmin "second" comes before or at the fault, so a
        // reader that wrote straight into the live settings would be caught by the next check.
        // Broken text gives -6, a file that cannot be opened -3001.
        EXPECT_EQ(ctx_.LoadConfiguration(), c.status);
        EXPECT_EQ(ctx_.GetServerAdmin(), "first");
        EXPECT_TRUE(log.Has("Config: " + path + " " + c.why)) << log.Text();
        EXPECT_TRUE(log.Has("Status " + std::to_string(c.status) + " parsing " + path)) << log.Text();
    }
    // A file that reads is taken as a fresh start takes it: what it no longer
    // names is back at its default.
    std::ofstream(path) << "<ZwConf><MaxUsage VALUE=\"5\"/></ZwConf>";
    ASSERT_EQ(ctx_.LoadConfiguration(), 0);
    EXPECT_EQ(ctx_.GetServerAdmin(), "");
    EXPECT_EQ(ctx_.GetMaxUsage(), 5);
    // The note about MaxSessions belonged to the first file and must not outlive it.
    EXPECT_TRUE(ctx_.GetNotes().empty());
}

// A second change of the file within the same second is seen by the
// worker's check as well.
TEST_F(ContextTest, ASecondChangeWithinOneSecondIsSeen) {
    // The using declaration makes ReloadDue callable from the test.
    struct Worker : CZwServerContext {
        using CZwServerContext::ReloadDue;
    } worker;
    UseConfigFile("z.conf", "<ZwConf/>");
    // Sets access and modification time to the same whole second with chosen nanoseconds. Going
    // from 100 to 200 changes nothing in the seconds field, so a check that compares seconds alone
    // would miss it.
    auto touch = [](long nanoseconds) {
        struct timespec t[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
        return utimensat(AT_FDCWD, zwgw::sConfFile, t, 0);
    };
    // The time is set before loading, because ReloadDue compares the file with what the load saw.
    ASSERT_EQ(touch(100), 0);
    ASSERT_EQ(worker.LoadConfiguration(), 0);
    EXPECT_FALSE(worker.ReloadDue());
    ASSERT_EQ(touch(200), 0);
    EXPECT_TRUE(worker.ReloadDue());
}

TEST_F(ContextTest, StartUpFailuresAreToldOnStandardError) {
    struct Case { const char* file; const char* text; int status; const char* why; };
    const Case cases[] = {
        {"missing.conf", nullptr, -3001, "cannot be opened: No such file or directory"},
        {"dir.conf", nullptr, -6, "is not a regular file"},
        {"decl.conf", "<?xml version=\"1.0\"?><ZwConf><MaxUsage VALUE=\"7\"></ZwConf", -6, "does not parse"},
    };
    // "dir.conf" exists but is a directory, and "missing.conf" is never created; both have a null
    // text, so the loop writes no file for them.
    fs::create_directory(dir_ + "/dir.conf");
    for (const Case& c : cases) {
        if (c.text) std::ofstream(dir_ + "/" + c.file) << c.text;
        snprintf(zwgw::sConfFile, sizeof zwgw::sConfFile, "%s/%s", dir_.c_str(), c.file);
        // A new capture for each case, so a message from an earlier case cannot satisfy a later
        // check.
        StderrCapture err;
        EXPECT_EQ(ctx_.Init(false), c.status) << c.file;
        std::string text = err.Text();
        std::string path = dir_ + "/" + c.file;
        EXPECT_NE(text.find(": Config: " + path + " " + c.why), std::string::npos) << text;
        EXPECT_NE(text.find(": Status " + std::to_string(c.status) + " parsing " + path + "\n"),
                  std::string::npos) << text;
    }
}

// An empty name passes, so this check does not show that a name was given; a request without a
// transaction is refused separately, as the "x=1" case above shows.
TEST(IsNameText, NameCharactersOnly) {
    EXPECT_TRUE(CZwServerContext::IsNameText("DEMO_1$#@-."));
    EXPECT_TRUE(CZwServerContext::IsNameText(""));
    for (const char* bad : {"A B", "A<B", "A/B", "A\"B", "A\nB", "A%B"})
        EXPECT_FALSE(CZwServerContext::IsNameText(bad)) << bad;
}

TEST(ErrorLoader, ItemsOfTheErrorRecord) {
    // Without a record the loader returns -3002 and does not touch the null pointer.
    EXPECT_EQ(CZwErrorLoader(nullptr).LoadErrorFields(-7, "x"), -3002);
    CDataRecord record;
    record.InitializeRecord();
    ASSERT_EQ(CZwErrorLoader(&record).LoadErrorFields(-1009, "ops@example.com"), 0);
    struct Case { const char* name; const char* value; };
    // err.code holds the result passed in, while the other codes are fixed values under a name.
    // With -1009 passed in, err.code equals err.commclosed, which is how a page can tell which
    // failure it shows.
    const Case cases[] = {{"err.administrator", "ops@example.com"}, {"err.code", "-1009"},
                          {"err.configurationchanged", "2"},   {"err.commclosed", "-1009"},
                          {"err.zatnomem", "-5007"}};
    for (const Case& c : cases) {
        CDataItem* item = record.FindItem(c.name);
        ASSERT_NE(item, nullptr) << c.name;
        std::string value;
        item->GetDefault(value);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        EXPECT_EQ(value, c.value) << c.name;
    }
    // The header, then administrator X(50), code X(6) and the 51 named codes X(6).
    EXPECT_EQ(record.GetRecordLength(), 20u + 50 + 6 + 51 * 6);
}
