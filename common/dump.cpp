// Dumps of memory areas as hex and character lines, error blocks and the
// rarely used console log, per-name error log and copy of the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <functional>

#include "common/charconv.h"
#include "common/log.h"
#include "common/log_internal.h"
#include "common/zatrun_env.h"

namespace zlog {
namespace {

using Sink = std::function<void(const char*, size_t)>;

// Six groups of four bytes: 48 hex digits and 5 blanks between groups make the 53-column field
// used in hexLines.
constexpr int kHexPerLine = 24;
constexpr int kCharCols = 80;

// The line builders write through a Sink, so the same code serves a plain FILE and the log.
Sink fileSink(FILE* fd) {
    return [fd](const char* p, size_t n) { fwrite(p, 1, n, fd); };
}

Sink logSink() {
    return [](const char* p, size_t n) { logOut(p, n); };
}

// True when the 16 bytes at p are four copies of the 4-byte word. The caller must make sure that
// 16 bytes can be read.
bool isWord4(const unsigned char* p, const unsigned char* word) {
    for (int i = 0; i < 16; i += 4)
        if (memcmp(p + i, word, 4) != 0) return false;
    return true;
}

// Prints b in lines of 24 bytes, numbered from adrs. xlate changes the character column alone; the
// hex digits show the stored bytes.
void hexLines(const Sink& out, const unsigned char* b, int adrs, int len, const unsigned char* xlate) {
    char line[160];
    int pos = 0;
    while (pos < len) {
        int n = len - pos < kHexPerLine ? len - pos : kHexPerLine;
        char hex[80];
        char chars[kHexPerLine + 1];
        int h = 0;
        for (int i = 0; i < n; ++i) {
            h += snprintf(hex + h, sizeof hex - h, "%02X", b[pos + i]);
            if (i % 4 == 3) hex[h++] = ' ';
            unsigned char c = xlate ? xlate[b[pos + i]] : b[pos + i];
            chars[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        if (h > 0 && hex[h - 1] == ' ') --h;
        hex[h] = '\0';
        chars[n] = '\0';
        int l = snprintf(line, sizeof line, " %6.6X : %-*s '%s'\n", adrs + pos, 53, hex, chars);
        out(line, static_cast<size_t>(l));
        pos += n;
        // Going on from here means a full line was printed, so pos is at least 24 and the word
        // taken from b + pos - 4 lies inside the buffer.
        if (pos >= len) break;
        // Collapse a run of the last word repeated.
        const unsigned char* word = b + pos - 4;
        // The second test reads up to byte pos + 39, hence the minimum of 40. The bytes between
        // the two tested blocks are checked by the loop that skips.
        if (len - pos >= 40 && isWord4(b + pos, word) && isWord4(b + pos + 24, word)) {
            l = snprintf(line, sizeof line, " %6.6X : ", adrs + pos);
            out(line, static_cast<size_t>(l));
            while (len - pos > 16 && isWord4(b + pos, word)) pos += 16;
            // The skip stops with 1 to 16 bytes left or at a difference, so the dump still ends
            // with a normal line. 100 zero bytes give a line at 000000, then "000018 : thru
            // 000057", then the last 12 bytes at 000058.
            l = snprintf(line, sizeof line, " thru %6.6X same as last word\n", adrs + pos - 1);
            out(line, static_cast<size_t>(l));
        }
    }
}

// Letter shown after a backslash for c, or 0 when c takes one column. The backslash itself is
// doubled, which keeps it distinct from an escape.
char escapeOf(unsigned char c) {
    switch (c) {
    case '\r': return 'r';
    case '\n': return 'n';
    case '\\': return '\\';
    case '\t': return 't';
    case '\f': return 'f';
    default: return 0;
    }
}

// Prints b in lines of 80 columns with 1-based positions. The ruler's 8 leading blanks match the
// width of the "%5d : " prefix.
void charLines(const Sink& out, const unsigned char* b, int len) {
    static const char kRuler[] =
        "        ....+....1....+....2....+....3....+....4....+....5....+....6....+....7....+....8\n";
    out(kRuler, sizeof kRuler - 1);
    char line[128];
    int pos = 0;
    while (pos < len) {
        char cols[kCharCols + 1];
        int col = 0, i = pos;
        while (i < len && col < kCharCols) {
            unsigned char c = b[i];
            char esc = escapeOf(c);
            if (esc) {
                // An escape pair is not split across lines: with one column left the line ends
                // early and is padded, so a line may cover fewer than 80 bytes.
                if (kCharCols - col < 2) break;
                cols[col++] = '\\';
                cols[col++] = esc;
            } else {
                cols[col++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            }
            ++i;
        }
        while (col < kCharCols) cols[col++] = ' ';
        cols[kCharCols] = '\0';
        int l = snprintf(line, sizeof line, "%5d : %s :\n", pos + 1, cols);
        out(line, static_cast<size_t>(l));
        int shown = i - pos;
        const unsigned char* last = b + pos;
        pos = i;
        // Collapse repeats of a line that showed 80 bytes one column each.
        if (shown == kCharCols && len - pos > 2 * kCharCols && memcmp(b + pos, last, kCharCols) == 0 &&
            memcmp(b + pos + kCharCols, last, kCharCols) == 0) {
            l = snprintf(line, sizeof line, "%5d : ", pos + 1);
            out(line, static_cast<size_t>(l));
            while (len - pos >= kCharCols && memcmp(b + pos, last, kCharCols) == 0) pos += kCharCols;
            // pos is the 0-based start of what follows and so the 1-based number of the last
            // skipped byte. 400 equal letters give one line, then "81 : thru 400 same as last".
            // Unlike the hex dump, this run may reach the end.
            l = snprintf(line, sizeof line, " thru %5d same as last\n", pos);
            out(line, static_cast<size_t>(l));
        }
    }
}

bool isText(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\f' || c == '\t' || c == '\r' || c == '\n'; }

// Title line of a dump; without a title only ends an open line.
void titleLine(const char* title, int len, const char* ebcdic) {
    // A leading "#" of the title moves to the front of the whole line; other titles get "~" there.
    // An empty but non-null ebcdic string still selects the longer format and leaves two blanks
    // before the dashes.
    if (title) {
        bool stamped = title[0] == '#';
        if (ebcdic)
            logPrintf(stamped ? "#---- %s len=%d %s ----\n" : "~---- %s len=%d %s ----\n", stamped ? title + 1 : title,
                      len, ebcdic);
        else
            logPrintf(stamped ? "#---- %s len=%d ----\n" : "~---- %s len=%d ----\n", stamped ? title + 1 : title, len);
    } else if (!g.doLogNl) {
        logOut("\n", 1);
        g.doLogNl = 1;
    }
}

void endDump() {
    logOut("\n", 1);
    g.doLogNl = 1;
    // The start address in logHexAdrs holds for one dump; the early exits in dumpBegins clear it
    // too.
    logHexAdrs = 0;
    if (!(logCtrlFlgs & LOG_NOFLUSH)) logForceFlush();
}

// Opens the fallback file of an error block when no log is open; true when
// the caller must close it again.
bool openErrorFile() {
    // False means either that a log is already open and takes the block, or that no candidate
    // could be opened. In both cases closeErrorFile has nothing to close.
    if (g.fp) return false;
    const char* names[] = {(g.saveCtrl & LOG_NAMEOPT) ? g.logFname.c_str() : nullptr, "log/ERRORS", "log.ERRORS"};
    for (const char* n : names) {
        if (!n) continue;
        g.fp = fopen(n, "a");
        if (g.fp) break;
    }
    if (!g.fp) return false;
    g.noRing = true;
    g.doLogNl = 1;
    return true;
}

void closeErrorFile(bool opened, int32_t savedFlags) {
    // Flushing comes first, while g.fp still points to the file. The ring setting and flags are
    // put back only if openErrorFile opened the file.
    logForceFlush();
    if (!opened) return;
    fclose(g.fp);
    g.fp = nullptr;
    g.noRing = false;
    logCtrlFlgs = savedFlags;
}

}  // namespace
}  // namespace zlog

using zlog::g;

// Returns len even when nothing is written because of a null argument or a length of zero or less.
int dumpHex(FILE* fd, const void* pMem, int adrs, int len, const unsigned char* pXlate) {
    if (!fd || !pMem || len <= 0) return len;
    zlog::hexLines(zlog::fileSink(fd), static_cast<const unsigned char*>(pMem), adrs, len, pXlate);
    if (!(logCtrlFlgs & LOG_NOFLUSH)) fflush(fd);
    return len;
}

int dumpChar(FILE* fd, const void* pMem, int len) {
    if (!fd || !pMem || len <= 0) return len;
    zlog::charLines(zlog::fileSink(fd), static_cast<const unsigned char*>(pMem), len);
    if (!(logCtrlFlgs & LOG_NOFLUSH)) fflush(fd);
    return len;
}

// The title line of a logged dump and the cases that end it there (no memory,
// nothing to show); true when the lines of the dump are to follow.
static bool dumpBegins(const char* title, const void* pMem, int len, const char* kind) {
    zlog::titleLine(title, len, kind);
    if (!pMem) {
        zlog::logOut("<NULL> memory address\n", 22);
        g.doLogNl = 1;
        logHexAdrs = 0;
        return false;
    }
    // Counts four written bytes per dumped byte, so 100 bytes add 400. The cast comes before the
    // multiplication, which therefore cannot overflow an int.
    g.logWriteSinceTell += 4 * static_cast<int64_t>(len > 0 ? len : 0);
    if (len <= 0) {
        logHexAdrs = 0;
        return false;
    }
    return true;
}

int logDumpHex(const char* title, const void* pMem, int len) {
    if (!g.fp) return 0;
    const unsigned char* xlate = (logCtrlFlgs & LOG_EBCDIC) ? ebc2asc : nullptr;
    if (!dumpBegins(title, pMem, len, xlate ? "EBCDIC" : "")) return 1;
    const unsigned char* b = static_cast<const unsigned char*>(pMem);
    auto out = zlog::logSink();
    // Text is easier to read as characters, so untranslated data over 40 bytes without a start
    // address is scanned for its first non-text byte. Otherwise the dump is hex, counted from
    // logHexAdrs.
    if (len > 40 && logHexAdrs == 0 && !xlate) {
        int firstOther = 0;
        while (firstOther < len && zlog::isText(b[firstOther])) ++firstOther;
        if (firstOther == len) {
            zlog::charLines(out, b, len);
        } else if (firstOther >= 240) {
            // Rounds down to whole 80-byte lines: 250 text bytes give a split at 240. The hex part
            // starts at address 240, so its offsets still refer to the whole area.
            int split = firstOther / 80 * 80;
            zlog::charLines(out, b, split);
            zlog::hexLines(out, b + split, split, len - split, nullptr);
        } else {
            zlog::hexLines(out, b, 0, len, nullptr);
        }
    } else {
        zlog::hexLines(out, b, logHexAdrs, len, xlate);
    }
    zlog::endDump();
    return 1;
}

int logDumpChar(const char* title, const void* pMem, int len) {
    if (!g.fp) return 0;
    if (!dumpBegins(title, pMem, len, nullptr)) return 1;
    zlog::charLines(zlog::logSink(), static_cast<const unsigned char*>(pMem), len);
    zlog::endDump();
    return 1;
}

// Formats the message before any file is touched, cutting it at kErrMsgMax characters. It goes on
// through "%s", so percent signs in it are not interpreted again.
int logError(const char* fmt, ...) {
    char msg[zlog::kErrMsgMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    int32_t saved = logCtrlFlgs;
    bool opened = zlog::openErrorFile();
    logPrintf("\n");
    logPrintf("#ERROR Message:\n");
    logPrintf("%s", msg);
    logPrintf("\n");
    zlog::closeErrorFile(opened, saved);
    return 1;
}

int logDumpError(const char* title, const void* pMem, int len) {
    int32_t saved = logCtrlFlgs;
    bool opened = zlog::openErrorFile();
    logPrintf("\n");
    logPrintf("#ERROR DUMP:\n");
    logDumpHex(title, pMem, len);
    logPrintf("\n");
    zlog::closeErrorFile(opened, saved);
    return 1;
}

// Returns 0 just for a null root; a console file that cannot be opened still gives 1. An empty
// root means the current directory.
int logConsole(const char* root, const char* fmt, ...) {
    if (!root) return 0;
    std::string dir = root;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    char msg[zlog::kErrMsgMax + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    FILE* f = fopen((dir + "log/CONSOLE").c_str(), "a");
    if (!f) f = fopen((dir + "log.CONSOLE").c_str(), "a");
    if (!f) return 1;
    // Write through the log's own formatting into the console file.
    FILE* prevFp = g.fp;
    int prevFifo = g.fifoFd, prevNl = g.doLogNl;
    bool prevNoRing = g.noRing;
    // logPrintf writes to whatever g names, so the log's state is swapped for the console file.
    // The four saved fields must all go back afterwards, or later log output would go to a closed
    // file.
    g.fp = f;
    g.fifoFd = -1;
    g.noRing = true;
    g.doLogNl = 1;
    logPrintf("\n");
    logPrintf("# *** Zatrun Console Message ***\n");
    logPrintf("%s", msg);
    logPrintf("\n");
    fclose(f);
    g.fp = prevFp;
    g.fifoFd = prevFifo;
    g.noRing = prevNoRing;
    g.doLogNl = prevNl;
    return 1;
}

namespace {
bool errorLogActive = false;
}

// Refuses to start while any log is open, since both would share g. The result is nullptr on every
// refusal or failure.
FILE* logOpenError(const char* name, int hang) {
    if (g.fp || errorLogActive || !name) return nullptr;
    // One plain file name: never a path of its own.
    if (!*name || strchr(name, '/') || strcmp(name, "..") == 0) return nullptr;
    zatfiles(nullptr);
    std::string root = zatrunroot;
    if (root.empty()) return nullptr;
    // Drops one trailing slash; a root of "/" becomes empty and still yields "/log/<name>.err".
    if (root.back() == '/') root.pop_back();
    std::string path = root + "/log/" + name + ".err";
    logOptions("Ah");
    FILE* f = logOpen(path.c_str(), hang);
    if (!f) return nullptr;
    // Set only after a successful open, so logCloseError leaves alone a log that logOpenError did
    // not open.
    errorLogActive = true;
    logPrintf("\n");
    logPrintf("#Open log file for '%s'\n", name);
    return f;
}

void logCloseError() {
    if (!errorLogActive) return;
    errorLogActive = false;
    logPrintf("\n");
    logClose();
}

int logSaveFile(int append, const char* suffix) {
    if (!g.fp || !suffix) return 0;
    logPrintf("\n");
    // The copy below reads the file by name through its own descriptor, so text still buffered in
    // g.fp would be missing without this flush.
    logForceFlush();
    std::string target = g.realLogFname + ".";
    if (!append) {
        DATETIME dt;
        zlog::clockFn(&dt);
        char hm[16];
        // At 14:05 the target name is the real log name followed by ".14.05." and the suffix; with
        // append the time is left out.
        snprintf(hm, sizeof hm, "%02d.%02d.", static_cast<int>(dt.hours), static_cast<int>(dt.minutes));
        target += hm;
    }
    target += suffix;
    int in = open(g.logFname.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    // O_APPEND applies in both modes, so a second save to the same name adds to the first.
    // O_NOFOLLOW makes the open fail when the target is a symbolic link.
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        close(in);
        return 0;
    }
    char buf[8192];
    ssize_t n;
    // A short or failed write stops the copy and returns 0; what was already written stays in the
    // target.
    bool ok = true;
    while (ok && (n = read(in, buf, sizeof buf)) > 0) ok = write(out, buf, static_cast<size_t>(n)) == n;
    close(in);
    close(out);
    return ok ? 1 : 0;
}
