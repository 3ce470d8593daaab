// CZbParserIntegrator: template search order, page filling with screen data and
// page values, and the posted form read back into the screen data.
#include "ZbParserIntegrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KivMcsHdr.h"
#include "ZwBuffer.h"
#include "ZwConfigParser.h"
#include "tests/support/fcgi_capture.h"
#include "tests/support/log_capture.h"
#include "zpage/settings.h"
#include "zpage/template.h"
#include "zpage/zpage.h"

namespace fs = std::filesystem;

namespace {

class ParserIntegratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zbpiXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        for (const char* d : {"alt", "reg", "cache"}) fs::create_directory(dir_ + "/" + d);
        CZbParserIntegrator::SetAlternateStorePath("");
        CZbParserIntegrator::SetRegularStorePath(dir_ + "/reg");
        CZbParserIntegrator::SetCachePath(dir_ + "/cache");
        fcgicap::reset();
    }
    void TearDown() override {
        CZbParserIntegrator::ExitZPage();
        zPageTemplateCache(409600);   // the engine's start-up budget again
        CZbParserIntegrator::SetAlternateStorePath("");
        CZbParserIntegrator::SetRegularStorePath("");
        CZbParserIntegrator::SetCachePath("");
        fs::remove_all(dir_);
    }
    void Write(const std::string& rel, const std::string& text) {
        std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
    }
    // A page template with a field table of A X(4), B X(3), C X(3): 10 bytes.
    void WritePage(const std::string& store, const std::string& name, const std::string& text) {
        Write(store + "/" + name + ".htx", text);
        Write(store + "/" + name + ".t3i",
              "<records><record type=\"main\">"
              "<field name=\"A\" mask=\"X(4)\"/><field name=\"B\" mask=\"X(3)\"/>"
              "<field name=\"C\" mask=\"X(3)\"/></record></records>\n");
    }
    std::string dir_;
};

// The 20-byte MCS header followed by data.
CBuffer Screen(uint16_t size, char filler, uint16_t count, const std::string& data) {
    CBuffer b;
    b.AddCobolString("FORM1", 8);
    b.AddCobolString("", 4);
    b << ' ' << ' ' << size << ' ' << filler << count;
    b.AddChars(data.data(), static_cast<int>(data.size()));
    return b;
}

}  // namespace

TEST_F(ParserIntegratorTest, SearchOrderOfTheStores) {
    Write("reg/both.htx", "r");
    Write("alt/both.htx", "a");
    Write("cache/cached.htx", "c");
    fs::create_directory(dir_ + "/reg/dir.htx");

    struct Case { bool alternate; const char* name; int result; std::string path; };
    const Case cases[] = {
        {true, "both.htx", 0, dir_ + "/alt/both.htx"},
        {false, "both.htx", 0, dir_ + "/reg/both.htx"},
        {true, "cached.htx", 0, dir_ + "/cache/cached.htx"},
        {false, "missing.htx", -2, "missing.htx"},
        {false, "dir.htx", -6, "dir.htx"},
    };
    for (const Case& c : cases) {
        CZbParserIntegrator::SetAlternateStorePath(c.alternate ? dir_ + "/alt" : "");
        std::string name = c.name;
        EXPECT_EQ(CZbParserIntegrator::FindTemplateFile(name), c.result) << c.name;
        EXPECT_EQ(name, c.path) << c.name;
    }
    // A configured absolute path is taken as it is.
    std::string absolute = dir_ + "/cache/cached.htx";
    EXPECT_EQ(CZbParserIntegrator::FindTemplateFile(absolute), 0);
    EXPECT_EQ(absolute, dir_ + "/cache/cached.htx");
}

TEST_F(ParserIntegratorTest, AnEmptyCacheIsTheWorkingDirectory) {
    // With no Cache configured the converter writes into the working
    // directory; the search finds what it wrote there.
    Write("cache/conv.htx", "c");
    std::string home = fs::current_path();
    fs::current_path(dir_ + "/cache");
    CZbParserIntegrator::SetCachePath("");
    fs::current_path(home);
    std::string name = "conv.htx";
    EXPECT_EQ(CZbParserIntegrator::FindTemplateFile(name), 0);
    EXPECT_EQ(name, dir_ + "/cache/conv.htx");
}

TEST_F(ParserIntegratorTest, AFoundTemplateThatChangesIsSearchedAgain) {
    // Where a name was found is remembered; a file that went away, or that
    // is no longer a regular file, sends the name through the whole search.
    auto find = [](std::string name, std::string* path = nullptr) {
        int r = CZbParserIntegrator::FindTemplateFile(name);
        if (path) *path = name;
        return r;
    };
    std::string path;
    Write("cache/seen.htx", "c");
    ASSERT_EQ(find("seen.htx", &path), 0);
    EXPECT_EQ(path, dir_ + "/cache/seen.htx");
    fs::remove(dir_ + "/cache/seen.htx");
    EXPECT_EQ(find("seen.htx"), -2);   // a removed converted template is converted again
    Write("reg/seen.htx", "r");
    Write("cache/seen.htx", "c");
    ASSERT_EQ(find("seen.htx", &path), 0);
    EXPECT_EQ(path, dir_ + "/reg/seen.htx");
    fs::remove(dir_ + "/reg/seen.htx");
    fs::create_directory(dir_ + "/reg/seen.htx");
    EXPECT_EQ(find("seen.htx"), -6);
    // Found through other stores, the name is another one.
    CZbParserIntegrator::SetRegularStorePath(dir_ + "/alt");
    ASSERT_EQ(find("seen.htx", &path), 0);
    EXPECT_EQ(path, dir_ + "/cache/seen.htx");
}

// A request uses its screen's template twice (the form read back, then the
// page filled): the file is looked at once for both.  A template removed
// meanwhile is searched for (and, in the gateway, converted) again by the
// next request.
TEST_F(ParserIntegratorTest, ATemplateIsLookedAtOnceARequest) {
    auto fill = [&]() {
        fcgicap::clearOutput();
        CBuffer screen = Screen(10, ' ', 10, "AAAABBBCCC");
        CZbParserIntegrator page(nullptr, &screen, "");
        return page.OpenFile("form1.htx", true, true);
    };
    auto nextRequest = []() {
        zPageFinish();
        return zPageAccept();
    };
    WritePage("cache", "form1", "<p>one</p>");
    ASSERT_EQ(1, nextRequest());
    ASSERT_EQ(0, fill());
    fs::remove(dir_ + "/cache/form1.htx");
    ASSERT_EQ(0, fill());
    EXPECT_NE(fcgicap::output().find("<p>one</p>"), std::string::npos) << fcgicap::output();

    ASSERT_EQ(1, nextRequest());
    EXPECT_EQ(-2, fill());
    zPageFinish();
}

TEST_F(ParserIntegratorTest, AFifoNamedLikeATemplateIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo((dir_ + "/reg/pipe.htx").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir_ + "/pipe.conf").c_str(), 0600), 0);
    alarm(120);   // a blocking open would hang here: end the test program instead
    std::string name = "pipe.htx";
    EXPECT_EQ(CZbParserIntegrator::FindTemplateFile(name), -6);
    std::string absolute = dir_ + "/reg/pipe.htx";
    EXPECT_EQ(CZbParserIntegrator::FindTemplateFile(absolute), -6);
    CZwConfigParser config;
    std::string why;
    EXPECT_EQ(CZbParserIntegrator(&config).OpenConfigFile(dir_ + "/pipe.conf", &why), -6);
    EXPECT_EQ(why, "is not a regular file");
    alarm(0);
}

TEST_F(ParserIntegratorTest, PageShowsScreenDataValuesAndPadsToTheTemplateSize) {
    CZbParserIntegrator::InitZPage();
    WritePage("reg", "form1",
              "<p>\\{pib.transaction}|\\{A}|\\{B}|\\{mcs.activefield}|\\{cda.text}|"
              "\\{mcs.error}|\\{err.CommClosed}</p>");
    T3IVALUES values;
    values.strTransaction = "ORDERS";
    values.strSessionId = "0123456789abcdef0123456789abcdef";
    // The header says 4 bytes; the template's record is 10: 6 fillers follow.
    CBuffer screen = Screen(4, '*', 7, "JOHNdoe");
    CBuffer cda("HELLO", 5);
    {
        CZbParserIntegrator page(&values, &screen, "Bad input");
        page.SetSelectedField(2);
        page.SetCda(&cda);
        ASSERT_EQ(page.OpenFile("form1.htx", true, true), 0);
    }
    EXPECT_EQ(screen.GetLength(), 20 + 7 + 6);
    EXPECT_EQ(std::string(screen.GetBuffer() + 27, 6), "******");
    EXPECT_NE(fcgicap::output().find("<p>ORDERS|JOHN|doe|C|HELLO|Bad input|-1009</p>"),
              std::string::npos)
        << fcgicap::output();

    fcgicap::clearOutput();
    CZbParserIntegrator page(&values, &screen, "");
    page.SetSelectedField(-1);
    ASSERT_EQ(page.OpenFile("form1.htx", true, true), 0);
    EXPECT_NE(fcgicap::output().find("<p>ORDERS|JOHN|doe||||-1009</p>"), std::string::npos)
        << fcgicap::output();
}

TEST_F(ParserIntegratorTest, FormReadBackStaysInsideTheBufferWhateverTheHeaderSays) {
    WritePage("reg", "form1", "x");
    // A record of 307 bytes: longer than the storage a bare header comes in.
    Write("reg/wide.htx", "x");
    Write("reg/wide.t3i",
          "<records><record type=\"main\">"
          "<field name=\"A\" mask=\"X(4)\"/><field name=\"B\" mask=\"X(3)\"/>"
          "<field name=\"C\" mask=\"X(300)\"/></record></records>\n");
    zPageGetParsedInput("A=WXYZ&B=abc", nullptr);
    // Forged headers with no data behind them.  A size of at least the
    // record's adds no filler, so only the lengthening of the buffer keeps
    // the read-back inside it.
    const struct { const char* page; uint16_t size, count; int record; } cases[] = {
        {"form1.htx", 0, 65535, 10}, {"wide.htx", 307, 0, 307}, {"wide.htx", 65535, 0, 307}};
    for (const auto& c : cases) {
        CBuffer screen = Screen(c.size, ' ', c.count, "");
        CZbParserIntegrator reader(nullptr, &screen, "");
        ASSERT_EQ(reader.OpenFile(c.page, false, true), 0) << c.page << " " << c.size;
        ASSERT_EQ(screen.GetLength(), 20 + c.record) << c.page << " " << c.size;
        EXPECT_EQ(std::string(screen.GetBuffer(), 8), "FORM1   ");
        EXPECT_EQ(std::string(screen.GetBuffer() + 20, 7), "WXYZabc") << c.page << " " << c.size;
    }
}

TEST_F(ParserIntegratorTest, AnEmptyCdaIsAnEmptyText) {
    Write("reg/bye.htx", "<p>[\\{cda.text}]</p>");
    LogCapture log;
    CBuffer screen;
    CBuffer cda;
    CZbParserIntegrator page(nullptr, &screen, "");
    page.SetCda(&cda);
    ASSERT_EQ(page.OpenFile("bye.htx", true, false), 0);
    EXPECT_NE(fcgicap::output().find("<p>[]</p>"), std::string::npos) << fcgicap::output();
    EXPECT_FALSE(log.Has("asserted")) << log.Text();
}

TEST_F(ParserIntegratorTest, Failures) {
    Write("reg/plain.htx", "no field table");
    CBuffer screen = Screen(0, ' ', 0, "");
    CZbParserIntegrator page(nullptr, &screen, "");
    EXPECT_EQ(page.OpenFile("nothere.htx", true, true), -2);
    EXPECT_EQ(page.OpenFile("plain.htx", false, true), -3000);   // read-back needs a field table
    EXPECT_EQ(page.OpenFile("plain.htx", true, false), 0);
}

TEST_F(ParserIntegratorTest, ConfigurationMode) {
    Write("z.conf", "<ZwConf><ServerAdmin VALUE=\"ops\"/><MaxUsage VALUE=\"7\"/></ZwConf>");
    CZwConfigParser config;
    CZbParserIntegrator reader(&config);
    EXPECT_EQ(reader.OpenFile(dir_ + "/z.conf", false, false), 0);
    EXPECT_EQ(config.GetServerAdmin(), "ops");
    EXPECT_EQ(config.GetMaxUsage(), 7);
    EXPECT_EQ(reader.OpenFile(dir_ + "/none.conf", false, false), -3001);
}

TEST_F(ParserIntegratorTest, AConfigurationFileIsReadWholeOrNotAtAll) {
    const std::string good = "<ZwConf><ServerRoot VALUE=\"/srv/new\"/><MaxUsage VALUE=\"7\"/></ZwConf>\n";
    struct Case { const char* file; std::string text; int status; const char* why; };
    const Case cases[] = {
        {"decl.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + good, 0, ""},
        {"bom.conf", "\xEF\xBB\xBF  <?xml version='1.0'?>" + good, 0, ""},
        {"plain.conf", good, 0, ""},
        {"none.conf", "", -3001, "cannot be opened: No such file or directory"},
        {"dir.conf", "", -6, "is not a regular file"},
        {"empty.conf", "", -6, "holds no configuration"},
        {"comment.conf", "<!-- nothing -->\n", -6, "holds no configuration"},
        {"pi.conf", "<?other x?>" + good, -6, "does not parse: an attribute without \"=\""},
        {"attr.conf", "<ZwConf><MaxUsage VALUE=\"7\" broken/></ZwConf>", -6,
         "does not parse: an attribute without \"=\""},
        {"end.conf", "<ZwConf><MaxUsage VALUE=\"7\"/></Other>", -6,
         "does not parse: an end tag that does not match its element"},
        {"cut.conf", good.substr(0, good.size() - 10), -6, "ends before its element <ZwConf> is closed"},
        {"cut2.conf", "<ZwConf><MaxUsage VALUE=\"7\"", -6, "ends before its element <MaxUsage> is closed"},
    };
    fs::create_directory(dir_ + "/dir.conf");
    for (const Case& c : cases) {
        if (c.status != -3001 && std::string(c.file) != "dir.conf") Write(c.file, c.text);
        zPageServerRoot("/srv/old");
        CZwConfigParser config;
        std::string why = "?";
        EXPECT_EQ(CZbParserIntegrator(&config).OpenConfigFile(dir_ + "/" + c.file, &why), c.status)
            << c.file;
        EXPECT_EQ(why, c.why) << c.file;
        // Nothing of a file that is refused is taken, the engine's settings included.
        EXPECT_EQ(config.GetMaxUsage(), c.status == 0 ? 7 : 16000) << c.file;
        EXPECT_STREQ(zPageServerRoot(nullptr), c.status == 0 ? "/srv/new/" : "/srv/old/") << c.file;
    }
    zPageServerRoot("/usr/local/zatweb/");
}
