// Log file names, kept copies, the ring, the runaway guard, compress on close
// and reopening after a fork.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "log_test_util.h"

namespace {

using zlog::g;

// Asks for the pid at each call, so the result is that of the calling process, also after a fork.
std::string pidText() { return std::to_string(getpid()); }

// A failed assertion returns from this helper only; the calling test goes on.
void writeFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// "$$" and "$$$" give the process id, "$D$" and "$d$" the date, and "$T$" the date with hour and
// minute. A dollar sign that starts none of these stays as it is. The pattern is kept beside the
// expanded name and the full path.
TEST_F(LogTest, NamePatternsExpand) {
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"app$$.log", "app" + pidText() + ".log"},
        {"app$$$.log", "app" + pidText() + ".log"},
        {"x$D$.log", "x20260514.log"},
        {"x$d$.log", "x20260514.log"},
        {"x$T$.log", "x202605140905.log"},
        {"cost$5.log", "cost$5.log"},
    };
    for (const auto& c : cases) {
        resetLog();
        ASSERT_NE(logOpen(c.name, 0), nullptr) << c.name;
        EXPECT_EQ(std::string(logGetFname()), c.file);
        EXPECT_EQ(g.saveLogFname, c.name);
        EXPECT_EQ(g.realLogFname, dir_ + "/" + c.file);
        logClose();
        EXPECT_TRUE(exists(c.file)) << c.file;
    }
}

// HOME is tried first, then ZATROOT, and with neither set the tilde stays part of the file name. A
// slash is added when none follows the tilde, so "~a.log" becomes a.log inside the home directory.
TEST_F(LogTest, LeadingTildeUsesHomeThenZatroot) {
    std::string home = dir_ + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/logs").c_str(), 0700), 0);
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    ASSERT_NE(logOpen("~/logs/a.log", 0), nullptr);
    EXPECT_EQ(std::string(logGetFname()), home + "/logs/a.log");
    logClose();
    ASSERT_NE(logOpen("~a.log", 0), nullptr);
    EXPECT_EQ(std::string(logGetFname()), home + "/a.log");
    logClose();
    unsetenv("HOME");
    setenv("ZATROOT", home.c_str(), 1);
    ASSERT_NE(logOpen("~b.log", 0), nullptr);
    EXPECT_EQ(std::string(logGetFname()), home + "/b.log");
    logClose();
    unsetenv("ZATROOT");
    ASSERT_NE(logOpen("~c.log", 0), nullptr);
    EXPECT_EQ(std::string(logGetFname()), "~c.log");
    logClose();
    setenv("HOME", oldHome.c_str(), 1);
}

// Opening with "K" moves a.log to a.1.log and each copy up by one, keeping 15: the old copy 14
// becomes 15 and the old copy 15 is dropped. Copies 17 to 48 are deleted, and 48 files are made
// beforehand so that this whole range is checked.
TEST_F(LogTest, KeptCopiesRotate) {
    writeFile("a.log", "current");
    for (int k = 1; k <= 48; ++k) writeFile("a." + std::to_string(k) + ".log", "copy" + std::to_string(k));
    logOptions("K");
    ASSERT_NE(logOpen("a.log", 0), nullptr);
    logClose();
    EXPECT_EQ(FileText("a.1.log"), "current");
    for (int k = 2; k <= 15; ++k) EXPECT_EQ(FileText("a." + std::to_string(k) + ".log"), "copy" + std::to_string(k - 1));
    EXPECT_EQ(FileText("a.16.log"), "copy16");  // neither made nor deleted
    for (int k = 17; k <= 48; ++k) EXPECT_FALSE(exists("a." + std::to_string(k) + ".log")) << k;
    EXPECT_EQ(FileText("a.log"), "");
}

// A name containing the process id is not rotated, even when a file of that name already exists.
TEST_F(LogTest, UniqueNamesKeepNoCopies) {
    std::string name = "u" + pidText() + ".log";
    writeFile(name, "old");
    logOptions("K");
    ASSERT_NE(logOpen("u$$.log", 0), nullptr);
    logClose();
    EXPECT_FALSE(exists("u" + pidText() + ".1.log"));
}

TEST_F(LogTest, TruncatesUnlessAppending) {
    writeFile("t.log", "old\n");
    ASSERT_NE(logOpen("t.log", 0), nullptr);
    logPrintf("#new\n");
    EXPECT_EQ(closeAndRead("t.log"), " 05/14 09:05 new\n");

    resetLog();
    logOptions("A");
    ASSERT_NE(logOpen("t.log", 0), nullptr);
    logPrintf("#more\n");
    EXPECT_EQ(g.logSize, 0);  // append mode switches the ring off
    EXPECT_EQ(closeAndRead("t.log"), " 05/14 09:05 new\n 05/14 09:05 more\n");
}

// The old text is gone although the append flag is set: the file is emptied once at the start and
// appended to from then on. The size, 500 * 1048576 bytes, is already in place before the open.
TEST_F(LogTest, TraceModeStartsAFreshFileAndAppends) {
    writeFile("tr.log", "old\n");
    logOptions("G");
    EXPECT_EQ(g.logSize, 524288000);
    ASSERT_NE(logOpen("tr.log", 0), nullptr);
    EXPECT_NE(g.saveCtrl & LOG_APPEND, 0);
    logPrintf("#traced\n");
    EXPECT_EQ(closeAndRead("tr.log"), " 05/14 09:05 traced\n");
}

TEST_F(LogTest, UnopenableFileReportsAndLeavesNoLog) {
    // Has to start before the open, since the error message goes to stderr and not to a log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(logOpen("no/such/dir/x.log", 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR 2: Opening no/such/dir/x.log; No such file or directory\n");
    EXPECT_EQ(logCtrlFlgs, 0);
    EXPECT_EQ(logPrintf("#x\n"), 0);
}

// Writes 100-byte lines until the ring has made `passes` passes; returns the
// file size seen just before the last pass began.
long fillRing(int passes) {
    long before = 0;
    int n = 0;
    // The bound on n ends the loop if the ring never turns.
    while (g.cycle < passes && n < 100000) {
        int was = g.cycle;
        // Taken before the write, because the line that begins a new pass also moves the file
        // position back to the cycle point.
        before = ftell(logGetFILE());
        logPrintf("#line %05d %s\n", n++, std::string(73, 'x').c_str());
        if (g.cycle != was) break;
    }
    return before;
}

TEST_F(LogTest, RingReturnsToCyclePointWithPassMarkers) {
    logOptions("32K");
    ASSERT_NE(logOpen("r.log", 0), nullptr);
    logPrintf("#header\n");
    logCyclePoint();
    int64_t seek = g.logSeekPoint;
    // The header line takes 13 + 6 + 1 = 20 bytes, and the cycle point adds a newline. These 21
    // bytes are never overwritten; each pass starts writing right after them.
    EXPECT_EQ(seek, 21);
    long before = fillRing(1);
    EXPECT_EQ(g.cycle, 1);
    EXPECT_LE(before, 32768);  // the pass began with the first line ending past the ring
    EXPECT_GT(before + 100, 32768);
    logPrintf("#after\n");
    // The file is read through another handle, which cannot see text still in the log's buffer.
    logForceFlush();
    std::string text = FileText("r.log");
    EXPECT_EQ(text.substr(0, seek), " 05/14 09:05 header\n\n");
    std::string pass1 =
        "\nA05/14 09:05 Log file cycle 1 on May 14, 2026; Max size 32K\n"
        "A05/14 09:05 after\n";
    // Compares just the start of the pass, since older lines may still follow the newly written
    // ones. The letter in place of the leading blank, A then B, tells the passes apart.
    EXPECT_EQ(text.substr(seek, pass1.size()), pass1);
    fillRing(2);
    logPrintf("#later\n");
    text = closeAndRead("r.log");
    std::string pass2 =
        "\nB05/14 09:05 Log file cycle 2 on May 14, 2026; Max size 32K\n"
        "B05/14 09:05 later\n";
    EXPECT_EQ(text.substr(seek, pass2.size()), pass2);
    EXPECT_LE(text.size(), 32768u + 200u);
}

TEST_F(LogTest, CyclePointLineAndRingTripling) {
    logOptions("32K");
    ASSERT_NE(logOpen("c.log", 0), nullptr);
    logPrintf("#start\n");
    logCyclePoint();
    EXPECT_EQ(closeAndRead("c.log"),
              " 05/14 09:05 start\n\n 05/14 09:05 Log file cycle 0 on May 14, 2026; Max log size 32K\n");

    resetLog();
    logOptions("32KA");  // append: no ring test yet, so the file can grow past the ring
    ASSERT_NE(logOpen("d.log", 0), nullptr);
    for (int i = 0; i < 400; ++i) logPrintf("%s\n", std::string(99, 'y').c_str());
    // Turns the ring back on by hand with the file already longer than 32768 bytes, a state the
    // options alone do not give here.
    g.saveCtrl &= ~LOG_APPEND;
    g.logSize = 32768;
    logCyclePoint();
    EXPECT_EQ(g.logSeekPoint, 45201);  // 400 continuation lines of 13 + 100 bytes, one newline
    // The cycle point lies beyond the ring's end, which would leave no room to write, so the ring
    // grows to three times that offset.
    EXPECT_EQ(g.logSize, 3 * 45201);
}

// MAX_LOG_SIZE counts units of 1048576 bytes. When the log passes that size, a last message is
// written and the log is closed, after which logPrintf returns 0.
TEST_F(LogTest, RunawayGuardClosesTheLog) {
    setenv("MAX_LOG_SIZE", "1", 1);
    ASSERT_NE(logOpen("g.log", 0), nullptr);
    EXPECT_EQ(g.logOverSize, 1048576);
    int rc = 1, n = 0;
    std::string line(99, 'z');
    while (rc == 1 && n++ < 20000) rc = logPrintf("%s\n", line.c_str());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(logGetFILE(), nullptr);
    EXPECT_EQ(logPrintf("#closed\n"), 0);
    std::string text = FileText("g.log");
    const std::string tail = "\n\nERROR: Log file run away!!!\n\n";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_LT(text.size(), 1048576u + 200u);
}

TEST_F(LogTest, BadMaxLogSizeIsIgnored) {
    // Text, zero, a negative number, trailing characters and an overflowing number all leave the
    // default of 200 * 1048576 bytes in force.
    for (const char* v : {"abc", "0", "-5", "12x", "99999999999999999999"}) {
        resetLog();
        setenv("MAX_LOG_SIZE", v, 1);
        ASSERT_NE(logOpen("s.log", 0), nullptr);
        EXPECT_EQ(g.logOverSize, 209715200) << v;
        EXPECT_EQ(logPrintf("#still open\n"), 1) << v;
    }
    resetLog();
    // 4096 * 1048576 is 2^32, so the limit must be held and multiplied in 64 bits.
    setenv("MAX_LOG_SIZE", "4096", 1);  // beyond 32 bits in bytes
    ASSERT_NE(logOpen("s.log", 0), nullptr);
    EXPECT_EQ(g.logOverSize, INT64_C(4096) * 1048576);
}

TEST_F(LogTest, AdoptedDescriptorAppends) {
    writeFile("fd.log", "before\n");
    int fd = open("fd.log", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The digits after '#' name a descriptor that is already open. The log writes to it, and the
    // name later given to logOpen creates no file.
    std::string opt = "#" + std::to_string(fd) + "xw";
    logOptions(opt.c_str());
    EXPECT_EQ(g.saveCtrl, 0x4000 | 0x2);  // "x" skipped after the digits
    EXPECT_EQ(logCtrlFlgs, 0x4003);
    ASSERT_NE(logOpen("ignored.log", 0), nullptr);
    logPrintf("#adopted\n");
    EXPECT_EQ(closeAndRead("fd.log"), "before\n 05/14 09:05 adopted\n");
    EXPECT_FALSE(exists("ignored.log"));
}

// A stand-in compress on an absolute PATH directory records its arguments.
class CompressTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        ASSERT_EQ(mkdir("bin", 0700), 0);
        // Writes each argument in brackets to the file calls, one line per run, then renames its
        // second argument with .Z added, as the real program would leave it.
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + dir_ +
                             "/calls'\necho >> '" + dir_ + "/calls'\nmv \"$2\" \"$2.Z\"\n";
        writeFile("bin/compress", script);
        chmod("bin/compress", 0700);
        // A compress in the working directory must never be the one that runs.
        writeFile("compress", "#!/bin/sh\ntouch '" + dir_ + "/planted'\n");
        chmod("compress", 0700);
        // The relative entries "." and "bin" come first and both hold a compress, so the search
        // has to pass over them to reach the absolute directory.
        setenv("PATH", (".:bin:" + dir_ + "/bin:" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        LogTest::TearDown();
    }
    std::string oldPath_;
};

// The blank and the semicolon in the name would split the command if a shell read it. The single
// bracketed argument shows that the name is passed whole.
TEST_F(CompressTest, CompressRunsOnCloseWithNameAsOneArgument) {
    logOptions("Z");
    ASSERT_NE(logOpen("odd name;x.log", 0), nullptr);
    logPrintf("#text\n");
    logClose();
    EXPECT_EQ(FileText("calls"), "[-f][odd name;x.log]\n");
    EXPECT_TRUE(exists("odd name;x.log.Z"));
    EXPECT_FALSE(exists("planted"));
    EXPECT_EQ(zlog::findCompress(), dir_ + "/bin/compress");
}

TEST_F(CompressTest, ForkedChildAppendsAndNeverCompressesTheParentsLog) {
    logOptions("Z");
    ASSERT_NE(logOpen("shared.log", 0), nullptr);
    logPrintf("#parent one\n");
    // Empties the buffer before the fork; otherwise the child would inherit the unwritten text and
    // could write it a second time.
    logForceFlush();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Has to come before the child's first write, so that it stops using the file state shared
        // with the parent. The child's close must then leave the file uncompressed, because the
        // parent is still writing to it.
        logReOpen();
        logPrintf("#child\n");
        logClose();
        // Leaves without running the test program's own exit work in the child.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    logPrintf("#parent two\n");
    logClose();
    EXPECT_EQ(FileText("calls"), "[-f][shared.log]\n");  // the parent's close only
    std::string text = FileText("shared.log.Z");
    EXPECT_NE(text.find(" 05/14 09:05 parent one\n"), std::string::npos);
    EXPECT_NE(text.find("05/14 09:05 child\n"), std::string::npos);
}

// Reopening expands the "$$" again in the child, so its lines go to a file named after its own
// process id and the parent's file keeps just the parent's line.
TEST_F(LogTest, ForkedChildWithPidNameGetsItsOwnFile) {
    ASSERT_NE(logOpen("w$$.log", 0), nullptr);
    logPrintf("#parent\n");
    logForceFlush();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logReOpen();
        logPrintf("#child\n");
        logClose();
        _exit(0);
    }
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(closeAndRead("w" + pidText() + ".log"), " 05/14 09:05 parent\n");
    // fork returned the child's process id to the parent, which gives the name of the child's
    // file.
    EXPECT_EQ(FileText("w" + std::to_string(child) + ".log"), " 05/14 09:05 child\n");
}

}  // namespace
