// Configuration reader: the realistic fixture, defaults, switch rules, LOCAP
// defaults, reloads and malformed files.
#include "ZwConfigParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "zpage/settings.h"
#include "zpage/xml.h"

namespace {

// ZAT_FIXTURES is a string macro from the build, so the path does not depend on the working
// directory.
const std::string kFixture = std::string(ZAT_FIXTURES) + "/zatweb.conf";

// Hands a document to the reader as the file reader does: reset, parse, every
// element in document order, complete. Unlike the file reader (which refuses
// a file that does not parse) it also hands over what a broken document gave,
// so that the reader is seen to cope with any sequence of elements.
void readFrom(CZwConfigParser& cfg, FILE* f, char* buf, int len) {
    // Reset comes first because tests reuse one reader, and it also empties the notes of the
    // previous reading.
    cfg.Reset();
    XmlRef ref = XmlCreate();
    char work[2048];
    // With a file, work is the read buffer; without one, buf holds the whole document. The result
    // is ignored on purpose, so a broken document still yields the nodes read before the fault.
    XmlParse(ref, f, f ? work : buf, f ? static_cast<int>(sizeof work) : len, 0);
    // 1 starts the walk at the beginning of the tree and 2 goes on from the last node. Nodes
    // without a tag are not elements and are skipped.
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2))
        if (n->tag) cfg.ParseZBConfig(n);
    // The tree is gone before the reading is completed, so the reader has to keep copies of what
    // it needs from the nodes.
    XmlDestroyIt(&ref);
    cfg.ParseZBComplete();
}

// ASSERT_NE returns from this function alone, which must therefore be void. A missing file is
// reported, but the calling test goes on.
void readFile(CZwConfigParser& cfg, const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    readFrom(cfg, f, nullptr, 0);
    fclose(f);
}

// Taken by value because the parser is given a writable buffer. An empty text is passed as null
// with length 0.
void readText(CZwConfigParser& cfg, std::string text) {
    readFrom(cfg, nullptr, text.empty() ? nullptr : &text[0], static_cast<int>(text.size()));
}

std::string fixtureText() { return FileText(kFixture); }

// Joins the first 24 engine slots in slot order, each followed by "|", so one comparison checks
// names, values, order and the absence of extra entries. Empty slots are skipped.
std::string envSlots() {
    std::string s;
    for (int i = 0; i < 24; ++i)
        if (const char* v = zPageGetEnvVars(i)) s += std::string(v) + "|";
    return s;
}

// Each test gets a fresh reader, but the environment entries and the server root belong to the
// engine and are shared by the whole process.
class ConfigReader : public ::testing::Test {
  protected:
    // Without this, the entries and root of one test would still be in force in the next.
    void TearDown() override {
        zPageClearEnvVars();
        zPageServerRoot("/usr/local/zatweb/");
    }
    CZwConfigParser cfg;
};

TEST_F(ConfigReader, RealisticFileFillsEverySetting) {
    readFile(cfg, kFixture);
    EXPECT_EQ(cfg.GetServerRoot(), "/srv/zatweb");
    // The reader keeps the root as written; the engine's copy ends in a slash.
    EXPECT_STREQ(zPageServerRoot(nullptr), "/srv/zatweb/");
    EXPECT_FALSE(cfg.IsTraceAppEnabled());  // FALSE
    EXPECT_TRUE(cfg.IsTraceDtpEnabled());   // "no" is not "false"
    EXPECT_TRUE(cfg.IsTraceComEnabled());
    EXPECT_FALSE(cfg.IsTraceXmlEnabled());
    EXPECT_EQ(cfg.GetLogFile(), "/var/log/zatweb/gateway.log");
    EXPECT_EQ(cfg.GetLogOptions(), "h3MPKd");
    EXPECT_EQ(cfg.GetLogLevel(), 3);
    EXPECT_EQ(cfg.GetPidPoolLow(), 1000);
    EXPECT_EQ(cfg.GetPidPoolHigh(), 2000);
    EXPECT_EQ(cfg.GetServerAdmin(), "Operations & Support <ops@example.com>");
    EXPECT_EQ(cfg.GetRegularStore(), "/srv/zatweb/htx");
    EXPECT_EQ(cfg.GetCacheStore(), "/srv/zatweb/cache");
    EXPECT_EQ(cfg.GetPrenInfoHtx(), "bye.htx");
    EXPECT_EQ(cfg.GetErrorHtx(), "oops.htx");
    EXPECT_EQ(cfg.GetFccModsLevel(), 2);
    EXPECT_EQ(cfg.GetStyleSheetHtml(), "/css/zatweb.css");
    EXPECT_EQ(cfg.GetAdditionalHtx(), "extra.htx");
    EXPECT_EQ(cfg.GetThisLocap(), "WEBGW1");
    EXPECT_EQ(cfg.GetCacheCleanup(), 45);
    EXPECT_EQ(cfg.GetInstanceTimeout(), 600);
    EXPECT_EQ(cfg.GetSystemTimeout(), 900);
    EXPECT_EQ(cfg.GetMaxSessions(), 2048);
    EXPECT_EQ(cfg.GetMaxUsage(), 5000);
    EXPECT_FALSE(cfg.IsHubTxEnabled());

    // LOCAPs: names upper-cased, the invalid one dropped, the DEFAULT one is the default.
    const auto& locaps = cfg.GetLocapTable().Records();
    ASSERT_EQ(locaps.size(), 2u);
    const CZwLocapInfo* a = cfg.GetLocapTable().Find("HOSTA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_strAddress, "hosta.example.com");
    EXPECT_EQ(a->m_nPort, 7001);
    ASSERT_NE(cfg.GetLocapTable().Find("HOSTB   "), nullptr);  // blank-padded name
    // LOCAP lookup does not fold case. Names are stored in upper case, so the caller has to ask in
    // upper case.
    EXPECT_EQ(cfg.GetLocapTable().Find("hosta"), nullptr);
    EXPECT_EQ(cfg.GetLocapTable().Find("BROKEN"), nullptr);
    EXPECT_EQ(cfg.GetDefaultLocap(), "HOSTB");
    EXPECT_EQ(cfg.GetTransactionTable().GetDefaultLocap(), "HOSTB");

    // Transactions.
    EXPECT_EQ(cfg.GetTransactionTable().Records().size(), 2u);
    const CZwTransactionInfo* menu = cfg.GetTransactionTable().Find("MENU");
    // A transaction lookup gives a default record for an unknown name, so a pointer alone proves
    // nothing. The default would have MENU as its id; MNU1 shows that the configured record was
    // found.
    EXPECT_EQ(menu->m_strId, "MNU1");
    EXPECT_EQ(menu->m_strLocap, "HOSTA");
    EXPECT_EQ(menu->m_strCda, "START");
    EXPECT_EQ(menu->m_strStyleSheet, "/css/menu.css");
    EXPECT_EQ(menu->m_strLog, "menu.log");
    EXPECT_EQ(menu->m_strAddHtx, "menuextra.htx");
    const CZwTransactionInfo* orders = cfg.GetTransactionTable().Find("ORDERS");
    EXPECT_EQ(orders->m_strId, "ORD");
    EXPECT_EQ(orders->m_strCda, "\"quoted\" cda");
    EXPECT_EQ(orders->m_strLocap, "HOSTB");
    // Reads the table directly after the lookup, so the LOCAP is seen to be in the stored record.
    EXPECT_EQ(cfg.GetTransactionTable().Records().at("ORDERS").m_strLocap, "HOSTB");  // kept

    // Application groups.
    const CZwAppGroupInfo* shop = cfg.GetAppGroupTable().Find("shop");
    ASSERT_NE(shop, nullptr);
    // Found by "shop" though filed as "SHOP", because the group lookup tries the upper-case form
    // second.
    EXPECT_EQ(shop->m_strUrl, "SHOP");
    EXPECT_EQ(shop->m_strName, "SHOP");
    EXPECT_EQ(shop->m_strStore, "/srv/zatweb/shop");
    EXPECT_EQ(shop->m_strLog, "shop.log");
    EXPECT_EQ(shop->m_strTransaction, "ORDERS");
    EXPECT_EQ(shop->m_strCda, "WEB");
    EXPECT_EQ(shop->m_strSid, "SHOPSID");
    EXPECT_EQ(shop->m_strHtml, "shop.htx");
    EXPECT_TRUE(shop->m_bHubTx);
    EXPECT_TRUE(shop->m_bPidPool);
    const CZwAppGroupInfo* legacy = cfg.GetAppGroupTable().Find("/legacy/app");
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(legacy->m_strTransaction, "MENU");
    EXPECT_EQ(legacy->m_strSid, "SID");
    EXPECT_FALSE(legacy->m_bHubTx);
    EXPECT_FALSE(legacy->m_bPidPool);
    EXPECT_EQ(cfg.GetAppGroupTable().Records().size(), 2u);

    // Setenv: names upper-cased; a value starting with a blank is ignored.
    EXPECT_EQ(envSlots(), "ZAT_SITE=north|LOCALHTTPS=https://front.example.com|");
}

TEST_F(ConfigReader, MissingElementsGiveDefaults) {
    // An empty ServerRoot leaves the engine at its default root, not "/".
    readText(cfg, "<ZwConf><Unknown VALUE=\"x\"/><ServerRoot VALUE=\"\"/></ZwConf>");
    // The reader reports the empty value as it was read, while the engine falls back to its own
    // default.
    EXPECT_EQ(cfg.GetServerRoot(), "");
    EXPECT_STREQ(zPageServerRoot(nullptr), ZAT_HOME "/");
    EXPECT_TRUE(cfg.IsTraceAppEnabled());
    EXPECT_TRUE(cfg.IsTraceDtpEnabled());
    EXPECT_FALSE(cfg.IsTraceComEnabled());
    EXPECT_FALSE(cfg.IsTraceXmlEnabled());
    EXPECT_EQ(cfg.GetLogFile(), ZAT_HOME "/logs/zatweb.log");
    EXPECT_EQ(cfg.GetLogOptions(), "h3MPK");
    EXPECT_EQ(cfg.GetPidPoolLow(), 1);
    // The default upper bound is the lower one plus 150000, the same distance that a changed LOW
    // uses.
    EXPECT_EQ(cfg.GetPidPoolHigh(), 150001);
    for (const std::string* s : {&cfg.GetServerAdmin(), &cfg.GetRegularStore(), &cfg.GetCacheStore(),
                                 &cfg.GetPrenInfoHtx(), &cfg.GetErrorHtx(), &cfg.GetStyleSheetHtml(),
                                 &cfg.GetAdditionalHtx(), &cfg.GetThisLocap(), &cfg.GetDefaultLocap()})
        EXPECT_EQ(*s, "");
    EXPECT_EQ(cfg.GetFccModsLevel(), 0);
    EXPECT_EQ(cfg.GetCacheCleanup(), 30);
    EXPECT_EQ(cfg.GetInstanceTimeout(), 120);
    EXPECT_EQ(cfg.GetSystemTimeout(), 240);
    EXPECT_EQ(cfg.GetMaxSessions(), 1024);
    EXPECT_EQ(cfg.GetMaxUsage(), 16000);
    EXPECT_TRUE(cfg.IsHubTxEnabled());
    EXPECT_TRUE(cfg.GetLocapTable().Records().empty());
    // Unknown transaction: the default record with the name as id.
    const CZwTransactionInfo* x = cfg.GetTransactionTable().Find("X");
    EXPECT_EQ(x->m_strId, "X");
    EXPECT_EQ(x->m_strLocap, "");
    // Groups have no default record: an unknown one gives null, so callers must test for it.
    EXPECT_EQ(cfg.GetAppGroupTable().Find("anything"), nullptr);
}

TEST_F(ConfigReader, SwitchesKeepTheirOwnRules) {
    // One value is fed to every switch, as the rules disagree. "0" leaves trace and HubTx on,
    // since it is not "false" and does not begin with F or N, but it does not turn a group switch
    // on, which needs T or Y. "Full" turns HubTx off by its first letter and still gives level 2.
    // The level compares the whole word without case, so "fullest" gives 0.
    struct Case {
        const char* value;
        bool trace;  // Enable*Trace: off only for "false"
        bool hubTx;  // EnableHubTx: off for F or N first
        bool group;  // AppGroup HUBTX/PIDPOOL, Locap DEFAULT: on for T or Y first
        int fcc;
    } cases[] = {
        {"false", false, false, false, 0}, {"FALSE", false, false, false, 0}, {"no", true, false, false, 0},
        {"No", true, false, false, 0},     {"yes", true, true, true, 0},      {"True", true, true, true, 0},
        {"Full", true, false, false, 2},   {"limited", true, true, false, 1}, {"LIMITED", true, true, false, 1},
        {"fullest", true, false, false, 0}, {"", true, true, false, 0},        {"0", true, true, false, 0},
    };
    for (const auto& c : cases) {
        std::string v = c.value;
        readText(cfg, "<ZwConf><EnableAppTrace VALUE=\"" + v + "\"/><EnableXmlTrace VALUE=\"" + v +
                          "\"/><EnableHubTx VALUE=\"" + v + "\"/><FccModsSupport VALUE=\"" + v +
                          "\"/><AppGroup URL=\"g\" HUBTX=\"" + v + "\" PIDPOOL=\"" + v +
                          "\"/><Locap NAME=\"d\" ADDRESS=\"h\" PORT=\"1\"/><Locap NAME=\"e\" ADDRESS=\"h\""
                          " PORT=\"1\" DEFAULT=\"" + v + "\"/></ZwConf>");
        EXPECT_EQ(cfg.IsTraceAppEnabled(), c.trace) << v;
        // XML trace is off by default, so the row with an empty value shows that the element
        // alone, without "false", turns it on.
        EXPECT_EQ(cfg.IsTraceXmlEnabled(), c.trace) << v;
        EXPECT_EQ(cfg.IsHubTxEnabled(), c.hubTx) << v;
        EXPECT_EQ(cfg.GetFccModsLevel(), c.fcc) << v;
        // Groups outlive a Reset, so each round must replace the record "g" of the round before.
        EXPECT_EQ(cfg.GetAppGroupTable().Find("g")->m_bHubTx, c.group) << v;
        EXPECT_EQ(cfg.GetAppGroupTable().Find("g")->m_bPidPool, c.group) << v;
        // D is the first valid LOCAP and so the default, unless the DEFAULT value of the second
        // one counts as on.
        EXPECT_EQ(cfg.GetDefaultLocap(), c.group ? "E" : "D") << v;
    }
}

TEST_F(ConfigReader, PidPoolAttributesApplyInOrder) {
    // A LOW that changes the bound sets HIGH to LOW + 150000, so 1000 gives 151000, and a HIGH
    // written after it replaces that. From 2147483000 the sum would pass the int32 range, so HIGH
    // stops at 2147483647. In the last row -3 is refused and the 151000 set by LOW remains.
    struct Case { const char* attrs; int low, high; } cases[] = {
        {"LOW=\"1000\"", 1000, 151000},
        {"HIGH=\"500\" LOW=\"1000\"", 1000, 151000},  // a changed LOW overrides an earlier HIGH
        {"LOW=\"1000\" HIGH=\"5000\"", 1000, 5000},
        {"LOW=\"1\" HIGH=\"5000\"", 1, 5000},
        {"HIGH=\"500\" LOW=\"1\"", 1, 500},            // LOW unchanged: HIGH stays
        {"LOW=\"2147483000\"", 2147483000, 2147483647},
        // Not a pool number: noted, the bound stays.
        {"LOW=\"junk\"", 1, 150001},
        {"LOW=\"0\" HIGH=\"500\"", 1, 500},
        {"LOW=\"1000\" HIGH=\"-3\"", 1000, 151000},
    };
    for (const auto& c : cases) {
        readText(cfg, std::string("<ZwConf><PidPool ") + c.attrs + "/></ZwConf>");
        EXPECT_EQ(cfg.GetPidPoolLow(), c.low) << c.attrs;
        EXPECT_EQ(cfg.GetPidPoolHigh(), c.high) << c.attrs;
    }
}

TEST_F(ConfigReader, NumbersOutsideTheirRangeAreNotedAndGetTheDefault) {
    // Each row names its getter by member pointer, so one loop serves settings of different names.
    // A value must be a whole number in range: blanks around it are accepted, "10s" is not, and
    // 99999999999 is refused rather than wrapped into an int32.
    struct Case {
        const char* element;
        const char* value;     // null: the element without VALUE
        int32_t (CZwConfigParser::*get)() const;
        int32_t expected;
        const char* note;      // the noted range, or null for none
    } cases[] = {
        {"InstanceCleanup", "0", &CZwConfigParser::GetInstanceTimeout, 120, "from 1 to 31622400; 120 used"},
        {"InstanceCleanup", "", &CZwConfigParser::GetInstanceTimeout, 120, "from 1 to 31622400; 120 used"},
        {"InstanceCleanup", nullptr, &CZwConfigParser::GetInstanceTimeout, 120, "from 1 to 31622400"},
        {"InstanceCleanup", "ten", &CZwConfigParser::GetInstanceTimeout, 120, "from 1 to 31622400"},
        {"InstanceCleanup", "10s", &CZwConfigParser::GetInstanceTimeout, 120, "from 1 to 31622400"},
        {"InstanceCleanup", " 300 ", &CZwConfigParser::GetInstanceTimeout, 300, nullptr},
        {"InstanceCleanup", "1", &CZwConfigParser::GetInstanceTimeout, 1, nullptr},
        {"SystemCleanup", "-240", &CZwConfigParser::GetSystemTimeout, 240, "from 1 to 31622400; 240 used"},
        {"SystemCleanup", "99999999999", &CZwConfigParser::GetSystemTimeout, 240, "from 1 to 31622400"},
        {"MaxSessions", "many", &CZwConfigParser::GetMaxSessions, 1024, "from 1 to 65535; 1024 used"},
        {"MaxSessions", "65536", &CZwConfigParser::GetMaxSessions, 1024, "from 1 to 65535"},
        {"MaxSessions", "65535", &CZwConfigParser::GetMaxSessions, 65535, nullptr},
        {"MaxUsage", "-1", &CZwConfigParser::GetMaxUsage, -1, nullptr},   // no limit
        {"MaxUsage", "lots", &CZwConfigParser::GetMaxUsage, 16000,
         "from -2147483648 to 2147483647; 16000 used"},
        {"CacheCleanup", "-1", &CZwConfigParser::GetCacheCleanup, 30, "from 0 to 2147483647; 30 used"},
    };
    // Set once for all rows: the name survives the Reset in each reading and appears in the notes.
    cfg.SetFileName("/etc/zw.conf");
    for (const auto& c : cases) {
        // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
        // one.
        LogCapture log;
        std::string element = std::string("<") + c.element +
                              (c.value ? std::string(" VALUE=\"") + c.value + "\"" : "") + "/>";
        // MaxUsage is set to 7 first. For the MaxUsage rows this shows that a bad value gives the
        // default 16000 and does not leave the earlier 7 in place.
        readText(cfg, "<ZwConf><MaxUsage VALUE=\"7\"/>" + element + "</ZwConf>");
        EXPECT_EQ((cfg.*c.get)(), c.expected) << element;
        // A missing VALUE is noted just like an empty one, as "".
        std::string line = std::string("Config: ") + c.element + " in /etc/zw.conf: \"" +
                           (c.value ? c.value : "") + "\" is not a number ";
        if (c.note) {
            EXPECT_TRUE(log.Has(line + c.note)) << element << "\n" << log.Text();
            // The fault is logged and also kept in the reader, once.
            ASSERT_EQ(cfg.GetNotes().size(), 1u) << element;
            EXPECT_NE(cfg.GetNotes()[0].find(line + c.note), std::string::npos) << cfg.GetNotes()[0];
        } else {
            // The message is built only when the check fails, so the empty list is not indexed.
            EXPECT_TRUE(cfg.GetNotes().empty()) << element << ": " << cfg.GetNotes()[0];
        }
    }
    // Notes belong to one reading.
    readText(cfg, "<ZwConf/>");
    EXPECT_TRUE(cfg.GetNotes().empty());
}

TEST_F(ConfigReader, FirstValidLocapIsTheDefault) {
    LogCapture log;
    readText(cfg,
             "<ZwConf><Locap NAME=\"x\" ADDRESS=\"h\" PORT=\"0\"/>"
             "<Locap NAME=\"a\" ADDRESS=\"ha\" PORT=\"1\"/><Locap NAME=\"b\" ADDRESS=\"hb\" PORT=\"2\"/>"
             "<Locap NAME=\"a\" ADDRESS=\"ha2\" PORT=\"3\"/>"
             "<Transaction NAME=\"t\"/><Transaction NAME=\"\" ID=\"gone\"/></ZwConf>");
    // X comes first but has port 0, so it is dropped and cannot become the default; A is the first
    // valid one.
    EXPECT_EQ(cfg.GetDefaultLocap(), "A");
    EXPECT_EQ(cfg.GetLocapTable().Find("X"), nullptr);
    EXPECT_TRUE(log.Has("Config: invalid LOCAP info for X\n")) << log.Text();
    EXPECT_EQ(cfg.GetLocapTable().Find("A")->m_strAddress, "ha2");  // a later record replaces
    EXPECT_EQ(cfg.GetNotes().size(), 2u);   // port 0, then the dropped LOCAP
    CZwTransactionInfo* t = cfg.GetTransactionTable().Find("T");
    // T was given no LOCAP and takes the default.
    EXPECT_EQ(t->m_strLocap, "A");
    // The transaction with an empty name is not filed, although it has an ID.
    EXPECT_EQ(cfg.GetTransactionTable().Records().size(), 1u);
    EXPECT_EQ(cfg.GetTransactionTable().Find("Q")->m_strLocap, "A");
    EXPECT_EQ(cfg.GetTransactionTable().Find("Q")->m_strId, "Q");

    // A DEFAULT mark wins even on an invalid record; the last one marked wins.
    readText(cfg,
             "<ZwConf><Locap NAME=\"a\" ADDRESS=\"ha\" PORT=\"1\" DEFAULT=\"Y\"/>"
             "<Locap NAME=\"z\" ADDRESS=\"\" PORT=\"1\" DEFAULT=\"T\"/></ZwConf>");
    // Z has no address, yet its mark replaces the earlier one on A.
    EXPECT_EQ(cfg.GetDefaultLocap(), "Z");
    EXPECT_EQ(cfg.GetTransactionTable().Find("Q")->m_strLocap, "Z");
}

TEST_F(ConfigReader, LocapPortsOutsideTheTcpRangeDropTheLocap) {
    LogCapture log;
    readText(cfg,
             "<ZwConf><Locap NAME=\"big\" ADDRESS=\"h\" PORT=\"70001\"/>"
             "<Locap NAME=\"word\" ADDRESS=\"h\" PORT=\"7001x\"/>"
             "<Locap NAME=\"top\" ADDRESS=\"h\" PORT=\"65535\"/></ZwConf>");
    // Cut to 16 bits, 70001 would become 70001 - 65536 = 4465, a valid but wrong port.
    EXPECT_EQ(cfg.GetLocapTable().Find("BIG"), nullptr);   // not port 4465
    // Trailing characters spoil the number; the leading 7001 is not used.
    EXPECT_EQ(cfg.GetLocapTable().Find("WORD"), nullptr);
    ASSERT_NE(cfg.GetLocapTable().Find("TOP"), nullptr);
    // The two LOCAPs before it were dropped, so the third is the first valid one. It also shows
    // that 65535 itself is accepted.
    EXPECT_EQ(cfg.GetDefaultLocap(), "TOP");
    // Without a file name the note says "the configuration". The refused port becomes 0, and that
    // makes the LOCAP invalid, hence the second line for the same element.
    EXPECT_TRUE(log.Has("Config: Locap PORT in the configuration: \"70001\" is not a number from 1 to 65535; 0 used\n"))
        << log.Text();
    EXPECT_TRUE(log.Has("Config: invalid LOCAP info for BIG\n")) << log.Text();
    EXPECT_TRUE(log.Has("Config: invalid LOCAP info for WORD\n")) << log.Text();
}

TEST_F(ConfigReader, GroupLookupRetriesUpperCase) {
    // URI serves as well as URL. A group with neither has no key and is not filed, which leaves
    // two records.
    readText(cfg, "<ZwConf><AppGroup URL=\"SHOP\"/><AppGroup URI=\"shop2\"/><AppGroup NAME=\"nourl\"/></ZwConf>");
    EXPECT_NE(cfg.GetAppGroupTable().Find("shop"), nullptr);
    EXPECT_NE(cfg.GetAppGroupTable().Find("SHOP"), nullptr);
    EXPECT_NE(cfg.GetAppGroupTable().Find("shop2"), nullptr);
    // "Shop2" is tried as given and then as "SHOP2". The stored key is "shop2", so both fail: keys
    // are not folded when they are filed.
    EXPECT_EQ(cfg.GetAppGroupTable().Find("Shop2"), nullptr);
    EXPECT_EQ(cfg.GetAppGroupTable().Records().size(), 2u);
}

TEST_F(ConfigReader, ReloadReplacesTablesAndSetenvButKeepsGroupsAndTexts) {
    readFile(cfg, kFixture);
    readText(cfg,
             "<ZwConf><Locap NAME=\"new\" ADDRESS=\"hn\" PORT=\"9\"/><AppGroup URL=\"SHOP\" SID=\"X\"/>"
             "<Setenv NAME=\"zat_site\" VALUE=\"south\"/></ZwConf>");
    // The LOCAPs of the first reading are gone, not merged with the new one.
    EXPECT_EQ(cfg.GetLocapTable().Records().size(), 1u);
    EXPECT_EQ(cfg.GetDefaultLocap(), "NEW");  // not the HOSTB of the earlier file
    // MENU is no longer configured, so this is the default record carrying the new default LOCAP.
    EXPECT_EQ(cfg.GetTransactionTable().Find("MENU")->m_strLocap, "NEW");
    EXPECT_TRUE(cfg.GetTransactionTable().Records().empty());
    // A group read again replaces the old record, while one that the new file does not mention
    // stays.
    EXPECT_EQ(cfg.GetAppGroupTable().Find("SHOP")->m_strSid, "X");
    EXPECT_NE(cfg.GetAppGroupTable().Find("/legacy/app"), nullptr);
    EXPECT_EQ(cfg.GetServerAdmin(), "Operations & Support <ops@example.com>");
    // MaxUsage keeps the value of the first file, but the instance timeout falls from 600 back to
    // its default of 120: settings differ in what a Reset does to them.
    EXPECT_EQ(cfg.GetMaxUsage(), 5000);
    EXPECT_EQ(cfg.GetInstanceTimeout(), 120);
    // The new file names no root, so the engine returns to its default instead of keeping the
    // earlier one.
    EXPECT_STREQ(zPageServerRoot(nullptr), ZAT_HOME "/");
    // The entries are replaced as a set: LOCALHTTPS from the first file is gone.
    EXPECT_EQ(envSlots(), "ZAT_SITE=south|");
}

TEST_F(ConfigReader, SetenvLimits) {
    LogCapture log;
    // Pairs on both sides of the limits: 47 characters of name and 199 of value are accepted, one
    // more of either is refused.
    std::string n47(47, 'N'), n48(48, 'M'), v199(199, 'v'), v200(200, 'w');
    readText(cfg, "<ZwConf><Setenv NAME=\"" + n47 + "\" VALUE=\"" + v199 + "\"/><Setenv NAME=\"" + n48 +
                      "\" VALUE=\"x\"/><Setenv NAME=\"B\" VALUE=\"" + v200 +
                      "\"/><Setenv NAME=\"C\"/><Setenv VALUE=\"d\"/><Setenv NAME=\"e\" VALUE=\"&#9;tab\"/>"
                      "<Setenv NAME=\"f\" VALUE=\"1\" VALUE=\"2\"/></ZwConf>");
    // Two entries remain. C has no value, the next has no name, and the value of e begins with a
    // tab. For f the first of the two VALUE attributes counts.
    EXPECT_EQ(envSlots(), n47 + "=" + v199 + "|F=1|");
    // The name in the message is cut to 47 characters, so 48 were given and 47 are shown.
    EXPECT_TRUE(log.Has("Config: Setenv " + std::string(47, 'M') + " too long, ignored\n")) << log.Text();
    EXPECT_TRUE(log.Has("Config: Setenv B too long, ignored\n")) << log.Text();
}

TEST_F(ConfigReader, EntriesAreFiledUnderTheLastKeyThatHasAValue) {
    // The key the tables use, the default LOCAP's name included; the editor
    // finds a row's entry by the same reading (EntryKey).
    readText(cfg,
             "<ZwConf><Locap name=\"x\" NAME=\"b \" ADDRESS=\"h\" PORT=\"1\" DEFAULT=\"yes\"/>"
             "<Locap NAME=\"  \" ADDRESS=\"h\" PORT=\"2\"/><Transaction NAME=\"\" name=\"t\" ID=\"i\"/>"
             "<AppGroup URL=\"/a/\" URI=\"/b/\" SID=\"S1\"/><AppGroup URI=\"/c/\" URL=\"\" SID=\"S2\"/></ZwConf>");
    // In the first entry "x" is followed by "b ", so the later key wins, loses its trailing blank
    // and is upper-cased to "B".
    ASSERT_EQ(1u, cfg.GetLocapTable().Records().size());   // a name of blanks is none
    EXPECT_EQ(1u, cfg.GetLocapTable().Records().count("B"));
    EXPECT_EQ("B", cfg.GetDefaultLocap());
    EXPECT_EQ("B", cfg.GetTransactionTable().GetDefaultLocap());
    EXPECT_EQ(1u, cfg.GetTransactionTable().Records().count("T"));
    const auto& groups = cfg.GetAppGroupTable().Records();
    ASSERT_EQ(2u, groups.size());
    // URL and URI are one key: the later "/b/" replaces "/a/".
    EXPECT_EQ("S1", groups.at("/b/").m_strSid);
    // An empty URL after the URI does not erase the key already found.
    EXPECT_EQ("S2", groups.at("/c/").m_strSid);
    // The element name is matched without regard to case. The key rules differ by kind: a LOCAP is
    // upper-cased and trimmed, a transaction is upper-cased with its blank kept, a group is left
    // unchanged.
    EXPECT_EQ("B", CZwConfigParser::EntryKey("locap", "b  "));
    EXPECT_EQ("T ", CZwConfigParser::EntryKey("Transaction", "t "));
    EXPECT_EQ("/Shop/ ", CZwConfigParser::EntryKey("AppGroup", "/Shop/ "));
}

TEST_F(ConfigReader, UpperCasingIsVisibleInTheDocument) {
    std::string text = "<ZwConf><Transaction NAME=\"t\" ID=\"i\" LOCAP=\"l\" CDA=\"c\"/></ZwConf>";
    XmlRef ref = XmlCreate();
    XmlParse(ref, nullptr, &text[0], static_cast<int>(text.size()), 0);
    std::string seen;
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2)) {
        // The values are read after this call, because the reader changes them inside the node
        // itself.
        cfg.ParseZBConfig(n);
        for (xmlNode* a = n->attr; a; a = a->next) seen += std::string(a->value) + ",";
    }
    XmlDestroyIt(&ref);
    // NAME, ID and LOCAP come back in upper case and CDA as written. Code that uses a node after
    // the reader has had it sees the changed text.
    EXPECT_EQ(seen, "T,I,L,c,");
}

TEST_F(ConfigReader, TheEngineGetsItsSettingsOnlyWhenTheReadingIsComplete) {
    readText(cfg, "<ZwConf><ServerRoot VALUE=\"/srv/a\"/><Setenv NAME=\"a\" VALUE=\"1\"/></ZwConf>");
    ASSERT_STREQ(zPageServerRoot(nullptr), "/srv/a/");
    // A reading that never completes leaves the engine as it was.
    std::string text = "<ZwConf><ServerRoot VALUE=\"/srv/b\"/><Setenv NAME=\"b\" VALUE=\"2\"/></ZwConf>";
    // Works on a copy, yet both readers feed the same engine, so any early hand-over by the copy
    // would show.
    CZwConfigParser other(cfg);
    other.Reset();
    XmlRef ref = XmlCreate();
    XmlParse(ref, nullptr, &text[0], static_cast<int>(text.size()), 0);
    // The steps of readFrom by hand, stopping short of ParseZBComplete.
    for (xmlNode* n = XmlWalk(&ref, 1); n; n = XmlWalk(&ref, 2)) other.ParseZBConfig(n);
    XmlDestroyIt(&ref);
    EXPECT_STREQ(zPageServerRoot(nullptr), "/srv/a/");
    // The new entry has been parsed, but the engine still holds the old one.
    EXPECT_EQ(envSlots(), "A=1|");
    // Completion hands over the root and the entries together, and A is replaced, not joined, by
    // B.
    other.ParseZBComplete();
    EXPECT_STREQ(zPageServerRoot(nullptr), "/srv/b/");
    EXPECT_EQ(envSlots(), "B=2|");
}

TEST_F(ConfigReader, MalformedFilesUseWhatWasRead) {
    const std::string full = fixtureText();
    // An unreadable or tiny fixture would let the loop below pass without testing anything.
    ASSERT_GT(full.size(), 1000u);
    // Every truncation point: no crash, and settings before the cut are read.
    const size_t adminAt = full.find("<ServerAdmin");
    // The 2 is the length of "/>", so this is the first cut that leaves the element whole.
    const size_t adminEnd = full.find("/>", adminAt) + 2;
    // Runs from the empty text, which reaches the parser as a null buffer, to the full file.
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        readText(cfg, full.substr(0, cut));
        if (cut >= adminEnd) {
            ASSERT_EQ(cfg.GetServerAdmin(), "Operations & Support <ops@example.com>") << cut;
            // The pool returns to its default at each Reset, so the fixture must have PidPool
            // ahead of ServerAdmin for this to hold at the first cut.
            ASSERT_EQ(cfg.GetPidPoolLow(), 1000) << cut;
        }
    }
    // Unbalanced tags: what came before the fault is used.
    readText(cfg, "<ZwConf><MaxUsage VALUE=\"7\"/></Other><MaxSessions VALUE=\"9\"/></ZwConf>");
    EXPECT_EQ(cfg.GetMaxUsage(), 7);
    // The element stood after the fault and was not read, so the default shows.
    EXPECT_EQ(cfg.GetMaxSessions(), 1024);
    // Binary bytes and an over-long value do not overrun anything.
    std::string binary = "<ZwConf><ServerAdmin VALUE=\"a";
    // The length is given because a NUL begins the piece and would otherwise end it at once.
    binary += std::string("\x00\x01\xff\xfe", 4);
    binary += "b\"/><Cache VALUE=\"" + std::string(5000, 'c') + "\"/><\x80\x81 \x90=\x91/></ZwConf>";
    readText(cfg, binary);
    // The NUL and the high bytes arrive unchanged, six bytes in all. The literal is split because
    // "b" would continue the hex escape.
    EXPECT_EQ(cfg.GetServerAdmin(), std::string("a\x00\x01\xff\xfe" "b", 6));
    // The 5000 characters are cut to the parser's limit, and the element is still used.
    EXPECT_EQ(cfg.GetCacheStore(), std::string(XML_MAX_VALUE, 'c'));
}

}  // namespace
