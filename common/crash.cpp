// The crash handler. It runs after the process has faulted, possibly with the
// heap in pieces, so it keeps to fixed buffers, read/write and children started
// as vfork starts them; an alarm armed on entry ends the process even when the
// report gets stuck. It runs on a stack of its own, so that an overflowed stack
// is reported too.
#include "common/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/log.h"

char coreDumpMsgs[500];

namespace {

const char kUnknownBinary[] = "Binary: U n k n o w n";
const char kStars[] = "**************************************\n";  // 38 stars
const int kFrames = 16;
const unsigned kReportAlarmSeconds = 30;

char binaryName[250] = "Null";
char svLogCmd[250];
void (*userCore)(int) = nullptr;
volatile sig_atomic_t handlerEntered = 0;
volatile sig_atomic_t faultReported = 0;

// Appends formatted text to coreDumpMsgs; what does not fit is cut.
void appendCoreMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void appendCoreMsg(const char* fmt, ...) {
  const size_t used = std::strlen(coreDumpMsgs);
  if (used + 1 >= sizeof coreDumpMsgs) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(coreDumpMsgs + used, sizeof coreDumpMsgs - used, fmt, ap);
  va_end(ap);
}

bool logIsOpen() { return logGetFILE() != nullptr; }

// What a started child does before it runs its program: the descriptors that
// become its standard output and error (when >= 0), and the one it tells
// exec's errno on when its program cannot be run.
struct ChildPlan {
  char* const* argv;  // argv[0] looked up on PATH unless it holds a "/"
  int out = -1;
  int err = -1;
  int report = -1;
};

const size_t kChildStackBytes = 64 * 1024;

// The child's side. It shares the parent's memory and runs on the stack
// spawnChild lends it, so it is left out of the address checks: shadow
// bytes it wrote would stay behind in the parent.
__attribute__((no_sanitize_address)) int runChild(void* arg) {
  const ChildPlan* plan = static_cast<const ChildPlan*>(arg);
  if (plan->out >= 0) dup2(plan->out, STDOUT_FILENO);
  if (plan->err >= 0) dup2(plan->err, STDERR_FILENO);
  execvp(plan->argv[0], plan->argv);
  const int e = errno;
  if (plan->report >= 0) (void)!write(plan->report, &e, sizeof e);
  _exit(127);
}

// Starts a child as vfork does (sharing the memory, this thread waiting until
// it runs its program or ends), which keeps the faulted process's heap and
// fork handlers out of the way; but on a stack of its own, taken from this
// frame. vfork's child runs on the caller's stack, which in the handler is the
// handler's own, and the address sanitizer's vfork then clears the checks'
// record from the thread's stack down to the caller's: from another stack,
// most of the address space. Returns the child's pid, or -1 with errno set.
pid_t spawnChild(const ChildPlan& plan) {
  alignas(16) char stack[kChildStackBytes];
  return clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
}

// A child process whose standard output we read. argv[0] is looked up on PATH;
// its standard error goes to /dev/null. Returns the child's pid, or -1 with
// errno set when it could not be started.
pid_t spawnReader(char* const argv[], int* outFd) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  ChildPlan plan;
  plan.argv = argv;
  plan.out = out[1];
  plan.err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  plan.report = err[1];
  const pid_t pid = spawnChild(plan);
  const int spawnErrno = errno;
  close(out[1]);
  close(err[1]);
  if (plan.err >= 0) close(plan.err);
  int execErrno = 0;
  const bool execFailed = pid > 0 && read(err[0], &execErrno, sizeof execErrno) == sizeof execErrno;
  close(err[0]);
  if (pid < 0 || execFailed) {
    close(out[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    errno = pid < 0 ? spawnErrno : execErrno;
    return -1;
  }
  *outFd = out[0];
  return pid;
}

void endReader(pid_t pid, int fd) {
  close(fd);  // a child still writing gets EPIPE and ends
  waitpid(pid, nullptr, 0);
}

// Reads a child's output line by line without allocating. Lines longer than
// the buffer are cut to it; their rest is dropped.
class LineReader {
 public:
  LineReader(int fd, char* buf, size_t size) : fd_(fd), buf_(buf), size_(size) {}

  // Next line without its newline and trailing blanks; false at the end or on
  // a read error.
  bool next() {
    size_t len = 0;
    for (;;) {
      if (pos_ == fill_) {
        const ssize_t n = read(fd_, chunk_, sizeof chunk_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (len == 0) return false;
          break;
        }
        pos_ = 0;
        fill_ = static_cast<size_t>(n);
      }
      const char c = chunk_[pos_++];
      if (c == '\n') break;
      if (len + 1 < size_) buf_[len++] = c;
    }
    while (len > 0 && (buf_[len - 1] == ' ' || buf_[len - 1] == '\r')) --len;
    buf_[len] = '\0';
    return true;
  }

 private:
  int fd_;
  char* buf_;
  size_t size_;
  char chunk_[4096];
  size_t pos_ = 0;
  size_t fill_ = 0;
};

uintptr_t faultAddress(void* context) {
  if (context == nullptr) return 0;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Finds the text symbol that holds the fault address in nm's output (address
// order) and reports it. Returns true when it was reported.
bool reportSymbol(uintptr_t fault, const char* sigText) {
  char opts[] = "-B";
  char order[] = "-v";
  char nm[] = "nm";
  char* argv[] = {nm, opts, order, binaryName, nullptr};
  int fd = -1;
  const pid_t pid = spawnReader(argv, &fd);
  if (pid < 0) return false;

  static char line[1280];
  static char prevName[1280];
  LineReader reader(fd, line, sizeof line);
  std::strcpy(prevName, "__Text");
  uintptr_t prevAddr = 0;
  bool reported = false;
  while (!reported && reader.next()) {
    if (!std::strstr(line, " T ") && !std::strstr(line, " t ")) continue;
    const char* p = line;
    if (p[0] == '0' && p[1] == 'x') p += 2;
    char* end = nullptr;
    const unsigned long addr = std::strtoul(p, &end, 16);
    if (end == p || *end != ' ') continue;
    const char* name = end + 3;  // " T "
    if (std::strncmp(name, ".L", 2) == 0) continue;
    if (fault == 0) break;
    if (fault < addr) {
      const uintptr_t distance = addr - prevAddr;
      const unsigned offset = static_cast<unsigned>(fault - prevAddr);
      const int percent = distance ? static_cast<int>((fault - prevAddr) * 100 / distance) : 0;
      if (!logIsOpen()) {
        std::fprintf(stderr, "%s: at %lX: %s + 0x%X  [%d%% in]\n", binaryName,
                     static_cast<unsigned long>(fault), prevName, offset, percent);
      }
      logPrintf("#%s: %s\n", binaryName, sigText);
      logPrintf("#Abort adrs 0x%lX is at %s + 0x%X  [%d%% in]\n", static_cast<unsigned long>(fault), prevName,
                offset, percent);
      appendCoreMsg("Core %s at %lX: %s + 0x%X  [%d%% in]\n", sigText, static_cast<unsigned long>(fault),
                    prevName, offset, percent);
      reported = true;
      break;
    }
    std::snprintf(prevName, sizeof prevName, "%s", name[0] == '.' ? name + 1 : name);
    prevAddr = addr;
  }
  endReader(pid, fd);
  return reported;
}

// Resolves the back trace to source lines. The fault address leads the list:
// the frame that holds it, else it takes the place of the first frame (the
// handler's own).
void reportSourceLines(void* const* frames, int count, uintptr_t fault) {
  void* addrs[kFrames];
  int n = 0;
  int first = 0;
  for (int i = 0; i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == fault) first = 1;
  }
  for (int i = first; i < count && n < kFrames; ++i) {
    addrs[n++] = (i == 0) ? reinterpret_cast<void*>(fault) : frames[i];
  }
  gosLogSourceLines(binaryName, addrs, n, false);
}

// Runs the registered crash command through the shell and waits for it.
void runCrashCommand() {
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char* argv[] = {shell, option, svLogCmd, nullptr};
  ChildPlan plan;
  plan.argv = argv;
  const pid_t pid = spawnChild(plan);
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// The handler's own stack, one for each thread that installs the handler
// (the alternate signal stack is a thread's; a forked child inherits it with
// the memory that holds it). Mapped once, with a guard page below it so that
// a report that outgrows it faults instead of writing past it, and kept for
// as long as the thread runs.
thread_local char* ownStack = nullptr;  // above the guard page
pthread_key_t ownStackKey;
pthread_once_t ownStackKeyOnce = PTHREAD_ONCE_INIT;

size_t pageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Far above the least a handler needs: the report runs the C library's
// formatting, the unwinder and the sanitizers' checks on it.
size_t ownStackBytes() {
  const size_t want = std::max<size_t>(256 * 1024, 4 * static_cast<size_t>(SIGSTKSZ));
  return (want + pageBytes() - 1) / pageBytes() * pageBytes();
}

// When a thread that installed the handler ends: its stack is given back,
// unless another took its place (whoever did may have unmapped it).
void releaseOwnStack(void* usable) {
  stack_t now = {};
  if (sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE) != 0 || now.ss_sp != usable) return;
  stack_t off = {};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) != 0) return;
  munmap(static_cast<char*>(usable) - pageBytes(), pageBytes() + ownStackBytes());
}

// Puts this thread's own stack in place as the alternate signal stack,
// mapping it on first use. Without one the handler runs on the stack that
// faulted, as it did before.
void useOwnStack() {
  stack_t now = {};
  if (ownStack != nullptr && sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0 &&
      now.ss_sp == ownStack) {
    return;
  }
  if (ownStack == nullptr) {
    void* map = mmap(nullptr, pageBytes() + ownStackBytes(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
      logPrintf("#Crash handler: no stack of its own: %s\n", std::strerror(errno));
      return;
    }
    mprotect(map, pageBytes(), PROT_NONE);
    ownStack = static_cast<char*>(map) + pageBytes();
    pthread_once(&ownStackKeyOnce, [] { pthread_key_create(&ownStackKey, releaseOwnStack); });
    pthread_setspecific(ownStackKey, ownStack);
  }
  stack_t mine = {};
  mine.ss_sp = ownStack;
  mine.ss_size = ownStackBytes();
  if (sigaltstack(&mine, nullptr) != 0) logPrintf("#Crash handler: its own stack not set: %s\n", std::strerror(errno));
}

void install(int sig) {
  useOwnStack();
  struct sigaction act = {};
  act.sa_sigaction = trapCore;
  sigemptyset(&act.sa_mask);
  // SA_NODEFER: a fault inside the report enters the handler again, which then
  // ends the process at once. SA_ONSTACK: on the thread's own stack.
  act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigaction(sig, &act, nullptr);
}

}  // namespace

void gosLogSourceLines(const char* binary, void* const* addrs, int count, bool fromLastSlash) {
  // Fixed buffers only: this also runs inside the crash handler.
  static char addrText[kFrames][24];
  static char command[1024];
  char exe[] = "addr2line";
  char opt[] = "-e";
  char* argv[kFrames + 4];
  int argc = 0;
  argv[argc++] = exe;
  argv[argc++] = opt;
  argv[argc++] = const_cast<char*>(binary);
  int used = std::snprintf(command, sizeof command, "addr2line -e %s ", binary);
  if (count > kFrames) count = kFrames;
  for (int i = 0; i < count; ++i) {
    std::snprintf(addrText[i], sizeof addrText[i], "%p", addrs[i]);
    argv[argc++] = addrText[i];
    if (used >= 0 && static_cast<size_t>(used) < sizeof command) {
      used += std::snprintf(command + used, sizeof command - static_cast<size_t>(used), "%s ", addrText[i]);
    }
  }
  argv[argc] = nullptr;

  int fd = -1;
  const pid_t pid = spawnReader(argv, &fd);
  if (pid < 0) {
    logPrintf("#%s :: %s\n", std::strerror(errno), command);
    return;
  }
  static char line[256];
  LineReader reader(fd, line, sizeof line);
  int kept = 0;
  while (reader.next()) {
    if (std::strstr(line, "_start") || std::strstr(line, "??")) continue;
    const char* slash = fromLastSlash ? std::strrchr(line, '/') : nullptr;
    if (kept == 0) logPrintf("#Stack back trace follows\n");
    logPrintf("%2d)  %s\n", ++kept, slash ? slash : line);
  }
  endReader(pid, fd);
}

const char* gosCoreHandler(const char* path, void (*routine)(int)) {
  if (path != nullptr && std::strlen(path) < sizeof binaryName) {
    std::strcpy(binaryName, path);
  } else {
    std::strcpy(binaryName, kUnknownBinary);
  }
  userCore = routine;
  // The first back trace loads its unwinder; do that now, not after a fault.
  void* warm[1];
  backtrace(warm, 1);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS}) install(sig);
  return binaryName;
}

void gosCoreExtra(const char* cmd, int abortToo) {
  if (abortToo) install(SIGABRT);
  if (cmd == nullptr) return;
  char pid[24];
  const int pidLen = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  char expanded[sizeof svLogCmd];
  size_t len = 0;
  bool fits = true;
  for (const char* p = cmd; *p != '\0' && fits; ++p) {
    const bool isPid = p[0] == '$' && p[1] == '$';
    const char* piece = isPid ? pid : p;
    const size_t pieceLen = isPid ? static_cast<size_t>(pidLen) : 1;
    if (len + pieceLen >= sizeof expanded) {
      fits = false;
      break;
    }
    std::memcpy(expanded + len, piece, pieceLen);
    len += pieceLen;
    if (isPid) ++p;
  }
  if (!fits) {
    // A cut command line would run something else: run nothing instead.
    svLogCmd[0] = '\0';
    logPrintf("#Exec command too long, not registered: %.80s...\n", cmd);
    return;
  }
  expanded[len] = '\0';
  std::memcpy(svLogCmd, expanded, len + 1);
}

void trapCore(int sig, siginfo_t* info, void* context) {
  // Whatever happens below, the process ends within the alarm time.
  signal(SIGALRM, SIG_DFL);
  alarm(kReportAlarmSeconds);
  if (handlerEntered) _exit(sig);
  handlerEntered = 1;

  logForceFlush();
  logOptions("N");
  char sigText[80];
  std::snprintf(sigText, sizeof sigText, "signal %d code %d errno %d", sig, info ? info->si_code : 0,
                info ? info->si_errno : 0);

  const uintptr_t fault = faultAddress(context);
  void* frames[kFrames];
  const int frameCount = backtrace(frames, kFrames);

  std::snprintf(coreDumpMsgs, sizeof coreDumpMsgs, "%s: Core dump %s\n", binaryName, sigText);

  if (!faultReported) {
    faultReported = reportSymbol(fault, sigText) ? 1 : 0;
  }
  if (!faultReported) logPrintf("#%s: core %s\n", binaryName, sigText);

  if (logIsOpen()) {
    for (int i = 0; i < 3; ++i) logPrintf("%s", kStars);
    logPrintf("'backtrace' follows\n");
    logForceFlush();
    backtrace_symbols_fd(frames, frameCount, fileno(logGetFILE()));
    reportSourceLines(frames, frameCount, fault);
    for (int i = 0; i < 3; ++i) logPrintf("%s", kStars);
    logForceFlush();
  } else {
    backtrace_symbols_fd(frames, frameCount, STDERR_FILENO);
  }

  if (static_cast<unsigned char>(svLogCmd[0]) > ' ') {
    logPrintf("#Exec: %s\n", svLogCmd);
    logForceFlush();
    runCrashCommand();
  }
  logForceFlush();
  if (userCore != nullptr) {
    userCore(sig);
    return;
  }
  signal(SIGABRT, SIG_DFL);
  signal(SIGILL, SIG_DFL);
  abort();
}
