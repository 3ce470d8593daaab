// Log facility: option strings, line prefixes, messages, files and the ring.
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/log_internal.h"

// Turns printf-style messages into prefixed log lines and keeps a plain log file within a size
// limit. Option letters accumulate in g.saveCtrl; opening a log expands its name, chooses between
// server, adopted descriptor and plain file, and publishes the option word with the open bit in
// logCtrlFlgs. logPrintf builds a line, sends it to the stream or the FIFO, then lets countWritten
// and ringAndGuard decide whether the file must wrap or close. All steps share the single LogState
// g and take no lock, so callers on several threads must serialize their calls.
int32_t logCtrlFlgs = 0x80;
int logTimeInterval = 0;
int logTimeSec = 0;
int logHexAdrs = 0;

namespace zlog {

LogState g;
time_t (*clockFn)(DATETIME*) = datetime;
const char* const kMonth[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Index 0 of kMonth is an empty string, so the range check starts at 1 and also keeps a bad month
// from reading past the table.
const char* monthName(unsigned m) { return m >= 1 && m <= 12 ? kMonth[m] : "???"; }

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte buffer first; only a longer result costs a second pass into a string of
// the exact length. The argument list is consumed by the first pass, hence the second va_start. A
// formatting error gives an empty string.
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string s(n, '\0');
    va_start(ap, f);
    vsnprintf(&s[0], n + 1, f, ap);
    va_end(ap);
    return s;
}

// A decimal number at s[i..], clamped so that it never overflows.
int64_t readNumber(const char* s, size_t& i) {
    int64_t v = 0;
    while (s[i] >= '0' && s[i] <= '9') {
        // Growth stops once v reaches 2^40, but the remaining digits are still consumed, so the
        // caller's index ends up past the whole number. The largest intermediate value is about
        // ten times 2^40, well inside int64_t.
        if (v < (INT64_C(1) << 40)) v = v * 10 + (s[i] - '0');
        ++i;
    }
    return v < (INT64_C(1) << 40) ? v : (INT64_C(1) << 40);
}

// Replaces a leading "~" (and a "/" after it) by $HOME/ or $ZATROOT/.
std::string resolveTilde(const std::string& name) {
    if (name.empty() || name[0] != '~') return name;
    const char* root = getenv("HOME");
    if (!root) root = getenv("ZATROOT");
    if (!root) return name;
    // Both "~/x" and "~x" become "<root>/x": the slash is skipped when present because one is
    // added below. With neither variable set the name is kept unchanged, tilde included.
    size_t skip = (name.size() > 1 && name[1] == '/') ? 2 : 1;
    return std::string(root) + "/" + name.substr(skip);
}

// Letters that only set or clear bits: bits set and cleared, plain and negated.
struct Letter {
    // One row of the option table. logOptions ORs in the set bits first and then removes the clear
    // bits, so a bit listed in both would end up cleared.
    char ch;
    int32_t set, clr, nset, nclr;
};
// Several letters share bits, so order within an option string matters: "d" sets 0x108 and a later
// negated "c" removes 0x100 from it, leaving 0x8. "h" and "T" each clear the other's bit, so the
// last one given decides the time format, and negation makes no difference to them.
const Letter kLetters[] = {
    {'w', 0x2, 0, 0, 0x2},
    {'d', 0x108, 0, 0, 0x108},
    {'a', 0x50A, 0, 0, 0x50A},
    {'s', 0x4, 0, 0, 0x4},
    {'q', 0x800, 0, 0, 0x800},
    {'r', 0x400, 0, 0, 0x400},
    {'c', 0x100, 0, 0, 0x100},
    {'S', 0x80000, 0, 0, 0x80000},
    {'Z', 0x20000, 0, 0, 0x20000},
    {'k', 0x1000, 0, 0, 0x1000},
    {'F', 0x80, 0, 0, 0x80},
    {'t', 0x51A, 0x80, 0, 0x80D1A},
    {'E', 0x10000, 0, 0, 0x10000},
    {'e', 0, 0x10000, 0x10000, 0},
    {'h', 0x40, 0x8000, 0x40, 0x8000},
    {'T', 0x8000, 0x40, 0x8000, 0x40},
    {'A', 0x4000, 0, 0, 0x4000},
    {'N', 0, 0x80, 0x80, 0},
};

void setServerTag() {
    g.tag = fmt(":P%d:", static_cast<int>(getpid()));
    // Pads short tags to 10 characters so that lines of processes with pids of different lengths
    // align: ":P123:" gains four blanks.
    if (g.tag.size() < 10) g.tag.resize(10, ' ');
}

void serverMode(bool withTag) {
    // Server mode drops LOG_NOFLUSH, so messages are flushed one by one even if "F" came earlier
    // in the options.
    g.saveCtrl = (g.saveCtrl | LOG_SERVER) & ~LOG_NOFLUSH;
    if (withTag) setServerTag();
}

// Option "#": the already open descriptor fd becomes the log.
void adoptDescriptor(int fd) {
    // When fdopen fails, the state is left untouched and any log already open stays in use.
    FILE* f = fdopen(fd, "a");
    if (!f) return;
    if (g.fp && !g.adopted) fclose(g.fp);
    g.fp = f;
    g.adopted = true;
    // Append mode makes ringAndGuard switch the ring off and skip the runaway check, so a
    // descriptor handed in from elsewhere is never rewound or closed for its size.
    g.saveCtrl = (g.saveCtrl | LOG_APPEND) & ~LOG_NOFLUSH;
    logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
    // ftell gives -1 on a stream that cannot seek, such as a pipe; the position is then taken as
    // 0.
    long pos = ftell(f);
    g.logSeekPoint = pos > 0 ? pos : 0;
    g.logCurrentSize = g.logSeekPoint;
    g.logWriteSinceTell = 0;
}

// Ring size from a number and an optional unit letter at s[i].
void ringSize(const char* s, size_t& i) {
    // A bare number is read by magnitude: up to 29 as megabytes, 30 to 699 as kilobytes, above
    // that as bytes. So "5" gives 5242880, "500" gives 512000, and "700" is 700 bytes, raised to
    // the 32768 minimum. readNumber's cap of 2^40 keeps the multiplication by 1048576 within
    // int64_t.
    int64_t v = readNumber(s, i);
    char u = s[i];
    if (u == 'K' || u == 'k') {
        v *= 1024;
        ++i;
    } else if (u == 'M' || u == 'm') {
        v *= 1048576;
        ++i;
    } else if (v <= 29) {
        v *= 1048576;
    } else if (v <= 699) {
        v *= 1024;
    }
    g.logSize = v < 32768 ? 32768 : v;
    g.serverRing = g.logSize;
}

}  // namespace

void logTime() {
    // The option word, not logCtrlFlgs: error blocks stamp lines with no log open.
    int32_t word = g.saveCtrl;
    // After a full stamp, the next logTimeInterval stamped lines get the tag and " ..." padded to
    // the width of that full prefix, so the text columns stay aligned. Only the "h" bit turns this
    // off; logTimeSec does not. Setting logTimeAt to 0 forces a full stamp on the next line.
    if (!(word & LOG_SECONDS) && g.logTimeAt > 0 && g.indent > 0) {
        --g.logTimeAt;
        // The abbreviated stamp carries a marker only once the ring has wrapped.
        std::string marker = g.cycle > 0 ? cycleMarker() : std::string();
        g.tod = fmt("%-*s", g.indent, (marker + g.tag + " ...").c_str());
        return;
    }
    g.logTimeAt = logTimeInterval;
    DATETIME dt;
    clockFn(&dt);
    g.today = fmt("%s %d, %d", monthName(dt.month), static_cast<int>(dt.day),
                  1970 + static_cast<int>(dt.year));
    char t[kStampMax];
    // Marker, tag and time are joined in this order, and the total length becomes g.indent, on
    // which the layout in logPrintf is based. With no tag, a ring that has not wrapped and the
    // default format, that is 1 + 12 = 13 columns.
    g.tod = cycleMarker() + g.tag + std::string(t, stampText(t, word, dt));
    g.indent = static_cast<int>(g.tod.size());
}

size_t stampText(char* out, int32_t word, const DATETIME& dt) {
    size_t n = 0;
    // Writes two digits and a separator by hand instead of using printf, which keeps the function
    // usable in a signal handler. Values of 100 and more lose their upper digits rather than
    // widening the field.
    auto two = [&](unsigned v, char after) {
        out[n++] = static_cast<char>('0' + v / 10 % 10);
        out[n++] = static_cast<char>('0' + v % 10);
        out[n++] = after;
    };
    // LOG_HMS is tested first and so wins over logTimeSec. The longest form, "hh:mm:ss.hh ", takes
    // 12 bytes and fits in kStampMax.
    if (word & LOG_HMS) {
        two(dt.hours, ':');
        two(dt.minutes, ':');
        two(dt.seconds, ' ');
    } else if (logTimeSec == 0 && !(word & LOG_SECONDS)) {
        two(dt.month, '/');
        two(dt.day, ' ');
        two(dt.hours, ':');
        two(dt.minutes, ' ');
    } else {
        two(dt.hours, ':');
        two(dt.minutes, ':');
        two(dt.seconds, '.');
        two(dt.hundrths, ' ');
    }
    return n;
}

std::string cycleMarker() {
    // Odd passes give "A" and even ones "B", so a change of letter in the file shows where new
    // lines meet those of the previous pass. Before the first wrap a blank holds the column,
    // unless the ring is off.
    if (g.cycle > 0) return (g.cycle & 1) ? "A" : "B";
    return g.logSize > 0 ? " " : "";
}

std::string ringText(int64_t size) {
    // Up to 2 MB the size is rounded to kilobytes, above that to megabytes: 32768 gives "32K" and
    // the default ring of 31457280 gives "30M".
    if (size <= 2097152) return fmt("%ldK", static_cast<long>((size + 512) / 1024));
    return fmt("%ldM", static_cast<long>((size + 500000) / 1048576));
}

void countWritten(int64_t n, bool ok) {
    // Bytes sent to a server are not counted, because the process that writes the file has to
    // watch its size.
    if (g.fifoFd >= 0 || !g.fp) return;
    g.logWriteSinceTell += n;
    // Calling ftell for each message would be costly, so the size is estimated by adding up bytes
    // and corrected only after more than 32768 of them, after a failed write, or when n is 0. If
    // ftell fails, the estimate is kept.
    if (g.logWriteSinceTell > 32768 || !ok || n == 0) {
        long pos = ftell(g.fp);
        if (pos >= 0) {
            g.logCurrentSize = pos;
            g.logWriteSinceTell = 0;
        }
    }
}

void logOut(const char* p, size_t n) {
    if (!g.fp || n == 0) return;
    if (g.fifoFd >= 0) {
        fifoWrite(p, n);
        return;
    }
    fwrite(p, 1, n, g.fp);
}

void makeKeep() {
    std::string base = g.logFname;
    // The ".log" suffix is removed so that the number goes before it: "zat.log" is rotated to
    // "zat.1.log". A name that is nothing but ".log" is left whole.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".log") == 0) base.resize(base.size() - 4);
    auto copy = [&](int k) { return fmt("%s.%d.log", base.c_str(), k); };
    int n = g.keepCopies;
    // Goes from the highest number down so that each copy moves into a place already vacated. With
    // 16, copy 14 replaces 15, then 13 becomes 14, and so on until 1 is free for the current log.
    // Renames of copies that do not exist simply fail and are ignored.
    for (int k = n - 2; k >= 1; --k) rename(copy(k).c_str(), copy(k + 1).c_str());
    rename(g.logFname.c_str(), copy(1).c_str());
    // Removes copies left over from a time when more were kept, up to number 48; a limit of 48 or
    // more deletes nothing.
    for (int k = 48; k > n; --k) unlink(copy(k).c_str());
}

std::string findCompress() {
    const char* path = getenv("PATH");
    if (!path) return std::string();
    std::string list(path);
    size_t start = 0;
    // The condition is <= so that an empty last entry is still visited; start moves one past the
    // end after it and stops the loop.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // never the working directory
        std::string cand = dir + (dir.back() == '/' ? "" : "/") + "compress";
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
            return cand;
    }
    return std::string();
}

void runCompress(const std::string& name) {
    std::string prog = findCompress();
    if (prog.empty()) return;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        char* argv[] = {const_cast<char*>("compress"), const_cast<char*>("-f"),
                        const_cast<char*>(name.c_str()), nullptr};
        execv(prog.c_str(), argv);
        // Reached only when execv fails. _exit skips the exit handlers and the flushing of stdio
        // buffers that the child inherited from the parent.
        _exit(127);
    }
    // Retries when a signal interrupts the wait, so the child is reaped before the caller goes on.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// Ring and runaway guard after a message; returns false when the guard closed the log.
bool ringAndGuard(bool endsLine) {
    // inRing stops recursion: the cycle lines below go through logPrintf, which calls this
    // function again.
    if (!g.fp || g.fifoFd >= 0 || g.noRing || g.inRing) return true;
    // Wrapping normally waits for the end of a line so that an entry is not split. An unfinished
    // line may overshoot by 24576 bytes before it is wrapped anyway, which for the default ring
    // means beyond 31481856.
    bool test = g.logSize > 0 && (endsLine || knownSize() > g.logSize + 24576);
    if (test) {
        if (g.saveCtrl & LOG_APPEND) {
            // Append mode cannot overwrite earlier parts of the file, so the ring is switched off
            // for good rather than tested again at each message.
            g.logSize = 0;
        } else if (knownSize() > g.logSize) {
            g.inRing = true;
            ++g.cycle;
            fputs("\n", g.fp);
            fflush(g.fp);
            long pos = ftell(g.fp);
            // Cuts off whatever an earlier, longer pass left beyond the current position, so the
            // file ends where this pass ended. The flush above must come first, or buffered text
            // would land after the cut.
            if (pos >= 0 && ftruncate(fileno(g.fp), pos) != 0) {
            }
            // Goes back to the seek point instead of the file start, so everything written before
            // the last logCyclePoint survives each pass.
            if (fseek(g.fp, g.logSeekPoint, SEEK_SET) != 0) {
                int e = errno;
                fprintf(g.fp, "\n fseek error %d '%s'\n", e, strerror(e));
            }
            // From here the known size is the write position within the new pass, not the length
            // of the file; otherwise the next message would wrap again at once.
            g.logCurrentSize = g.logSeekPoint;
            g.logWriteSinceTell = 0;
            g.logTimeAt = 0;
            DATETIME dt;
            clockFn(&dt);
            logPrintf("\n");
            logPrintf("#Log file cycle %d on %s %d, %d; Max size %s\n", g.cycle, monthName(dt.month),
                      static_cast<int>(dt.day), 1970 + static_cast<int>(dt.year),
                      ringText(g.logSize).c_str());
            fflush(g.fp);
            g.inRing = false;
        }
    }
    if (!(logCtrlFlgs & LOG_NOFLUSH)) fflush(g.fp);
    if (!(g.saveCtrl & LOG_APPEND) && knownSize() > g.logOverSize) {
        static const char kRunaway[] = "\n\nERROR: Log file run away!!!\n\n";
        fputs(kRunaway, g.fp);
        // logClose sets g.fp to null, so later messages return 0 without writing until a log is
        // opened again.
        logClose();
        return false;
    }
    return true;
}

bool hasPidPattern(const std::string& name) { return name.find("$$") != std::string::npos; }

// Expands "$$$", "$$", "$D$" and "$T$" in name.
std::string expandName(const std::string& name) {
    bool server = g.saveCtrl & LOG_SERVER;
    // In server mode many processes write to one file, so the pid patterns expand to nothing and
    // all of them arrive at the same name.
    std::string pid = server ? std::string() : fmt("%d", static_cast<int>(getpid()));
    DATETIME dt;
    bool haveTime = false;
    // Reads the clock at most once, so a name with both date and time patterns cannot straddle
    // midnight.
    auto now = [&]() -> const DATETIME& {
        if (!haveTime) clockFn(&dt);
        haveTime = true;
        return dt;
    };
    std::string out;
    for (size_t i = 0; i < name.size();) {
        // "$$$" has to be tested before "$$", or its third dollar sign would stay in the name.
        if (name.compare(i, 3, "$$$") == 0) {
            out += pid;
            // A name with the pid in it already separates runs, so rotation is turned off; the
            // time pattern does the same, while the date pattern does not.
            if (!server) g.bKeepOld = false;
            i += 3;
        } else if (name.compare(i, 3, "$D$") == 0 || name.compare(i, 3, "$d$") == 0) {
            const DATETIME& d = now();
            out += fmt("%04d%02d%02d", 1970 + static_cast<int>(d.year), d.month, d.day);
            i += 3;
        } else if (name.compare(i, 3, "$T$") == 0 || name.compare(i, 3, "$t$") == 0) {
            const DATETIME& d = now();
            out += fmt("%04d%02d%02d%02d%02d", 1970 + static_cast<int>(d.year), d.month, d.day,
                       d.hours, d.minutes);
            g.bKeepOld = false;
            i += 3;
        } else if (name.compare(i, 2, "$$") == 0) {
            out += pid;
            if (!server) g.bKeepOld = false;
            i += 2;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// Opens the plain log file; mode "a" or "w".
FILE* openFile(bool append) {
    if (g.traceMode) {
        // The first open in trace mode starts with a new file. Setting LOG_APPEND afterwards makes
        // later opens add to it instead of deleting it again.
        if (!(g.saveCtrl & LOG_APPEND)) unlink(g.logFname.c_str());
        g.saveCtrl |= LOG_APPEND;
        append = true;
    }
    return fopen(g.logFname.c_str(), append ? "a" : "w");
}

FILE* openLog(const char* name, int hang, bool forceAppend) {
    if (const char* m = getenv("MAX_LOG_SIZE")) {
        char* end = nullptr;
        errno = 0;
        long long mb = strtoll(m, &end, 10);
        // Accepts only a whole positive number of megabytes whose byte count fits in int64_t, so
        // "500" gives 524288000, while "500M" or "0" leaves the limit as it was.
        if (errno == 0 && end != m && *end == '\0' && mb > 0 && mb <= INT64_MAX / 1048576)
            g.logOverSize = static_cast<int64_t>(mb) * 1048576;
    }
    // An offset already set takes precedence over the hang argument; both are capped at 30.
    if (g.offset != 0) {
        if (g.offset > 30) g.offset = 30;
    } else if (hang > 0) {
        g.offset = hang > 30 ? 30 : hang;
    }
    // A name from option "o" outranks the caller's. logClose clears that bit, so it holds for one
    // open only unless the option is given again.
    if (name && *name && !(g.saveCtrl & LOG_NAMEOPT)) g.logFname = resolveTilde(name);
    // Kept before expansion so that logReOpen can expand the patterns again with the pid of a
    // forked child.
    g.saveLogFname = g.logFname;
    g.logFname = expandName(g.logFname);
    if (!g.logFname.empty() && g.logFname[0] == '/') {
        g.realLogFname = g.logFname;
    } else {
        char cwd[4096];
        g.realLogFname = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + g.logFname;
    }
    if (g.fp && !g.adopted) logClose();

    if ((g.saveCtrl & LOG_SERVER) && !g.adopted && serverOpen()) return g.fp;

    // Rotation has to come before the open, which would otherwise truncate the log that is to be
    // kept. With forceAppend it is skipped, since a parent may still be writing to that file.
    if (g.bKeepOld && !forceAppend) makeKeep();
    if (!g.adopted) {
        if (g.saveCtrl & LOG_OFF) {
            logCtrlFlgs = 0;
            return nullptr;
        }
        g.fp = openFile(forceAppend || (g.saveCtrl & LOG_APPEND));
    }
    if (g.fp) {
        logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
        if (!g.adopted) {
            // The position of a stream just opened in append mode is not reliably the end of the
            // file, so it is moved there before the size is read.
            fseek(g.fp, 0, SEEK_END);
            long pos = ftell(g.fp);
            g.logCurrentSize = pos > 0 ? pos : 0;
            g.logWriteSinceTell = 0;
        }
    } else {
        // Saved at once because the reporting calls below may change errno.
        int e = errno;
        fprintf(stderr, "ERROR %d: Opening %s; %s\n", e, g.logFname.c_str(), strerror(e));
        logOperator("ERROR %d: Opening %s; %s\n", e, g.logFname.c_str(), strerror(e));
        logCtrlFlgs = 0;
    }
    g.doLogNl = 1;
    // Sets g.indent right away, so that even a first message without "#" or "~" is indented to the
    // text column.
    logTime();
    return g.fp;
}

}  // namespace
}  // namespace zlog

using zlog::g;

void logOptions(const char* opts) {
    if (!opts) opts = "";
    if (const char* special = getenv("LOGPRINTSPECIAL")) {
        g.logSpecialName = special;
        // The process that started the server and the server itself are excluded, as they must not
        // join as ordinary writers.
        if (!g.bPrimary() && !g.inServer) zlog::serverMode(true);
    }
    if (const char* tr = getenv("COB_SET_TRACE"); tr && tr[0] == 'Y') g.traceMode = true;

    size_t len = strlen(opts);
    // A string that would bring the total above 62 characters is not recorded at all, so logReOpen
    // will not replay it; its effect on this process is unchanged.
    if (g.saveOptions.size() + len + 1 <= 63) g.saveOptions += opts;

    bool neg = false;
    for (size_t i = 0; i < len;) {
        char c = opts[i++];
        bool done = false;
        for (const auto& l : zlog::kLetters) {
            if (l.ch != c) continue;
            g.saveCtrl = (g.saveCtrl | (neg ? l.nset : l.set)) & ~(neg ? l.nclr : l.clr);
            done = true;
            break;
        }
        if (done) continue;
        switch (c) {
        case '!':
            // Negation stays on until the next "!": in "w!dc" both "d" and "c" are negated.
            // Letters handled in this switch, such as "f" and "n", ignore it.
            neg = !neg;
            break;
        case 'f':
            g.saveCtrl |= LOG_OFF;
            logCtrlFlgs |= LOG_OFF;
            break;
        case 'n':
            g.saveCtrl &= ~LOG_OFF;
            logCtrlFlgs &= ~LOG_OFF;
            break;
        case 'G':
            g.traceMode = true;
            break;
        case 'C':
            logCyclePoint();
            break;
        case 'K':
            g.bKeepOld = true;
            if (opts[i] == '=' && opts[i + 1] >= '0' && opts[i + 1] <= '9') {
                ++i;
                int64_t n = zlog::readNumber(opts, i);
                // "K=0" stands for 32 copies, and larger numbers are capped at 4096. One character
                // after the number is skipped as a separator.
                g.keepCopies = n == 0 ? 32 : (n > 4096 ? 4096 : static_cast<int>(n));
                if (i < len) ++i;
            }
            break;
        case '#': {
            if (opts[i] < '0' || opts[i] > '9') break;
            int64_t fd = zlog::readNumber(opts, i);
            if (fd <= INT_MAX) zlog::adoptDescriptor(static_cast<int>(fd));
            if (i < len) ++i;
            break;
        }
        case '\'': {
            size_t start = i, n = 0;
            // Takes at most 8 characters for the tag. The closing quote and one separator after it
            // are skipped, so "'abc',w" yields the tag "abc " and goes on with "w".
            while (n < 8 && i < len && opts[i] != '\'') {
                ++i;
                ++n;
            }
            g.tag = std::string(opts + start, n) + " ";
            if (i < len && opts[i] == '\'') {
                i += 1;
                if (i < len) ++i;
            } else if (n == 8 && i < len) {
                ++i;
            }
            break;
        }
        case 'o': {
            if (opts[i] == '=') ++i;
            size_t start = i;
            while (i < len && opts[i] != ',') ++i;
            std::string name(opts + start, i - start);
            if (i < len) ++i;
            std::string pid = zlog::fmt("%d", static_cast<int>(getpid()));
            // The pid is filled in here rather than in expandName, so the saved name no longer
            // contains "$$" and logReOpen in a forked child treats the log as shared and appends
            // to it. The search resumes after the inserted digits.
            for (size_t p = name.find("$$"); p != std::string::npos; p = name.find("$$", p + pid.size()))
                name.replace(p, 2, pid);
            g.logFname = zlog::resolveTilde(name);
            g.saveCtrl |= LOG_NAMEOPT;
            break;
        }
        case 'p':
            zlog::serverMode(false);
            break;
        case 'P':
            zlog::serverMode(true);
            break;
        default:
            if (c >= '0' && c <= '9') {
                // Steps back so that ringSize sees the first digit, which the loop has already
                // consumed.
                --i;
                zlog::ringSize(opts, i);
            }
            break;
        }
    }

    // With a log already open, new options take effect immediately, and "f" closes it.
    if (g.fp) {
        logCtrlFlgs = g.saveCtrl | LOG_OPEN_BIT;
        if (g.saveCtrl & LOG_OFF) logClose();
    }
    if (g.traceMode) {
        // Trace mode raises the ring to at least 500 MB, flushes each message and gives each
        // stamped line a full time, whatever the options said.
        if (g.logSize < 524288000) g.logSize = 524288000;
        if (g.serverRing < 524288000) g.serverRing = 524288000;
        g.saveCtrl &= ~LOG_NOFLUSH;
        logCtrlFlgs &= ~LOG_NOFLUSH;
        logTimeInterval = 0;
    }
}

int logPrintf(const char* f, ...) {
    if (!g.fp) return 0;
    char msg[zlog::kMsgMax + 2];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(msg, zlog::kMsgMax + 1, f, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the untruncated length, so n is cut to what msg really holds. A truncated
    // message loses its final newline, and the next one then continues the same line.
    if (n > zlog::kMsgMax) n = zlog::kMsgMax;

    // Column where message text starts: hanging indent plus prefix width, for example 4 + 13 = 17.
    // Above 63 it falls back to 30 to leave room for text.
    int bound = g.offset + g.indent;
    if (bound > 63) {
        bound = 30;
        if (g.offset > 30) g.offset = 30;
    }

    // The whole line is built on the stack: one write per message, no allocation.
    char out[zlog::kMsgMax + 256];
    size_t len = 0;
    auto put = [&](const char* s, size_t k) {
        if (k > sizeof out - len) k = sizeof out - len;
        memcpy(out + len, s, k);
        len += k;
    };
    auto blanks = [&](size_t upto) {
        while (len < upto && len < sizeof out) out[len++] = ' ';
    };
    const char* p = msg;
    const char* end = msg + n;
    if (n > 0 && (msg[0] == '#' || msg[0] == '~')) {
        // A new entry starts on its own line even if the previous message did not end with a
        // newline.
        if (!g.doLogNl) put("\n", 1);
        zlog::logTime();
        size_t start = len;
        if (msg[0] == '#') {
            put(g.tod.data(), g.tod.size());
        } else {
            put(g.tag.data(), g.tag.size());
            blanks(start + static_cast<size_t>(g.indent < bound ? g.indent : bound));
        }
        ++p;
        // Text before the first tab goes into the hanging indent, and the tab pads to the text
        // column. With a prefix of 13 and a bound of 17, "#ab\tmsg" puts "ab" in columns 13 and
        // 14, two blanks, and "msg" from column 17.
        size_t limit = start + static_cast<size_t>(bound);
        while (len < limit && p < end && *p != '\t') put(p++, 1);
        if (p < end && *p == '\t') {
            blanks(limit);
            ++p;
        }
    } else if (g.doLogNl && !(n > 0 && msg[0] == '\n') && bound > 0) {
        // A message without a prefix character that begins a new line is indented to the text
        // column; one that starts with a newline is not, so no trailing blanks appear.
        blanks(static_cast<size_t>(bound));
    }
    put(p, end - p);

    bool ok = true;
    if (g.fifoFd >= 0) {
        zlog::logOut(out, len);
    } else {
        ok = fwrite(out, 1, len, g.fp) == len;
    }
    // Counting the prefix too keeps the known size exact between refreshes.
    zlog::countWritten(static_cast<int64_t>(len), ok);
    bool endsLine = n > 0 && msg[n - 1] == '\n';
    g.doLogNl = endsLine ? 1 : 0;
    if (g.fifoFd >= 0) return 1;
    return zlog::ringAndGuard(endsLine) ? 1 : 0;
}

void logForceFlush() {
    if (g.fp) fflush(g.fp);
}

FILE* logGetFILE() { return g.fp; }

const char* logGetFname() { return g.logFname.c_str(); }

FILE* logOpen(const char* name, int hang) { return zlog::openLog(name, hang, false); }

void logClose() {
    // Comes first so that a signal arriving during the close finds no prepared descriptor to write
    // to.
    zlog::forgetSignalLine();
    bool wasOpen = g.fp != nullptr;
    bool plainFile = wasOpen && g.fifoFd < 0;
    if (wasOpen && g.fifoFd >= 0) {
        // The file belongs to the server, so a writer that leaves must not compress it.
        g.saveCtrl &= ~LOG_COMPRESS;
        logCtrlFlgs &= ~LOG_COMPRESS;
        fflush(g.fp);
        // The record has to go out while the FIFO is still open.
        zlog::serverRecord("CLOSE");
    }
    if (wasOpen) fclose(g.fp);
    // Read before logCtrlFlgs is reduced to LOG_KEEPBIT below. Compression itself waits until
    // fclose has written the last buffered data.
    bool compress = (g.saveCtrl | logCtrlFlgs) & LOG_COMPRESS;
    g.fp = nullptr;
    g.fifoFd = -1;
    g.adopted = false;
    if (plainFile && compress) zlog::runCompress(g.logFname);
    logCtrlFlgs &= LOG_KEEPBIT;
    g.saveCtrl &= ~LOG_NAMEOPT;
}

FILE* logReOpen() {
    if (g.saveCtrl & LOG_SERVER) {
        g.saveCtrl &= ~LOG_COMPRESS;
        logCtrlFlgs &= ~LOG_COMPRESS;
        if (g.fp && g.fifoFd >= 0) zlog::serverRecord("OPEN ");
        return g.fp;
    }
    // A forked child must not compress, rotate or truncate the parent's live
    // log: unless the name gives each process its own file, it appends to it.
    bool shared = !zlog::hasPidPattern(g.saveLogFname);
    // The open file description is shared with the parent: make both append,
    // so that neither overwrites the other's lines.
    if (shared && g.fp && !g.adopted) {
        int fd = fileno(g.fp);
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_APPEND);
    }
    g.saveCtrl &= ~LOG_COMPRESS;
    logCtrlFlgs &= ~LOG_COMPRESS;
    logClose();
    std::string opts;
    // Emptied before the replay because logOptions appends what it is given; otherwise the saved
    // options would double at each reopen.
    opts.swap(g.saveOptions);
    logOptions(opts.c_str());
    if (shared) {
        // The replayed options may have turned compression back on, so it is cleared a second
        // time.
        g.saveCtrl = (g.saveCtrl & ~LOG_COMPRESS) | LOG_APPEND;
    }
    // Goes back to the unexpanded name, so "$$" now yields the pid of this process.
    if (g.saveLogFname.size() > 1) g.logFname = g.saveLogFname;
    return zlog::openLog(nullptr, g.offset, shared);
}

void logCyclePoint() {
    if (!g.fp || g.traceMode) return;
    if (g.saveCtrl & LOG_SERVER) {
        if (g.bPrimary()) {
            zlog::serverRecord("CYCLE");
        } else {
            g.logSize = 0;
            g.logSeekPoint = 0;
        }
        return;
    }
    if (g.fifoFd >= 0) return;
    // Keeps the cycle line written below from triggering a wrap of its own.
    g.inRing = true;
    fputs("\n", g.fp);
    fflush(g.fp);
    g.doLogNl = 1;
    long pos = ftell(g.fp);
    // Everything up to here, such as startup messages, is now outside the ring: later passes begin
    // at this position.
    g.logSeekPoint = pos > 0 ? pos : 0;
    g.logCurrentSize = g.logSeekPoint;
    g.logWriteSinceTell = 0;
    g.logTimeAt = 0;
    DATETIME dt;
    zlog::clockFn(&dt);
    logPrintf("#Log file cycle %d on %s %d, %d; Max log size %s\n", g.cycle,
              zlog::monthName(dt.month), static_cast<int>(dt.day), 1970 + static_cast<int>(dt.year),
              zlog::ringText(g.logSize).c_str());
    // A seek point beyond the ring size would make each message wrap at once, so the limit grows
    // to three times the seek point: 40 MB already written under a 30 MB ring gives 120 MB.
    if (g.logSize > 0 && g.logSeekPoint > g.logSize) g.logSize = 3 * g.logSeekPoint;
    fflush(g.fp);
    g.inRing = false;
}
