// The editor's request side: form-body parsing, the page frame, the dispatch
// on "nextaction" and who may save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "editor_fixture.h"

using edtest::EditorTest;
using edtest::ReadFile;
using edtest::WriteFile;

namespace {

RequestMap Parse(const std::string& body) {
    std::istringstream in(body);
    std::ostringstream out, err;
    RequestMap map;
    map["stale"] = "from an earlier request";
    ParseRequest(in, out, err, map);
    return map;
}

const char kHead[] =
    "Content-type: text/html\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "<html>\n"
    "<head><title>Zatweb Configuration Display</title></head>\n"
    "<body>\n";
const char kTail[] = "</body>\n</html>\n";
const char kSaveError[] = "<br>zwconfig: Error: Can't save config file!<br>";

const char kSmallConf[] =
    "<ZwConf>\n"
    "  <ServerRoot VALUE=\"/srv/old\"/>\n"
    "  <Locap NAME=\"a\" ADDRESS=\"h\" PORT=\"1\"/>\n"
    "</ZwConf>\n";

}  // namespace

TEST(ParseRequest, FieldsAndValues) {
    const std::string v4095(4095, 'v'), n4095(4095, 'n');
    struct Case {
        const char* what;
        std::string body;
        RequestMap expected;
    } cases[] = {
        {"empty body", "", {}},
        {"first value of a name stays", "a=1&a=2", {{"a", "1"}}},
        {"percent escapes", "v=50%25&w=%3c%3E", {{"v", "50%"}, {"w", "<>"}}},
        {"plus is a blank, %2B a plus", "v=Web+Master&w=a%2Bb+", {{"v", "Web Master"}, {"w", "a+b "}}},
        {"names are not decoded", "a%41=1", {{"a%41", "1"}}},
        {"empty name and value", "=x&y=", {{"", "x"}, {"y", ""}}},
        {"broken escapes stay", "a=%zz&b=%4&c=%", {{"a", "%zz"}, {"b", "%4"}, {"c", "%"}}},
        {"name without = at the end is dropped", "a=1&b", {{"a", "1"}}},
        {"longest name and value", n4095 + "=" + v4095 + "&z=1", {{n4095, v4095}, {"z", "1"}}},
        {"overlong name ends the form", "a=1&" + n4095 + "x=2&z=3", {{"a", "1"}}},
        {"overlong value is cut and ends the form", "a=" + v4095 + "xy&z=3", {{"a", v4095}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Parse(c.body)) << c.what;
}

TEST(ParseRequest, EscapeAtTheEndOfAValueReadsNothingBeyondIt) {
    EXPECT_EQ((RequestMap{{"a", "x%4"}, {"b", "%"}}), Parse("a=x%4&b=%"));
}

TEST(ConfigPath, TestPathWinsWhenSetAndNotEmpty) {
    struct Case {
        const char* path;
        const char* test;
        const char* expected;
    } cases[] = {
        {"/a.conf", nullptr, "/a.conf"},
        {"/a.conf", "", "/a.conf"},
        {"/a.conf", "/t.conf", "/t.conf"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        c.path ? setenv("ZATWEBCONFPATH", c.path, 1) : unsetenv("ZATWEBCONFPATH");
        c.test ? setenv("ZATWEBCONFPATHTEST", c.test, 1) : unsetenv("ZATWEBCONFPATHTEST");
        EXPECT_EQ(c.expected, ConfigPathFromEnvironment());
    }
    unsetenv("ZATWEBCONFPATH");
    unsetenv("ZATWEBCONFPATHTEST");
}

TEST_F(EditorTest, NoConfigurationPathGivesOnlyTheErrorText) {
    m_conf.clear();
    EXPECT_EQ(std::string(kHead) +
                  "zatconfig: Error: path to the zatweb config file is not set in the web server "
                  "configuration!" +
                  kTail,
              Page("nextaction=write_file"));
}

TEST_F(EditorTest, UnknownActionIsEchoedEscaped) {
    WriteFile(m_conf, kSmallConf);
    EXPECT_EQ(std::string(kHead) +
                  "<h2>zatconfig: error dispatch request, unknown action [nowrite]</h2>\n" + kTail,
              Page("nextaction=nowrite"));
    EXPECT_EQ(std::string(kHead) +
                  "<h2>zatconfig: error dispatch request, unknown action [&lt;b&gt;&amp;&quot;]</h2>\n" +
                  kTail,
              Page("nextaction=%3Cb%3E%26%22"));
}

TEST_F(EditorTest, ReadShowsTheFormForEmptyBodyAndReadFile) {
    WriteFile(m_conf, kSmallConf);
    for (const char* body : {"", "nextaction=read_file"}) {
        std::string page = Page(body, {"REQUEST_METHOD=GET"});
        EXPECT_EQ(0u, page.find(kHead)) << body;
        EXPECT_NE(std::string::npos, page.find("<form action=\"/cgi-bin/zatwebconfig\" method=\"post\">\n"));
        EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">"));
        EXPECT_EQ(page.size() - strlen(kTail), page.rfind(std::string("</form>\n") + kTail) + 8);
    }
}

TEST_F(EditorTest, UnreadableFileGivesTheReadError) {
    EXPECT_EQ(std::string(kHead) + "<br>Can't read config file!<br>" + kTail, Page(""));
}

TEST_F(EditorTest, PostedConfigFileAndScriptNameAreIgnored) {
    WriteFile(m_conf, kSmallConf);
    WriteFile(m_dir + "/other.conf", "<ZwConf><ServerRoot VALUE=\"/srv/other\"/></ZwConf>\n");
    std::string page = Page("ConfigFile=" + m_dir + "/other.conf&ScriptName=http://evil/");
    EXPECT_NE(std::string::npos, page.find("<form action=\"/cgi-bin/zatwebconfig\""));
    EXPECT_NE(std::string::npos, page.find("<b>Config file:</b> " + m_conf + "</font>"));
    EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">"));

    Page(SaveBody("&ConfigFile=" + m_dir + "/other.conf"));
    EXPECT_EQ("<ZwConf><ServerRoot VALUE=\"/srv/other\"/></ZwConf>\n", ReadFile(m_dir + "/other.conf"));
    EXPECT_NE(std::string::npos, ReadFile(m_conf).find("<ServerRoot value=\"/srv/z\"/>"));
}

TEST_F(EditorTest, SaveOnlyByPostFromTheSameSite) {
    // A stock nginx passes HTTP_HOST without the port the browser used.
    const std::string post = "REQUEST_METHOD=POST";
    struct Case {
        std::vector<std::string> params;
        const char* refused;   // what the reason names; null: saves
    } cases[] = {
        {{post}, nullptr},
        {{post, "HTTP_HOST=cfg.example:8080", "HTTP_ORIGIN=https://cfg.example:8080"}, nullptr},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://CFG.example/cgi-bin/zatwebconfig?x"}, nullptr},
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=8080", "HTTP_ORIGIN=http://127.0.0.1:8080"}, nullptr},
        {{post, "HTTP_HOST=127.0.0.1", "HTTP_ORIGIN=http://127.0.0.1:8080"}, nullptr},
        {{post, "HTTP_HOST=cfg.example:8080", "SERVER_PORT=80", "HTTP_ORIGIN=https://cfg.example"}, nullptr},
        {{post, "HTTP_HOST=[::1]", "SERVER_PORT=8080", "HTTP_ORIGIN=http://[::1]:8080"}, nullptr},
        {{"REQUEST_METHOD=GET"}, "not a POST"},
        {{}, "not a POST"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=https://evil.example"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=null"}, "names no site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=https://cfg.example.evil"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://evil.example/cfg.example"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://cfg.example@evil.example/"}, "another site"},
        {{post, "HTTP_ORIGIN=https://cfg.example"}, "names no host"},
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=8080", "HTTP_ORIGIN=http://127.0.0.1:9090"}, "another port"},
        {{post, "HTTP_HOST=cfg.example:8080", "SERVER_PORT=8080", "HTTP_ORIGIN=http://cfg.example:8081"}, "another port"},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, kSmallConf);
        std::string page = Page(SaveBody(""), c.params);
        std::string what = c.params.empty() ? "no method" : c.params.back();
        if (!c.refused) {
            EXPECT_EQ(std::string(kHead) + "<br>zwconfig: Config file saved.<br>\n\n<h2>",
                      page.substr(0, strlen(kHead) + 42)) << what;
            EXPECT_NE(std::string::npos, page.find("value=\"/srv/z\">")) << what;   // the form, as saved
            EXPECT_EQ("", m_err) << what;
        } else {
            EXPECT_EQ(0u, page.find(std::string(kHead) + kSaveError + "\n")) << what;
            EXPECT_NE(std::string::npos, page.find(c.refused)) << what << page;
            EXPECT_EQ(std::string::npos, page.find("<form")) << what;
            EXPECT_EQ(kSmallConf, ReadFile(m_conf)) << what;
            // The refusal is logged with its reason and whom it came from.
            EXPECT_NE(std::string::npos, m_err.find(" zatwebconfig[")) << what;
            EXPECT_NE(std::string::npos, m_err.find(m_conf + " not saved (request from an unknown address): "))
                << what << m_err;
            EXPECT_NE(std::string::npos, m_err.find(c.refused)) << what;
            EXPECT_EQ(m_err.size() - 1, m_err.find('\n')) << what;
        }
    }
}

TEST_F(EditorTest, FailedSaveGivesTheErrorTextAndTheReason) {
    WriteFile(m_conf, kSmallConf);
    EXPECT_EQ(std::string(kHead) + kSaveError + "\nthe field ServerAdmin is missing<br>\n" + kTail,
              Page("nextaction=write_file&ServerRoot=/x", {"REQUEST_METHOD=POST", "REMOTE_ADDR=10.1.2.3",
                                                           "REMOTE_USER=ann"}));
    EXPECT_EQ(kSmallConf, ReadFile(m_conf));
    EXPECT_NE(std::string::npos,
              m_err.find(" not saved (request from ann at 10.1.2.3): the field ServerAdmin is missing\n"));

    // A reason that quotes the request is escaped in the page and made
    // printable in the log.
    Page(SaveBody(""), {"REQUEST_METHOD=POST", "HTTP_HOST=h", "HTTP_ORIGIN=http://<b>\x01/"});
    EXPECT_NE(std::string::npos, m_err.find("Origin \"http://<b>?/\" is another site than h\n")) << m_err;
}
