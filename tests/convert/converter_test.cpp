// The converter: file names, results for good and bad input, every fixture
// through the engine's compiler and field-table loader, failed writes, and
// processes converting the same format at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ZwBuffer.h"
#include "ZwMCSConverter.h"
#include "ZwResult.h"
#include "common/log.h"
#include "tests/convert/convert_support.h"
#include "tests/support/wait.h"

using namespace convtest;
using t3z::Attr;

namespace {

t3z::Bytes Named(const std::string& name, const t3z::Stream& s = t3z::Stream().heading("HELLO")) {
    return Def(s, name);
}

int ConvertBytes(CZwMCSConverter& c, const t3z::Bytes& b) {
    CBuffer buf = ToBuffer(b);
    return c.Convert(buf);
}

}  // namespace

TEST(Converter, FileNames) {
    struct {
        const char* name;
        const char* file;
    } cases[] = {{"MENU01  ", "menu01.htx"}, {"AB CD", "ab.htx"}, {"", ".htx"}, {"Abc\tX", "abc.htx"},
                 {"X1", "x1.htx"}};
    for (const auto& c : cases)
        EXPECT_EQ(CZwMCSConverter::GetFormatFileName(c.name, ".htx"), c.file) << c.name;

    CZwMCSConverter conv;
    EXPECT_EQ(conv.GetOutputDirectory(), "");
    conv.SetOutputDirectory("");
    EXPECT_EQ(conv.GetOutputDirectory(), "");
    conv.SetOutputDirectory("/tmp/cache");
    EXPECT_EQ(conv.GetOutputDirectory(), "/tmp/cache/");
    conv.SetOutputDirectory("d/");
    EXPECT_EQ(conv.GetOutputDirectory(), "d/");
}

TEST(Converter, WritesBothFilesNamedAfterTheFormat) {
    TempDir dir;
    struct {
        const char* header;
        std::vector<std::string> files;
    } cases[] = {{"MENU01  ", {"menu01.htx", "menu01.t3i"}},
                 {"AB CD", {"ab.htx", "ab.t3i"}},
                 {"        ", {".htx", ".t3i"}}};
    for (const auto& c : cases) {
        std::string out = dir / "out";
        std::filesystem::create_directory(out);
        CZwMCSConverter conv;
        conv.SetOutputDirectory(out);   // no trailing slash
        EXPECT_EQ(ConvertBytes(conv, Named(c.header)), 0) << c.header;
        EXPECT_EQ(Files(out), c.files) << c.header;
        std::filesystem::remove_all(out);
    }

    // A name that is not a file name writes nothing.
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir.path);
    EXPECT_EQ(ConvertBytes(conv, Named("A/B")), FormatConversionError);
    EXPECT_TRUE(Files(dir.path).empty());
}

TEST(Converter, ResultsOfConvertFromAFile) {
    TempDir dir;
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir / "out");
    std::filesystem::create_directory(dir / "out");
    EXPECT_EQ(conv.Convert(dir / "missing.t3z"), FormatUnknownError);
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/unknown.t3z"), FormatUnknownError);
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/empty.t3z"), FormatUnknownError);
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/short.t3z"), FormatUnknownError);
    EXPECT_EQ(conv.Convert(dir.path), FormatFileReadError);   // a directory has no bytes to read
    EXPECT_TRUE(Files(dir / "out").empty());
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/menu01.t3z"), 0);
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"menu01.htx", "menu01.t3i"}));

    // The buffer form leaves the reader's exception to its caller.
    CBuffer bad = ToBuffer(Fixture("unknown"));
    EXPECT_THROW(conv.Convert(bad), int);
}

// A reply whose repeats would fill a worker (54,400 fields: a 16.7 MB
// template) is refused, with a line that names it and nothing written; the
// same fields held to their 24x80 screen convert to files of a screen's size.
TEST(Converter, AFormatCostsInProportionToItsScreen) {
    TempDir dir;
    ASSERT_NE(logOpen((dir / "conv.log").c_str(), 0), nullptr);
    std::filesystem::create_directory(dir / "out");
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir / "out");
    CBuffer swollen = ToBuffer(SwollenScreen());
    ASSERT_EQ(swollen.GetLength(), 309);
    EXPECT_THROW(conv.Convert(swollen), int);
    EXPECT_TRUE(Files(dir / "out").empty());
    EXPECT_EQ(conv.GetFormat()->GetFieldCount(), 0);

    t3z::Stream held;    // 8 fields of 10 on each of the 24 rows
    for (int i = 0; i < 8; ++i)
        held.data(t3z::UpperCase, 10);
    held.newLine(23);
    ASSERT_EQ(ConvertBytes(conv, Named("HELD", held)), 0);
    EXPECT_EQ(conv.GetFormat()->GetFieldCount(), 8 * 24);
    uintmax_t written = 0;
    for (const std::string& name : Files(dir / "out"))
        written += std::filesystem::file_size(dir / ("out/" + name));
    EXPECT_LT(written, 256u * 1024) << "bytes written for a 24x80 screen";
    logClose();
    EXPECT_NE(FileText(dir / "conv.log").find("LYTFormat: format SWOLLEN has a field at row 1 column 81"),
              std::string::npos);
}

// Every readable fixture at level 0: the engine compiles the template
// without errors, and the field table loads with the lengths the
// converter computed; the page's McsSize is their sum.
TEST(Converter, FixturesCompileAndLoadInTheEngine) {
    TempDir dir;
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir.path);
    for (const char* name : {"menu01", "custent", "custres", "layout", "colours", "sfsind", "sfsend"}) {
        ASSERT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/" + name + ".t3z"), 0) << name;
        std::string htx = FileText(dir / (std::string(name) + ".htx"));
        EngineTemplate t(htx);
        EXPECT_EQ(t.ft->errorCount, 0) << name << "\n" << t.messages;
        std::string expected = ExpectedEntries(*conv.GetFormat());
        if (expected.empty()) {
            EXPECT_EQ(FileText(dir / (std::string(name) + ".t3i")), "") << name;
            continue;
        }
        EXPECT_EQ(t.LoadFieldTable(dir / (std::string(name) + ".t3i")), expected) << name;
        EXPECT_NE(htx.find("NAME=\"McsSize\" VALUE=\"" + std::to_string(t.ft->mcsSize) + "\""), std::string::npos)
            << name;
        for (int i = 0; i < t.ft->mainCount; ++i)
            EXPECT_NE(htx.find(std::string("NAME=\"") + t.ft->mainFields[i].name + "\""), std::string::npos)
                << name << " " << t.ft->mainFields[i].name;
    }
}

TEST(Converter, SettingsReachThePage) {
    TempDir dir;
    WriteFile(dir / "extra.html", "<P>x</P>");
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir.path);
    conv.SetStylesheetFile("/s.css");
    conv.SetAdditionalHTMLFile(dir / "extra.html");
    conv.SetFccModsStyle(2);
    ASSERT_EQ(ConvertBytes(conv, Named("FCC", t3z::Stream().data(t3z::UpperLower, 3))), 0);
    std::string htx = FileText(dir / "fcc.htx");
    EXPECT_NE(htx.find("<LINK REL=\"stylesheet\" HREF=\"/s.css\" TYPE=\"text/css\">"), std::string::npos);
    EXPECT_NE(htx.find("<P>x</P>"), std::string::npos);
    EXPECT_NE(htx.find("mcs.fccmods[0].blink"), std::string::npos);
}

// A second definition of the same name replaces everything of the first.
TEST(Converter, SecondConversionStartsFromScratch) {
    TempDir dir;
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir.path);
    t3z::Stream first;
    first.heading("FIRST").blanks(1).data(t3z::UpperLower, 7).newLine().data(t3z::Numeric, 4);
    ASSERT_EQ(ConvertBytes(conv, Named("SAME", first)), 0);
    ASSERT_EQ(ConvertBytes(conv, Named("SAME", t3z::Stream().heading("SECOND").data(t3z::AlphaOnly, 2))), 0);
    EXPECT_EQ(FileText(dir / "same.t3i"), "<record type=\"main\">\n    <field name=\"field_002\" mask=\"A(2)\"/>\n"
                                          "</record>\n");
    std::string htx = FileText(dir / "same.htx");
    EXPECT_EQ(htx.find("FIRST"), std::string::npos);
    EXPECT_EQ(htx.find("field_003"), std::string::npos);
    EXPECT_EQ(Files(dir.path), (std::vector<std::string>{"same.htx", "same.t3i"}));
}

// A file that cannot be written is a failure, logged, and leaves nothing
// half-written behind.
TEST(Converter, FailedWritesAreReported) {
    TempDir dir;
    ASSERT_NE(logOpen((dir / "conv.log").c_str(), 0), nullptr);
    CZwMCSConverter conv;
    conv.SetOutputDirectory(dir / "nowhere");
    EXPECT_EQ(ConvertBytes(conv, Named("LOST")), FormatGeneric);

    // A directory standing where the template goes: the field table is
    // written, the template is not.
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "out/blocked.htx");
    conv.SetOutputDirectory(dir / "out");
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/custent.t3z"), 0);
    std::string custent = FileText(std::string(ZAT_FIXTURES) + "/t3z/custent.t3z");
    t3z::Bytes blocked(custent.begin(), custent.end());
    for (int i = 0; i < 8; ++i)
        blocked[20 + i] = (uint8_t)"BLOCKED "[i];
    EXPECT_EQ(ConvertBytes(conv, blocked), FormatGeneric);
    EXPECT_EQ(Files(dir / "out"),
              (std::vector<std::string>{"blocked.htx", "blocked.t3i", "custent.htx", "custent.t3i"}));  // no temporary left
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out/blocked.htx"));

    // Without its field table a template is not put in place.
    std::filesystem::create_directory(dir / "out/custres.t3i");
    EXPECT_EQ(conv.Convert(std::string(ZAT_FIXTURES) + "/t3z/custres.t3z"), FormatGeneric);
    EXPECT_FALSE(Exists(dir / "out/custres.htx"));
    logClose();

    std::string log = FileText(dir / "conv.log");
    EXPECT_NE(log.find("Problem: creating " + dir.path + "/nowhere/lost.t3i: No such file or directory\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Problem: writing " + dir.path + "/out/blocked.htx: Is a directory\n"), std::string::npos)
        << log;
}

// Several processes converting the same format into one directory while
// another reads the files: every read sees a whole file.
TEST(Converter, ConcurrentConversionsNeverShowAHalfWrittenFile) {
    TempDir dir;
    const std::string source = std::string(ZAT_FIXTURES) + "/t3z/custres.t3z";
    {
        CZwMCSConverter conv;
        conv.SetOutputDirectory(dir / "ref");
        std::filesystem::create_directory(dir / "ref");
        ASSERT_EQ(conv.Convert(source), 0);
    }
    const std::string wantHtx = FileText(dir / "ref/custres.htx");
    const std::string wantT3i = FileText(dir / "ref/custres.t3i");
    std::filesystem::create_directory(dir / "out");

    std::vector<pid_t> children;
    for (int k = 0; k < 4; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            CZwMCSConverter conv;
            conv.SetOutputDirectory(dir / "out");
            int bad = 0;
            for (int i = 0; i < 40; ++i)
                bad += conv.Convert(source) != 0;
            _exit(bad ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Once a file is there it must never read short, not even empty (an
    // in-place rewrite would truncate it first).  Reads go on while any
    // writer runs (bounded), and once more after the last.
    int torn = 0, seen = 0, running = (int)children.size();
    bool t3iThere = false;
    const auto deadline = std::chrono::steady_clock::now() + testwait::kEventBound;
    for (bool last = false; !last;) {
        last = running == 0 || std::chrono::steady_clock::now() > deadline;
        std::string htx = FileText(dir / "out/custres.htx");
        std::string t3i = FileText(dir / "out/custres.t3i");
        if (seen || !htx.empty()) {
            ++seen;
            torn += htx != wantHtx;
        }
        t3iThere = t3iThere || !t3i.empty();
        torn += t3iThere && t3i != wantT3i;
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
                --running;
            }
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        if (pid <= 0)
            continue;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "a converting process did not end";
    }
    EXPECT_EQ(torn, 0);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"custres.htx", "custres.t3i"}));
}
