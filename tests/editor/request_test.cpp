// The editor's request side: form-body parsing, the page frame, the dispatch
// on "nextaction" and who may save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "editor_fixture.h"

using edtest::EditorTest;
using edtest::WriteFile;

namespace {

// Drives the request code inside the test process, from single functions up to whole pages. Parse
// hands a body to ParseRequest with a leftover entry in the map, so the expected maps match only
// if old fields are cleared first. The fixture tests write the configuration to m_conf, call Page
// with a body and web server parameters, then compare three results: the returned page, the log
// text in m_err, which holds the last request's lines, and the file afterwards. Refusals are
// checked in all three, because a refused save must explain itself, be logged and leave the file
// as it was.
RequestMap Parse(const std::string& body) {
    std::istringstream in(body);
    std::ostringstream out, err;
    RequestMap map;
    map["stale"] = "from an earlier request";
    ParseRequest(in, out, err, map);
    return map;
}

// Every page is expected to start with exactly these bytes. A successful answer has no status line
// before them, which under CGI means 200; refusals put one of the status constants in front.
const char kHead[] =
    "Content-type: text/html; charset=ISO-8859-1\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\n"
    "<title>Zatweb Configuration Display</title>\n"
    "<style>\n"
    "h1 { color: teal; font-size: 1.5em; }\n"
    "label, b { color: blue; }\n"
    ".file { color: #808080; font-size: smaller; }\n"
    ".file b { color: inherit; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";
const char kTail[] = "</body>\n</html>\n";
const char kSaveError[] = "<br>zwconfig: Error: Can't save config file!<br>";
// The status lines of a save refused for who asks, for what it posts, and
// of one the file did not take.
const char kForbidden[] = "Status: 403 Forbidden\r\n";
const char kBadRequest[] = "Status: 400 Bad Request\r\n";
const char kServerError[] = "Status: 500 Internal Server Error\r\n";

// The old root differs from the /srv/z that SaveBody posts, so a page or file shows at once
// whether the old or the new settings are in it.
const char kSmallConf[] =
    "<ZwConf>\n"
    "  <ServerRoot VALUE=\"/srv/old\"/>\n"
    "  <Locap NAME=\"a\" ADDRESS=\"h\" PORT=\"1\"/>\n"
    "</ZwConf>\n";

}  // namespace

// Names and values may be 4095 characters long. A value of 4097 is cut to its first 4095, whereas
// a name of 4096 is dropped together with its value, since a shortened name could pass for another
// field. In both cases parsing resumes at the next ampersand, so z=3 still arrives.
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
        {"overlong name is left out with its value", "a=1&" + n4095 + "x=2&z=3", {{"a", "1"}, {"z", "3"}}},
        {"overlong value is cut", "a=" + v4095 + "xy&z=3", {{"a", v4095}, {"z", "3"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, Parse(c.body)) << c.what;
}

// The limit is exact: a value of 4095 characters gives no problem, one of 4096 does. An overlong
// value is reported under its field's name, an overlong name only in general terms.
TEST(ParseRequest, AnOverlongFieldIsNamed) {
    struct Case {
        std::string body;
        const char* problem;
    } cases[] = {
        {"a=1&b=" + std::string(4095, 'v'), ""},
        {"a=1&b=" + std::string(4096, 'v') + "&c=2", "the value of b is longer than the 4095 characters the editor reads"},
        {std::string(4096, 'n') + "=1&c=2", "a field name is longer than the 4095 characters the editor reads"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.body);
        std::ostringstream out, err;
        RequestMap map;
        // Starts non-empty so that the first case proves ParseRequest clears the text when nothing
        // is too long.
        std::string problem = "stale";
        ParseRequest(in, out, err, map, &problem);
        EXPECT_EQ(c.problem, problem);
    }
}

// An escape needs two hex digits. In "x%4" the character after the 4 is the separator, which must
// not be taken as the second digit: the text stays as typed and b is still found as a field of its
// own. The lone percent sign ends the whole body, with no digit left to read.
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
    // Each case sets or unsets both variables, so nothing carries over from the case before. A
    // null stands for a variable that is not set, which differs from the empty string in the
    // second case, though both make the ordinary path count.
    for (const Case& c : cases) {
        c.path ? setenv("ZATWEBCONFPATH", c.path, 1) : unsetenv("ZATWEBCONFPATH");
        c.test ? setenv("ZATWEBCONFPATHTEST", c.test, 1) : unsetenv("ZATWEBCONFPATHTEST");
        EXPECT_EQ(c.expected, ConfigPathFromEnvironment());
    }
    // The environment belongs to the whole process, so later tests would otherwise see these
    // paths.
    unsetenv("ZATWEBCONFPATH");
    unsetenv("ZATWEBCONFPATHTEST");
}

TEST_F(EditorTest, NoConfigurationPathGivesOnlyTheErrorText) {
    // The editor's own setting is missing: a server error.
    m_conf.clear();
    // The body asks for a save, yet the answer is the path error: the missing path is dealt with
    // before the action is acted on.
    EXPECT_EQ(kServerError + std::string(kHead) +
                  "zatconfig: Error: path to the zatweb config file is not set in the web server "
                  "configuration!" +
                  kTail,
              Page("nextaction=write_file"));
}

TEST_F(EditorTest, UnknownActionIsEchoedEscaped) {
    // A request the editor will not take.
    WriteFile(m_conf, kSmallConf);
    EXPECT_EQ(kBadRequest + std::string(kHead) +
                  "<h1>zatconfig: error dispatch request, unknown action [nowrite]</h1>\n" + kTail,
              Page("nextaction=nowrite"));
    // The posted action decodes to <b>&" and has to come back as entities; echoed raw, it would
    // become markup in the page.
    EXPECT_EQ(kBadRequest + std::string(kHead) +
                  "<h1>zatconfig: error dispatch request, unknown action [&lt;b&gt;&amp;&quot;]</h1>\n" +
                  kTail,
              Page("nextaction=%3Cb%3E%26%22"));
}

TEST_F(EditorTest, ReadShowsTheFormForEmptyBodyAndReadFile) {
    WriteFile(m_conf, kSmallConf);
    // A body without an action counts as a read, so opening the plain address and asking for
    // read_file give the same form.
    for (const char* body : {"", "nextaction=read_file"}) {
        std::string page = Page(body, {"REQUEST_METHOD=GET"});
        EXPECT_EQ(0u, page.find(kHead)) << body;
        EXPECT_NE(std::string::npos, page.find("<form action=\"/cgi-bin/zatwebconfig\" method=\"post\">\n"));
        EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">"));
        // The closing form tag with its newline is 8 characters, so adding 8 to its position must
        // land exactly on the start of kTail.
        EXPECT_EQ(page.size() - strlen(kTail), page.rfind(std::string("</form>\n") + kTail) + 8);
    }
}

// No file is written first, so m_conf names nothing readable. Unlike a failed save, this answer
// carries no status line.
TEST_F(EditorTest, UnreadableFileGivesTheReadError) {
    EXPECT_EQ(std::string(kHead) + "<br>Can't read config file!<br>" + kTail, Page(""));
}

TEST_F(EditorTest, PostedConfigFileAndScriptNameAreIgnored) {
    WriteFile(m_conf, kSmallConf);
    WriteFile(m_dir + "/other.conf", "<ZwConf><ServerRoot VALUE=\"/srv/other\"/></ZwConf>\n");
    // "ConfigFile" is also the map key under which WriteConfigFile receives its target path, so a
    // posted field of that name must not replace the editor's own path, neither in the form nor in
    // a save.
    std::string page = Page("ConfigFile=" + m_dir + "/other.conf&ScriptName=http://evil/");
    EXPECT_NE(std::string::npos, page.find("<form action=\"/cgi-bin/zatwebconfig\""));
    EXPECT_NE(std::string::npos, page.find("<b>Config file:</b> " + m_conf + "</p>"));
    EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">"));

    Page(SaveBody("&ConfigFile=" + m_dir + "/other.conf"));
    EXPECT_EQ("<ZwConf><ServerRoot VALUE=\"/srv/other\"/></ZwConf>\n", FileText(m_dir + "/other.conf"));
    EXPECT_NE(std::string::npos, FileText(m_conf).find("<ServerRoot value=\"/srv/z\"/>"));
}

TEST_F(EditorTest, SaveOnlyByPostFromTheSameSite) {
    // A stock nginx passes HTTP_HOST without the port the browser used, and
    // browsers leave the port out of Origin and Referer for 80 and 443.
    const std::string post = "REQUEST_METHOD=POST";
    struct Case {
        std::vector<std::string> params;
        const char* refused;   // what the reason names; null: saves
    } cases[] = {
        {{post}, nullptr},
        {{post, "HTTP_HOST=cfg.example:8080", "HTTP_ORIGIN=http://cfg.example:8080"}, nullptr},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://CFG.example/cgi-bin/zatwebconfig?x"}, nullptr},
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=8080", "HTTP_ORIGIN=http://127.0.0.1:8080"}, nullptr},
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=80", "HTTP_ORIGIN=http://127.0.0.1"}, nullptr},
        {{post, "HTTP_HOST=127.0.0.1:80", "SERVER_PORT=8080", "HTTP_ORIGIN=http://127.0.0.1"}, nullptr},
        {{post, "REQUEST_SCHEME=https", "HTTP_HOST=cfg.example", "SERVER_PORT=443", "HTTP_ORIGIN=https://cfg.example"},
         nullptr},
        {{post, "HTTPS=on", "HTTP_HOST=cfg.example", "SERVER_PORT=443", "HTTP_REFERER=https://cfg.example/z"}, nullptr},
        {{post, "REQUEST_SCHEME=https", "HTTP_HOST=cfg.example:8443", "SERVER_PORT=443",
          "HTTP_ORIGIN=https://cfg.example:8443"},
         nullptr},
        {{post, "HTTP_HOST=[::1]", "SERVER_PORT=8080", "HTTP_ORIGIN=http://[::1]:8080"}, nullptr},
        {{"REQUEST_METHOD=GET"}, "not a POST"},
        {{}, "not a POST"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=http://evil.example"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=null"}, "names no site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_ORIGIN=http://cfg.example.evil"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://evil.example/cfg.example"}, "another site"},
        {{post, "HTTP_HOST=cfg.example", "HTTP_REFERER=http://cfg.example@evil.example/"}, "another site"},
        {{post, "HTTP_ORIGIN=https://cfg.example"}, "names no host"},
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=8080", "HTTP_ORIGIN=http://127.0.0.1:9090"}, "another port"},
        {{post, "HTTP_HOST=cfg.example:8080", "SERVER_PORT=8080", "HTTP_ORIGIN=http://cfg.example:8081"}, "another port"},
        // The same host on port 80 (no port in Origin) is another site than
        // the editor on its own port.
        {{post, "HTTP_HOST=127.0.0.1", "SERVER_PORT=18437", "HTTP_ORIGIN=http://127.0.0.1"},
         "is another port than 18437"},
        {{post, "HTTP_HOST=127.0.0.1", "HTTP_ORIGIN=http://127.0.0.1:8080"}, "another port than 80"},
        {{post, "REQUEST_SCHEME=https", "HTTP_HOST=cfg.example", "SERVER_PORT=8443",
          "HTTP_REFERER=https://cfg.example/zatwebconfig"},
         "another port than 8443"},
        {{post, "HTTP_HOST=cfg.example:8080", "HTTP_ORIGIN=https://cfg.example:8080"}, "another scheme than http"},
        {{post, "REQUEST_SCHEME=https", "HTTP_HOST=cfg.example", "SERVER_PORT=443", "HTTP_ORIGIN=http://cfg.example"},
         "another scheme than https"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, since an accepted save before it has replaced the file.
        WriteFile(m_conf, kSmallConf);
        std::string page = Page(SaveBody(""), c.params);
        std::string what;
        for (const std::string& p : c.params) what += p + " ";
        if (!c.refused) {
            // 42 is the length of the expected text after kHead, up to and including the opening
            // h1 tag.
            EXPECT_EQ(std::string(kHead) + "<br>zwconfig: Config file saved.<br>\n\n<h1>",
                      page.substr(0, strlen(kHead) + 42)) << what;
            EXPECT_NE(std::string::npos, page.find("value=\"/srv/z\">")) << what;   // the form, as saved
            EXPECT_EQ("", m_err) << what;
        } else {
            // A request that is not a POST gets 403 too, the same status as one from another site.
            EXPECT_EQ(0u, page.find(kForbidden + std::string(kHead) + kSaveError + "\n")) << what;
            EXPECT_NE(std::string::npos, page.find(c.refused)) << what << page;
            // Another site's values are never offered for saving: the form shows the file.
            EXPECT_NE(std::string::npos, page.find("value=\"/srv/old\">")) << what;
            EXPECT_EQ(std::string::npos, page.find("/srv/z")) << what;
            EXPECT_EQ(kSmallConf, FileText(m_conf)) << what;
            // The refusal is logged with its reason and whom it came from.
            EXPECT_NE(std::string::npos, m_err.find(" zatwebconfig[")) << what;
            EXPECT_NE(std::string::npos, m_err.find(m_conf + " not saved (request from an unknown address): "))
                << what << m_err;
            EXPECT_NE(std::string::npos, m_err.find(c.refused)) << what;
            // The first newline is the last character, so a refusal is exactly one log line.
            EXPECT_EQ(m_err.size() - 1, m_err.find('\n')) << what;
        }
    }
}

TEST_F(EditorTest, FailedSaveGivesTheErrorTextTheReasonAndThePostedForm) {
    WriteFile(m_conf, kSmallConf);
    std::string page = Page("nextaction=write_file&ServerRoot=/x", {"REQUEST_METHOD=POST", "REMOTE_ADDR=10.1.2.3",
                                                                  "REMOTE_USER=ann"});
    EXPECT_EQ(0u, page.find(kBadRequest + std::string(kHead) + kSaveError +
                            "\nthe field ServerAdmin is missing<br>\n\n<h1>"))
        << page.substr(0, 800);
    // The posted value is shown although the file still holds /srv/old. That differs from a
    // refusal for the request's origin, where the form shows the file.
    EXPECT_NE(std::string::npos, page.find("value=\"/x\">"));
    EXPECT_EQ(kSmallConf, FileText(m_conf));
    EXPECT_NE(std::string::npos,
              m_err.find(" not saved (request from ann at 10.1.2.3): the field ServerAdmin is missing\n"));

    // A reason that quotes the request is escaped in the page and made
    // printable in the log.
    Page(SaveBody(""), {"REQUEST_METHOD=POST", "HTTP_HOST=h", "HTTP_ORIGIN=http://<b>\x01/"});
    // The control character becomes a question mark, so a request cannot break up the log line.
    // The markup stays as it is, because the log is plain text.
    EXPECT_NE(std::string::npos, m_err.find("Origin \"http://<b>?/\" is another site than h\n")) << m_err;
}

// The values of the text inputs of a page, by name.
std::map<std::string, std::string> InputValues(const std::string& page) {
    std::map<std::string, std::string> values;
    // Searching on from at + 1 finds the next tag and ends the loop when there is none.
    for (size_t at = page.find("<input"); at != std::string::npos; at = page.find("<input", at + 1)) {
        // The tag is taken to end at the first '>', so this relies on attribute values holding no
        // raw one.
        std::string tag = page.substr(at, page.find('>', at) - at);
        size_t n = tag.find("name=\""), v = tag.find("value=\"");
        // Inputs that lack a name or a value are left out, and callers see them as not there.
        if (n == std::string::npos || v == std::string::npos) continue;
        // 6 and 7 are the lengths of name=" and value=", so name="LocapCount" value="2" yields
        // LocapCount with 2. Entities are not decoded, and a later input of the same name replaces
        // an earlier one.
        values[tag.substr(n + 6, tag.find('"', n + 6) - n - 6)] = tag.substr(v + 7, tag.find('"', v + 7) - v - 7);
    }
    return values;
}

TEST_F(EditorTest, ARefusedSaveKeepsTheEdits) {
    // What the user typed comes back with the reason, so that only the
    // wrong value needs putting right; nothing is written.
    const std::string rows =
        "&LocapCount=2&DefaultLocap=1&LocapName0=a&LocapHost0=h&LocapPort0=1&LocapName1=b&LocapHost1=new+host"
        "&LocapPort1=2&TransactionCount=1&TransactionName0=T&TransactionId0=I&TransactionCda0=x+%26+y"
        "&AppGroupCount=1&AppGroupUrl0=/shop/&AppGroupCda0=WEB";
    // Browsers post the form's fields in order, "nextaction" last (the
    // first value of a name counts).
    auto body = [&](const std::string& first) {
        // The field under test goes first and so wins over the valid one that SaveBody supplies
        // under the same name. SaveBody's leading action is cut off and put at the end instead;
        // this depends on SaveBody starting with exactly that text.
        return first + "&" + SaveBody(rows).substr(strlen("nextaction=write_file&")) + "&nextaction=write_file";
    };
    // The reasons are written as the page shows them, escaped: the posted %26%2365%3B decodes to
    // &#65; and appears as &amp;#65; between two &quot;.
    struct Case {
        const char* what;
        std::string body;
        const char* reason;
    } cases[] = {
        {"a number the gateway would not take", body("InstanceCleanup=40000000"),
         "the value of InstanceCleanup is not a number from 1 to 31622400"},
        // A character outside ISO-8859-1 as the browser sends it, and one
        // typed as a reference: the editor cannot tell them apart.
        {"a character the file cannot hold", body("ServerAdmin=Ren%E9e+%26%23937%3Bmega"),
         "the value of ServerAdmin holds the character reference &quot;&amp;#937;&quot;: character references "
         "are not taken; type the character itself (ISO-8859-1 only)"},
        {"a character typed as a reference", body("ServerAdmin=%26%2365%3B"),
         "the value of ServerAdmin holds the character reference &quot;&amp;#65;&quot;: character references "
         "are not taken; type the character itself (ISO-8859-1 only)"},
        {"a field too long to read", body("DefaultStylesheet=" + std::string(5000, 's')),
         "the value of DefaultStylesheet is longer than the 4095 characters the editor reads"},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, kSmallConf);
        // The default parameters have to pass the check on who may save, or the refusal would come
        // from there and not from the value.
        std::string page = Page(c.body);
        EXPECT_EQ(0u, page.find(kBadRequest + std::string(kHead) + kSaveError + "\n" + c.reason + "<br>\n"))
            << c.what << "\n"
                                                                                             << page.substr(0, 900);
        EXPECT_EQ(kSmallConf, FileText(m_conf)) << c.what;
        EXPECT_NE(std::string::npos, m_err.find(" not saved (request from an unknown address): the value of "))
            << c.what << m_err;
        std::map<std::string, std::string> shown = InputValues(page);
        EXPECT_EQ("/srv/z", shown["ServerRoot"]) << c.what;
        EXPECT_EQ("new host", shown["LocapHost1"]) << c.what;
        // Posted as x+%26+y, decoded to "x & y" and escaped once for the page. A doubled escape
        // here would alter the value at the next save.
        EXPECT_EQ("x &amp; y", shown["TransactionCda0"]) << c.what;
        EXPECT_EQ("WEB", shown["AppGroupCda0"]) << c.what;
        EXPECT_EQ("2", shown["LocapCount"]) << c.what;
        EXPECT_NE(std::string::npos, page.find("value=\"1\" checked\n")) << c.what;   // the default row as posted
        EXPECT_NE(std::string::npos, page.find("<option selected>limited</option>")) << c.what;
    }
    // The rejected number itself comes back too, so the user can correct it in place.
    EXPECT_EQ("40000000", InputValues(Page(cases[0].body))["InstanceCleanup"]);
}

// In the second case the count is 3, but row 1 has a host and no name, so it is left out. Rows 0
// and 2 become rows 0 and 1, the shown count becomes 2, and the default moves from 2 to 1. In the
// third case the count is 1, so LocapName1 is out of range, and LocapName01 adds no row either.
TEST_F(EditorTest, ARefusedSaveShowsOnlyThePostedRows) {
    // The rows of a refused save's form are the rows whose fields were
    // posted, every one of them, renumbered from 0; the count alone adds
    // none.  (The count is far above the rows posted, yet small enough that
    // a page drawn from it would be a few megabytes, seen at once.)
    struct Case {
        const char* what;
        std::string rows;
        std::map<std::string, std::string> shown;   // "<none>": no such input
    } cases[] = {
        {"a large count and one far row", "&LocapCount=20000&LocapName19999=x",
         {{"LocapCount", "1"}, {"LocapName0", "x"}, {"LocapHost0", "<none>"}, {"LocapName1", "<none>"},
          {"TransactionCount", "<none>"}, {"AppGroupCount", "<none>"}}},
        {"rows not posted are left out, the default goes with its row",
         "&LocapCount=3&DefaultLocap=2&LocapName0=a&LocapHost0=ha&LocapPort0=1&LocapHost1=orphan"
         "&LocapName2=c&LocapHost2=hc&LocapPort2=3"
         "&TransactionCount=5&TransactionKey3=T&TransactionName3=t&TransactionId3=i"
         "&AppGroupCount=2&AppGroupKey1=/old/&AppGroupUrl1=/u/&AppGroupCda1=C",
         {{"LocapCount", "2"}, {"LocapName0", "a"}, {"LocapHost0", "ha"}, {"LocapName1", "c"}, {"LocapHost1", "hc"},
          {"LocapPort1", "3"}, {"LocapName2", "<none>"}, {"TransactionCount", "1"}, {"TransactionKey0", "T"},
          {"TransactionName0", "t"}, {"TransactionId0", "i"}, {"AppGroupCount", "1"}, {"AppGroupKey0", "/old/"},
          {"AppGroupUrl0", "/u/"}, {"AppGroupCda0", "C"}}},
        {"rows at or beyond the count are left out", "&LocapCount=1&LocapName0=a&LocapName1=b&LocapName01=c",
         {{"LocapCount", "1"}, {"LocapName0", "a"}, {"LocapName1", "<none>"}}},
    };
    // Written once is enough, because all requests of this test are refused and leave the file
    // alone.
    WriteFile(m_conf, kSmallConf);
    for (const Case& c : cases) {
        // Refused for a missing field: the form shows what was posted.
        std::string page = Page("nextaction=write_file&ServerRoot=/x" + c.rows);
        EXPECT_EQ(0u, page.find(kBadRequest)) << c.what;
        std::map<std::string, std::string> shown = InputValues(page);
        // Looks the name up with count first, since operator[] would turn a missing input into an
        // empty value and hide the difference.
        for (const auto& f : c.shown)
            EXPECT_EQ(f.second, shown.count(f.first) ? shown[f.first] : "<none>") << c.what << ": " << f.first;
    }
    // One row posted: no larger than the form of the file, which has one.
    EXPECT_LT(Page("nextaction=write_file&ServerRoot=/x" + cases[0].rows).size(),
              Page("", {"REQUEST_METHOD=GET"}).size() + 1024);
    // The default LOCAP's row, renumbered.
    std::string page = Page("nextaction=write_file&ServerRoot=/x" + cases[1].rows);
    EXPECT_NE(std::string::npos, page.find("value=\"1\" checked\n"));
    // First and last match are the same, so exactly one row is marked as the default.
    EXPECT_EQ(page.find(" checked\n"), page.rfind(" checked\n"));
}

TEST_F(EditorTest, ASaveTheFileDoesNotTakeIsAServerError) {
    // The file in place does not read: its settings could not be kept, and
    // the request is not at fault.
    const std::string broken = "<ZwConf><ServerRoot VALUE=\"/srv/old\"/>\n";
    // The root element is not closed. The posted body is itself acceptable, so the fault lies with
    // the file alone, and the expected status is 500 where a bad field gives 400.
    WriteFile(m_conf, broken);
    std::string page = Page(SaveBody(""));
    EXPECT_EQ(0u, page.find(kServerError + std::string(kHead) + kSaveError + "\n" + m_conf + " ends before"))
        << page.substr(0, 900);
    EXPECT_NE(std::string::npos, page.find("value=\"/srv/z\">"));   // the form as posted
    // The broken file stays byte for byte, so whoever repairs it still finds the old settings.
    EXPECT_EQ(broken, FileText(m_conf));
}
