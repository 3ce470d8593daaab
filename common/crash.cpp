// The crash handler. It runs after the process has faulted, possibly with the
// heap in pieces, so it keeps to fixed buffers, read/write and vfork/exec; an
// alarm armed on entry ends the process even when the report gets stuck.
#include "common/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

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

// A child process whose standard output we read. argv[0] is looked up on PATH;
// its standard error goes to /dev/null. vfork keeps the faulted process's
// heap and fork handlers out of the way. Returns the child's pid, or -1 with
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
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = vfork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);
    execvp(argv[0], argv);
    const int e = errno;
    (void)!write(err[1], &e, sizeof e);
    _exit(127);
  }
  const int spawnErrno = errno;
  close(out[1]);
  close(err[1]);
  if (devNull >= 0) close(devNull);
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
  const pid_t pid = vfork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", svLogCmd, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void install(int sig) {
  struct sigaction act = {};
  act.sa_sigaction = trapCore;
  sigemptyset(&act.sa_mask);
  // SA_NODEFER: a fault inside the report enters the handler again, which then
  // ends the process at once.
  act.sa_flags = SA_SIGINFO | SA_NODEFER;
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
