// Process-wide log of every zatweb program.
//
// A program hands the log an option string (logOptions), opens it (logOpen)
// and writes printf-style messages (logPrintf). The first character of a
// message picks the line prefix: '#' starts a time-stamped entry, '~' starts
// an entry carrying the tag only, anything else continues the current entry.
// Option letters set bits of logCtrlFlgs, which callers test before writing
// optional messages. In log-server mode ("p", "P" or LOGPRINTSPECIAL) all
// processes write into one FIFO and a detached server writes the file.
//
// The routines never throw; they report failure by return value.
#ifndef ZATWEB_COMMON_LOG_H
#define ZATWEB_COMMON_LOG_H

#include <cstdint>
#include <cstdio>

// Bits of logCtrlFlgs tested by callers.
enum : int32_t {
    LOG_OPEN_BIT = 0x1,        // a log is open
    LOG_WARN = 0x2,            // "w": warnings
    LOG_DEBUG = 0x8,           // "d": debug messages
    LOG_TRACE = 0x10,          // "t": trace messages
    LOG_SECONDS = 0x40,        // "h": time with seconds and hundredths
    LOG_NOFLUSH = 0x80,        // "F": no flush after each message
    LOG_REQTRACE = 0x100,      // "c", "d": request trace lines
    LOG_OFF = 0x200,           // "f": logging off
    LOG_KEEPBIT = 0x1000,      // "k": survives logClose
    LOG_NAMEOPT = 0x2000,      // "o": the name came from the options
    LOG_APPEND = 0x4000,       // "A", "#": append mode, no ring, no guard
    LOG_HMS = 0x8000,          // "T": time as hh:mm:ss
    LOG_EBCDIC = 0x10000,      // "E": dumps translate from EBCDIC
    LOG_COMPRESS = 0x20000,    // "Z": compress on close
    LOG_SERVER = 0x40000,      // "p", "P": log-server mode
    LOG_SOCKDUMP = 0x80000,    // "S": socket message dumps
};

extern int32_t logCtrlFlgs;   // control word; 0x80 before a log is open
extern int logTimeInterval;   // stamped lines after a full time that get " ..."
extern int logTimeSec;        // non-zero: seconds and hundredths in the time
extern int logHexAdrs;        // address the next hex dump prints first

// Options and messages.
void logOptions(const char* opts);
int logPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logForceFlush();
FILE* logGetFILE();
const char* logGetFname();

// For a signal handler that ends the process. logSignalLinePrepare, called
// by the main flow before a wait (and again before the next one), notes where
// the log goes; logSignalLine then writes text as a "#" line with the time of
// the call, in one write(2): no stdio, no lock, no allocation. It writes
// nothing when no log was open at the last preparation or the log has been
// closed since.
void logSignalLinePrepare();
void logSignalLine(const char* text);

// Files.
FILE* logOpen(const char* name, int hang);
void logClose();
FILE* logReOpen();
void logCyclePoint();

// Log server: store dir as the server directory, apply "P" and export
// LOGPRINTSPECIAL so that children join the same server.
void logSpecial(const char* dir);

// The operator's channel, for what keeps a program from starting or from
// logging, told where a deployment looks when the log itself cannot take
// it.  With an ident set (a program sets it once, early), logOperator
// writes each line of its text to syslog (facility daemon) under ident and,
// while no log is open, appends it to the fallback file when one is given
// and can be written.  The log's own failures to open its file, FIFO or
// server go there too.  Without an ident logOperator does nothing; standard
// error and an open log are the caller's.
void logOperatorChannel(const char* ident, const char* fallback);
void logOperator(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Dumps. dumpHex and dumpChar write to any stream; the log* forms write a
// titled dump into the log and return 0 when no log is open, else 1.
// pXlate, when given, is a 256-byte table applied before bytes are shown.
int dumpHex(FILE* fd, const void* pMem, int adrs, int len, const unsigned char* pXlate);
int dumpChar(FILE* fd, const void* pMem, int len);
int logDumpHex(const char* title, const void* pMem, int len);
int logDumpChar(const char* title, const void* pMem, int len);

// Error blocks: into the open log, or appended to "log/ERRORS" (else
// "log.ERRORS") when none is open. Both return 1.
int logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int logDumpError(const char* title, const void* pMem, int len);

// Rarely used: console message under root, per-name error log, copy of the log.
int logConsole(const char* root, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
FILE* logOpenError(const char* name, int hang);
void logCloseError();
int logSaveFile(int append, const char* suffix);

#endif
