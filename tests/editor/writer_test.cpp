// The configuration file writer: what a save writes, which rows it leaves
// out, what it keeps from the old file, which values it refuses, and that a
// failed save leaves the old file as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "ZbParserIntegrator.h"
#include "ZwConfigParser.h"
#include "editor_fixture.h"
#include "zpage/settings.h"
#include "zpage/xml.h"

using edtest::DirEntries;
using edtest::EditorTest;
using edtest::WriteFile;

namespace {

// The element lines of a written file: every line that is not part of a comment.
std::vector<std::string> Elements(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    bool inComment = false;
    while (std::getline(in, line)) {
        if (line.rfind("<!--", 0) == 0) inComment = line.find("-->") == std::string::npos;
        else if (inComment) inComment = line.find("-->") == std::string::npos;
        else if (!line.empty()) out.push_back(line);
    }
    return out;
}

RequestMap Fields(const std::string& body) {
    std::istringstream in(body);
    std::ostringstream out, err;
    RequestMap map;
    ParseRequest(in, out, err, map);
    return map;
}

const std::vector<std::string> kGeneral = {
    "<ZwConf>",
    "<ServerRoot value=\"/srv/z\"/>",
    "<ServerAdmin value=\"ops\"/>",
    "<LogLevel value=\"warn\"/>",
    "<RegularStore value=\"/srv/z/htx\"/>",
    "<Cache value=\"/srv/z/cache\"/>",
    "<ThisLocap value=\"WEB1\"/>",
    "<AdditionalHtml value=\"add.htx\"/>",
    "<DefaultStylesheet value=\"/z.css\"/>",
    "<FccModsSupport value=\"limited\"/>",
    "<OnPRENPage value=\"bye.htx\"/>",
    "<OnErrorPage value=\"oops.htx\"/>",
    "<InstanceCleanup value=\"60\"/>",
    "<SystemCleanup value=\"300\"/>",
    "<MaxSessions value=\"10\"/>",
};

std::vector<std::string> With(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    lines.push_back("</ZwConf>");
    return lines;
}

class ConfigWriter : public EditorTest {
protected:
    // WriteConfigFile; a file it saves must be one that XML tools read.
    bool Write(const RequestMap& map, std::string* why = nullptr, bool* requestAtFault = nullptr) {
        bool saved = WriteConfigFile(map, why, requestAtFault);
        if (saved) {
            EXPECT_EQ("", edtest::XmlProblem(map.at("ConfigFile")));
        }
        return saved;
    }

    // Saves body (plus the required fields) over a file that had old; the
    // written file's element lines.
    std::vector<std::string> Save(const std::string& extra, const std::string& old = "<ZwConf/>\n") {
        WriteFile(m_conf, old);
        RequestMap map = Fields(SaveBody(extra));
        map["ConfigFile"] = m_conf;
        EXPECT_TRUE(Write(map)) << extra;
        return Elements(FileText(m_conf));
    }
};

}  // namespace

TEST_F(ConfigWriter, WritesTheSectionsInOrder) {
    Save("");
    std::string text = FileText(m_conf);
    size_t general = text.find("<!-- The directives that affect the overall operation of Zatweb. -->\n<!-- ===");
    size_t locaps = text.find("\n<!-- The directives in this section define the available Zatrun locaps. -->\n<!-- ===");
    size_t trans = text.find("\n<!-- The directives that define available ZAT transaction programs. -->\n<!-- ===");
    EXPECT_EQ(0u, text.find("<ZwConf>\n<!--\n     This is the main configuration file of the Zatweb gateway.\n"));
    EXPECT_NE(std::string::npos, text.find("-->\n\n\n\n<!-- The directives that affect"));
    EXPECT_LT(general, text.find("\n\n<!--\n     ServerRoot: the top of the directory tree"));
    EXPECT_LT(text.find("<MaxSessions"), locaps);
    EXPECT_LT(locaps, trans);
    EXPECT_NE(std::string::npos, trans);
    EXPECT_EQ(text.size() - 10, text.rfind("</ZwConf>\n"));
}

TEST_F(ConfigWriter, RowsWrittenAndLeftOut) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> rows;
    } cases[] = {
        {"no counts: no rows", "&LocapName0=a&LocapHost0=h&LocapPort0=1&TransactionName0=t&TransactionId0=i", {}},
        {"LOCAP rows, default marks the second",
         "&LocapCount=3&DefaultLocap=1&LocapName0=a&LocapHost0=ha&LocapPort0=1"
         "&LocapName1=b&LocapHost1=hb&LocapPort1=2&LocapName2=c&LocapHost2=hc&LocapPort2=3",
         {"<Locap name=\"a\" address=\"ha\" port=\"1\"/>",
          "<Locap name=\"b\" address=\"hb\" port=\"2\" default=\"yes\"/>",
          "<Locap name=\"c\" address=\"hc\" port=\"3\"/>"}},
        {"the default row left out: nothing marked, not the next row written",
         "&LocapCount=3&DefaultLocap=1&LocapName0=a&LocapHost0=ha&LocapPort0=1"
         "&LocapName1=b&LocapHost1=hb&LocapPort1=&LocapName2=c&LocapHost2=hc&LocapPort2=3",
         {"<Locap name=\"a\" address=\"ha\" port=\"1\"/>", "<Locap name=\"c\" address=\"hc\" port=\"3\"/>"}},
        {"the default row deleted: nothing marked",
         "&LocapCount=3&DefaultLocap=1&LocapName0=a&LocapHost0=ha&LocapPort0=1"
         "&LocapName1=b&LocapHost1=hb&LocapPort1=2&LocapDelete1=&LocapName2=c&LocapHost2=hc&LocapPort2=3",
         {"<Locap name=\"a\" address=\"ha\" port=\"1\"/>", "<Locap name=\"c\" address=\"hc\" port=\"3\"/>"}},
        {"the default is the row of that index, not the written row of that number",
         "&LocapCount=3&DefaultLocap=1&LocapName0=a&LocapHost0=ha&LocapPort0="
         "&LocapName1=b&LocapHost1=hb&LocapPort1=2&LocapName2=c&LocapHost2=hc&LocapPort2=3",
         {"<Locap name=\"b\" address=\"hb\" port=\"2\" default=\"yes\"/>",
          "<Locap name=\"c\" address=\"hc\" port=\"3\"/>"}},
        {"rows at or beyond the count are not written",
         "&LocapCount=1&LocapName0=a&LocapHost0=ha&LocapPort0=1&LocapName1=b&LocapHost1=hb&LocapPort1=2"
         "&LocapName01=x&LocapHost01=x&LocapPort01=9",
         {"<Locap name=\"a\" address=\"ha\" port=\"1\"/>"}},
        {"a huge count costs only the posted rows",
         "&LocapCount=2000000000&LocapName10=j&LocapHost10=hj&LocapPort10=10&LocapName9=i&LocapHost9=hi&LocapPort9=9",
         {"<Locap name=\"i\" address=\"hi\" port=\"9\"/>", "<Locap name=\"j\" address=\"hj\" port=\"10\"/>"}},
        {"transactions: optional attributes only when given",
         "&TransactionCount=4&TransactionName0=N&TransactionId0=I"
         "&TransactionName1=m&TransactionId1=x&TransactionLocap1=L&TransactionCda1=a+b&TransactionStyle1=s.css"
         "&TransactionExtraHtx1=e.htx&TransactionLog1=m.log"
         "&TransactionName2=gone&TransactionId2=g&TransactionDelete2=no"
         "&TransactionName3=noid",
         {"<Transaction name=\"N\" id=\"I\"/>",
          "<Transaction name=\"m\" id=\"x\" locap=\"L\" cda=\"a b\" stylesheet=\"s.css\" addhtx=\"e.htx\" "
          "log=\"m.log\"/>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(With(kGeneral, c.rows), Save(c.body)) << c.what;
}

TEST_F(ConfigWriter, KeepsWhatTheFormDoesNotEdit) {
    std::vector<std::string> lines =
        Save("&LocapCount=1&LocapName0=hosta&LocapHost0=new.example&LocapPort0=7100"
             "&TransactionCount=2&TransactionName0=Menu&TransactionId0=MNU2&TransactionName1=NEW&TransactionId1=n",
             FileText(ZAT_FIXTURES "/zatweb.conf"));
    EXPECT_EQ(With(kGeneral,
                   {"<Locap name=\"hosta\" address=\"new.example\" port=\"7100\"/>",
                    "<Locap NAME=\"broken\" ADDRESS=\"nowhere.example.com\" PORT=\"0\"/>",
                    "<Transaction name=\"Menu\" id=\"MNU2\" LOG=\"menu.log\"/>",
                    "<Transaction name=\"NEW\" id=\"n\"/>",
                    "<Transaction ID=\"NONAME\"/>",
                    "<EnableAppTrace VALUE=\"FALSE\"/>",
                    "<enabledtptrace VALUE=\"no\"/>",
                    "<EnableComTrace VALUE=\"true\"/>",
                    "<EnableXmlTrace VALUE=\"false\"/>",
                    "<LogFile VALUE=\"/var/log/zatweb/gateway.log\" OPTIONS=\"h3MPKd\"/>",
                    "<PidPool LOW=\"1000\" HIGH=\"2000\"/>",
                    "<CacheCleanup VALUE=\"45\"/>",
                    "<MaxUsage VALUE=\"5000\"/>",
                    "<EnableHubTx VALUE=\"No\"/>",
                    "<AppGroup URL=\"SHOP\" NAME=\"shop\" STORE=\"/srv/zatweb/shop\" LOG=\"shop.log\" "
                    "Transaction=\"ORDERS\" CDA=\"WEB\" SID=\"SHOPSID\" HTML=\"shop.htx\" HUBTX=\"Yes\" PidPool=\"true\"/>",
                    "<AppGroup URI=\"/legacy/app\" TRID=\"MENU\" HUBTX=\"no\" PidPool=\"F\"/>",
                    "<AppGroup NAME=\"lost\"/>",
                    "<Setenv NAME=\"zat_site\" VALUE=\"north\"/>",
                    "<Setenv NAME=\"LOCALHTTPS\" VALUE=\"https://front.example.com\"/>",
                    "<Setenv NAME=\"BLANK\" VALUE=\" leading blank\"/>"}),
              lines);

    // What the gateway reads from the new file.
    CZwConfigParser cfg;
    RequestMap map{{"ConfigFile", m_conf}};
    ASSERT_TRUE(ReadConfigFile(map, cfg));
    EXPECT_EQ("/var/log/zatweb/gateway.log", cfg.GetLogFile());
    EXPECT_EQ("h3MPKd", cfg.GetLogOptions());
    EXPECT_EQ(1000, cfg.GetPidPoolLow());
    EXPECT_EQ(2000, cfg.GetPidPoolHigh());
    EXPECT_FALSE(cfg.IsTraceAppEnabled());
    EXPECT_TRUE(cfg.IsTraceComEnabled());
    EXPECT_EQ(45, cfg.GetCacheCleanup());
    EXPECT_EQ(5000, cfg.GetMaxUsage());
    EXPECT_FALSE(cfg.IsHubTxEnabled());
    EXPECT_EQ(2u, cfg.GetAppGroupTable().Records().size());
    ASSERT_NE(nullptr, cfg.GetAppGroupTable().Find("SHOP"));
    EXPECT_EQ("SHOPSID", cfg.GetAppGroupTable().Find("SHOP")->m_strSid);
    EXPECT_EQ("menu.log", cfg.GetTransactionTable().Find("MENU")->m_strLog);
    EXPECT_EQ("", cfg.GetTransactionTable().Find("NEW")->m_strLog);
    EXPECT_EQ(1u, cfg.GetTransactionTable().Records().count("NEW"));
    EXPECT_EQ(0u, cfg.GetTransactionTable().Records().count("ORDERS"));
    EXPECT_STREQ("ZAT_SITE=north", zPageGetEnvVars(0));
    EXPECT_EQ("new.example", cfg.GetLocapTable().Find("HOSTA")->m_strAddress);
}

TEST_F(ConfigWriter, ValuesReadBackUnchanged) {
    // Every byte the form can post except control bytes, written through the
    // entities and read back by the gateway's reader.
    std::string value;
    for (int c = 0x20; c < 0x100; ++c)
        if (c != 0x7F) value += static_cast<char>(c);
    std::string encoded;
    for (unsigned char c : value) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
    }
    Save("&TransactionCount=1&TransactionName0=T&TransactionId0=I&TransactionCda0=" + encoded +
         "&LocapCount=1&LocapName0=L&LocapHost0=" + encoded + "&LocapPort0=9",
         edtest::kLatin1Declaration + std::string("<ZwConf/>\n"));
    CZwConfigParser cfg;
    ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
    EXPECT_EQ(value, cfg.GetTransactionTable().Find("T")->m_strCda);
    EXPECT_EQ(value, cfg.GetLocapTable().Find("L")->m_strAddress);
    EXPECT_EQ("ops", cfg.GetServerAdmin());
    EXPECT_EQ(60, cfg.GetInstanceTimeout());
    EXPECT_EQ(1, cfg.GetFccModsLevel());
}

TEST_F(ConfigWriter, KeptValuesWhoseReferencesReadAsControlBytesStayXml) {
    // The reader keeps the low byte of a character reference, so references
    // that XML takes ("&#268;", a C with caron) read as control bytes, which
    // XML cannot hold raw.  A save keeps what the gateway read, in a file that
    // XML tools still read (Save checks that).
    const std::string old =
        "<ZwConf>\n"
        "<Setenv NAME=\"A\" VALUE=\"&#268;apek\"/>\n"
        "<Setenv NAME=\"B&#256;\" VALUE=\"a&#287;&#9;&#10;b\"/>\n"
        "<Site>t&#257;</Site>\n"
        "</ZwConf>\n";
    // What the gateway's reader reads of the kept elements.
    auto read = [](const std::string& path) {
        std::vector<std::string> values;
        std::string why;
        CZbParserIntegrator::ReadConfigDocument(
            path,
            [&](xmlNode* n) {
                for (const xmlNode* a = n->attr; a; a = a->next)
                    if (a->value && a->vallen > 0) values.emplace_back(a->value, static_cast<size_t>(a->vallen));
                if (n->value && n->vallen > 0) values.emplace_back(n->value, static_cast<size_t>(n->vallen));
            },
            why);
        return std::vector<std::string>(std::find(values.begin(), values.end(), "A"), values.end());
    };
    WriteFile(m_conf, old);
    const std::vector<std::string> before = read(m_conf);
    ASSERT_EQ((std::vector<std::string>{"A", "\x0c" "apek", std::string("B\0", 2), "a\x1f\t\nb", "t\x01"}), before);
    std::vector<std::string> lines = Save("", old);
    EXPECT_EQ(before, read(m_conf));
    for (const char* kept : {"<Setenv NAME=\"A\" VALUE=\"&#268;apek\"/>", "<Site>t&#257;</Site>"})
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), kept)) << kept;
}

TEST_F(ConfigWriter, RefusesMissingOrBadValuesAndKeepsTheFile) {
    const std::string old = edtest::kLatin1Declaration + std::string("<ZwConf><ServerRoot VALUE=\"/old\"/></ZwConf>\n");
    // The required fields with one field changed (absent: removed) and rows added.
    const std::string absent = "<absent>";
    auto changed = [&](const std::string& name, const std::string& value, const std::string& rows = "") {
        RequestMap map = Fields(SaveBody(rows));
        if (value == absent) map.erase(name); else map[name] = value;
        return map;
    };
    const std::string longRoot = "/" + std::string(199, 'r'), longValue(2560, 'v');
    const std::string locap = "&LocapCount=1&LocapName0=a&LocapHost0=h&LocapPort0=1";
    struct Case {
        const char* what;
        RequestMap map;
    } cases[] = {
        {"MaxSessions missing", changed("MaxSessions", absent)},
        {"line feed", changed("ServerAdmin", "a\nb")},
        {"NUL byte", changed("ServerAdmin", std::string("a\0b", 3))},
        {"DEL byte", changed("ServerAdmin", "a\x7f" "b")},
        {"server root too long", changed("ServerRoot", longRoot)},
        {"value too long", changed("Cache", longValue)},
        {"number not a number", changed("InstanceCleanup", "12x")},
        {"number zero", changed("SystemCleanup", "0")},
        {"number negative", changed("MaxSessions", "-5")},
        {"number too big", changed("MaxSessions", "4294967297")},
        {"number empty", changed("InstanceCleanup", "")},
        {"port not a number", changed("LocapPort0", "http", locap)},
        {"port out of range", changed("LocapPort0", "70000", locap)},
        {"control byte in a row",
         changed("TransactionCda0", "\t", "&TransactionCount=1&TransactionName0=t&TransactionId0=i")},
        {"control byte in a transaction's log",
         changed("TransactionLog0", "a\rb", "&TransactionCount=1&TransactionName0=t&TransactionId0=i")},
        {"log file too long", changed("LogFile", longValue)},
        {"log options with a control byte", changed("LogOptions", "h\x1b")},
        {"pid pool low zero", changed("PidPoolLow", "0")},
        {"pid pool high not a number", changed("PidPoolHigh", "lots")},
        {"application group cell with a control byte",
         changed("AppGroupStore0", "/a\nb", "&AppGroupCount=1&AppGroupUrl0=/x/")},
        // What a browser sends for a character the page's ISO-8859-1 cannot hold.
        {"a character reference", changed("ServerAdmin", "Ren\xe9" "e &#937;mega")},
        {"a character reference in a row",
         changed("TransactionCda0", "&#8364;", "&TransactionCount=1&TransactionName0=t&TransactionId0=i")},
    };
    for (Case& c : cases) {
        WriteFile(m_conf, old);
        c.map["ConfigFile"] = m_conf;
        bool requestAtFault = false;
        EXPECT_FALSE(WriteConfigFile(c.map, nullptr, &requestAtFault)) << c.what;
        EXPECT_TRUE(requestAtFault) << c.what;
        EXPECT_EQ(old, FileText(m_conf)) << c.what;
    }
    // Text that merely looks like a reference, and the bytes of ISO-8859-1, are text.
    RequestMap good = changed("ServerAdmin", "Jos\xe9 M\xfcller &# &#x41; &#; &937;");
    good["ConfigFile"] = m_conf;
    EXPECT_TRUE(Write(good));
}

TEST_F(ConfigWriter, ValuesSaveExactlyWhenTheGatewayTakesThem) {
    // Each field at the edges of what the reader takes: a value is saved
    // when, and only when, the gateway reads it as written.
    struct Field {
        const char* name;
        const char* element;   // the element the reader gets, %s for the value
        std::string (*used)(const CZwConfigParser&);
    };
    const Field instance = {"InstanceCleanup", "<InstanceCleanup value=\"%s\"/>",
                            [](const CZwConfigParser& c) { return std::to_string(c.GetInstanceTimeout()); }};
    const Field system = {"SystemCleanup", "<SystemCleanup value=\"%s\"/>",
                          [](const CZwConfigParser& c) { return std::to_string(c.GetSystemTimeout()); }};
    const Field sessions = {"MaxSessions", "<MaxSessions value=\"%s\"/>",
                            [](const CZwConfigParser& c) { return std::to_string(c.GetMaxSessions()); }};
    const Field low = {"PidPoolLow", "<PidPool low=\"%s\"/>",
                       [](const CZwConfigParser& c) { return std::to_string(c.GetPidPoolLow()); }};
    const Field high = {"PidPoolHigh", "<PidPool high=\"%s\"/>",
                        [](const CZwConfigParser& c) { return std::to_string(c.GetPidPoolHigh()); }};
    const Field port = {"LocapPort0", "<Locap name=\"A\" address=\"h\" port=\"%s\"/>", [](const CZwConfigParser& c) {
                            const CZwLocapInfo* l = c.GetLocapTable().Find("A");
                            return l ? std::to_string(l->m_nPort) : std::string("no LOCAP");
                        }};
    const Field root = {"ServerRoot", "<ServerRoot value=\"%s\"/>", [](const CZwConfigParser&) {
                            std::string r = zPageServerRoot(nullptr);
                            return r.substr(0, r.size() - 1);   // without the "/" the engine adds
                        }};
    struct Case {
        const Field& field;
        std::string value;
        bool taken;
    } cases[] = {
        {instance, "0", false},          {instance, "1", true},          {instance, "31622400", true},
        {instance, "31622401", false},   {instance, "40000000", false},  {system, "0", false},
        {system, "1", true},             {system, "31622400", true},     {system, "31622401", false},
        {sessions, "0", false},          {sessions, "1", true},          {sessions, "65535", true},
        {sessions, "65536", false},      {low, "0", false},              {low, "1", true},
        {low, "2147483647", true},       {low, "2147483648", false},     {high, "0", false},
        {high, "2147483647", true},      {high, "2147483648", false},    {port, "0", false},
        {port, "1", true},               {port, "65535", true},          {port, "65536", false},
        {root, "/" + std::string(197, 'r'), true},                       {root, "/" + std::string(198, 'r'), false},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.field.name) + "=" + c.value;
        // The reader, given the value directly.
        char element[512];
        snprintf(element, sizeof element, c.field.element, c.value.c_str());
        WriteFile(m_conf, std::string("<ZwConf>") + element + "</ZwConf>\n");
        CZwConfigParser direct;
        ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, direct)) << what;
        EXPECT_EQ(c.taken, c.field.used(direct) == c.value) << what;

        // The editor, given it in a save.
        WriteFile(m_conf, "<ZwConf/>\n");
        RequestMap map = Fields(SaveBody("&LocapCount=1&LocapName0=A&LocapHost0=h&LocapPort0=7"));
        map[c.field.name] = c.value;
        map["ConfigFile"] = m_conf;
        std::string why;
        EXPECT_EQ(c.taken, Write(map, &why)) << what << ": " << why;
        if (!c.taken) {
            EXPECT_EQ("<ZwConf/>\n", FileText(m_conf)) << what;
            continue;
        }
        CZwConfigParser saved;
        ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, saved)) << what;
        EXPECT_EQ(c.value, c.field.used(saved)) << what;
        EXPECT_TRUE(saved.GetNotes().empty()) << what << ": " << saved.GetNotes()[0];
    }
}

TEST_F(ConfigWriter, AFileThatDoesNotReadIsNotReplaced) {
    // Its settings could not be carried over; the reason says what to mend.
    for (const char* old : {"<ZwConf><LogFile VALUE=\"/a.log\"/>\n", "<ZwConf><Cache VALUE/></ZwConf>\n"}) {
        WriteFile(m_conf, old);
        RequestMap map = Fields(SaveBody(""));
        map["ConfigFile"] = m_conf;
        std::string why;
        bool requestAtFault = true;
        EXPECT_FALSE(WriteConfigFile(map, &why, &requestAtFault)) << old;
        EXPECT_FALSE(requestAtFault) << old;
        EXPECT_NE(std::string::npos, why.find(m_conf + " ")) << why;
        EXPECT_NE(std::string::npos, why.find(": the settings it holds could not be kept")) << why;
        EXPECT_EQ(old, FileText(m_conf));
    }
}

TEST_F(ConfigWriter, AMissingOrEmptyFileIsSavedAnew) {
    // Neither holds a setting to keep.
    for (bool empty : {false, true}) {
        unlink(m_conf.c_str());
        if (empty) WriteFile(m_conf, "");
        RequestMap map = Fields(SaveBody(""));
        map["ConfigFile"] = m_conf;
        std::string why;
        EXPECT_TRUE(Write(map, &why)) << (empty ? "empty: " : "missing: ") << why;
        EXPECT_EQ(With(kGeneral, {}), Elements(FileText(m_conf))) << (empty ? "empty" : "missing");
    }
}

TEST_F(ConfigWriter, ReplacesTheFileWholeWithItsMode) {
    WriteFile(m_conf, "<ZwConf/>\n");
    ASSERT_EQ(0, chmod(m_conf.c_str(), 0640));
    struct stat before;
    ASSERT_EQ(0, stat(m_conf.c_str(), &before));
    Save("", FileText(m_conf));
    struct stat after;
    ASSERT_EQ(0, stat(m_conf.c_str(), &after));
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_NE(before.st_ino, after.st_ino);   // a new file took the old one's place
    EXPECT_EQ(std::vector<std::string>{"zatweb.conf"}, DirEntries(m_dir));
}

TEST_F(ConfigWriter, SaveThroughALinkKeepsTheLink) {
    WriteFile(m_dir + "/real.conf", "<ZwConf/>\n");
    ASSERT_EQ(0, symlink((m_dir + "/real.conf").c_str(), m_conf.c_str()));
    RequestMap map = Fields(SaveBody(""));
    map["ConfigFile"] = m_conf;
    ASSERT_TRUE(Write(map));
    struct stat st;
    ASSERT_EQ(0, lstat(m_conf.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(std::string::npos, FileText(m_dir + "/real.conf").find("<MaxSessions value=\"10\"/>"));
}

TEST_F(ConfigWriter, FailedWriteKeepsTheOldFile) {
    const std::string old = "<ZwConf><ServerRoot VALUE=\"/old\"/></ZwConf>\n";
    WriteFile(m_conf, old);
    RequestMap map = Fields(SaveBody(""));
    map["ConfigFile"] = m_conf;

    // The disk fills up half-way through the new file.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 512;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    bool requestAtFault = true;
    bool saved_ok = WriteConfigFile(map, nullptr, &requestAtFault);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(saved_ok);
    EXPECT_FALSE(requestAtFault);
    EXPECT_EQ(old, FileText(m_conf));
    EXPECT_EQ(std::vector<std::string>{"zatweb.conf"}, DirEntries(m_dir));

    // A file in a directory that does not exist, and a directory in the file's place.
    map["ConfigFile"] = m_dir + "/missing/zatweb.conf";
    EXPECT_FALSE(WriteConfigFile(map));
    ASSERT_EQ(0, mkdir((m_dir + "/dir.conf").c_str(), 0700));
    map["ConfigFile"] = m_dir + "/dir.conf";
    EXPECT_FALSE(WriteConfigFile(map));
    rmdir((m_dir + "/dir.conf").c_str());
}

TEST_F(ConfigWriter, LogLevelFromTheOldFileWhenNotPosted) {
    auto logLevel = [&](const std::string& old) {
        WriteFile(m_conf, old);
        RequestMap map = Fields(SaveBody(""));
        map.erase("LogLevel");
        map["ConfigFile"] = m_conf;
        EXPECT_TRUE(Write(map));
        for (const std::string& line : Elements(FileText(m_conf)))
            if (line.rfind("<LogLevel", 0) == 0) return line;
        return std::string("<none>");
    };
    EXPECT_EQ("<LogLevel value=\"debug\"/>", logLevel("<ZwConf><LOGLEVEL VALUE=\"debug\"/></ZwConf>\n"));
    EXPECT_EQ("<LogLevel value=\"\"/>", logLevel("<ZwConf/>\n"));
}

TEST_F(ConfigWriter, WritesTheLogFilePidPoolTransactionLogsAndApplicationGroups) {
    const std::string old =
        "<ZwConf>\n"
        "<LogFile VALUE=\"/old.log\" OPTIONS=\"h3\" ROTATE=\"7\"/>\n"
        "<PidPool HIGH=\"9\" LOW=\"5\"/>\n"
        "<Transaction NAME=\"menu\" ID=\"m\" LOG=\"old.log\"/>\n"
        "<AppGroup URL=\"SHOP\" NAME=\"shop\" SID=\"SHOPSID\" HUBTX=\"Yes\" PIDPOOL=\"true\" STORE=\"/old\"/>\n"
        "<AppGroup URI=\"/legacy/app\" TRID=\"MENU\" HUBTX=\"no\"/>\n"
        "<AppGroup NAME=\"nourl\"/>\n"
        "<AppGroup URL=\"GONE\"/>\n"
        "</ZwConf>\n";
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> lines;   // after the plain settings
    } cases[] = {
        {"every field the form shows",
         "&LogFile=/var/log/zat+web.log&LogOptions=h3MK&PidPoolLow=2000&PidPoolHigh=3000"
         "&TransactionCount=1&TransactionName0=MENU&TransactionId0=M&TransactionLog0=menu+trace.log"
         "&AppGroupCount=3&AppGroupUrl0=/legacy/app&AppGroupName0=LEGACY&AppGroupPid0=&AppGroupStore0="
         "&AppGroupLog0=&AppGroupHtml0=&AppGroupTrid0=MENU&AppGroupCda0=A+B"
         "&AppGroupUrl1=SHOP&AppGroupName1=SHOP&AppGroupPid1=Yes&AppGroupStore1=/srv/app+store"
         "&AppGroupLog1=l&AppGroupHtml1=shop.htx&AppGroupTrid1=ORDERS&AppGroupCda1="
         "&AppGroupUrl2=&AppGroupName2=EMPTY",
         {"<LogFile value=\"/var/log/zat web.log\" options=\"h3MK\" ROTATE=\"7\"/>",
          "<PidPool low=\"2000\" high=\"3000\"/>",
          "<Transaction name=\"MENU\" id=\"M\" log=\"menu trace.log\"/>",
          "<AppGroup url=\"/legacy/app\" name=\"LEGACY\" transaction=\"MENU\" cda=\"A B\" HUBTX=\"no\"/>",
          "<AppGroup url=\"SHOP\" name=\"SHOP\" pidpool=\"Yes\" store=\"/srv/app store\" log=\"l\" html=\"shop.htx\" "
          "transaction=\"ORDERS\" SID=\"SHOPSID\" HUBTX=\"Yes\"/>",
          "<AppGroup NAME=\"nourl\"/>"}},
        {"a request without those fields keeps them",
         "&TransactionCount=1&TransactionName0=MENU&TransactionId0=M",
         {"<Transaction name=\"MENU\" id=\"M\" LOG=\"old.log\"/>",
          "<LogFile VALUE=\"/old.log\" OPTIONS=\"h3\" ROTATE=\"7\"/>",
          "<PidPool HIGH=\"9\" LOW=\"5\"/>",
          // (the reader spells an attribute as it first met the name: PidPool)
          "<AppGroup URL=\"SHOP\" NAME=\"shop\" SID=\"SHOPSID\" HUBTX=\"Yes\" PidPool=\"true\" STORE=\"/old\"/>",
          "<AppGroup URI=\"/legacy/app\" TRID=\"MENU\" HUBTX=\"no\"/>",
          "<AppGroup NAME=\"nourl\"/>",
          "<AppGroup URL=\"GONE\"/>"}},
        {"a field left out of a posted entry keeps its old value",
         "&LogOptions=hd&PidPoolHigh=10&AppGroupCount=1&AppGroupUrl0=SHOP&AppGroupCda0=WEB",
         {"<LogFile VALUE=\"/old.log\" options=\"hd\" ROTATE=\"7\"/>",
          "<PidPool LOW=\"5\" high=\"10\"/>",
          "<AppGroup url=\"SHOP\" NAME=\"shop\" PidPool=\"true\" STORE=\"/old\" cda=\"WEB\" SID=\"SHOPSID\" "
          "HUBTX=\"Yes\"/>",
          "<AppGroup NAME=\"nourl\"/>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(With(kGeneral, c.lines), Save(c.body, old)) << c.what;

    // What the gateway reads from the first save.
    Save(cases[0].body, old);
    CZwConfigParser cfg;
    ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
    EXPECT_EQ("/var/log/zat web.log", cfg.GetLogFile());
    EXPECT_EQ(2000, cfg.GetPidPoolLow());
    EXPECT_EQ(3000, cfg.GetPidPoolHigh());
    EXPECT_EQ("menu trace.log", cfg.GetTransactionTable().Find("MENU")->m_strLog);
    ASSERT_EQ(2u, cfg.GetAppGroupTable().Records().size());
    const CZwAppGroupInfo* shop = cfg.GetAppGroupTable().Find("SHOP");
    ASSERT_NE(nullptr, shop);
    EXPECT_EQ("SHOPSID", shop->m_strSid);
    EXPECT_TRUE(shop->m_bHubTx);
    EXPECT_TRUE(shop->m_bPidPool);
    EXPECT_EQ("/srv/app store", shop->m_strStore);
    EXPECT_FALSE(cfg.GetAppGroupTable().Find("/legacy/app")->m_bPidPool);
    EXPECT_EQ("A B", cfg.GetAppGroupTable().Find("/legacy/app")->m_strCda);
}

TEST_F(ConfigWriter, ARowKeepsTheEntryItWasDrawnFrom) {
    // Each row carries the key of the entry it was drawn from, so a row
    // whose name or URL changed keeps what the form does not show.
    const std::string old =
        "<ZwConf>\n"
        "<Locap NAME=\"hosta\" ADDRESS=\"a\" PORT=\"1\" TIMEOUT=\"30\"/>\n"
        "<Locap NAME=\"hostb\" ADDRESS=\"b\" PORT=\"2\" TIMEOUT=\"60\"/>\n"
        "<Transaction NAME=\"menu\" ID=\"m\" LOG=\"menu.log\" OWNER=\"ops\"/>\n"
        "<AppGroup URL=\"shop\" PIDPOOL=\"yes\" SID=\"MYSID\" HUBTX=\"yes\"/>\n"
        "</ZwConf>\n";
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> lines;
    } cases[] = {
        {"renamed in every table",
         "&LocapCount=2&LocapKey0=HOSTA&LocapName0=hostz&LocapHost0=a&LocapPort0=1"
         "&LocapKey1=HOSTB&LocapName1=hostb&LocapHost1=b&LocapPort1=2"
         "&TransactionCount=1&TransactionKey0=MENU&TransactionName0=menu2&TransactionId0=m"
         "&AppGroupCount=1&AppGroupKey0=shop&AppGroupUrl0=/shop2/&AppGroupPid0=Yes",
         {"<Locap name=\"hostz\" address=\"a\" port=\"1\" TIMEOUT=\"30\"/>",
          "<Locap name=\"hostb\" address=\"b\" port=\"2\" TIMEOUT=\"60\"/>",
          "<Transaction name=\"menu2\" id=\"m\" LOG=\"menu.log\" OWNER=\"ops\"/>",
          "<AppGroup url=\"/shop2/\" pidpool=\"Yes\" SID=\"MYSID\" HUBTX=\"yes\"/>"}},
        {"only the case of the URL changed",
         "&AppGroupCount=1&AppGroupKey0=shop&AppGroupUrl0=SHOP",
         {"<AppGroup url=\"SHOP\" PIDPOOL=\"yes\" SID=\"MYSID\" HUBTX=\"yes\"/>"}},
        {"two rows swap names: each keeps its own entry's",
         "&LocapCount=2&LocapKey0=HOSTA&LocapName0=hostb&LocapHost0=a&LocapPort0=1"
         "&LocapKey1=HOSTB&LocapName1=hosta&LocapHost1=b&LocapPort1=2",
         {"<Locap name=\"hostb\" address=\"a\" port=\"1\" TIMEOUT=\"30\"/>",
          "<Locap name=\"hosta\" address=\"b\" port=\"2\" TIMEOUT=\"60\"/>",
          "<AppGroup URL=\"shop\" PIDPOOL=\"yes\" SID=\"MYSID\" HUBTX=\"yes\"/>"}},
        {"a new row takes nothing from an entry of its name",
         "&LocapCount=2&LocapKey0=HOSTA&LocapName0=hostz&LocapHost0=a&LocapPort0=1"
         "&LocapKey1=&LocapName1=hosta&LocapHost1=n&LocapPort1=9"
         "&TransactionCount=1&TransactionKey0=&TransactionName0=menu&TransactionId0=m"
         "&AppGroupCount=1&AppGroupKey0=&AppGroupUrl0=shop",
         {"<Locap name=\"hostz\" address=\"a\" port=\"1\" TIMEOUT=\"30\"/>",
          "<Locap name=\"hosta\" address=\"n\" port=\"9\"/>",
          "<Transaction name=\"menu\" id=\"m\"/>",
          "<AppGroup url=\"shop\"/>"}},
        {"a request without keys: a row is the entry of its name",
         "&LocapCount=1&LocapName0=HostA&LocapHost0=a&LocapPort0=1"
         "&TransactionCount=1&TransactionName0=menu&TransactionId0=m&AppGroupCount=1&AppGroupUrl0=shop",
         {"<Locap name=\"HostA\" address=\"a\" port=\"1\" TIMEOUT=\"30\"/>",
          "<Transaction name=\"menu\" id=\"m\" LOG=\"menu.log\" OWNER=\"ops\"/>",
          "<AppGroup url=\"shop\" PIDPOOL=\"yes\" SID=\"MYSID\" HUBTX=\"yes\"/>"}},
    };
    for (const Case& c : cases) EXPECT_EQ(With(kGeneral, c.lines), Save(c.body, old)) << c.what;
}

TEST_F(ConfigWriter, AColumnARequestLeavesOutKeepsWhatTheReaderTook) {
    // Of the old entry's attributes for a column the request does not post,
    // the reader takes the last that has a value: that one is kept.
    const std::string old =
        "<ZwConf>\n"
        "<Transaction NAME=\"t\" ID=\"i\" log=\"\" LOG=\"t.log\"/>\n"
        "<AppGroup URL=\"/g/\" TRANSACTION=\"A\" TRID=\"B\"/>\n"
        "</ZwConf>\n";
    Save("&TransactionCount=1&TransactionKey0=T&TransactionName0=t&TransactionId0=i"
         "&AppGroupCount=1&AppGroupKey0=/g/&AppGroupUrl0=/g/",
         old);
    CZwConfigParser cfg;
    ASSERT_TRUE(ReadConfigFile({{"ConfigFile", m_conf}}, cfg));
    EXPECT_EQ("t.log", cfg.GetTransactionTable().Find("T")->m_strLog);
    ASSERT_EQ(1u, cfg.GetAppGroupTable().Records().count("/g/"));
    EXPECT_EQ("B", cfg.GetAppGroupTable().Records().at("/g/").m_strTransaction);
}
