// Template store: where templates are found, when they are read again, the
// byte budget, field-table pairing and names from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/log.h"
#include "tests/support/log_capture.h"
#include "zpage/template.h"

namespace {

// The tests run the template store against real files in a scratch document root made once for the
// suite. Each one writes templates, asks for them by name through zPageGetFT or zPageLoadTemplate,
// and then inspects the returned record or looks it up with zPageFindLoaded. The store outlives a
// single test, so it is emptied and its 409600-byte budget restored before and after each. The
// working directory is part of the lookup, so each test runs inside root/work and returns to the
// old one afterwards. Waiting and walking are imitated by editing lastCheck and inUse in the
// record.
class Store : public ::testing::Test {
protected:
    static std::string root;   // the document root of this test program
    // DOCUMENT_ROOT has to be set before zPageDocRoot is asked for it; the last assertion stops
    // the suite if the store would look anywhere but in the scratch tree.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zpage_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("DOCUMENT_ROOT", root.c_str(), 1);
        mkdir((root + "/htmltmpl").c_str(), 0700);
        mkdir((root + "/work").c_str(), 0700);
        ASSERT_EQ(std::string(zPageDocRoot(0)), root);
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + root + "'";
        (void)!system(cmd.c_str());
    }
    // A budget of 0 drops every idle record, and the second call restores the working budget, so
    // that eviction arithmetic starts from nothing. On success getcwd returns the buffer it was
    // given, which is what the comparison checks.
    void SetUp() override {
        zPageTemplateCache(0);
        zPageTemplateCache(409600);
        ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
        ASSERT_EQ(chdir((root + "/work").c_str()), 0);
    }
    void TearDown() override {
        zPageTemplateCache(0);
        zPageTemplateCache(409600);
        ASSERT_EQ(chdir(oldCwd), 0);
        // The globs stand outside the quotes so that the shell expands them while root itself
        // stays quoted. The two directories remain for the next test.
        std::string cmd = "rm -rf '" + root + "'/htmltmpl/* '" + root + "'/work/*";
        (void)!system(cmd.c_str());
    }
    // Replaces the file's whole content. The unnamed stream is destroyed at the end of its
    // statement, so the data is on file before utimensat runs; a later flush would overwrite the
    // chosen time. An mtime of 0 leaves the time of writing.
    static void write(const std::string& path, const std::string& body, time_t mtime = 0) {
        std::ofstream(path) << body;
        if (mtime) {
            struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
            utimensat(AT_FDCWD, path.c_str(), ts, 0);
        }
    }
    static std::string tmpl(const std::string& name) { return root + "/htmltmpl/" + name; }
    // Built from textSize, so a comparison covers the exact length and does not depend on a
    // terminator.
    static std::string text(const ZpageTemplate* ft) { return std::string(ft->text, ft->textSize); }
    char oldCwd[512];
};
std::string Store::root;

TEST_F(Store, LooksInTheDocumentRootBeforeTheWorkingDirectory) {
    write("./a.htx", "local");
    ZpageTemplate* ft = zPageGetFT("a.htx");
    ASSERT_NE(ft, nullptr);
    EXPECT_STREQ(ft->path, "./a.htx");
    EXPECT_EQ(text(ft), "local");

    write(tmpl("b.htx"), "primary");
    write("./b.htx", "local");
    ft = zPageGetFT("b.htx");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(std::string(ft->path), tmpl("b.htx"));
    EXPECT_EQ(text(ft), "primary");
    EXPECT_EQ(zPageGetFT("b.htx"), ft);
    // Loaded records are found by the path they were opened under, not by the name requested, so
    // the bare name on the next line finds nothing.
    EXPECT_EQ(zPageFindLoaded(tmpl("b.htx").c_str()), ft);
    EXPECT_EQ(zPageFindLoaded("b.htx"), nullptr);

    EXPECT_EQ(zPageGetFT("missing.htx"), nullptr);
    EXPECT_EQ(zPageLoadTemplate("missing.htx", nullptr, nullptr, 0), 0);
}

TEST_F(Store, LogTellsWhatWasTried) {
    std::string log = root + "/work/store.log";
    logOptions("t");
    ASSERT_NE(logOpen(log.c_str(), 0), nullptr);
    // An ENDIF with no opening marker counts as an error in the log, yet the template still loads
    // and is returned.
    write(tmpl("l.htx"), "<!--#ENDIF -->");
    EXPECT_EQ(zPageGetFT("missing.htx"), nullptr);
    EXPECT_NE(zPageGetFT("l.htx"), nullptr);
    // Closed before it is read back, so that no line can still be pending in the stream.
    logClose();
    logOptions("-t");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string lines[] = {
        "Unable to open " + tmpl("missing.htx") + "\n",
        "Unable to open ./missing.htx\n",
        "Could not find missing.htx or " + tmpl("missing.htx") + "\n",
        "Load template " + tmpl("l.htx") + "\n",
        " ERROR: Too many --#ENDif markers around line 1 of " + tmpl("l.htx") + "\n",
        "Template " + tmpl("l.htx") + " has 0 warnings and 1 errors\n",
    };
    // Checks only that each line is present; the order of the lines and any others between them
    // are not tested.
    for (const std::string& l : lines) EXPECT_NE(text.find(l), std::string::npos) << l << "\nin:\n" << text;
}

TEST_F(Store, PathsAreUsedUnchanged) {
    std::string abs = root + "/work/abs.htx";
    write(abs, "x");
    ZpageTemplate* ft = zPageGetFT(abs.c_str());
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(std::string(ft->path), abs);
    write("./rel.htx", "y");
    ft = zPageGetFT("./rel.htx");
    ASSERT_NE(ft, nullptr);
    EXPECT_STREQ(ft->path, "./rel.htx");
}

TEST_F(Store, DefaultDirectoryIsTheLastResort) {
    std::string dir = ZAT_TEMPLATE_DIR;
    // The suite's build gives the engine a directory in its build tree, which
    // the test must be able to write; an installed one is not the test's to write.
    std::string build = std::string(ZAT_BINARY_DIR) + "/";
    // The trailing slash in build keeps a sibling such as /x/build2 from passing as part of
    // /x/build.
    bool inBuildTree = dir.compare(0, build.size(), build) == 0;
    std::error_code ec;
    if (inBuildTree) std::filesystem::create_directories(dir, ec);
    // A name of this process's own: another run of the test may share the directory.
    std::string name = "zpage_store_test_default_" + std::to_string(getpid()) + ".htx";
    // Opening the probe tests whether the directory can be written, and the same stream then
    // writes the template. Failure skips the test outside the build tree but fails it inside.
    std::ofstream probe(dir + name);
    if (!probe && !inBuildTree) GTEST_SKIP() << "built-in template directory " << dir << " not writable here";
    ASSERT_TRUE(probe) << "built-in template directory " << dir << " of the build tree not writable";
    probe << "builtin";
    probe.close();
    LogCapture log;
    // The "sub/" part is dropped at the last resort: only the file name is joined to the built-in
    // directory, as the path expected below shows.
    ZpageTemplate* ft = zPageGetFT(("sub/" + name).c_str());
    // Removed before the assertions, so that a failing one leaves nothing behind in a directory
    // other runs may share. The text is already in memory.
    unlink((dir + name).c_str());
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(std::string(ft->path), dir + name);
    EXPECT_EQ(text(ft), "builtin");
    EXPECT_TRUE(log.Has("Default to " + dir + name + "\n")) << log.Text();
}

TEST_F(Store, ChangedFileIsReadAgainOnlyAfterThreeSeconds) {
    // Explicit times 10 seconds apart make each edit visible as a new file time, which writes
    // within the same second might not. Starting 100 seconds back keeps them all in the past.
    time_t t0 = time(nullptr) - 100;
    write(tmpl("c.htx"), "one", t0);
    ZpageTemplate* ft = zPageGetFT("c.htx");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(zPageLoadTemplate("c.htx", nullptr, nullptr, 0), 1);
    // One use from zPageGetFT and one from zPageLoadTemplate: confirming a loaded record counts as
    // a use too.
    EXPECT_EQ(ft->useCount, 2);

    write(tmpl("c.htx"), "two!", t0 + 10);
    EXPECT_EQ(zPageGetFT("c.htx"), ft);            // checked less than 3 seconds ago
    EXPECT_EQ(text(ft), "one");

    // Moving the last check back 3 seconds stands in for waiting that long.
    ft->lastCheck -= 3;
    EXPECT_EQ(zPageGetFT("c.htx"), ft);            // reloaded in place
    EXPECT_EQ(text(ft), "two!");
    EXPECT_EQ(ft->fileTime, (int64_t)t0 + 10);

    // A record being walked is never reloaded under the walker.
    write(tmpl("c.htx"), "three", t0 + 20);
    ft->lastCheck -= 3;
    ft->inUse = 1;
    EXPECT_EQ(zPageGetFT("c.htx"), ft);
    EXPECT_EQ(text(ft), "two!");
    ft->inUse = 0;
    // Moved back again so that the result does not depend on whether the lookup of the busy record
    // renewed the check time.
    ft->lastCheck -= 3;
    EXPECT_EQ(text(zPageGetFT("c.htx")), "three");
}

TEST_F(Store, RecordOutlivesItsFile) {
    write(tmpl("gone.htx"), "kept");
    ZpageTemplate* ft = zPageGetFT("gone.htx");
    ASSERT_NE(ft, nullptr);
    unlink(tmpl("gone.htx").c_str());
    ft->lastCheck -= 3;
    // The two calls differ once the file is gone: zPageLoadTemplate reports 0, while zPageGetFT
    // still hands out the old record with its text.
    EXPECT_EQ(zPageLoadTemplate("gone.htx", nullptr, nullptr, 0), 0);
    EXPECT_EQ(zPageGetFT("gone.htx"), ft);
    EXPECT_EQ(text(ft), "kept");
}

TEST_F(Store, BudgetEvictsTheOldestButNeverTheOnlyOrABusyRecord) {
    write(tmpl("big1.htx"), std::string(300000, 'a'));
    write(tmpl("big2.htx"), std::string(200000, 'b'));
    ZpageTemplate* first = zPageGetFT("big1.htx");
    ASSERT_NE(first, nullptr);
    // 300000 + 200000 = 500000 bytes of text exceed 409600, so the older big1 goes and 200000
    // remain.
    ASSERT_NE(zPageGetFT("big2.htx"), nullptr);
    EXPECT_EQ(zPageFindLoaded(tmpl("big1.htx").c_str()), nullptr);
    EXPECT_NE(zPageFindLoaded(tmpl("big2.htx").c_str()), nullptr);

    zPageTemplateCache(0);
    zPageTemplateCache(409600);
    write(tmpl("huge.htx"), std::string(500000, 'c'));
    // At 500000 bytes this is over budget by itself, but it is the only record and stays; evicting
    // it would take away what the caller has just asked for.
    ASSERT_NE(zPageGetFT("huge.htx"), nullptr);
    EXPECT_NE(zPageFindLoaded(tmpl("huge.htx").c_str()), nullptr);

    // A busy record at the tail survives; the next older idle one goes.
    zPageTemplateCache(0);
    zPageTemplateCache(409600);
    write(tmpl("small.htx"), "s");
    ZpageTemplate* busy = zPageGetFT("big1.htx");
    ASSERT_NE(zPageGetFT("small.htx"), nullptr);
    busy->inUse = 1;
    // big1 is the oldest but busy, so small goes instead. That frees a single byte and the store
    // stays over budget at 500000: a busy record outranks the limit.
    ASSERT_NE(zPageGetFT("big2.htx"), nullptr);
    EXPECT_EQ(zPageFindLoaded(tmpl("big1.htx").c_str()), busy);
    EXPECT_EQ(zPageFindLoaded(tmpl("small.htx").c_str()), nullptr);
    zPageTemplateCache(0);
    EXPECT_EQ(zPageFindLoaded(tmpl("big1.htx").c_str()), busy);   // kept while walked
    busy->inUse = 0;
    // Clearing inUse does not evict by itself; the record goes when the budget is next applied.
    zPageTemplateCache(0);
    EXPECT_EQ(zPageFindLoaded(tmpl("big1.htx").c_str()), nullptr);
}

// Three idle records behind the head: the least recently confirmed go first,
// and a record confirmed unchanged moves to the head.
TEST_F(Store, BudgetEvictsTheLeastRecentlyConfirmedFirst) {
    for (const char* n : {"o1.htx", "o2.htx", "o3.htx"}) {
        write(tmpl(n), std::string(100000, 'o'));
        ASSERT_NE(zPageGetFT(n), nullptr) << n;
    }
    // Without this confirmation o1 would be the oldest and go first. Making the check due lets the
    // load below compare the file, find it unchanged and move o1 to the head.
    zPageFindLoaded(tmpl("o1.htx").c_str())->lastCheck -= 3;
    ASSERT_EQ(zPageLoadTemplate("o1.htx", nullptr, nullptr, 0), 1);   // order now o1 o3 o2
    write(tmpl("o4.htx"), std::string(250000, 'n'));
    // Dropping o2 leaves 450000, still over 409600; dropping o3 leaves 350000, which fits, so o1
    // survives.
    ASSERT_NE(zPageGetFT("o4.htx"), nullptr);                          // 550000 bytes: two go
    struct {
        const char* name;
        bool kept;
    } want[] = {{"o1.htx", true}, {"o2.htx", false}, {"o3.htx", false}, {"o4.htx", true}};
    for (const auto& w : want) EXPECT_EQ(zPageFindLoaded(tmpl(w.name).c_str()) != nullptr, w.kept) << w.name;
}

// An edit that takes the store over its budget: the reload's own budget check
// keeps the text it has just read and evicts an older record instead.
TEST_F(Store, AReloadNeverEvictsWhatItHasJustRead) {
    time_t t0 = time(nullptr) - 100;
    write(tmpl("grows.htx"), std::string(300000, 'a'), t0);
    write(tmpl("other.htx"), std::string(100000, 'b'), t0);
    ZpageTemplate* ft = zPageGetFT("grows.htx");
    ASSERT_NE(ft, nullptr);
    ASSERT_NE(zPageGetFT("other.htx"), nullptr);

    // The texts now total 312000 + 100000 = 412000, past the budget that 400000 fitted. grows was
    // loaded before other, so eviction by age alone would pick the very record being reloaded.
    write(tmpl("grows.htx"), std::string(312000, 'c'), t0 + 10);
    ft->lastCheck -= 3;
    ZpageTemplate* again = zPageGetFT("grows.htx");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, ft);   // reloaded in place
    EXPECT_EQ(text(again), std::string(312000, 'c'));
    EXPECT_EQ(zPageFindLoaded(tmpl("other.htx").c_str()), nullptr);
    EXPECT_EQ(zPageGetFT("grows.htx"), ft);
}

TEST_F(Store, EmptyCacheLoadsAfresh) {
    write(tmpl("e.htx"), "e");
    ZpageTemplate* ft = zPageGetFT("e.htx");
    ASSERT_NE(ft, nullptr);
    zPageTemplateCache(0);
    EXPECT_EQ(zPageFindLoaded(tmpl("e.htx").c_str()), nullptr);
    zPageTemplateCache(409600);
    ft = zPageGetFT("e.htx");
    ASSERT_NE(ft, nullptr);
    // A count of 1 shows a new record. The pointer is not compared, since the allocator may hand
    // out the same address again.
    EXPECT_EQ(ft->useCount, 1);
}

TEST_F(Store, FieldTableBesideTheTemplate) {
    write(tmpl("f.htx"), "\\{A}");
    write(tmpl("f.t3i"), "<record type=\"main\"><field name=\"A\" mask=\"X(7)\"/></record>");
    write(tmpl("g.htx"), "\\{A}");
    ZpageTemplate* f = zPageGetFT("f.htx");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->t3iPath), tmpl("f.t3i"));
    EXPECT_EQ(f->mainCount, 1);
    // The single field's mask X(7) gives the 7.
    EXPECT_EQ(f->mcsSize, 7);
    ZpageTemplate* g = zPageGetFT("g.htx");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->t3iPath, nullptr);
    EXPECT_EQ(g->mainCount, 0);
}

TEST_F(Store, ToolModeMovesALoneToWebTableAndWritesTheDump) {
    write(tmpl("h.htx"), "\\{w}");
    write(tmpl("h.t3i"), "<record type=\"toweb\"><field name=\"w\" mask=\"X(4)\"/></record>");
    char* buf = nullptr;
    size_t len = 0;
    FILE* dump = open_memstream(&buf, &len);
    // The final 1 selects tool mode. With no main record in the table, the toweb fields become the
    // main ones, which leaves toWebCount at 0.
    EXPECT_EQ(zPageLoadTemplate("h.htx", nullptr, dump, 1), 1);
    // Closing the stream makes buf and len final; the buffer then belongs to the caller, hence the
    // free below.
    fclose(dump);
    std::string d(buf, len);
    free(buf);
    ZpageTemplate* ft = zPageFindLoaded(tmpl("h.htx").c_str());
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->toWebCount, 0);
    ASSERT_EQ(ft->mainCount, 1);
    // The field table names no repeat count, so 1 is the default.
    EXPECT_EQ(ft->mainFields[0].occurs, 1);
    EXPECT_EQ(d, "\nDump of " + tmpl("h.htx") +
                     ";\nText size 4 in 0 segments plus 1 data\n   0. Variable 'w' size=16 App OUTPUT \n\n");
}

TEST_F(Store, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(mkfifo(tmpl("p.htx").c_str(), 0600), 0);
    EXPECT_EQ(zPageGetFT("p.htx"), nullptr);       // returns at once instead of waiting for a writer
    // A directory can be opened for reading on Linux, so a successful open alone would not rule it
    // out.
    mkdir(tmpl("d.htx").c_str(), 0700);
    EXPECT_EQ(zPageGetFT("d.htx"), nullptr);
}

TEST_F(Store, OpenForWritingTakesRegularFilesOnly) {
    std::string path = tmpl("w.htx");
    write(path, "old");
    // The order matters: "a" extends the "old" written above, then "w" has to cut that longer text
    // down to "new".
    struct Case { const char* mode; const char* text; const char* after; } cases[] = {
        {"a", "+more", "old+more"},   // an existing file is opened, not refused
        {"w", "new", "new"},
    };
    for (const Case& c : cases) {
        char buf[ZPAGE_PATH_MAX];
        // The name is copied afresh into a writable buffer for each mode, so nothing one call does
        // to it can reach the next.
        snprintf(buf, sizeof buf, "%s", path.c_str());
        FILE* f = zPageOpenTemplate(buf, c.mode);
        ASSERT_NE(f, nullptr) << c.mode;
        fputs(c.text, f);
        fclose(f);
        std::ifstream in(path);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, c.after) << c.mode;
    }
    char fresh[ZPAGE_PATH_MAX];
    snprintf(fresh, sizeof fresh, "%s", tmpl("fresh.htx").c_str());
    FILE* f = zPageOpenTemplate(fresh, "w");
    EXPECT_NE(f, nullptr);
    if (f) fclose(f);
    char dir[ZPAGE_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", tmpl("dir.htx").c_str());
    mkdir(dir, 0700);
    EXPECT_EQ(zPageOpenTemplate(dir, "w"), nullptr);
}

TEST_F(Store, SelfIncludeAndOverlongNamesAreHarmless) {
    // Following this include would never end; the load has to finish, and it yields one segment.
    write(tmpl("self.htx"), "<!--#INCLUDE FILE=\"self.htx\" -->");
    ZpageTemplate* ft = zPageGetFT("self.htx");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->segmentCount, 1);
    EXPECT_EQ(zPageGetFT(std::string(400, 'n').c_str()), nullptr);
}

// Separators of either kind, control characters such as a newline, a leading dot and an empty name
// are refused. So is ".." inside a name, as in "a..b", even with no separator near it. The longest
// name accepted has 249 characters.
TEST(StoreNames, OnlyPlainNamesComeFromOutside) {
    struct Case {
        const char* name;
        int plain;
    } cases[] = {
        {"form1.htx", 1}, {"a b.htx", 1}, {"../etc/passwd", 0}, {"a/b.htx", 0}, {"/abs.htx", 0},
        {".hidden", 0},   {"", 0},         {"a..b", 0},          {"a\\b", 0},   {"a\nb", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(zPagePlainName(c.name), c.plain) << c.name;
    EXPECT_EQ(zPagePlainName(std::string(249, 'x').c_str()), 1);
    EXPECT_EQ(zPagePlainName(std::string(250, 'x').c_str()), 0);
    EXPECT_EQ(zPagePlainName(nullptr), 0);
}

TEST(StorePaths, BackslashesBecomeSlashes) {
    // An array and not a pointer to a literal, because fixupPath rewrites the string in place.
    char p[] = "a\\b\\c.htx";
    fixupPath(p);
    EXPECT_STREQ(p, "a/b/c.htx");
}

}  // namespace
