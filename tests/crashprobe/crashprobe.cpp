// crashprobe <mode> <log file> [crash command]
//
// Modes: segv (a null write in probeFaultingFunction), nolog (the same without
// a log), unknown (no program path given), double (userCore faults again),
// abort (SIGABRT taken by the handler), abort-off (SIGABRT left alone), stuck
// (the crash command never returns), overflow (the stack overflows by
// recursion in probeRecurse), overflow-child (the same in a forked child,
// whose end the probe then takes as its own).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/crash.h"
#include "common/log.h"

namespace {

// Not null, so that no checker stops the write before the processor does.
volatile int* volatile nowhere = reinterpret_cast<volatile int*>(16);

}  // namespace

extern "C" __attribute__((noinline)) void probeFaultingFunction(int value) {
  *nowhere = value;
  std::printf("not reached\n");
}

extern "C" __attribute__((noinline)) void probeCallsTheFault(int value) {
  probeFaultingFunction(value + 1);
  std::printf("not reached\n");
}

static void faultAgain(int) { *nowhere = 2; }

// Never reached: only keeps the compiler from seeing a recursion without end.
static volatile int recursionEnd = -1;

extern "C" __attribute__((noinline)) int probeRecurse(int depth) {
  volatile char frame[256];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth == recursionEnd) return 0;
  return probeRecurse(depth + 1) + frame[0];
}

// Overflows the stack, bounded at 4 MiB whatever limit the probe was given;
// with "child" in a forked child, whose end the probe passes on.
static void overflow(bool inChild) {
  const rlimit stack = {4 << 20, 4 << 20};
  setrlimit(RLIMIT_STACK, &stack);
  if (inChild) {
    logForceFlush();
    const pid_t child = fork();
    if (child < 0) _exit(5);
    if (child > 0) {
      int status = 0;
      if (waitpid(child, &status, 0) != child) _exit(6);
      if (!WIFSIGNALED(status)) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 7);
      signal(WTERMSIG(status), SIG_DFL);
      raise(WTERMSIG(status));
      _exit(8);
    }
  }
  std::printf("%d\n", probeRecurse(0));
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crashprobe mode logfile [command]\n");
    return 2;
  }
  setpgid(0, 0);  // the test ends whatever the crash command leaves behind
  const std::string_view mode = argv[1];
  const char* cmd = argc > 3 ? argv[3] : nullptr;

  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 3;
  if (mode != "nolog") {
    if (logOpen(argv[2], 0) == nullptr) return 4;
    logPrintf("#probe %s started\n", argv[1]);
  }
  gosCoreHandler(mode == "unknown" ? nullptr : self, mode == "double" ? faultAgain : nullptr);
  gosCoreExtra(cmd, mode == "abort");
  if (mode == "abort" || mode == "abort-off") abort();
  if (mode == "overflow" || mode == "overflow-child") overflow(mode == "overflow-child");
  probeCallsTheFault(41);
  return 0;
}
