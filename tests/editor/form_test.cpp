// The configuration form: element writers byte for byte, the form's frame and
// tables, and the values it shows for a realistic file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "ZwConfigParser.h"
#include "editor_fixture.h"
#include "zpage/settings.h"

using edtest::EditorTest;
using edtest::WriteFile;

namespace {

// The value of the input named name (first one), or "<none>".
std::string InputValue(const std::string& page, const std::string& name) {
    size_t at = page.find("name=\"" + name + "\"\n");
    if (at == std::string::npos) return "<none>";
    size_t v = page.find("value=\"", at);
    return page.substr(v + 7, page.find('"', v + 7) - v - 7);
}

std::string Unescaped(std::string s) {
    const std::pair<const char*, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    for (size_t at = s.find('&'); at != std::string::npos; at = s.find('&', at + 1))
        for (const auto& e : entities)
            if (s.compare(at, strlen(e.first), e.first) == 0) {
                s.replace(at, strlen(e.first), 1, e.second);
                break;
            }
    return s;
}

std::string Attribute(const std::string& tag, const std::string& name) {
    size_t at = tag.find(name + "=\"");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return Unescaped(tag.substr(at, tag.find('"', at) - at));
}

// What a browser sends for the form in page, in page order: named text and
// hidden inputs, the checked radio button, the selected option.
std::vector<std::pair<std::string, std::string>> Controls(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> sent;
    for (size_t at = page.find("<input"); at != std::string::npos; at = page.find("<input", at + 1)) {
        std::string tag = page.substr(at, page.find('>', at) - at);
        std::string type = Attribute(tag, "type"), name = Attribute(tag, "name");
        if (name.empty() || type == "submit" || type == "reset") continue;
        if (type == "radio" && tag.find(" checked") == std::string::npos) continue;
        sent.emplace_back(name, Attribute(tag, "value"));
    }
    size_t select = page.find("<select");
    if (select != std::string::npos) {
        size_t option = page.find("<option selected>", select) + 17;
        sent.emplace_back(Attribute(page.substr(select, 100), "name"),
                          page.substr(option, page.find('<', option) - option));
    }
    return sent;
}

// A form body as browsers encode it.
std::string Encoded(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += (body.empty() ? "" : "&") + f.first + "=";
        for (unsigned char c : f.second) {
            if (isalnum(c) || strchr("*-._", c)) {
                body += static_cast<char>(c);
            } else if (c == ' ') {
                body += '+';
            } else {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                body += hex;
            }
        }
    }
    return body;
}

// Changes the named fields to the values given; how many it changed.
size_t Edit(std::vector<std::pair<std::string, std::string>>& fields, const std::map<std::string, std::string>& edits) {
    size_t edited = 0;
    for (auto& f : fields)
        if (edits.count(f.first)) {
            f.second = edits.at(f.first);
            ++edited;
        }
    return edited;
}

std::string Between(const std::string& page, const std::string& from, const std::string& to) {
    size_t a = page.find(from);
    if (a == std::string::npos) return "<missing " + from + ">";
    size_t b = page.find(to, a);
    return b == std::string::npos ? page.substr(a) : page.substr(a, b + to.size() - a);
}

}  // namespace

TEST(FormElements, WritersByteForByte) {
    std::ostringstream a, b, c, d, e;
    ShowTextInputElementInRow(a, 4, "Cache store: ", "Cache", 60, "/x\"<y>&", -1);
    EXPECT_EQ("    <tr>\n"
              "        <td><label for=\"Cache\">Cache store: </label></td>\n"
              "        <td>\n"
              "            <input\n"
              "                type=\"text\"\n"
              "                id=\"Cache\"\n"
              "                name=\"Cache\"\n"
              "                size=\"60\"\n"
              "                value=\"/x&quot;&lt;y&gt;&amp;\">\n"
              "        </td>\n"
              "    </tr>\n",
              a.str());

    ShowTextInputElement(b, 0, "TransactionCda3", 0, "", 500);
    EXPECT_EQ("<input\n"
              "    type=\"text\"\n"
              "    id=\"TransactionCda3\"\n"
              "    name=\"TransactionCda3\"\n"
              "    size=\"0\"\n"
              "    maxlength=\"500\"\n"
              "    value=\"\">\n",
              b.str());

    ShowRadioButtonInputElement(c, 2, "DefaultLocap", 1, true);
    ShowRadioButtonInputElement(c, 2, "DefaultLocap", 2, false);
    EXPECT_EQ("  <input\n"
              "      type=\"radio\"\n"
              "      id=\"DefaultLocap_1\"\n"
              "      name=\"DefaultLocap\"\n"
              "      value=\"1\" checked\n"
              ">\n"
              "  <input\n"
              "      type=\"radio\"\n"
              "      id=\"DefaultLocap_2\"\n"
              "      name=\"DefaultLocap\"\n"
              "      value=\"2\">\n",
              c.str());

    const char* const options[] = {"none", "limited", "full"};
    ShowSelectInputElementInRow(d, 4, "FCC Modifiers support: ", "FccModsSupport", 1, options, 3);
    EXPECT_EQ("    <tr>\n"
              "        <td><label for=\"FccModsSupport\">FCC Modifiers support: </label></td>\n"
              "        <td><select\n"
              "            name=\"FccModsSupport\"\n"
              "            id=\"FccModsSupport\">\n"
              "            <option>none</option>\n"
              "            <option selected>limited</option>\n"
              "            <option>full</option>\n"
              "        </select></td>\n"
              "    </tr>\n",
              d.str());

    ShowInputElement(e, 4, "hidden", "LocapCount", -1, 7, "", -1);
    EXPECT_EQ("    <input\n"
              "        type=\"hidden\"\n"
              "        id=\"LocapCount\"\n"
              "        name=\"LocapCount\"\n"
              "        value=\"7\">\n",
              e.str());
}

class ConfigForm : public EditorTest {
protected:
    // The file of these entries saved as its form shows it: the saved text.
    // The gateway reads the saved file as it read the file (Page() checks
    // that it is XML).
    std::string SavedAsShown(const std::string& entries, const std::string& what);
};

TEST_F(ConfigForm, ShowsTheFileAsTheReaderSeesIt) {
    WriteFile(m_conf, FileText(ZAT_FIXTURES "/zatweb.conf"));
    std::string page = Page("");
    EXPECT_NE(std::string::npos,
              page.find("<body>\n"
                        "\n"
                        "<h1>Zatweb Configuration</h1>\n"
                        "<form action=\"/cgi-bin/zatwebconfig\" method=\"post\">\n"
                        "<p class=\"file\"><b>Config file:</b> " + m_conf + "</p>\n"
                        "<table>\n"
                        "<tbody>\n"
                        "    <tr>\n"
                        "        <td><label for=\"ServerRoot\">Server root: </label></td>\n"));
    struct Field {
        const char* name;
        const char* value;
    } fields[] = {
        {"ServerRoot", "/srv/zatweb"},
        {"ServerAdmin", "Operations &amp; Support &lt;ops@example.com&gt;"},
        {"RegularStore", "/srv/zatweb/htx"},
        {"Cache", "/srv/zatweb/cache"},
        {"ThisLocap", "WEBGW1"},
        {"LogFile", "/var/log/zatweb/gateway.log"},
        {"LogOptions", "h3MPKd"},
        {"OnPRENPage", "bye.htx"},
        {"OnErrorPage", "oops.htx"},
        {"InstanceCleanup", "600"},
        {"SystemCleanup", "900"},
        {"MaxSessions", "2048"},
        {"PidPoolLow", "1000"},
        {"PidPoolHigh", "2000"},
        {"AdditionalHtml", "extra.htx"},
        {"DefaultStylesheet", "/css/zatweb.css"},
        {"LocapCount", "2"},
        {"LocapKey0", "HOSTA"},
        {"LocapName0", "HOSTA"},
        {"LocapHost0", "hosta.example.com"},
        {"LocapPort0", "7001"},
        {"LocapName1", "HOSTB"},
        {"LocapPort1", "7002"},
        {"TransactionCount", "2"},
        {"TransactionName0", "MENU"},
        {"TransactionId0", "MNU1"},
        {"TransactionLocap0", "HOSTA"},
        {"TransactionLog0", "menu.log"},
        {"TransactionExtraHtx0", "menuextra.htx"},
        {"TransactionKey1", "ORDERS"},
        {"TransactionName1", "ORDERS"},
        {"TransactionCda1", "&quot;quoted&quot; cda"},
        {"TransactionLocap1", ""},
        {"AppGroupCount", "2"},
        {"AppGroupKey0", "/legacy/app"},
        {"AppGroupUrl0", "/legacy/app"},
        {"AppGroupPid0", ""},
        {"AppGroupTrid0", "MENU"},
        {"AppGroupUrl1", "SHOP"},
        {"AppGroupName1", "SHOP"},
        {"AppGroupPid1", "Yes"},
        {"AppGroupStore1", "/srv/zatweb/shop"},
        {"AppGroupHtml1", "shop.htx"},
        {"AppGroupCda1", "WEB"},
    };
    for (const Field& f : fields) EXPECT_EQ(f.value, InputValue(page, f.name)) << f.name;
    EXPECT_NE(std::string::npos, page.find("            <option selected>full</option>\n"));
    // The default LOCAP's radio button only.
    EXPECT_NE(std::string::npos, page.find("value=\"1\" checked\n>\n                <label for=\"DefaultLocap_1\">default</label>\n"));
    EXPECT_EQ(page.find(" checked\n"), page.rfind(" checked\n"));
    EXPECT_EQ("<p><b>Environment Variables set:</b>\n"
              "<br>ZAT_SITE=north\n"
              "<br>LOCALHTTPS=https://front.example.com\n"
              "</p>\n"
              "<br><hr><br>\n"
              "    <br>\n"
              "    <button type=\"submit\">Submit</button>\n"
              "    <button type=\"reset\">Reset</button>\n"
              "    <input\n"
              "        type=\"hidden\"\n"
              "        name=\"nextaction\"\n"
              "        value=\"write_file\">\n"
              "</form>\n",
              Between(page, "<p><b>", "</form>\n"));
}

TEST_F(ConfigForm, LocapTableWithoutLocapsAndWithAnAddedRow) {
    WriteFile(m_conf, "<ZwConf><ServerRoot VALUE=\"/srv\"/></ZwConf>\n");
    const std::string head =
        "    <input\n"
        "        type=\"hidden\"\n"
        "        id=\"LocapCount\"\n"
        "        name=\"LocapCount\"\n"
        "        value=\"%\">\n"
        "<table>\n"
        "    <thead>\n"
        "        <tr>\n"
        "            <td>\n"
        "                <b>Locaps:</b>\n"
        "            </td>\n"
        "        </tr>\n"
        "        <tr>\n"
        "            <td>\n"
        "                <b>Name</b>\n"
        "            </td>\n"
        "            <td>\n"
        "                <b>Host</b>\n"
        "            </td>\n"
        "            <td>\n"
        "                <b>Port</b>\n"
        "            </td>\n"
        "            <td>\n"
        "                <b>Default</b>\n"
        "            </td>\n"
        "        </tr>\n"
        "    </thead>\n"
        "    <tbody>\n";
    auto withCount = [&](char n) {
        std::string s = head;
        s[s.find('%')] = n;
        return s;
    };
    const std::string foot = "    </tbody>\n</table>\n<br><hr><br>\n";
    // The first cell also holds the key the row was drawn from (none: a new row).
    const std::string key =
        "                    <input\n"
        "                        type=\"hidden\"\n"
        "                        id=\"LocapKey0\"\n"
        "                        name=\"LocapKey0\"\n"
        "                        value=\"\">\n";
    std::string row;
    for (const char* f : {"LocapName0\"\n                        size=\"10\"\n                        value=\"\" "
                          "aria-label=\"Locaps: Name, row 1",
                          "LocapHost0\"\n                        size=\"20\"\n                        value=\"\" "
                          "aria-label=\"Locaps: Host, row 1",
                          "LocapPort0\"\n                        size=\"10\"\n                        value=\"\" "
                          "aria-label=\"Locaps: Port, row 1"})
        row += "            <td>\n" + (row.empty() ? key : "") +
               std::string("                    <input\n"
                           "                        type=\"text\"\n"
                           "                        id=\"") +
               std::string(f).substr(0, std::string(f).find('"')) +
               "\"\n"
               "                        name=\"" +
               f +
               "\"\n"
               ">\n"
               "            </td>\n";

    EXPECT_EQ(withCount('0') + foot, Between(Page(""), "    <input\n        type=\"hidden\"\n        id=\"LocapCount\"", foot));
    // No default LOCAP: the empty added row's empty name is the default.
    EXPECT_EQ(withCount('1') +
                  "        <tr>\n" + row +
                  "            <td>\n"
                  "                    <input\n"
                  "                        type=\"radio\"\n"
                  "                        id=\"DefaultLocap_0\"\n"
                  "                        name=\"DefaultLocap\"\n"
                  "                        value=\"0\" checked\n"
                  ">\n"
                  "                <label for=\"DefaultLocap_0\">default</label>\n"
                  "            </td>\n"
                  "        </tr>\n" +
                  foot,
              Between(Page("LocapAdd=&TransactionAdd=1"), "    <input\n        type=\"hidden\"\n        id=\"LocapCount\"", foot));
}

TEST_F(ConfigForm, AddedRowsAreEmptyAndCounted) {
    WriteFile(m_conf, FileText(ZAT_FIXTURES "/zatweb.conf"));
    std::string page = Page("LocapAdd=1&TransactionAdd=1&AppGroupAdd=1");
    struct Field {
        const char* name;
        const char* value;
    } fields[] = {
        {"LocapCount", "3"},     {"LocapKey2", ""},           {"LocapName2", ""},
        {"LocapPort2", ""},      {"TransactionCount", "3"},   {"TransactionKey2", ""},
        {"TransactionExtraHtx2", ""}, {"AppGroupCount", "3"}, {"AppGroupKey2", ""},
        {"AppGroupCda2", ""},
    };
    for (const Field& f : fields) EXPECT_EQ(f.value, InputValue(page, f.name)) << f.name;
}

TEST_F(ConfigForm, NoEnvironmentSectionWithoutSetenv) {
    WriteFile(m_conf, "<ZwConf><ServerRoot VALUE=\"/srv\"/></ZwConf>\n");
    std::string page = Page("");
    EXPECT_EQ(std::string::npos, page.find("Environment Variables set:"));
    EXPECT_NE(std::string::npos, page.find("<br><hr><br>\n    <br>\n    <button type=\"submit\""));
}

TEST_F(ConfigForm, TheFormSavesWhatItShows) {
    WriteFile(m_conf, FileText(ZAT_FIXTURES "/zatweb.conf"));
    auto fields = Controls(Page("", {"REQUEST_METHOD=GET"}));
    ASSERT_EQ(std::make_pair(std::string("nextaction"), std::string("write_file")), fields[fields.size() - 2]);

    // The user changes a field in every table, blanks and a plus included.
    const std::map<std::string, std::string> edits = {
        {"ServerAdmin", "Web Master"},           {"LogFile", "/var/log/zat web.log"},
        {"LogOptions", "h3MK"},                  {"PidPoolLow", "3000"},
        {"PidPoolHigh", "4000"},                 {"FccModsSupport", "limited"},
        {"DefaultStylesheet", "/css/web site.css"}, {"LocapHost0", "host a.example"},
        {"TransactionCda1", "A + B"},            {"TransactionLog0", "menu trace.log"},
        {"AppGroupPid0", "Yes"},                 {"AppGroupStore1", "/srv/shop store"},
        {"AppGroupCda0", "LEGACY CDA"},
    };
    ASSERT_EQ(edits.size(), Edit(fields, edits));

    // As a stock nginx on another port than 80 passes the browser's request.
    std::string page = Page(Encoded(fields), {"REQUEST_METHOD=POST", "HTTP_HOST=127.0.0.1", "SERVER_PORT=8080",
                                              "HTTP_ORIGIN=http://127.0.0.1:8080"});
    EXPECT_NE(std::string::npos, page.find("<body>\n<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 600);
    EXPECT_EQ(fields, Controls(page));   // the file, read again, shows exactly what was sent
    EXPECT_EQ(fields, Controls(Page("", {"REQUEST_METHOD=GET"})));

    // What the form does not show stays in the file.
    std::string file = FileText(m_conf);
    for (const char* kept : {"<LogLevel value=\"5\"/>", " SID=\"SHOPSID\" HUBTX=\"Yes\"/>", " HUBTX=\"no\"/>",
                             "<EnableHubTx VALUE=\"No\"/>", "<CacheCleanup VALUE=\"45\"/>",
                             "<Setenv NAME=\"BLANK\" VALUE=\" leading blank\"/>", "<AppGroup NAME=\"lost\"/>"})
        EXPECT_NE(std::string::npos, file.find(kept)) << kept;
}

namespace {

// Everything the gateway takes from a file, as one text: a save that loses
// nothing leaves it as it was.
std::string Settings(const std::string& path) {
    CZwConfigParser c;
    if (!ReadConfigFile({{"ConfigFile", path}}, c)) return "<unreadable>";
    std::ostringstream s;
    s << c.GetServerRoot() << "|" << zPageServerRoot(nullptr) << "|" << c.GetServerAdmin() << "|"
      << c.GetRegularStore() << "|" << c.GetCacheStore() << "|" << c.GetPrenInfoHtx() << "|" << c.GetErrorHtx()
      << "|" << c.GetStyleSheetHtml() << "|" << c.GetAdditionalHtx() << "|" << c.GetThisLocap() << "|"
      << c.GetDefaultLocap() << "|" << c.GetLogFile() << "|" << c.GetLogOptions() << "|" << c.GetFccModsLevel()
      << "|" << c.GetCacheCleanup() << "|" << c.GetInstanceTimeout() << "|" << c.GetSystemTimeout() << "|"
      << c.GetMaxSessions() << "|" << c.GetPidPoolLow() << "|" << c.GetPidPoolHigh() << "|" << c.GetMaxUsage()
      << "|" << c.IsTraceAppEnabled() << c.IsTraceDtpEnabled() << c.IsTraceComEnabled() << c.IsTraceXmlEnabled()
      << c.IsHubTxEnabled() << "\n";
    for (const auto& l : c.GetLocapTable().Records())
        s << "Locap " << l.first << "|" << l.second.m_strAddress << "|" << l.second.m_nPort << "\n";
    s << "default " << c.GetTransactionTable().GetDefaultLocap() << "\n";
    for (const auto& t : c.GetTransactionTable().Records())
        s << "Transaction " << t.first << "|" << t.second.m_strId << "|" << t.second.m_strLocap << "|"
          << t.second.m_strCda << "|" << t.second.m_strStyleSheet << "|" << t.second.m_strAddHtx << "|"
          << t.second.m_strLog << "\n";
    for (const auto& g : c.GetAppGroupTable().Records())
        s << "AppGroup " << g.first << "|" << g.second.m_strName << "|" << g.second.m_strLog << "|"
          << g.second.m_strStore << "|" << g.second.m_strHtml << "|" << g.second.m_strTransaction << "|"
          << g.second.m_strCda << "|" << g.second.m_strSid << "|" << g.second.m_bHubTx << g.second.m_bPidPool << "\n";
    for (int i = 0; i < 24; ++i)
        if (const char* e = zPageGetEnvVars(i)) s << "Setenv " << e << "\n";
    return s.str();
}

}  // namespace

std::string ConfigForm::SavedAsShown(const std::string& entries, const std::string& what) {
    WriteFile(m_conf, "<ZwConf>\n" + entries + "</ZwConf>\n");
    const std::string before = Settings(m_conf);
    std::string page = Page(Encoded(Controls(Page("", {"REQUEST_METHOD=GET"}))));
    EXPECT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << what;
    EXPECT_EQ(before, Settings(m_conf)) << what;   // the default LOCAP included
    return FileText(m_conf);
}

TEST_F(ConfigForm, TheUnchangedFormSavesEverySettingAndTheFilesXmlHead) {
    // The declaration names the encoding of the file's bytes for XML tools:
    // it stays as it was, with a byte-order mark before it; none is added.
    const std::string fixture = FileText(ZAT_FIXTURES "/zatweb.conf");
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    struct Case {
        std::string head;   // before the fixture
        std::string kept;   // what the saved file starts with before "<ZwConf>"
    } cases[] = {
        {latin1 + "\n", latin1 + "\n"},
        {latin1 + "\r\n\n", latin1 + "\n"},
        {"\xEF\xBB\xBF" + latin1, "\xEF\xBB\xBF" + latin1 + "\n"},
        {"\xEF\xBB\xBF\n<?xml version='1.0'?>\n", "\xEF\xBB\xBF\n<?xml version='1.0'?>\n"},
        {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"", ""},
    };
    // A head written otherwise than XML allows is kept too: a save adds no
    // problem to what XML tools find in the file.
    m_checkXml = false;
    for (const Case& c : cases) {
        WriteFile(m_conf, c.head + fixture);
        const std::string before = Settings(m_conf);
        ASSERT_NE("<unreadable>", before);
        const std::string xmlProblem = edtest::XmlProblem(m_conf);
        std::string page = Page(Encoded(Controls(Page("", {"REQUEST_METHOD=GET"}))));
        EXPECT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 900);
        EXPECT_EQ(before, Settings(m_conf)) << c.head;   // as the gateway reads it
        // And what only the file holds: the log level, and its head as it was.
        std::string file = FileText(m_conf);
        EXPECT_NE(std::string::npos, file.find("<LogLevel value=\"5\"/>"));
        EXPECT_EQ(c.kept + "<ZwConf>\n", file.substr(0, c.kept.size() + 9)) << c.head;
        EXPECT_EQ(c.kept.find("?xml"), file.rfind("?xml")) << c.head;   // one declaration at most
        EXPECT_EQ(xmlProblem, edtest::XmlProblem(m_conf)) << c.head;
        // A second save keeps it again.
        Page(Encoded(Controls(Page("", {"REQUEST_METHOD=GET"}))));
        EXPECT_EQ(0u, FileText(m_conf).find(c.kept + "<ZwConf>\n")) << c.head;
    }
}

TEST_F(ConfigForm, TheShippedConfigurationSavedWithLatin1TextIsXmlToOtherTools) {
    // The install's first configuration names the encoding of its bytes, so
    // a value outside ASCII typed into the form leaves it XML that other
    // tools read.  Without the declaration they read the file as UTF-8, and
    // the same save makes it a file they refuse.
    std::string shipped = FileText(ZAT_SOURCE_DIR "/deploy/zatweb.conf");
    for (size_t at = shipped.find("@ZATWEB_HOME@"); at != std::string::npos; at = shipped.find("@ZATWEB_HOME@"))
        shipped.replace(at, strlen("@ZATWEB_HOME@"), m_dir);
    const std::string declaration = edtest::kLatin1Declaration;
    EXPECT_EQ(0u, shipped.find(declaration)) << shipped.substr(0, 200);
    const bool declared = shipped.compare(0, declaration.size(), declaration) == 0;
    struct Case {
        const char* what;
        std::string file;
        bool xml;   // whether XML tools read the saved file
    } cases[] = {
        {"as shipped", shipped, true},
        {"without its declaration", declared ? shipped.substr(declaration.size()) : shipped, false},
    };
    m_checkXml = false;
    for (const Case& c : cases) {
        WriteFile(m_conf, c.file);
        auto fields = Controls(Page("", {"REQUEST_METHOD=GET"}));
        ASSERT_EQ(1u, Edit(fields, {{"ServerAdmin", "Jos\xe9 M\xfcller"}})) << c.what;
        std::string page = Page(Encoded(fields));
        ASSERT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 900);
        std::string saved = FileText(m_conf);
        EXPECT_NE(std::string::npos, saved.find("<ServerAdmin value=\"Jos\xe9 M\xfcller\"/>")) << c.what;
        EXPECT_EQ(c.xml, edtest::XmlProblem(m_conf).empty()) << c.what << ": " << edtest::XmlProblem(m_conf);
    }
}

namespace {

// The line of text that holds what.
std::string LineWith(const std::string& text, const std::string& what) {
    size_t at = text.find(what);
    if (at == std::string::npos) return "<no line with " + what + ">";
    size_t from = text.rfind('\n', at) + 1;
    return text.substr(from, text.find('\n', at) - from);
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(ConfigForm, ARenamedRowKeepsWhatTheFormDoesNotShow) {
    const std::string file =
        "<ZwConf>\n"
        "<Locap NAME=\"hosta\" ADDRESS=\"a\" PORT=\"1\" TIMEOUT=\"30\"/>\n"
        "<Transaction NAME=\"menu\" ID=\"m\" OWNER=\"ops\"/>\n"
        "<AppGroup url=\"shop\" pidpool=\"yes\" sid=\"MYSID\" hubtx=\"yes\"/>\n"
        "</ZwConf>\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> edits;
        std::string locap, transaction, url;   // the names saved
    } cases[] = {
        {"renamed", {{"LocapName0", "HOSTZ"}, {"TransactionName0", "MENU2"}, {"AppGroupUrl0", "/shop2/"}},
         "HOSTZ", "MENU2", "/shop2/"},
        {"only the URL's case changed", {{"AppGroupUrl0", "SHOP"}}, "HOSTA", "MENU", "SHOP"},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, file);
        auto fields = Controls(Page("", {"REQUEST_METHOD=GET"}));
        ASSERT_EQ(c.edits.size(), Edit(fields, c.edits)) << c.what;
        std::string page = Page(Encoded(fields));
        ASSERT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 900);

        std::string saved = FileText(m_conf);
        EXPECT_NE(std::string::npos, LineWith(saved, "<Locap name=\"" + c.locap + "\"").find(" TIMEOUT=\"30\""))
            << c.what << "\n" << saved;
        EXPECT_NE(std::string::npos, LineWith(saved, "<Transaction name=\"" + c.transaction + "\"").find(" OWNER=\"ops\""))
            << c.what << "\n" << saved;
        CZwConfigParser cfg;
        ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
        ASSERT_EQ(1u, cfg.GetAppGroupTable().Records().count(c.url)) << c.what << "\n" << saved;
        const CZwAppGroupInfo& group = cfg.GetAppGroupTable().Records().at(c.url);
        EXPECT_EQ("MYSID", group.m_strSid) << c.what;
        EXPECT_TRUE(group.m_bHubTx) << c.what;
        EXPECT_TRUE(group.m_bPidPool) << c.what;
    }
}

TEST_F(ConfigForm, AnUnchangedSaveFindsEachEntryByTheKeyTheGatewayReads) {
    // A row carries its entry's key as the gateway files the entry; the old
    // element a save keeps attributes from is the one the gateway files
    // under that key, however the file spells it.
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> kept;   // attributes only the file holds
    } cases[] = {
        {"a LOCAP name with a trailing blank, the default",
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
         "<Locap NAME=\"B \" ADDRESS=\"hb\" PORT=\"2\" TIMEOUT=\"5\" DEFAULT=\"yes\"/>\n"
         "<Transaction NAME=\"T\" ID=\"t\"/>\n",
         {" TIMEOUT=\"5\""}},
        {"an application group with a URL and a URI (the last counts)",
         "<AppGroup URL=\"/both/\" URI=\"/other/\" NAME=\"odd\" SID=\"S4\" HUBTX=\"yes\"/>\n", {}},
        {"an empty URL before the URI", "<AppGroup URL=\"\" URI=\"/u/\" SID=\"S5\" HUBTX=\"yes\"/>\n", {}},
        {"names written twice, in two cases (the last counts)",
         "<Locap name=\"x\" NAME=\"C\" ADDRESS=\"hc\" PORT=\"3\" TIMEOUT=\"7\"/>\n"
         "<Transaction name=\"u\" NAME=\"V\" ID=\"v\" OWNER=\"ops\"/>\n",
         {" TIMEOUT=\"7\"", " OWNER=\"ops\""}},
        {"an empty name before the name",
         "<Locap NAME=\"\" name=\"D\" ADDRESS=\"hd\" PORT=\"4\" TIMEOUT=\"9\"/>\n"
         "<Transaction NAME=\"\" name=\"W\" ID=\"w\" OWNER=\"dev\"/>\n",
         {" TIMEOUT=\"9\"", " OWNER=\"dev\""}},
    };
    for (const Case& c : cases) {
        std::string saved = SavedAsShown(c.entries, c.what);
        for (const std::string& attribute : c.kept)
            EXPECT_NE(std::string::npos, saved.find(attribute)) << c.what << ": " << attribute << "\n" << saved;
        // Each entry once: its row's line took the old element's place.
        for (const char* tag : {"<Locap ", "<Transaction ", "<AppGroup "})
            EXPECT_EQ(Occurrences(c.entries, tag), Occurrences(saved, tag)) << c.what << ": " << tag << "\n" << saved;
    }
}

TEST_F(ConfigForm, AnUnchangedSaveKeepsTheEntriesTheFormDoesNotShow) {
    // The gateway drops these entries, so the form has no row for them; a
    // save keeps each as it was written, and with it the default LOCAP that
    // a dropped LOCAP's DEFAULT names.
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> kept;   // the lines the form does not show
    } cases[] = {
        {"port 0, the default",
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
         "<Locap NAME=\"X\" ADDRESS=\"hx\" PORT=\"0\" DEFAULT=\"yes\"/>\n",
         {"<Locap NAME=\"X\" ADDRESS=\"hx\" PORT=\"0\" DEFAULT=\"yes\"/>"}},
        {"no address, the default, before the LOCAPs the form shows",
         "<Locap NAME=\"X\" PORT=\"5\" DEFAULT=\"yes\"/>\n"
         "<Locap NAME=\"B\" ADDRESS=\"hb\" PORT=\"2\"/>\n"
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n",
         {"<Locap NAME=\"X\" PORT=\"5\" DEFAULT=\"yes\"/>"}},
        {"a name of blanks, the default (an empty one)",
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
         "<Locap NAME=\"  \" ADDRESS=\"h\" PORT=\"2\" DEFAULT=\"yes\"/>\n",
         {"<Locap NAME=\"  \" ADDRESS=\"h\" PORT=\"2\" DEFAULT=\"yes\"/>"}},
        {"ports that are none, a DEFAULT that a later one overrides",
         "<Locap NAME=\"P\" ADDRESS=\"hp\" PORT=\"x\" DEFAULT=\"yes\"/>\n"
         "<Locap NAME=\"Q\" ADDRESS=\"hq\" PORT=\"70000\"/>\n"
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\" DEFAULT=\"yes\"/>\n"
         "<Locap NAME=\"B\" ADDRESS=\"hb\" PORT=\"2\"/>\n",
         {"<Locap NAME=\"P\" ADDRESS=\"hp\" PORT=\"x\" DEFAULT=\"yes\"/>",
          "<Locap NAME=\"Q\" ADDRESS=\"hq\" PORT=\"70000\"/>"}},
        {"a dropped entry of a name the form shows: the row keeps nothing of it",
         "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
         "<Locap NAME=\"a \" ADDRESS=\"\" PORT=\"3\" TIMEOUT=\"9\"/>\n",
         {"<Locap NAME=\"a \" ADDRESS=\"\" PORT=\"3\" TIMEOUT=\"9\"/>"}},
        {"no LOCAP the gateway takes",
         "<Locap NAME=\"X\" ADDRESS=\"hx\" DEFAULT=\"yes\"/>\n<Transaction NAME=\"T\" ID=\"t\"/>\n",
         {"<Locap NAME=\"X\" ADDRESS=\"hx\" DEFAULT=\"yes\"/>"}},
        {"transactions without a name, a group without a URL",
         "<Transaction ID=\"orphan\" LOG=\"o.log\"/>\n<Transaction NAME=\"\" ID=\"e\"/>\n"
         "<Transaction NAME=\"T\" ID=\"t\"/>\n<AppGroup NAME=\"nourl\" SID=\"S\"/>\n<AppGroup URL=\"/g/\"/>\n",
         {"<Transaction ID=\"orphan\" LOG=\"o.log\"/>", "<Transaction NAME=\"\" ID=\"e\"/>",
          "<AppGroup NAME=\"nourl\" SID=\"S\"/>"}},
    };
    for (const Case& c : cases) {
        std::string saved = SavedAsShown(c.entries, c.what);
        for (const std::string& line : c.kept)
            EXPECT_EQ(1u, Occurrences(saved, "\n" + line + "\n")) << c.what << ": " << line << "\n" << saved;
        for (const char* what : {"<Locap ", "<Transaction ", "<AppGroup ", " TIMEOUT="})
            EXPECT_EQ(Occurrences(c.entries, what), Occurrences(saved, what)) << c.what << ": " << what << "\n" << saved;
    }
}

TEST_F(ConfigForm, ATransactionWithoutAnIdKeepsItsRow) {
    // The gateway files a transaction without an ID (and starts an empty id
    // for it), so the form shows its row with an empty ID.  Saved as shown,
    // the row stays as it was; an ID emptied in the form, an emptied name, a
    // row marked deleted and a row added without an ID still leave a row out.
    const std::string file =
        "<ZwConf>\n"
        "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
        "<Transaction NAME=\"T\" LOCAP=\"b\" CDA=\"c\" OWNER=\"ops\"/>\n"
        "<Transaction NAME=\"U\" ID=\"\" STYLESHEET=\"u.css\"/>\n"
        "<Transaction NAME=\"V\" ID=\"v\"/>\n"
        "</ZwConf>\n";
    struct Case {
        const char* what;
        std::string form;   // the request that shows the form
        std::map<std::string, std::string> edits, added;
        std::vector<std::string> transactions;   // name|id|locap|cda|stylesheet as the gateway reads them
    } cases[] = {
        {"saved as shown", "", {}, {}, {"T||B|c|", "U||||u.css", "V|V|||"}},
        {"renamed", "", {{"TransactionName0", "T2"}}, {}, {"T2||B|c|", "U||||u.css", "V|V|||"}},
        {"an ID emptied", "", {{"TransactionId2", ""}}, {}, {"T||B|c|", "U||||u.css"}},
        {"a name emptied", "", {{"TransactionName0", ""}}, {}, {"U||||u.css", "V|V|||"}},
        {"marked deleted", "", {}, {{"TransactionDelete1", "1"}}, {"T||B|c|", "V|V|||"}},
        {"a row added without an ID", "TransactionAdd=1", {{"TransactionName3", "W"}}, {},
         {"T||B|c|", "U||||u.css", "V|V|||"}},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, file);
        const std::string before = Settings(m_conf);
        auto fields = Controls(Page(c.form, {"REQUEST_METHOD=GET"}));
        ASSERT_EQ(c.edits.size(), Edit(fields, c.edits)) << c.what;
        fields.insert(fields.end(), c.added.begin(), c.added.end());
        std::string page = Page(Encoded(fields));
        ASSERT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << c.what;

        CZwConfigParser cfg;
        ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
        std::vector<std::string> transactions;
        for (const auto& t : cfg.GetTransactionTable().Records())
            transactions.push_back(t.first + "|" + t.second.m_strId + "|" + t.second.m_strLocap + "|" + t.second.m_strCda +
                                   "|" + t.second.m_strStyleSheet);
        EXPECT_EQ(c.transactions, transactions) << c.what << "\n" << FileText(m_conf);
        if (c.edits.empty() && c.added.empty()) {
            EXPECT_EQ(before, Settings(m_conf)) << c.what;
        }
        // What the form does not show stays with the row, renamed or not.
        if (c.transactions[0][0] == 'T') {
            EXPECT_NE(std::string::npos, LineWith(FileText(m_conf), "<Transaction name=\"T").find(" OWNER=\"ops\"/>"))
                << c.what << "\n" << FileText(m_conf);
        }
    }
}

TEST_F(ConfigForm, TheDefaultTheFormDoesNotShowMovesOnlyByChoice) {
    // The file's default is a LOCAP the gateway drops: the form checks no
    // row.  Left so, a save keeps that default; a row checked becomes it.
    const std::string file =
        "<ZwConf>\n"
        "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\"/>\n"
        "<Locap NAME=\"X\" ADDRESS=\"hx\" PORT=\"0\" DEFAULT=\"yes\"/>\n"
        "<Transaction NAME=\"T\" ID=\"t\"/>\n"
        "</ZwConf>\n";
    const std::string dropped = "\n<Locap NAME=\"X\" ADDRESS=\"hx\" PORT=\"0\" DEFAULT=\"yes\"/>\n";
    struct Case {
        const char* what;
        std::string form;   // the request that shows the form
        std::map<std::string, std::string> edits, added;
        std::string defaultLocap;
        std::vector<std::string> locaps;   // the LOCAPs the gateway takes
    } cases[] = {
        {"another field changed", "", {{"ServerAdmin", "ops"}}, {}, "X", {"A"}},
        {"the row checked", "", {}, {{"DefaultLocap", "0"}}, "A", {"A"}},
        {"a LOCAP of the default's name added", "LocapAdd=1",
         {{"LocapName1", "x"}, {"LocapHost1", "hx"}, {"LocapPort1", "7"}}, {}, "X", {"A", "X"}},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, file);
        auto fields = Controls(Page(c.form));
        for (const auto& f : fields) ASSERT_NE("DefaultLocap", f.first) << c.what;
        ASSERT_EQ(c.edits.size(), Edit(fields, c.edits)) << c.what;
        fields.insert(fields.end(), c.added.begin(), c.added.end());
        std::string page = Page(Encoded(fields));
        ASSERT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << c.what;

        CZwConfigParser cfg;
        ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
        EXPECT_EQ(c.defaultLocap, cfg.GetTransactionTable().GetDefaultLocap()) << c.what;
        EXPECT_EQ(c.defaultLocap, cfg.GetTransactionTable().Find("T")->m_strLocap) << c.what;
        std::vector<std::string> locaps;
        for (const auto& l : cfg.GetLocapTable().Records()) locaps.push_back(l.first);
        EXPECT_EQ(c.locaps, locaps) << c.what;
        EXPECT_EQ(1u, Occurrences(FileText(m_conf), dropped)) << c.what << "\n" << FileText(m_conf);
    }
}

TEST_F(ConfigForm, AnAttributeWrittenTwiceIsSavedOnceWithTheValueTheGatewayTakes) {
    // The XML reader takes an attribute name as it first met it, so names
    // that differ in case come back as one name twice, which XML forbids.
    // Of each name a save writes one, with the value the gateway takes: the
    // first VALUE of a setting or a Setenv, else the last, of a PORT the last
    // port; PidPool's LOW and HIGH each act in turn.
    const std::string file =
        "<ZwConf>\n"
        "<ServerAdmin VALUE=\"first\" value=\"second\"/>\n"
        "<EnableHubTx VALUE=\"no\" value=\"yes\"/>\n"
        "<LogFile VALUE=\"/a.log\" value=\"/b.log\" OPTIONS=\"h\" options=\"hd\"/>\n"
        "<PidPool LOW=\"5\" HIGH=\"9\" low=\"5\"/>\n"
        "<Locap NAME=\"A\" ADDRESS=\"ha\" address=\"hb\" PORT=\"1\" port=\"x\" TIMEOUT=\"1\" timeout=\"2\"/>\n"
        "<Locap Name=\"X\" NAME=\"Y\" PORT=\"0\" port=\"0\" DEFAULT=\"no\" default=\"yes\"/>\n"
        "<Transaction NAME=\"T\" ID=\"t\" LOG=\"a\" log=\"b\" OWNER=\"x\" owner=\"y\"/>\n"
        "<AppGroup URL=\"/a/\" uri=\"/b/\" url=\"/c/\" SID=\"s1\" sid=\"s2\"/>\n"
        "<Setenv NAME=\"n1\" name=\"N2\" VALUE=\"v1\" value=\"v2\"/>\n"
        "<Site zone=\"1\" ZONE=\"2\"/>\n"
        "</ZwConf>\n";
    struct Case {
        const char* what;
        std::vector<const char*> left;   // fields the request leaves out
        std::vector<std::string> lines;  // in the saved file
    } cases[] = {
        {"the form as shown", {},
         {"<Locap NAME=\"Y\" PORT=\"0\" DEFAULT=\"yes\"/>", "<Setenv NAME=\"N2\" VALUE=\"v1\"/>",
          "<Site zone=\"2\"/>", "<EnableHubTx VALUE=\"no\"/>"}},
        {"a request without the log file and pool", {"LogFile", "LogOptions", "PidPoolLow", "PidPoolHigh"},
         {"<LogFile VALUE=\"/b.log\" OPTIONS=\"hd\"/>", "<PidPool LOW=\"5\" HIGH=\"9\"/>\n<PidPool LOW=\"5\"/>"}},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, file);
        const std::string before = Settings(m_conf);
        auto fields = Controls(Page("", {"REQUEST_METHOD=GET"}));
        for (const char* name : c.left)
            fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; }),
                         fields.end());
        // Page() checks that a saved file is well-formed XML.
        std::string page = Page(Encoded(fields));
        ASSERT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << c.what;
        EXPECT_EQ(before, Settings(m_conf)) << c.what;
        std::string saved = FileText(m_conf);
        for (const std::string& line : c.lines)
            EXPECT_EQ(1u, Occurrences(saved, "\n" + line + "\n")) << c.what << ": " << line << "\n" << saved;
        EXPECT_NE(std::string::npos, LineWith(saved, "<Locap name=\"A\"").find(" TIMEOUT=\"2\"/>")) << saved;
        EXPECT_NE(std::string::npos, LineWith(saved, "<Transaction name=\"T\"").find(" OWNER=\"y\"/>")) << saved;
        EXPECT_NE(std::string::npos, LineWith(saved, "<AppGroup ").find(" SID=\"s2\"/>")) << saved;
    }
}

TEST_F(ConfigForm, ProcessingInstructionsAndCdataAreNotWrittenAsElements) {
    // The gateway reads a processing instruction or a CDATA section that
    // ends its element as an element of that name, which holds nothing it
    // uses; written back as an element, it would be no XML.  A save leaves
    // them out (as it leaves out comments) and keeps what is around them.
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> kept;   // lines of the saved file
    } cases[] = {
        {"a processing instruction ending the file", "<ServerAdmin VALUE=\"x\"/>\n<?keep?>\n", {}},
        {"a processing instruction ending an element", "<Site v=\"1\"><A b=\"2\"/><?keep?></Site>\n",
         {"<Site v=\"1\"/>", "<A b=\"2\"/>"}},
        {"a CDATA section in an element's text", "<Site v=\"1\">text<![CDATA[x<y]]>tail</Site>\n",
         {"<Site v=\"1\">text</Site>"}},
        {"a CDATA section in a LOCAP the gateway drops",
         "<Locap NAME=\"X\" PORT=\"0\" DEFAULT=\"yes\"><![CDATA[]]></Locap>\n",
         {"<Locap NAME=\"X\" PORT=\"0\" DEFAULT=\"yes\"/>"}},
    };
    for (const Case& c : cases) {
        WriteFile(m_conf, "<ZwConf>\n" + c.entries + "</ZwConf>\n");
        ASSERT_EQ("", edtest::XmlProblem(m_conf)) << c.what;   // XML as written
        std::string saved = SavedAsShown(c.entries, c.what);
        for (const std::string& line : c.kept)
            EXPECT_EQ(1u, Occurrences(saved, "\n" + line + "\n")) << c.what << ": " << line << "\n" << saved;
    }
}

TEST_F(ConfigForm, AFileOfThousandsOfRowsOpensAndSavesWithEveryRow) {
    // Written by hand: more rows than any count a form might set, a table of
    // 1,001 among them, and entries that only the file holds attributes of.
    std::string file = "<ZwConf>\n";
    for (int i = 0; i < 1500; ++i) {
        std::string n = std::to_string(i);
        file += "<Locap NAME=\"L" + n + "\" ADDRESS=\"h" + n + "\" PORT=\"" + std::to_string(i % 65535 + 1) + "\"/>\n";
        if (i < 1200) file += "<Transaction NAME=\"T" + n + "\" ID=\"i" + n + "\" LOG=\"t" + n + ".log\"/>\n";
        if (i < 1001) file += "<AppGroup URL=\"/u" + n + "/\" SID=\"S" + n + "\" HUBTX=\"yes\"/>\n";
    }
    WriteFile(m_conf, file + "</ZwConf>\n");
    const std::string before = Settings(m_conf);
    const std::string form = Page("", {"REQUEST_METHOD=GET"});
    for (const auto& count : {std::make_pair("LocapCount", "1500"), std::make_pair("TransactionCount", "1200"),
                              std::make_pair("AppGroupCount", "1001")})
        EXPECT_EQ(count.second, InputValue(form, count.first)) << count.first;
    const auto fields = Controls(form);
    // A save answers 200 with the form of the file as saved.
    const std::string kSaved = "Content-type: text/html; charset=ISO-8859-1\r\nCache-Control: no-cache\r\n\r\n";

    // Unchanged, it saves every row.
    std::string page = Page(Encoded(fields));
    EXPECT_EQ(0u, page.find(kSaved)) << page.substr(0, 600);
    EXPECT_EQ(before, Settings(m_conf));

    // A value refused: the page shows every row posted, and once put right
    // it saves them all.
    auto wrong = fields;
    ASSERT_EQ(1u, Edit(wrong, {{"InstanceCleanup", "0"}}));
    page = Page(Encoded(wrong));
    EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << page.substr(0, 600);
    EXPECT_EQ(wrong, Controls(page));
    auto putRight = Controls(page);
    ASSERT_EQ(1u, Edit(putRight, {{"InstanceCleanup", InputValue(form, "InstanceCleanup")}}));
    page = Page(Encoded(putRight));
    EXPECT_EQ(0u, page.find(kSaved)) << page.substr(0, 600);
    EXPECT_EQ(before, Settings(m_conf));

    // Emptying a row deletes it, and only it: here the 1,001st group's.
    const std::string gone = InputValue(form, "AppGroupUrl1000");
    auto emptied = fields;
    ASSERT_EQ(1u, Edit(emptied, {{"AppGroupUrl1000", ""}}));
    page = Page(Encoded(emptied));
    EXPECT_EQ(0u, page.find(kSaved)) << page.substr(0, 600);
    CZwConfigParser cfg;
    ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
    EXPECT_EQ(1000u, cfg.GetAppGroupTable().Records().size());
    EXPECT_EQ(0u, cfg.GetAppGroupTable().Records().count(gone)) << gone;
    for (const auto& group : cfg.GetAppGroupTable().Records())
        EXPECT_EQ("S" + group.first.substr(2, group.first.size() - 3), group.second.m_strSid) << group.first;
    EXPECT_EQ(1500u, cfg.GetLocapTable().Records().size());
    EXPECT_EQ(1200u, cfg.GetTransactionTable().Records().size());
}

TEST_F(ConfigForm, AnEmptiedRowComesBackAsOneLineAndStaysEmptied) {
    // A refused save shows every posted row; one whose every column was
    // emptied (a save leaves it out) as a line that says so, carrying its
    // first column, so that saving the form again leaves it out still and
    // writes what the first save would have written.
    const std::string file =
        "<ZwConf>\n"
        "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\" DEFAULT=\"yes\"/>\n"
        "<Locap NAME=\"B\" ADDRESS=\"hb\" PORT=\"2\"/>\n"
        "<Transaction NAME=\"T1\" ID=\"i1\"/>\n"
        "<Transaction NAME=\"T2\" ID=\"i2\" CDA=\"c\"/>\n"
        "<AppGroup URL=\"/x/\" NAME=\"x\"/>\n"
        "<AppGroup URL=\"/y/\" NAME=\"y\" PIDPOOL=\"yes\" STORE=\"/s\"/>\n"
        "</ZwConf>\n";
    WriteFile(m_conf, file);
    auto fields = Controls(Page("", {"REQUEST_METHOD=GET"}));
    std::map<std::string, std::string> emptied = {{"TransactionName0", ""}};   // T1's name only: a full row
    for (const char* f : {"LocapName1", "LocapHost1", "LocapPort1", "TransactionName1", "TransactionId1",
                          "TransactionLocap1", "TransactionCda1", "TransactionLog1", "TransactionStyle1",
                          "TransactionExtraHtx1", "AppGroupName1", "AppGroupUrl1", "AppGroupPid1", "AppGroupStore1",
                          "AppGroupLog1", "AppGroupHtml1", "AppGroupTrid1", "AppGroupCda1"})
        emptied[f] = "";
    ASSERT_EQ(emptied.size(), Edit(fields, emptied));

    Page(Encoded(fields));
    const std::string savedAtOnce = FileText(m_conf);
    EXPECT_EQ(std::string::npos, savedAtOnce.find("\"B\"")) << savedAtOnce;

    WriteFile(m_conf, file);
    auto refused = fields;
    ASSERT_EQ(1u, Edit(refused, {{"InstanceCleanup", "0"}}));
    std::string page = Page(Encoded(refused));
    EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << page.substr(0, 600);
    for (const char* line :
         {"        <tr><td colspan=\"4\"><input type=\"hidden\" name=\"LocapName1\" value=\"\">"
          "Row 2 emptied: left out when saved</td></tr>\n",
          "        <tr><td colspan=\"7\"><input type=\"hidden\" name=\"TransactionName1\" value=\"\">"
          "Row 2 emptied: left out when saved</td></tr>\n",
          "        <tr><td colspan=\"8\"><input type=\"hidden\" name=\"AppGroupUrl1\" value=\"\">"
          "Row 2 emptied: left out when saved</td></tr>\n"})
        EXPECT_NE(std::string::npos, page.find(line)) << line << page;
    EXPECT_EQ("I1", InputValue(page, "TransactionId0"));   // a row with a value left stays whole
    EXPECT_EQ("<none>", InputValue(page, "LocapHost1"));
    EXPECT_EQ("2", InputValue(page, "LocapCount"));
    EXPECT_EQ(file, FileText(m_conf));

    auto again = Controls(page);
    ASSERT_EQ(1u, Edit(again, {{"InstanceCleanup", InputValue(Page("", {"REQUEST_METHOD=GET"}), "InstanceCleanup")}}));
    page = Page(Encoded(again));
    EXPECT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 600);
    EXPECT_EQ(savedAtOnce, FileText(m_conf));
}

TEST_F(ConfigForm, TheFormOfARefusedSavePostsBackWhatWasPosted) {
    // A request that leaves fields out has a save fill them from the file: a
    // row without its key edits the entry of its name, a transaction's log
    // options, the application groups and the log file stay as they are.  So
    // does a client that posts the fields the form's first version had.  The
    // form of its refused save leaves them out too, so that saving it again,
    // the reason put right, writes what the request would have written; a
    // row posted with its delete field stays left out, a log level posted
    // goes back.
    const std::string file =
        "<ZwConf>\n"
        "<LogFile VALUE=\"/var/log/zw.log\" OPTIONS=\"K\"/>\n"
        "<Locap NAME=\"A\" ADDRESS=\"ha\" PORT=\"1\" COLOR=\"red\"/>\n"
        "<Locap NAME=\"B\" ADDRESS=\"hb\" PORT=\"2\"/>\n"
        "<Transaction NAME=\"T1\" ID=\"i1\" LOG=\"L1\"/>\n"
        "<Transaction NAME=\"T2\" ID=\"i2\"/>\n"
        "<AppGroup URL=\"/x/\" NAME=\"x\" STORE=\"/s\"/>\n"
        "</ZwConf>\n";
    const std::string save = SaveBody(
        "&LocapCount=2&LocapName0=A&LocapHost0=ha&LocapPort0=1&LocapName1=B&LocapHost1=hb&LocapPort1=2"
        "&LocapDelete1=yes&TransactionCount=2&TransactionName0=T1&TransactionId0=i1&TransactionName1=T2"
        "&TransactionId1=i2&TransactionDelete1=");
    WriteFile(m_conf, file);
    Page(save);
    const std::string direct = FileText(m_conf);
    for (const char* kept : {"COLOR=\"red\"", "LOG=\"L1\"", "STORE=\"/s\"", "OPTIONS=\"K\"", "\"warn\""})
        EXPECT_NE(std::string::npos, direct.find(kept)) << kept << "\n" << direct;
    EXPECT_EQ(std::string::npos, direct.find("\"B\"")) << direct;
    EXPECT_EQ(std::string::npos, direct.find("\"T2\"")) << direct;

    WriteFile(m_conf, file);
    std::string refused = save;
    refused.replace(refused.find("InstanceCleanup=60"), 18, "InstanceCleanup=0");
    std::string page = Page(refused);
    EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << page.substr(0, 600);
    EXPECT_EQ(file, FileText(m_conf));
    for (const char* line :
         {"        <tr><td colspan=\"4\"><input type=\"hidden\" name=\"LocapName1\" value=\"\">"
          "Row 2 deleted: left out when saved</td></tr>\n",
          "        <tr><td colspan=\"7\"><input type=\"hidden\" name=\"TransactionName1\" value=\"\">"
          "Row 2 deleted: left out when saved</td></tr>\n"})
        EXPECT_NE(std::string::npos, page.find(line)) << line << page;
    for (const char* left : {"LocapKey0", "TransactionKey0", "TransactionLog0", "AppGroupCount", "LogFile", "LogOptions"})
        EXPECT_EQ("<none>", InputValue(page, left)) << left;
    EXPECT_EQ("A", InputValue(page, "LocapName0"));
    EXPECT_EQ("warn", InputValue(page, "LogLevel"));

    auto fields = Controls(page);
    ASSERT_EQ(1u, Edit(fields, {{"InstanceCleanup", "60"}}));
    page = Page(Encoded(fields));
    EXPECT_NE(std::string::npos, page.find("<br>zwconfig: Config file saved.<br>\n")) << page.substr(0, 600);
    EXPECT_EQ(direct, FileText(m_conf));
}

TEST_F(ConfigForm, EveryValueARefusedSaveDrawsBackIsEscaped) {
    // Each field a refused save draws back (the settings, the hidden log
    // level, of each table a row's key and every column) holds quotes, "<",
    // "&" and bytes that are no UTF-8: nothing of it reads as markup in the
    // page, and the browser sends each back as it was posted.
    WriteFile(m_conf, "<ZwConf>\n</ZwConf>\n");
    const std::string odd = "a\"b'<i>c&amp;d\xE9\xFF\x80";
    std::vector<std::pair<std::string, std::string>> posted = {{"FccModsSupport", "full"}, {"LocapCount", "1"},
                                                               {"DefaultLocap", "0"}, {"TransactionCount", "1"},
                                                               {"AppGroupCount", "1"}, {"nextaction", "write_file"}};
    for (const char* name : {"ServerRoot", "ServerAdmin", "RegularStore", "Cache", "ThisLocap", "LogFile",
                             "LogOptions", "OnPRENPage", "OnErrorPage", "InstanceCleanup", "SystemCleanup",
                             "MaxSessions", "PidPoolLow", "PidPoolHigh", "AdditionalHtml", "DefaultStylesheet",
                             "LogLevel", "LocapKey0", "LocapName0", "LocapHost0", "LocapPort0", "TransactionKey0",
                             "TransactionName0", "TransactionId0", "TransactionLocap0", "TransactionCda0",
                             "TransactionLog0", "TransactionStyle0", "TransactionExtraHtx0", "AppGroupKey0",
                             "AppGroupName0", "AppGroupUrl0", "AppGroupPid0", "AppGroupStore0", "AppGroupLog0",
                             "AppGroupHtml0", "AppGroupTrid0", "AppGroupCda0"})
        posted.emplace_back(name, odd);
    const std::string page = Page(Encoded(posted));
    EXPECT_EQ(0u, page.find("Status: 400 Bad Request\r\n")) << page.substr(0, 600);
    EXPECT_NE(std::string::npos, page.find("the value of InstanceCleanup is not a number")) << page.substr(0, 900);
    EXPECT_EQ(std::string::npos, page.find("<i>")) << page;
    EXPECT_EQ(std::string::npos, page.find("a\"b")) << page;
    auto sent = Controls(page);
    std::sort(posted.begin(), posted.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(posted, sent);
}
