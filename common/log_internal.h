// State shared by the log's source files (options and lines, files and ring,
// log server, dumps). Not for callers outside the log; tests use the clock
// hook and the state to check exact output.
#ifndef ZATWEB_COMMON_LOG_INTERNAL_H
#define ZATWEB_COMMON_LOG_INTERNAL_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/datetime.h"

namespace zlog {

constexpr int64_t kDefaultRing = 31457280;       // 30 MB
constexpr int64_t kDefaultOverSize = 209715200;  // 200 MB
constexpr int kMsgMax = 2198;                    // longest message written
constexpr int kErrMsgMax = 767;                  // longest error-block message

struct LogState {
    int32_t saveCtrl = 0;          // option word accumulated by all option strings
    std::string saveOptions;       // option strings given so far (at most 63 chars)
    std::string tag;               // tag after the cycle marker
    std::string tod;               // current line prefix
    std::string today = "mmm dd, yyy";
    int indent = 0;                // length of the last full prefix
    int offset = 0;                // hanging indent, 0..30
    int cycle = 0;                 // ring passes so far
    int doLogNl = 0;               // last message ended a line
    int logTimeAt = 0;             // abbreviated stamps left
    bool traceMode = false;        // option "G" or COB_SET_TRACE

    std::string logFname = "log.error";
    std::string saveLogFname;
    std::string realLogFname;
    int64_t logSize = kDefaultRing;
    // The ring the options asked for: what a server this process starts
    // keeps, also after this process, as a writer, has set logSize to 0.
    int64_t serverRing = kDefaultRing;
    int64_t logOverSize = kDefaultOverSize;
    int64_t logSeekPoint = 0;
    int64_t logCurrentSize = 0;
    int64_t logWriteSinceTell = 0;
    int keepCopies = 16;
    bool bKeepOld = false;

    FILE* fp = nullptr;            // the open log stream
    bool adopted = false;          // stream came from option "#"
    bool noRing = false;           // temporary stream of an error block: no ring, no guard
    bool inRing = false;           // writing the ring's own lines

    // Log server
    int fifoFd = -1;               // descriptor of the FIFO while writing to a server
    pid_t primaryPid = 0;          // the process that forked the server
    // True only in the process that forked the server, never in its children.
    bool bPrimary() const { return primaryPid != 0 && primaryPid == getpid(); }
    bool inServer = false;         // this process is the server
    std::string logSpecialName;    // directory from LOGPRINTSPECIAL
    // How long a writer waits for the server to read the FIFO: milliseconds,
    // counted as the 10 ms pauses between its tries (tests lengthen it).
    int readerWaitMs = 5000;

    // Operator's channel (logOperatorChannel)
    std::string operatorIdent;     // syslog ident; empty: no channel
    std::string operatorFallback;  // file for when no log is open
};

extern LogState g;

// Clock used for every time stamp; tests replace it to get fixed output.
extern time_t (*clockFn)(DATETIME*);

extern const char* const kMonth[13];  // "Jan" .. "Dec", 1-based

// Builds the time prefix into g.tod (and g.today, g.indent).
void logTime();
// The time part of a prefix for option word `word` ("hh:mm:ss ", "MM/DD hh:mm "
// or "hh:mm:ss.hh "), written to out without a NUL; returns its length. Safe
// in a signal handler.
constexpr size_t kStampMax = 16;
size_t stampText(char* out, int32_t word, const DATETIME& dt);
// The cycle marker that starts a prefix ("", " ", "A" or "B").
std::string cycleMarker();
// Ring size as written in cycle lines: "%ldK" or "%ldM".
std::string ringText(int64_t size);
// Rotates the older copies of g.logFname.
void makeKeep();
// Writes raw bytes to the log (to the server in server mode).
void logOut(const char* p, size_t n);
// Accounts bytes written for the ring and refreshes the known size.
void countWritten(int64_t n, bool ok);
// Current known size of the log file.
inline int64_t knownSize() { return g.logCurrentSize + g.logWriteSinceTell; }

// Drops the preparation of logSignalLine (the log is being closed).
void forgetSignalLine();

// Log server (log_server.cpp)
// Joins or starts the server for g.logFname. Returns true when server mode
// decided the result (g.fp set, or no log), false to fall back to a plain file.
bool serverOpen();
// Sends a control record ("OPEN ", "CLOSE" or "CYCLE") for this process.
void serverRecord(const char* kind);
// Writes message bytes to the server; on a vanished server reconnects once.
void fifoWrite(const char* p, size_t n);
// Pid file and FIFO names for the current log.
std::string makeSpecial(const char* kind);

// Server core, a pure function of its input for tests: feeds data read from
// the FIFO and gets text and records out.
struct RecordSink {
    virtual ~RecordSink() = default;
    virtual void text(const char* p, size_t n) = 0;
    virtual void record(char kind, int pid) = 0;  // 'O', 'C' or 'Y'
};
class RecordScanner {
public:
    // Scans buf[0..n); whole records go to the sink, everything else is text.
    // A possible record cut off at the end is kept for the next call.
    void feed(const char* buf, size_t n, RecordSink& sink);
    // Gives a kept tail out as text (no more data is coming for now).
    void drain(RecordSink& sink);
private:
    std::string held_;
};

// Finds "compress" in the absolute directories of PATH; empty when absent.
std::string findCompress();
// Runs compress -f on name without a shell, output discarded; waits for it.
void runCompress(const std::string& name);

}  // namespace zlog

#endif
