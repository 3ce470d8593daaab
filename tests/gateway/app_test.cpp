// The request loop's URL cutting, template naming, the request context's early
// answers and the built-in error page.
#include "ZwApp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZbParserIntegrator.h"
#include "tests/support/fcgi_capture.h"
#include "zpage/zpage.h"

namespace fs = std::filesystem;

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
    for (const Case& c : cases) {
        std::string first, full, tran;
        CZwApp::SplitUri(c.uri, first, full, tran);
        EXPECT_EQ(first, c.first) << c.uri;
        EXPECT_EQ(full, c.full) << c.uri;
        EXPECT_EQ(tran, c.tran) << c.uri;
    }
}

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

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zwctxXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        fcgicap::reset();
        zwgw::sSessId = "SID";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Configure(const std::string& body) {
        std::ofstream(dir_ + "/z.conf") << "<ZwConf>" << body << "</ZwConf>";
        ctx_.Reset();
        ASSERT_EQ(CZbParserIntegrator(&ctx_).OpenConfigFile(dir_ + "/z.conf"), 0);
    }
    std::string Body() {
        const std::string& out = fcgicap::output();
        size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? out : out.substr(at + 4);
    }
    // Runs the request context on decoded input, as the loop does.
    void Request(const char* input, const std::string& uriTransaction = "") {
        zPageGetParsedInput(input, nullptr);
        ctx_.ProcessRequest(uriTransaction, "/zatweb", "", "", input, false, 0);
        ctx_.OnEndRequest();
    }
    std::string dir_;
    CZwServerContext ctx_;
};

const char kPlain[] =
    "<html><head><title>Application Terminated</title></head>\n<body>\n"
    "<p align=\"center\">Application DEMO ended with code -1009</p>\n</body></html>\n";

}  // namespace

TEST_F(ContextTest, BuiltInErrorPage) {
    Configure("");
    ctx_.GetConversation().SetTransaction("DEMO", nullptr, nullptr);
    ctx_.OutputErrorFile(-1009);
    EXPECT_EQ(fcgicap::output(),
              std::string("Content-type: text/html\r\nCache-Control: no-cache\r\n\r\n") + kPlain);

    fcgicap::reset();
    Configure("<ServerAdmin VALUE=\"ops@example.com\"/><DefaultStylesheet VALUE=\"/css/a.css\"/>");
    ctx_.GetConversation().SetTransaction("DEMO", nullptr, nullptr);
    ctx_.OutputErrorFile(-1009);
    EXPECT_EQ(Body(),
              "<html><head><title>Application Terminated</title><link rel=\"stylesheet\" "
              "type=\"text/css\" href=\"/css/a.css\"></head>\n<body>\n"
              "<p align=\"center\">Application DEMO ended with code -1009</p>\n"
              "<p align=\"center\">More information could be available in the Web Server log "
              "file.<br>\nTo report this error, please contact Web Master at<br>\n"
              "<a href=\"mailto:ops@example.com\">ops@example.com</a><br>\n"
              "Please describe what you were doing at the time that the error occured.</p>\n"
              "</body></html>\n");

    // A notice is no failure: no contact paragraph.
    fcgicap::reset();
    ctx_.OutputErrorFile(1001);
    EXPECT_EQ(Body().find("More information"), std::string::npos);
}

TEST_F(ContextTest, EarlyAnswersNeverReachTheHost) {
    Configure("<Locap NAME=\"SIM1\" ADDRESS=\"127.0.0.1\" PORT=\"1\" DEFAULT=\"yes\"/>");
    struct Case { const char* input; const char* shows; };
    const Case cases[] = {
        {"x=1", "Application  ended with code -7"},
        {"pib.transaction=%3Cb%3Ex", "Application &lt;b&gt;x ended with code -7"},
        {"pib.transaction=DEMO&pib.locap=nowhere", "Application DEMO ended with code -1006"},
        {"pib.transaction=DEMO&pib.locap=a%22b", "ended with code -7"},
    };
    for (const Case& c : cases) {
        fcgicap::reset();
        Request(c.input);
        EXPECT_NE(Body().find(c.shows), std::string::npos) << c.input << "\n" << Body();
        EXPECT_EQ(Body().find("<b>"), std::string::npos) << c.input;
    }
}

TEST(IsNameText, NameCharactersOnly) {
    EXPECT_TRUE(CZwServerContext::IsNameText("DEMO_1$#@-."));
    EXPECT_TRUE(CZwServerContext::IsNameText(""));
    for (const char* bad : {"A B", "A<B", "A/B", "A\"B", "A\nB", "A%B"})
        EXPECT_FALSE(CZwServerContext::IsNameText(bad)) << bad;
}

TEST(ErrorLoader, ItemsOfTheErrorRecord) {
    EXPECT_EQ(CZwErrorLoader(nullptr).LoadErrorFields(-7, "x"), -3002);
    CDataRecord record;
    record.InitializeRecord();
    ASSERT_EQ(CZwErrorLoader(&record).LoadErrorFields(-1009, "ops@example.com"), 0);
    struct Case { const char* name; const char* value; };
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
