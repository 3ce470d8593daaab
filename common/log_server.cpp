// Log-server mode: every process writes its log text into a FIFO and one
// detached server process writes the log file, keeps its ring and marks each
// line with the pass marker. Control records inside the FIFO stream register
// and unregister writers and set the ring's return point.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/log_internal.h"
#include "common/signals.h"

namespace zlog {

namespace {

const char kMark[] = "#@$FIFO-LOG$@#";
constexpr size_t kMarkLen = 14;
constexpr size_t kRecordMax = 48;
constexpr int kMaxWriters = 256;

void sleepMillis(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Process id in a pid file, 0 when absent or unreadable.
int readPid(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char line[250];
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return 0;
    line[n] = '\0';
    long pid = strtol(line, nullptr, 10);
    return pid > 0 && pid < 0x7fffffff ? static_cast<int>(pid) : 0;
}

bool processAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

// Writes all of p with SIGPIPE held back; false when the reader is gone.
bool writeNoPipe(int fd, FILE* stream, const char* p, size_t n) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE);
    bool ok = true;
    if (stream && fflush(stream) != 0 && errno == EPIPE) ok = false;
    while (ok && n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    if (!ok && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Plain-file fallback when the server cannot be reached.
void serverOff() {
    g.saveCtrl &= ~LOG_SERVER;
    logCtrlFlgs &= ~LOG_SERVER;
}

// ---------------------------------------------------------------------------
// The server process

volatile sig_atomic_t alarmFlag = 0;

void logTimeOut(int sig) {
    if (sig == SIGALRM) alarmFlag = 1;
}

void setSignalHandler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = logTimeOut;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
}

class Server : public RecordSink {
public:
    Server(int fifo, const std::string& pidPath, const std::string& fifoPath)
        : fifo_(fifo), pidPath_(pidPath), fifoPath_(fifoPath), me_(static_cast<int>(getpid())) {}
    [[noreturn]] void run();
    void text(const char* p, size_t n) override;
    void record(char kind, int pid) override;

private:
    std::string special() const;
    void line(const char* f, ...) __attribute__((format(printf, 2, 3)));
    int checkClients();
    int countClients();
    void wrap();
    [[noreturn]] void finish();

    int fifo_;
    std::string pidPath_, fifoPath_;
    int me_;
    int wrtpids_[kMaxWriters] = {};
    int maxWrtIdx_ = 0;
    int64_t beginPos_ = 0;
    int64_t byteCount_ = 0;
    bool atLineStart_ = true;
    int idle_ = 0;
    RecordScanner scanner_;
};

void Server::line(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    vfprintf(g.fp, f, ap);
    va_end(ap);
    atLineStart_ = true;
}

std::string Server::special() const {
    std::string s;
    if (!g.logSpecialName.empty()) s = ";\n" + g.tod + "  Log Special " + g.logSpecialName;
    if (g.logSize > 0) s += "; Max Log " + ringText(g.logSize);
    return s;
}

int Server::checkClients() {
    int live = 0;
    for (int i = 0; i < kMaxWriters; ++i) {
        int pid = wrtpids_[i];
        wrtpids_[i] = 0;
        if (pid && processAlive(pid)) wrtpids_[live++] = pid;
    }
    maxWrtIdx_ = kMaxWriters;
    return live;
}

int Server::countClients() {
    int n = 0;
    maxWrtIdx_ = 0;
    for (int i = 0; i < kMaxWriters; ++i) {
        if (!wrtpids_[i]) continue;
        ++n;
        maxWrtIdx_ = i + 1;
    }
    return n;
}

void Server::text(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
        if (atLineStart_ && g.logSize > 0) fputc(g.cycle == 0 ? ' ' : (g.cycle & 1) ? 'A' : 'B', g.fp);
        const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
        const char* stop = nl ? nl + 1 : end;
        fwrite(p, 1, stop - p, g.fp);
        byteCount_ += stop - p;
        atLineStart_ = nl != nullptr;
        p = stop;
        // The ring returns to the first line end after 512 bytes, wherever a
        // read of the FIFO ends: the header and the first lines stay.
        if (beginPos_ == 0 && atLineStart_ && byteCount_ > 512) {
            long pos = ftell(g.fp);
            if (pos > 0) beginPos_ = pos;
        }
    }
}

void Server::record(char kind, int pid) {
    logTime();
    if (kind == 'O') {
        int i = 0;
        for (; i < maxWrtIdx_ && wrtpids_[i] != pid; ++i) {
        }
        if (i == maxWrtIdx_) {  // not registered yet
            int freeIdx = -1;
            for (i = 0; i < kMaxWriters && freeIdx < 0; ++i)
                if (!wrtpids_[i]) freeIdx = i;
            if (freeIdx < 0) {
                int live = checkClients();
                if (live < kMaxWriters) {
                    wrtpids_[live] = pid;
                    return;
                }
                line("%s...... Log Server process P%d table is full!\n\n", g.tod.c_str(), me_);
                return;
            }
            wrtpids_[freeIdx] = pid;
        }
        line("%s...... Log Server process P%d, P%d open, now %d clients\n", g.tod.c_str(), me_, pid,
             countClients());
    } else if (kind == 'C') {
        for (int i = 0; i < kMaxWriters; ++i)
            if (wrtpids_[i] == pid) wrtpids_[i] = 0;
        line("%s...... Log Server process P%d, P%d close, now %d clients\n", g.tod.c_str(), me_, pid,
             countClients());
    } else if (kind == 'Y') {
        fputc('\n', g.fp);
        fflush(g.fp);
        long pos = ftell(g.fp);
        beginPos_ = pos > 0 ? pos : 0;
        g.logSeekPoint = beginPos_;
        // A return point beyond the ring would wrap at every read.
        if (g.logSize > 0 && beginPos_ > g.logSize) g.logSize = 3 * beginPos_;
        g.logTimeAt = 0;
        logTime();
        line("%s Log cycle %d on %s%s\n", g.tod.c_str(), g.cycle, g.today.c_str(), special().c_str());
        fflush(g.fp);
    }
}

void Server::wrap() {
    logTime();
    line("\n\n%s....... Log Server wrap around point %s\n\n", g.tod.c_str(), g.today.c_str());
    fflush(g.fp);
    long pos = ftell(g.fp);
    if (pos >= 0 && ftruncate(fileno(g.fp), pos) != 0) {
    }
    fseek(g.fp, beginPos_, SEEK_SET);
    ++g.cycle;
    g.logTimeAt = 0;
    logTime();
    line("\n%s....... Log Server:  log cycle %d  %s%s\n", g.tod.c_str(), g.cycle, g.today.c_str(),
         special().c_str());
    fflush(g.fp);
    byteCount_ = beginPos_;
    idle_ = 0;
}

void Server::finish() {
    // Take the names away first, so that no new writer finds this server,
    // then take in what a writer sent in the meantime.
    unlink(fifoPath_.c_str());
    unlink(pidPath_.c_str());
    fcntl(fifo_, F_SETFL, fcntl(fifo_, F_GETFL) | O_NONBLOCK);
    char buf[2560];
    ssize_t n;
    while ((n = read(fifo_, buf, sizeof buf - 1)) > 0) scanner_.feed(buf, static_cast<size_t>(n), *this);
    scanner_.drain(*this);
    close(fifo_);
    logTime();
    line("%s...... Log Server process P%d closing %s\n\n\n", g.tod.c_str(), me_, g.today.c_str());
    fclose(g.fp);
    _exit(0);
}

void Server::run() {
    logTime();
    line("%s...... Log Server process P%d %s %s", g.tod.c_str(), me_, g.bKeepOld ? "KEEP" : "",
         g.today.c_str());
    if (!g.logSpecialName.empty()) line("\n%s...... Log special: %s", g.tod.c_str(), g.logSpecialName.c_str());
    if (g.logSize > 0) line(";  Max log %s", ringText(g.logSize).c_str());
    line("\n");
    fflush(g.fp);
    setSignalHandler();

    char buf[2560];
    for (;;) {
        alarmFlag = 0;
        alarm(16);
        errno = 0;
        ssize_t n = read(fifo_, buf, sizeof buf - 1);
        int err = errno;
        alarm(0);
        if (n == 0 || (n < 0 && err == EINTR)) {
            scanner_.drain(*this);
            fflush(g.fp);
            if (checkClients() > 0) {
                setSignalHandler();
                idle_ = 0;
                // Writers are alive but none holds the FIFO: do not spin.
                if (n == 0) sleepMillis(100);
                continue;
            }
            logTime();
            if (n != 0 || err != 0)
                line("%s...... Log Server process P%d, no clients; len %d errno %d %s\n", g.tod.c_str(), me_,
                     static_cast<int>(n), err, alarmFlag ? "Timeout" : "");
            else if (idle_ % 3 == 0)
                line("%s...... Log Server process P%d, no clients %s\n", g.tod.c_str(), me_, g.today.c_str());
            fflush(g.fp);
            if (idle_ > 6) finish();
            ++idle_;
            sleepMillis(1000);
            continue;
        }
        if (n < 0) {
            checkClients();
            idle_ = 0;
            continue;
        }
        scanner_.feed(buf, static_cast<size_t>(n), *this);
        fflush(g.fp);
        if (g.logSize > 0 && byteCount_ > g.logSize) wrap();
    }
}

// Detaches the forked child from the caller's session and terminal.
void detach() {
    if (getppid() != 1) {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        pid_t p = fork();
        if (p > 0) _exit(0);
        if (p == 0 && setpgid(0, 0) == 0) {
            signal(SIGHUP, SIG_IGN);
            p = fork();
            if (p > 0) _exit(0);
        }
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    umask(027);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
}

// Lets go of the shared memory the starter had mapped: its System V segments
// (a session table, a monitor's memory) and any other shared mapping. An
// attachment the server kept would count as a user of the segment for as
// long as the server lives.
void forgetSharedMemory() {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string maps;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) maps.append(buf, static_cast<size_t>(n));
    close(fd);
    struct Shared {
        uintptr_t start, end;
        bool sysv;
    };
    std::vector<Shared> found;
    for (size_t at = 0; at < maps.size();) {
        size_t stop = maps.find('\n', at);
        if (stop == std::string::npos) stop = maps.size();
        const std::string line = maps.substr(at, stop - at);
        at = stop + 1;
        // "start-end perms offset dev inode path"; a segment's path is "/SYSV<key>".
        char* rest = nullptr;
        const uintptr_t start = strtoull(line.c_str(), &rest, 16);
        const uintptr_t end = *rest == '-' ? strtoull(rest + 1, &rest, 16) : 0;
        if (end <= start || strlen(rest) < 5 || rest[4] != 's') continue;
        found.push_back(Shared{start, end, line.find(" /SYSV") != std::string::npos});
    }
    // A segment split into several mappings is detached at its first one;
    // the others then are no attach address any more, and shmdt refuses them.
    for (const Shared& m : found) {
        if (m.sysv) {
            shmdt(reinterpret_cast<const void*>(m.start));
        } else {
            munmap(reinterpret_cast<void*>(m.start), m.end - m.start);
        }
    }
}

// The starter's signal handlers and mask are not the server's: a handler of
// a worker that only notes a TERM would keep the server from ending by it.
// The crash handler stays.
void defaultSignals() {
    const sigset_t caught = allButFaults();
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&caught, sig) != 1) continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Body of the server process; pidFd is the locked pid file of the starter.
// The server keeps nothing of its starter's but the log's state: no
// descriptor (nor the locks that go with one), no shared memory, no signal
// handler.
[[noreturn]] void serverMain(int pidFd, const std::string& pidPath, const std::string& fifoPath) {
    detach();
    defaultSignals();
    forgetSharedMemory();
    g.inServer = true;
    g.primaryPid = 0;
    g.fifoFd = -1;
    g.fp = nullptr;
    for (char& c : g.tag) c = '.';
    if (g.bKeepOld) makeKeep();
    char line[32];
    int len = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(pidFd, 0) != 0 || pwrite(pidFd, line, len, 0) != len) {
    }
    close(pidFd);
    // Keep none of the caller's descriptors (sockets, files) alive.
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 4096; ++fd) close(fd);
    // The configured ring, also when a writer whose own ring is off (it
    // leaves the ring to the server) starts a server in place of a dead one.
    g.logSize = g.serverRing;
    if (g.logSize > 4096) g.logSize -= 1024;

    // The log file first: a server that cannot write it never takes a
    // writer, which would start the next one, and so on, at every line.
    g.fp = fopen(g.logFname.c_str(), "w");
    int fifo = -1;
    if (g.fp) {
        // Wait for the first writer, but not for ever: a starter that died
        // before opening leaves a server that ends after its idle turns.
        setSignalHandler();
        alarm(16);
        fifo = open(fifoPath.c_str(), O_RDONLY | O_CLOEXEC);
        alarm(0);
        if (fifo < 0 && errno == EINTR) fifo = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo >= 0) fcntl(fifo, F_SETFL, fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
    }
    const std::string& failed = g.fp ? fifoPath : g.logFname;
    if (fifo < 0) {
        int e = errno;
        fprintf(stderr, "logserver: ERROR open %s [%s]\n", failed.c_str(), strerror(e));
        logOperator("logserver: ERROR open %s [%s]\n", failed.c_str(), strerror(e));
        unlink(pidPath.c_str());
        if (g.fp) fclose(g.fp);
        _exit(255);
    }
    g.saveCtrl |= LOG_HMS;
    logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
    Server(fifo, pidPath, fifoPath).run();
}

// Starts a server unless a live one is named in the pid file (other than the
// stale id given). Returns false when server mode must be given up.
bool startServer(const std::string& pidPath, const std::string& fifoPath, int staleId) {
    int pidFd = open(pidPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pidFd < 0) return false;
    // One starter at a time: a second one waits and then finds the new server.
    bool locked = false;
    for (int i = 0; i < 250 && !(locked = flock(pidFd, LOCK_EX | LOCK_NB) == 0); ++i) sleepMillis(20);
    int pid = readPid(pidPath);
    if (processAlive(pid) && pid != staleId) {
        close(pidFd);
        return true;
    }
    if (!locked) {
        close(pidFd);
        return false;
    }
    struct stat st;
    if (mkfifo(fifoPath.c_str(), 0660) == 0) {
        chmod(fifoPath.c_str(), 0660);  // owner and group only, whatever the umask
    } else {
        int e = errno;
        if (e != EEXIST) {
            fprintf(stderr, "logprint P%d ERROR making '%s' [%s] Uid:%d Gid:%d\n", static_cast<int>(getpid()),
                    fifoPath.c_str(), strerror(e), static_cast<int>(geteuid()), static_cast<int>(getegid()));
            logOperator("logprint P%d ERROR making '%s' [%s] Uid:%d Gid:%d\n", static_cast<int>(getpid()),
                        fifoPath.c_str(), strerror(e), static_cast<int>(geteuid()), static_cast<int>(getegid()));
            close(pidFd);
            return false;
        }
        if (lstat(fifoPath.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
            fprintf(stderr, "logprint: ERROR %s is not FIFO\n", fifoPath.c_str());
            close(pidFd);
            return false;
        }
    }
    signal(SIGCHLD, SIG_IGN);
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        close(pidFd);
        return false;
    }
    if (child == 0) serverMain(pidFd, pidPath, fifoPath);
    g.primaryPid = getpid();
    signal(SIGCHLD, SIG_IGN);
    // Hold the lock until the server has written its id.
    for (int i = 0; i < 250; ++i) {
        int now = readPid(pidPath);
        if (now != 0 && now != pid && now != staleId) break;
        sleepMillis(10);
    }
    flock(pidFd, LOCK_UN);
    close(pidFd);
    return true;
}

}  // namespace

std::string makeSpecial(const char* kind) {
    if (!g.logSpecialName.empty()) return g.logSpecialName + "/." + kind;
    size_t slash = g.logFname.rfind('/');
    if (slash != std::string::npos)
        return g.logFname.substr(0, slash + 1) + "." + kind + "." + g.logFname.substr(slash + 1);
    return std::string(".") + kind + "." + g.logFname;
}

bool serverOpen() {
    std::string pidPath = makeSpecial("pid");
    std::string fifoPath = makeSpecial("fifo");
    int pid = readPid(pidPath);
    bool started = false;
    if (!processAlive(pid)) {
        if (!startServer(pidPath, fifoPath, 0)) {
            serverOff();
            return false;
        }
        started = true;
    }
    // Wait for a reader, but never for long: a stale pid file or a dead
    // server must not keep this process from logging.
    int fd = -1, err = 0;
    for (int waited = 0; waited <= g.readerWaitMs; waited += 10) {
        fd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        err = errno;
        if (err != ENXIO && err != ENOENT) break;
        if (!started && waited >= 1000) {
            // Nobody reads: the id in the pid file is not our server.
            if (!startServer(pidPath, fifoPath, readPid(pidPath))) break;
            started = true;
        } else if (started && !processAlive(readPid(pidPath))) {
            break;   // the server ended at once: it cannot open the log (it said why)
        }
        sleepMillis(10);
    }
    if (fd < 0) {
        fprintf(stderr, "logprint: P%d ERROR open %s [%s]\n", static_cast<int>(getpid()), fifoPath.c_str(),
                strerror(err));
        logOperator("logprint: P%d ERROR open %s [%s]\n", static_cast<int>(getpid()), fifoPath.c_str(),
                    strerror(err));
        serverOff();
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    g.fp = fdopen(fd, "w");
    if (!g.fp) {
        close(fd);
        serverOff();
        return false;
    }
    g.fifoFd = fd;
    g.logSize = 0;
    g.saveCtrl &= ~LOG_NOFLUSH;
    logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
    g.doLogNl = 1;
    logTime();
    serverRecord("OPEN ");
    return true;
}

void serverRecord(const char* kind) {
    if (g.fifoFd < 0) return;
    char rec[kRecordMax];
    int n;
    if (strcmp(kind, "CYCLE") == 0)
        n = snprintf(rec, sizeof rec, "%sCYCLE", kMark);
    else
        n = snprintf(rec, sizeof rec, "%s%s%d ", kMark, kind, static_cast<int>(getpid()));
    writeNoPipe(g.fifoFd, g.fp, rec, static_cast<size_t>(n) + 1);
}

void fifoWrite(const char* p, size_t n) {
    // Only the record writer may put the real mark or a NUL into the stream.
    char local[4096];
    std::string big;
    char* buf = local;
    if (n > sizeof local) {
        big.assign(p, n);
        buf = &big[0];
    } else {
        memcpy(local, p, n);
    }
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') {
            buf[i] = '.';
        } else if (buf[i] == '#' && n - i >= kMarkLen && memcmp(buf + i, kMark, kMarkLen) == 0) {
            buf[i + kMarkLen - 1] = '_';
            i += kMarkLen - 1;
        }
    }
    if (writeNoPipe(g.fifoFd, g.fp, buf, n)) return;
    // The server went away: join or start another one, else write the file.
    fclose(g.fp);
    g.fp = nullptr;
    g.fifoFd = -1;
    if (serverOpen()) {
        if (g.fifoFd >= 0) writeNoPipe(g.fifoFd, g.fp, buf, n);
        return;
    }
    g.fp = fopen(g.logFname.c_str(), "a");
    if (!g.fp) {
        logCtrlFlgs = 0;
        return;
    }
    logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
    fwrite(buf, 1, n, g.fp);
}

// ---------------------------------------------------------------------------
// Record scanner

namespace {

enum class Match { No, Partial, Yes };

// Tests whether p[0..avail) starts with a well-formed control record.
Match matchRecord(const char* p, size_t avail, size_t& recLen, char& kind, int& pid) {
    size_t m = avail < kMarkLen ? avail : kMarkLen;
    if (memcmp(p, kMark, m) != 0) return Match::No;
    if (avail < kMarkLen) return Match::Partial;
    static const char* const kinds[] = {"OPEN ", "CLOSE", "CYCLE"};
    static const char kindChar[] = {'O', 'C', 'Y'};
    size_t rem = avail - kMarkLen;
    size_t cmp = rem < 5 ? rem : 5;
    int k = -1;
    for (int i = 0; i < 3 && k < 0; ++i)
        if (memcmp(p + kMarkLen, kinds[i], cmp) == 0) k = i;
    if (k < 0) return Match::No;
    if (rem < 5) return Match::Partial;
    kind = kindChar[k];
    size_t j = kMarkLen + 5;
    if (kind == 'Y') {
        if (j >= avail) return Match::Partial;
        if (p[j] != '\0') return Match::No;
        recLen = j + 1;
        pid = 0;
        return Match::Yes;
    }
    size_t digits = j;
    long v = 0;
    while (j < avail && j - digits < 10 && p[j] >= '0' && p[j] <= '9') v = v * 10 + (p[j++] - '0');
    if (j == avail) return Match::Partial;
    if (j == digits || j - digits > 9 || v <= 0) return Match::No;
    if (p[j] == ' ') {
        ++j;
        if (j == avail) return Match::Partial;
    }
    if (p[j] != '\0' || j + 1 > kRecordMax) return Match::No;
    recLen = j + 1;
    pid = static_cast<int>(v);
    return Match::Yes;
}

}  // namespace

void RecordScanner::feed(const char* buf, size_t n, RecordSink& sink) {
    std::string data;
    const char* p = buf;
    size_t len = n;
    if (!held_.empty()) {
        data = held_;
        data.append(buf, n);
        held_.clear();
        p = data.data();
        len = data.size();
    }
    size_t textStart = 0, at = 0;
    while (at < len) {
        const void* hash = memchr(p + at, '#', len - at);
        if (!hash) break;
        at = static_cast<const char*>(hash) - p;
        size_t recLen = 0;
        char kind = 0;
        int pid = 0;
        Match m = matchRecord(p + at, len - at, recLen, kind, pid);
        if (m == Match::No) {
            ++at;
            continue;
        }
        if (at > textStart) sink.text(p + textStart, at - textStart);
        if (m == Match::Partial) {
            held_.assign(p + at, len - at);
            return;
        }
        sink.record(kind, pid);
        at += recLen;
        textStart = at;
    }
    if (len > textStart) sink.text(p + textStart, len - textStart);
}

void RecordScanner::drain(RecordSink& sink) {
    if (held_.empty()) return;
    std::string rest;
    rest.swap(held_);
    sink.text(rest.data(), rest.size());
}

}  // namespace zlog

void logSpecial(const char* dir) {
    if (!dir) return;
    zlog::g.logSpecialName = dir;
    logOptions("P");
    setenv("LOGPRINTSPECIAL", dir, 1);
}
