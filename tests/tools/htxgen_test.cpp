// The htxgen command: usage and bad options, writing the outputs, the form
// test with sample data, and its errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_text.h"

namespace {


// Each test runs the real program in a child process through RunHtxgen and checks what it leaves
// behind: standard output, exit status, written files and, with the logging build, htxgen.log. A
// WorkDir comes first, because its path is the child's current directory and its destructor
// deletes everything in it, so all checks on files must come while it is alive. Relative names in
// the arguments therefore refer to the fixture copies or to files that a test writes there itself.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the program (the build that logs to "htxgen.log" in cwd when
// testLog) with args in cwd; its standard output and exit status.
Outcome RunHtxgen(const std::vector<std::string>& args, const std::string& cwd, bool testLog = false) {
    int pipefd[2];
    Outcome r;
    // Without a pipe nothing is started, and the caller sees the initial status -1.
    if (pipe(pipefd) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 becomes the pipe. Both original ends are then closed, since a spare write
        // end would keep the pipe open.
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        // Standard error is discarded, so out holds standard output alone and can be compared
        // exactly.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // 99 here and 98 below mark a child that never became htxgen. The tests expect only 0 or
        // 255, so either value makes them fail.
        if (chdir(cwd.c_str()) != 0) _exit(99);
        // The alarm survives execv. SIGALRM then kills the program, which the parent reports as
        // status -1.
        alarm(120);   // a hung run ends the test instead of stalling it
        setenv("DOCUMENT_ROOT", cwd.c_str(), 1);
        unsetenv("LOCALHTTP");
        // The pointers refer to the strings in args, which last until execv replaces the process.
        // execv needs the closing null pointer to find the end.
        std::vector<char*> argv{const_cast<char*>("htxgen")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(testLog ? HTXGEN_TESTLOG_PATH : HTXGEN_PATH, argv.data());
        _exit(98);
    }
    // The parent's own write end must go before the loop below, or read would never report end of
    // file.
    close(pipefd[1]);
    char buf[4096];
    // The output is drained before waitpid. Waiting first would deadlock with a program that
    // writes more than the pipe can hold.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status keeps only its low 8 bits, so a program that ends with -1 is seen as 255,
    // while -1 here means it was ended by a signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A temporary working directory holding copies of fixture files.
struct WorkDir {
    std::string path;
    explicit WorkDir(std::initializer_list<const char*> fixtures) {
        char tmpl[] = "/tmp/htxgen_test.XXXXXX";
        char real[PATH_MAX];
        // The program prints absolute directory names, which the tests compare with path. Links
        // are resolved first so that both spell the directory alike, even where /tmp is a link.
        path = realpath(mkdtemp(tmpl), real);
        // Each temporary stream is closed at the end of its statement, so the copies are complete
        // before a program starts. Binary mode keeps line ends such as CR LF as they are.
        for (const char* f : fixtures)
            std::ofstream(path + "/" + f, std::ios::binary) << FileText(std::string(ZAT_FIXTURES) + "/htxgen/" + f);
    }
    ~WorkDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    bool has(const std::string& name) const {
        struct stat st;
        return stat((path + "/" + name).c_str(), &st) == 0;
    }
    std::string log() const { return FileText(path + "/htxgen.log"); }
};

// Compared as the whole output or its tail, so each blank and line end counts.
const char kUsage[] =
    "\n"
    "Zatrun ver 2017/03/11 2.5 R0 - 0354\n"
    "htxgen -i htmltemplate -c cpydir -h htxdir\n"
    "    -i   Input HTML template file to read\n"
    "    -c   Directory to write 'radove' PROC (HubTX)\n"
    "    -h   Directory to write Zatweb .htx & .t3i files\n"
    "\n"
    " For (Brenlow use) debugging htxgen\n"
    "    -t   turns on logging (/tmp/zpage.log)\n"
    "    -m   Sample file with mcsdata/fccmod\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Htxgen, UsageWithoutTemplate) {
    WorkDir w({"screen.htx"});
    struct Case {
        std::vector<std::string> args;
        std::string before;
    };
    // A valid -i does not rescue a bad option after it, and a template name of one blank counts as
    // no template: usage without a message.
    const Case cases[] = {
        {{}, ""},
        {{"-x"}, "Bad option x \n"},
        {{"-i"}, "Bad option i \n"},   // the argument is missing
        {{"-i", "./screen.htx", "-q"}, "Bad option q \n"},
        {{"-i", " "}, ""},
    };
    for (const Case& c : cases) {
        Outcome r = RunHtxgen(c.args, w.path);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.before + kUsage);
    }
}

TEST(Htxgen, WritesAllFourIntoTheWorkingDirectory) {
    WorkDir w({"html-order.htm"});
    // One directory is given with its slash and one without. Both must come out as the same
    // absolute path on standard output, and as "./name" with a single slash in the log.
    Outcome r = RunHtxgen({"-t", "-i", "./html-order.htm", "-c", "./", "-h", "."}, w.path, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "HubTX COPY books written to " + w.path + "\nZatweb htx/t3i files written to " + w.path +
                         "\nProcessing of ./html-order.htm is complete\n");
    // The html- prefix is dropped for the .htx and .t3i names, while the COPY books keep it in
    // upper case.
    for (const char* f : {"order.htx", "order.t3i", "HTML-ORDER-OUTPUT", "HTML-ORDER-INPUT"}) EXPECT_TRUE(w.has(f)) << f;
    std::string log = w.log();
    EXPECT_TRUE(contains(log, "Rewrite ./html-order.htm to Zatweb ./order.htx\n")) << log;
    EXPECT_TRUE(contains(log, "Write ./html-order.htm to radove ./HTML-ORDER-INPUT\n")) << log;
}

TEST(Htxgen, ReservedWordsGetTheirReplacements) {
    WorkDir w({"html-words.htm"});
    Outcome r = RunHtxgen({"-i", "./html-words.htm", "-c", "."}, w.path);
    EXPECT_EQ(r.status, 0);
    std::string in = FileText(w.path + "/HTML-WORDS-INPUT");
    EXPECT_TRUE(contains(in, "             10 XTEXT                  PIC X(4)  VALUE SPACES.\n")) << in;
    EXPECT_TRUE(contains(in, "             10 USERXID                PIC X(8)  VALUE SPACES.\n")) << in;
    // Only -c was given, so the Zatweb files must not appear.
    EXPECT_FALSE(w.has("words.htx"));
}

TEST(Htxgen, FormTestFillsThePageAndReadsTheFormBack) {
    WorkDir w({"screen.htx", "screen.t3i", "sample.txt"});
    Outcome r = RunHtxgen({"-t", "-i", "./screen.htx", "-m", "sample.txt"}, w.path, true);
    EXPECT_EQ(r.status, 0);
    // The form test reports to the log alone.
    EXPECT_EQ(r.out, "");
    std::string log = w.log();
    // Sections in any case; each line's CR LF dropped; form lines joined by "&".
    EXPECT_TRUE(contains(log, "Testing form with sample data sample.txt\n"
                              "             ---- MCSDATA len=14  ----\n"
                              " 000000 : 416C6963 65202020 20204142 3132                       'Alice     AB12'\n"))
        << log;
    // The form lines in the sample replace the first values: "Bob" is padded to 10 characters and
    // "ZZ" to 4, which gives the 14 bytes of the dump after the read.
    EXPECT_TRUE(contains(log, "---- FCCMOD len=4  ----\n"));
    EXPECT_TRUE(contains(log, "<html><p>Name: Alice</p><p>Code: AB12</p>\n")) << log;
    EXPECT_TRUE(contains(log, "'name=Bob&code=ZZ'")) << log;
    EXPECT_TRUE(contains(log, "End of Form Read\n"
                              "             ---- MCSDATA Read len=14  ----\n"
                              " 000000 : 426F6220 20202020 20205A5A 2020                       'Bob       ZZ  '\n"))
        << log;
}

// The form's password input (its name says nothing of it) stays out of the
// sample dumps, the variable listing and the posted-form dump.
TEST(Htxgen, FormTestKeepsPasswordsOutOfTheLog) {
    WorkDir w({});
    std::ofstream(w.path + "/pin.htx")
        << "<html><p>Name: \\{name}</p><input type=\"password\" name=\"pin\"></html>\n";
    // The masks make a record of 10 + 4 = 14 characters, so in the sample line below "Alice" with
    // its blanks fills name and K3J8 falls into pin.
    std::ofstream(w.path + "/pin.t3i") << "<record type=\"main\"><field name=\"name\" mask=\"X(10)\"/>"
                                          "<field name=\"pin\" mask=\"X(4)\"/></record>\n";
    std::ofstream(w.path + "/pin-sample.txt") << "<mcsdata>\nAlice     K3J8\n<inpdata>\nname=Bob\npin=Z9Z9\n";
    Outcome r = RunHtxgen({"-t", "-i", "./pin.htx", "-m", "pin-sample.txt"}, w.path, true);
    EXPECT_EQ(r.status, 0);
    std::string log = w.log();
    // A masked value keeps its length, four asterisks for four characters, so the columns around
    // it do not move.
    EXPECT_TRUE(contains(log, "'Alice     ****'")) << log;
    EXPECT_TRUE(contains(log, "'name=Bob&pin=****'")) << log;
    EXPECT_TRUE(contains(log, "'Bob       ****'")) << log;
    for (const char* secret : {"K3J8", "Z9Z9", "4B334A38", "5A395A39"})
        EXPECT_FALSE(contains(log, secret)) << secret << "\n" << log;
}

TEST(Htxgen, SampleWithoutSectionsIsAllScreenData) {
    WorkDir w({"screen.htx", "screen.t3i", "plain-sample.txt"});
    Outcome r = RunHtxgen({"-t", "-i", "./screen.htx", "-m", "plain-sample.txt"}, w.path, true);
    EXPECT_EQ(r.status, 0);
    std::string log = w.log();
    EXPECT_TRUE(contains(log, "---- MCSDATA len=14  ----")) << log;
    EXPECT_TRUE(contains(log, "<p>Name: Carol</p><p>Code: CD34</p>")) << log;
    // With no form section in the sample there is nothing to post, so the run stops after filling
    // the page.
    EXPECT_FALSE(contains(log, "Simulated Form Read"));
}

TEST(Htxgen, ScreenBufferFollowsTheFieldTable) {
    // The record (5004 bytes) is longer than the smallest screen buffer.
    WorkDir w({"big.htx", "big.t3i", "big-sample.txt"});
    Outcome r = RunHtxgen({"-t", "-i", "./big.htx", "-m", "big-sample.txt"}, w.path, true);
    EXPECT_EQ(r.status, 0);
    // The length after the form read is that of the full record, so nothing was cut to the smaller
    // buffer size.
    EXPECT_TRUE(contains(w.log(), "---- MCSDATA Read len=5004  ----"));
}

TEST(Htxgen, ErrorsEndWithStatusMinusOne) {
    WorkDir w({"html-order.htm", "screen.htx", "screen.t3i", "big.htx"});
    // Under its new name the template has no .t3i file beside it, which the third case needs.
    ASSERT_EQ(rename((w.path + "/big.htx").c_str(), (w.path + "/lonely.htx").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Each case breaks one thing and leaves the rest valid, so the message can have only one
    // cause. A directory that does not exist gives two messages, as the second output is still
    // tried after the first has failed.
    const Case cases[] = {
        {{"-i", "./screen.htx", "-m", "nofile.txt"},
         "Unable to open sample MCSDATA file nofile.txt (No such file or directory)\n"},
        {{"-i", "absent.htm"}, "ERROR absent.htm was not loaded\n"},
        {{"-i", "./lonely.htx", "-m", "screen.t3i"},
         "Could not find T3I file: ./lonely.t3i\nERROR opening ./lonely.t3i\n"},
        {{"-i", "./html-order.htm", "-h", "nowhere"},
         "Unable to write nowhere/order.htx\nUnable to write nowhere/order.t3i\n"},
        {{"-i", std::string(200, 'a')}, "Argument of -i is too long\n"},
    };
    for (const Case& c : cases) {
        Outcome r = RunHtxgen(c.args, w.path);
        EXPECT_EQ(r.status, 255) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}
