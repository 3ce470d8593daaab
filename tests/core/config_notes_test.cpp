// The configuration file is read at every worker start and reload: a file of
// many faulty elements is told a few times a kind, then counted, as the
// field-table loader and the compiler tell theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZbParserIntegrator.h"
#include "ZwConfigParser.h"
#include "tests/support/log_capture.h"
#include "zpage/settings.h"
#include "zpage/xml.h"

namespace {

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// A configuration file of the given text, in a directory of its own that
// goes with it, read as a worker start reads it.
struct ConfigFile {
    explicit ConfigFile(const std::string& text) {
        char tmpl[] = "/tmp/zconfnotesXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        path = dir + "/zatweb.conf";
        std::ofstream(path) << text;
    }
    ~ConfigFile() {
        zPageClearEnvVars();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // 0 when the file is read into cfg, with why told otherwise.
    int ReadInto(CZwConfigParser& cfg, std::string* why) const {
        cfg.Reset();
        return CZbParserIntegrator(&cfg).OpenConfigFile(path, why);
    }
    std::string dir, path;
};

TEST(ConfigNotes, AFileOfManyFaultsIsToldAFewTimesAKindThenCounted) {
    const int kFaults = 100000;
    // Three kinds of note (a number out of range, a LOCAP without address or
    // port, a Setenv name too long) and the XML reader's cut of a long value.
    ConfigFile file("<ZwConf><MaxSessions VALUE=\"9\"/>" + Repeat("<MaxUsage VALUE=\"lots\"/>", kFaults) +
                    Repeat("<Locap NAME=\"a\"/>", kFaults) +
                    Repeat("<Setenv NAME=\"" + std::string(60, 'n') + "\" VALUE=\"v\"/>", kFaults) +
                    Repeat("<Other VALUE=\"" + std::string(XML_MAX_VALUE + 1, 'v') + "\"/>", 1000) + "</ZwConf>\n");
    ASSERT_FALSE(file.dir.empty());
    const std::string& path = file.path;
    for (int reading = 0; reading < 2; ++reading) {   // a start and a reload
        LogCapture log;
        CZwConfigParser cfg;
        std::string why;
        ASSERT_EQ(file.ReadInto(cfg, &why), 0) << why;
        EXPECT_EQ(cfg.GetMaxSessions(), 9);   // the good settings are taken as ever
        EXPECT_EQ(cfg.GetMaxUsage(), 16000);
        const std::string text = log.Text();
        const long lines = std::count(text.begin(), text.end(), '\n');
        EXPECT_LE(lines, 20) << text.substr(0, 2000);
        // The first few of each kind, and each kind's count.
        EXPECT_NE(text.find("Config: MaxUsage in " + path + ": \"lots\" is not a number"), std::string::npos);
        EXPECT_NE(text.find("Config: invalid LOCAP info for"), std::string::npos);
        EXPECT_NE(text.find("Config: Setenv NNNN"), std::string::npos);
        EXPECT_NE(text.find(std::to_string(kFaults - 3) + " more"), std::string::npos) << text.substr(0, 2000);
        EXPECT_NE(text.find(std::to_string(1000 - 3) + " more"), std::string::npos) << text.substr(0, 2000);
        // What is kept to be told again once the log is open is as few.
        EXPECT_LE(cfg.GetNotes().size(), 20u);
    }
}

// Setenv entries past the engine's table: the table's refusal is told once
// and the rest counted in one line, whatever their number; the first entries
// are in force as ever.
TEST(ConfigNotes, SetenvEntriesPastTheEngineTableAreCounted) {
    const int kEntries = 100000;
    std::string entries;
    for (int i = 0; i < kEntries; ++i) entries += "<Setenv NAME=\"ZS" + std::to_string(i) + "\" VALUE=\"v\"/>";
    ConfigFile file("<ZwConf>" + entries + "</ZwConf>\n");
    ASSERT_FALSE(file.dir.empty());
    LogCapture log;
    CZwConfigParser cfg;
    std::string why;
    ASSERT_EQ(file.ReadInto(cfg, &why), 0) << why;
    const std::string text = log.Text();
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 5) << text.substr(0, 2000);
    EXPECT_NE(text.find("SetEnv table is full"), std::string::npos) << text.substr(0, 2000);
    EXPECT_STREQ(zPageGetEnvVars(0), "ZS0=v");
}

// An entry the engine refuses for itself (a name that begins with "=") is
// not a full table: the entries after it are applied as ever.
TEST(ConfigNotes, ASetenvEntryRefusedForItselfLeavesTheRestApplied) {
    ConfigFile file("<ZwConf><Setenv NAME=\"ZA\" VALUE=\"1\"/><Setenv NAME=\"=ZB\" VALUE=\"2\"/>"
                    "<Setenv NAME=\"ZC\" VALUE=\"3\"/></ZwConf>\n");
    ASSERT_FALSE(file.dir.empty());
    LogCapture log;
    CZwConfigParser cfg;
    std::string why;
    ASSERT_EQ(file.ReadInto(cfg, &why), 0) << why;
    EXPECT_STREQ(zPageGetEnvVars(0), "ZA=1");
    EXPECT_STREQ(zPageGetEnvVars(1), "ZC=3");
    EXPECT_TRUE(log.Has("SetEnv entry without a name and \"=\" ignored: =ZB=2\n")) << log.Text();
    EXPECT_FALSE(log.Has("not applied")) << log.Text();
}

}  // namespace
