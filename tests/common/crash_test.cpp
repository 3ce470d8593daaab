// Runs the crash probe (tests/crashprobe) in a scratch directory and reads the
// report it leaves in its log and on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include "common/crash.h"
#include "tests/support/file_text.h"
#include "tests/support/wait.h"

namespace {


// True when one line of text holds the pieces in this order.
bool lineWith(const std::string& text, std::initializer_list<const char*> pieces) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The search for each piece starts where the previous match ended, so pieces cannot overlap,
    // and a match on one line does not count for the next.
    size_t at = 0;
    bool all = true;
    for (const char* piece : pieces) {
      at = line.find(piece, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += std::strlen(piece);
    }
    if (all) return true;
  }
  return false;
}

// When finished is false the time limit ran out, and status then describes the kill by run(), not
// an end of the probe's own.
struct ProbeRun {
  pid_t pid = -1;
  int status = -1;
  bool finished = false;
  std::string log;
  std::string err;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a modifiable array.
    char tmpl[] = "/tmp/crashtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logPath_ = dir_ + "/probe.log";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs the probe and waits at most `limit` for it; whatever it started is
  // killed afterwards.
  ProbeRun run(const std::string& mode, const std::string& cmd = "",
               std::chrono::seconds limit = std::chrono::seconds(60), const char* pathEnv = nullptr) {
    ProbeRun r;
    const std::string errPath = dir_ + "/stderr";
    r.pid = fork();
    if (r.pid == 0) {
      // The child leaves with _exit, so it neither flushes the test program's buffers nor runs its
      // exit handlers. Codes 90 and 91 mark a failed chdir or exec; as normal exits they can't
      // pass for a death by signal.
      if (chdir(dir_.c_str()) != 0) _exit(90);
      if (pathEnv != nullptr) setenv("PATH", pathEnv, 1);
      const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      // An absent command is left out of the arguments instead of being passed as an empty one.
      // execl does not search PATH, so pathEnv affects what the probe can find, not how the probe
      // itself is found.
      if (cmd.empty()) {
        execl(ZAT_CRASHPROBE, "crashprobe", mode.c_str(), logPath_.c_str(), static_cast<char*>(nullptr));
      } else {
        execl(ZAT_CRASHPROBE, "crashprobe", mode.c_str(), logPath_.c_str(), cmd.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(91);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG keeps the wait from blocking, so the deadline is checked about every 20 ms.
      if (waitpid(r.pid, &r.status, WNOHANG) == r.pid) {
        r.finished = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A negative pid addresses the process group led by the probe, which reaches a command still
    // running after the probe has died. Where no such group exists the call merely fails.
    kill(-r.pid, SIGKILL);
    // The direct kill also reaches a probe that leads no group, and the blocking waitpid then
    // reaps it.
    if (!r.finished) {
      kill(r.pid, SIGKILL);
      waitpid(r.pid, &r.status, 0);
    }
    r.log = FileText(logPath_);
    r.err = FileText(errPath);
    return r;
  }

  std::string dir_;
  std::string logPath_;
};

// A run that hit its limit never counts, even when sig is SIGKILL.
bool killedBy(const ProbeRun& r, int sig) { return r.finished && WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig; }

TEST_F(CrashTest, ReportNamesTheFunctionAndRunsTheCommand) {
  // The command as the gateway registers it: the log path quoted, "$$" outside.
  const std::string cmd = "cp '" + logPath_ + "' '" + logPath_ + "'$$.err";
  ProbeRun r = run("segv", cmd);
  // The probe faults with signal 11, as the log says, but a process that has finished its report
  // ends by SIGABRT.
  ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status << "\n" << r.log << r.err;

  EXPECT_NE(r.log.find(std::string(ZAT_CRASHPROBE) + ": signal 11 code 1 errno 0\n"), std::string::npos) << r.log;
  EXPECT_TRUE(lineWith(r.log, {"Abort adrs 0x", " is at probeFaultingFunction + 0x", "  [", "% in]"})) << r.log;
  const std::string stars(38, '*');
  EXPECT_NE(r.log.find(stars + "\n"), std::string::npos);
  EXPECT_NE(r.log.find("'backtrace' follows\n"), std::string::npos);
  EXPECT_NE(r.log.find("(probeCallsTheFault+0x"), std::string::npos) << r.log;  // symbolic back trace
  EXPECT_NE(r.log.find("Stack back trace follows\n"), std::string::npos) << r.log;
  EXPECT_TRUE(lineWith(r.log, {")  ", "crashprobe.cpp:"})) << r.log;
  EXPECT_EQ(r.log.find("??"), std::string::npos);

  // The logged command already holds the probe's own pid, so "$$" is replaced before a shell sees
  // it; a shell would put in its own pid.
  const std::string pid = std::to_string(r.pid);
  const std::string expandedCmd = "cp '" + logPath_ + "' '" + logPath_ + "'" + pid + ".err";
  EXPECT_NE(r.log.find("Exec: " + expandedCmd + "\n"), std::string::npos) << r.log;
  const std::string copy = FileText(logPath_ + pid + ".err");
  EXPECT_NE(copy.find("Abort adrs"), std::string::npos) << "the command copied the finished report";
}

TEST_F(CrashTest, WithoutALogTheReportGoesToStandardError) {
  ProbeRun r = run("nolog");
  ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status << "\n" << r.err;
  EXPECT_TRUE(lineWith(r.err, {ZAT_CRASHPROBE ": at ", ": probeFaultingFunction + 0x", "  [", "% in]"})) << r.err;
  EXPECT_NE(r.err.find("(probeCallsTheFault+0x"), std::string::npos) << r.err;
}

TEST_F(CrashTest, UnknownProgramPathFindsNoSymbols) {
  ProbeRun r = run("unknown");
  ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status;
  EXPECT_NE(r.log.find("Binary: U n k n o w n: core signal 11 code 1 errno 0\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Abort adrs"), std::string::npos);
  // addr2line cannot read the file either, so no source lines are listed.
  EXPECT_EQ(r.log.find("Stack back trace follows"), std::string::npos);
}

TEST_F(CrashTest, MissingToolsLeaveTheRestOfTheReport) {
  ProbeRun r = run("segv", "", std::chrono::seconds(60), "/nonexistent");
  ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status;
  // The heading says "core signal" here, as it does when the fault is not traced to a function of
  // the program. The symbolic back trace checked last is still present, so it does not depend on
  // the tools in PATH.
  EXPECT_NE(r.log.find(": core signal 11 code 1 errno 0\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(std::string("No such file or directory :: addr2line -e ") + ZAT_CRASHPROBE + " 0x"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("(probeCallsTheFault+0x"), std::string::npos);
}

TEST_F(CrashTest, SecondFaultEndsTheProcessWithTheSignalNumber) {
  ProbeRun r = run("double");
  ASSERT_TRUE(r.finished);
  // This is a normal exit with code 11, unlike the other faults, so killedBy would be false.
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), SIGSEGV);
  EXPECT_NE(r.log.find("Abort adrs"), std::string::npos) << "the first report was written";
}

TEST_F(CrashTest, AbortIsHandledOnlyWhenAsked) {
  ProbeRun on = run("abort");
  ASSERT_TRUE(killedBy(on, SIGABRT)) << on.status;
  // The fault lies in the C library, outside the program's symbols.
  EXPECT_NE(on.log.find(": core signal 6 code"), std::string::npos) << on.log;
  EXPECT_NE(on.log.find("'backtrace' follows"), std::string::npos);

  ProbeRun off = run("abort-off");
  // An unhandled abort ends by SIGABRT as well, so only the log tells the two runs apart.
  ASSERT_TRUE(killedBy(off, SIGABRT)) << off.status;
  EXPECT_EQ(off.log.find("signal 6"), std::string::npos) << off.log;
}

// The handler runs on a stack of its own, so a process whose stack overflowed
// reports too; a forked child inherits that stack.
TEST_F(CrashTest, StackOverflowIsReported) {
  for (const char* mode : {"overflow", "overflow-child"}) {
    SCOPED_TRACE(mode);
    ProbeRun r = run(mode);
    ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status << "\n" << r.log << r.err;
    EXPECT_NE(r.log.find(std::string(ZAT_CRASHPROBE) + ": signal 11 code "), std::string::npos) << r.log;
    EXPECT_TRUE(lineWith(r.log, {"Abort adrs 0x", " is at probeRecurse + 0x", "  [", "% in]"})) << r.log;
    EXPECT_NE(r.log.find("'backtrace' follows\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("(probeRecurse+0x"), std::string::npos) << r.log;
    EXPECT_TRUE(lineWith(r.log, {")  ", "crashprobe.cpp:"})) << r.log;
    // The count is exact, so a report that is cut short or written twice fails. It must also hold
    // for the second mode, which uses the same log path as the first.
    EXPECT_EQ(testwait::Occurrences(r.log, std::string(38, '*') + "\n"), 6u) << r.log;
  }
}

TEST_F(CrashTest, CommandTooLongIsRefusedNotCut) {
  // The touch comes first and the padding is an argument of ":", so a command cut to fit would
  // still create the file. Its absence shows that nothing was run.
  const std::string cmd = "touch '" + dir_ + "/ran' && : " + std::string(260, 'x');
  ProbeRun r = run("segv", cmd);
  ASSERT_TRUE(killedBy(r, SIGABRT)) << r.status;
  EXPECT_NE(r.log.find("Exec command too long, not registered"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Exec: "), std::string::npos);
  EXPECT_NE(access((dir_ + "/ran").c_str(), F_OK), 0);
}

TEST_F(CrashTest, StuckReportStillEndsTheProcess) {
  const auto start = std::chrono::steady_clock::now();
  // The limit of 90 seconds lies between the 30-second alarm and the 120-second sleep: without the
  // alarm the run would count as unfinished instead of passing late. Death by SIGALRM rather than
  // SIGABRT shows that the report never got to its end.
  ProbeRun r = run("segv", "sleep 120", std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(killedBy(r, SIGALRM)) << r.status;
  EXPECT_TRUE(testwait::TookTheBound(took, std::chrono::seconds(30)));  // the report's alarm
  EXPECT_NE(r.log.find("Exec: sleep 120\n"), std::string::npos);
}

TEST(CrashHandler, InstallsAndStoresThePath) {
  // Signal dispositions belong to the whole process, so the one for SIGSEGV is saved here and put
  // back at the end.
  struct sigaction before = {};
  sigaction(SIGSEGV, nullptr, &before);
  const std::string longPath(300, 'p');
  // A path too long to store is replaced as a whole by the unknown-program text, not shortened to
  // a wrong name.
  EXPECT_STREQ(gosCoreHandler(longPath.c_str(), nullptr), "Binary: U n k n o w n");
  EXPECT_STREQ(gosCoreHandler("/usr/bin/prog", nullptr), "/usr/bin/prog");
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS}) {
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_SIGINFO) << sig;
    EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << sig;
    EXPECT_EQ(now.sa_sigaction, trapCore) << sig;
  }
  // On a stack of its own, far larger than the least a handler needs; a
  // thread that installs the handler gets one of its own too.
  stack_t mine = {};
  // With a null first argument sigaltstack changes nothing and only reports the current stack.
  ASSERT_EQ(sigaltstack(nullptr, &mine), 0);
  EXPECT_EQ(mine.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(mine.ss_size, 64u * 1024);
  stack_t threads = {};
  // Alternate stacks belong to a thread, so the new thread has to ask for its own before it ends.
  // The join makes the result ready to read; afterwards only the address is compared, and the
  // stack itself is not touched.
  std::thread([&threads] {
    gosCoreHandler("/usr/bin/prog", nullptr);
    sigaltstack(nullptr, &threads);
  }).join();
  EXPECT_EQ(threads.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(threads.ss_size, 64u * 1024);
  EXPECT_NE(threads.ss_sp, mine.ss_sp);
  struct sigaction abrt = {};
  sigaction(SIGABRT, nullptr, &abrt);
  // SIGABRT keeps its earlier handling unless the program asks for more.
  EXPECT_NE(abrt.sa_sigaction, trapCore);
  sigaction(SIGSEGV, &before, nullptr);
}

}  // namespace
