// The formbake command: statuses and messages for good files, missing
// files, directories that cannot take the output and bad definitions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/convert/convert_support.h"

using namespace convtest;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs formbake with args in cwd; its standard output and exit status.
Outcome Formbake(const std::vector<std::string>& args, const std::string& cwd) {
    int pipefd[2];
    Outcome r;
    if (pipe(pipefd) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(99);
        std::vector<char*> argv{const_cast<char*>("formbake")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TOOL_PATH, argv.data());
        _exit(98);
    }
    close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string T3z(const std::string& name) { return std::string(ZAT_FIXTURES) + "/t3z/" + name + ".t3z"; }

const char kUsage[] =
    "Usage:\n"
    "        formbake [-a<add_html>] <file> ... [<out_dir>]\n"
    "        formbake [-h|-?]\n"
    "    Converts all files given in \"<file> ...\".\n"
    "    (you can use wildcards here, such as in \n"
    "        formbake ./in_dir/*.t3z ./out_dir \n"
    "    Output .htx and .t3i files are written\n"
    "    into the (existing!) directory <out_dir> if given \n"
    "    (that is, if the last argument is the name of the existing\n"
    "    directory), otherwise into the current directory.\n"
    "    If -a option is present, file <add_html> is\n"
    "    used as additional html file.\n"
    "    If -h or -? option are present prints usage and\n"
    "    exits.\n"
    "    The Zatrun MCS formats a kept in $ZATROOT/mcs/group \n"
    "      where 'group' is ZAT$Y$ or a customer group name \n";

}  // namespace

TEST(Formbake, ConvertsIntoTheOutputDirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    Outcome r = Formbake({T3z("menu01"), T3z("custent"), dir / "out"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(dir / "out"),
              (std::vector<std::string>{"custent.htx", "custent.t3i", "menu01.htx", "menu01.t3i"}));
    EXPECT_TRUE(Files(dir.path) == std::vector<std::string>{"out"});

    // Without a directory the files go to the current one; -a adds a file
    // to every page, wherever the option stands.
    WriteFile(dir / "add.html", "<P>ADDED</P>");
    r = Formbake({T3z("custres"), "-a", dir / "add.html"}, dir / "out");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(FileText(dir / "out/custres.htx").find("<P>ADDED</P>"), std::string::npos);
}

TEST(Formbake, NothingToConvert) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    Outcome r = Formbake({dir / "out"}, dir.path);   // a directory alone
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = Formbake({"-a", dir / "none.html"}, dir.path);   // options, no file
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Files(dir / "out"), std::vector<std::string>{});
}

TEST(Formbake, UsageAndMissingNames) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-x"}, {"-h"}, {"-?", T3z("menu01")}}) {
        Outcome r = Formbake(args, dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kUsage);
    }
    // The last name is looked at before the usage is.
    Outcome r = Formbake({T3z("menu01"), "missing"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Something wrong with file or directory missing\n");
    r = Formbake({"-x", "missing"}, dir.path);
    EXPECT_EQ(r.out, "Something wrong with file or directory missing\n");
    EXPECT_EQ(Files(dir.path), std::vector<std::string>{});
}

// A directory the files cannot be written into is refused before any
// conversion (a read-only directory; root may write anywhere it can,
// so a directory of /proc stands in for it then).
TEST(Formbake, OutputDirectoryMustBeWritable) {
    TempDir dir;
    std::string locked = dir / "locked";
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0555);
    if (access(locked.c_str(), W_OK) == 0)
        locked = "/proc/1";
    if (access(locked.c_str(), W_OK) == 0)
        GTEST_SKIP() << "no directory here refuses writing";
    Outcome r = Formbake({T3z("menu01"), locked}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Something wrong with file or directory " + locked + "\n");
    EXPECT_FALSE(Exists(locked + "/menu01.htx"));

    // The current directory, when it is where the files go, likewise.
    r = Formbake({T3z("menu01")}, locked);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Something wrong with file or directory " + locked + "\n");
    EXPECT_FALSE(Exists(locked + "/menu01.htx"));
    r = Formbake({"-a", dir / "none.html"}, locked);   // nothing to convert: nothing to refuse
    EXPECT_EQ(r.status, 0);
}

TEST(Formbake, StopsAtTheFirstFileThatFails) {
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    Outcome r = Formbake({T3z("menu01"), T3z("unknown"), T3z("custent"), dir / "out"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can't convert file " + T3z("unknown") + "\n");
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"menu01.htx", "menu01.t3i"}));

    for (const char* bad : {"empty", "short", "loopdup", "backjmp", "pastend"}) {
        r = Formbake({T3z(bad), dir / "out"}, dir.path);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "Can't convert file " + T3z(bad) + "\n");
    }
    r = Formbake({dir / "nofile.t3z", dir / "out"}, dir.path);
    EXPECT_EQ(r.out, "Can't convert file " + dir.path + "/nofile.t3z\n");
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"menu01.htx", "menu01.t3i"}));
}
