// Client side of the transaction monitor's message protocol over System V
// message queues.
//
// A message carries a type (the recipient's process id), a 24-byte header and
// up to 512 bytes of parameters. On the queue the header fields are big-endian
// at fixed offsets after the type:
//
//   0 pid  4 qid  8 mid  12 func  14 subfunc  16 prms  18 len  20 index  24 text
//
// Each parameter is an 8-byte descriptor (size u16, type u16, data u32, all
// big-endian); an inline string follows its descriptor, padded to 4 bytes.
//
//   zatmsg m;
//   initMsg(&m);
//   putPrmInt(&m, 42);
//   putPrmStr(&m, "name", -1);
//   m.func = 12;
//   int rc = zatSendRcv(monitorQ, monitorPid, &m, myQ);   // m now holds the reply
#ifndef ZAT_COMMON_ZATMSG_H
#define ZAT_COMMON_ZATMSG_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>

enum {
    ZATMSG_HDR = 24,        // header bytes after the type
    ZATMSG_TEXT = 512,      // parameter area
    ZATMSG_MAX = 536,       // largest message after the type
    ZATMSG_PRM_LIMIT = 504, // parameters are appended while len is below this
    ZATMSG_BIG = 65000,     // strings longer than this travel as type 10
};

enum {
    PRM_CHAR = 0, PRM_SHORT = 1, PRM_INT = 2, PRM_STR = 3,
    PRM_STR_LOCAL = 4, PRM_STR_IO = 5, PRM_STR_BIG = 10,
};

struct zatmsg {
    long pri;          // message type: the recipient's process id
    int32_t pid;       // sender
    int32_t qid;       // queue on which the sender expects the reply
    int32_t mid;       // message id (the sender's segment)
    int16_t func;      // function code
    int16_t subfunc;
    int16_t prms;      // number of parameters
    int16_t len;       // bytes of text in use
    int32_t index;     // bytes this message uses in the shared I/O buffer
    unsigned char text[ZATMSG_TEXT];
};

// ---- Building and reading ----
void initMsg(zatmsg* msg);
// Each returns 0, or -1 when the parameter does not fit.
int putPrmChar(zatmsg* msg, char c);
int putPrmShort(zatmsg* msg, int16_t v);
int putPrmInt(zatmsg* msg, int32_t v);
int putPrmLong(zatmsg* msg, int32_t v);  // the data word holds 32 bits
// len below 0: the text and its NUL.
int putPrmStr(zatmsg* msg, const void* data, int len);

int getNumPrms(const zatmsg* msg);
// The i-th (1-based) descriptor inside text, or null when there is none or
// the parameter area is damaged.
const unsigned char* getPrm(const zatmsg* msg, int i);
int getPrmLen(const zatmsg* msg, int i);   // 1, 2, 4, or the string's size; -1
int getPrmType(const zatmsg* msg, int i);  // strings of every kind report PRM_STR; -1
char getPrmChar(const zatmsg* msg, int i);
int16_t getPrmShort(const zatmsg* msg, int i);
int32_t getPrmInt(const zatmsg* msg, int i);
int32_t getPrmLong(const zatmsg* msg, int i);
// Copies up to size bytes of a string parameter; returns the count or -1.
int getPrmStr(const zatmsg* msg, int i, void* out, int size);
// As getPrmStr with a NUL added (at most size-1 bytes).
int getPrmStrsz(const zatmsg* msg, int i, char* out, int size);
// Offset of a string in the local area (type 4) or I/O buffer (5, 10); -1.
int32_t getPrmAdrs(const zatmsg* msg, int i);
// Address of an inline string's bytes, or null.
const void* getPrmPtr(const zatmsg* msg, int i);
// Address of a string wherever it lies (inline, local area, I/O buffer), checked
// against the bounds of that memory; null when it cannot be reached.
const void* getPrmSafePtr(const zatmsg* msg, int i);
void dumpTipMsg(const char* title, const zatmsg* msg);

// ---- Shared memory the strings may lie in ----
// The monitor's local memory area as mapped in this process (null: none).
void setBaseLvmu(void* base, uint32_t size);
// The shared I/O buffer as mapped in this process (null: none).
void setIoBufferArea(void* base, uint32_t size);

// ---- Wire form ----
// Writes type and body as msgsnd takes them; returns the body's length.
int zatmsgPack(const zatmsg* msg, unsigned char* body);
// Reads a received body of n bytes; false (logged) when n is not len+24 or
// len+28 or the header is out of range.
bool zatmsgUnpack(const unsigned char* body, int n, long type, zatmsg* msg, const char* file, int line);

// ---- Sending and receiving ----
// msgsnd with up to 51 attempts while the queue is full or the call is
// interrupted; 0 or -1 (recorded in the history).
int sndmsg(int qid, const zatmsg* msg, bool wait);
// Sends, reporting and then retrying with waiting sends under a 45 s alarm.
// A removed queue ends the process in sendResponse unless returnOnError is set.
int sendResponse(int qid, zatmsg* msg);
int sendReqQid(int qid, zatmsg* msg);
void setMsgReturnOnError(bool on);
// Waits for a message of this process's type; 0, or the signal that came first.
int recvConf(int qid, zatmsg* msg);
// 0, a signal number, -1 (time-out after secs > 0), -2 (none and !wait), -3 (error).
int recvIndication(int qid, zatmsg* msg, bool wait, int secs);
// Sends msg to process toPid on qid with replies expected on myQid, then
// receives until the confirmation from toPid with the same function code
// arrives (into msg). 0, a signal number, or -1.
int zatSendRcv(int qid, long toPid, zatmsg* msg, int myQid);

// ---- Signals ----
struct ZatSigRecord {
    volatile sig_atomic_t ring[8];
    volatile sig_atomic_t rd, wr;
    volatile sig_atomic_t alarm;
    volatile sig_atomic_t shutdown;  // SIGTERM or SIGUSR2
    volatile sig_atomic_t hangup;    // SIGHUP, SIGPIPE or SIGTERM
    volatile sig_atomic_t childPid;  // last child reaped and its status
    volatile sig_atomic_t childStatus;
};
extern ZatSigRecord zatSig;

int zatcatchsig(int sig);          // record sig in the ring
int zatcatchcld();                 // reap children on SIGCHLD
int zattablesig(const int* sigs);  // zatcatchsig for a list ended by 0
int resetsig(int sig);             // default action again
// Next recorded signal, 0 when none (with wait, pauses first when none).
int waitsig(bool wait);
void setAlarm(int secs);           // arms the alarm; drops recorded alarms
void resetAlarm();
bool pidAlive(pid_t pid);

// ---- Diagnostics ----
// "dF" name of a function code, blank-padded to 10; three buffers used in turn.
const char* funcName(int code);
void reportOnQue(int qid);
// Logs "#<tag> <text>" and appends a dated line to the history file.
void printHistory(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setMsgDbgOn();
void setMsgDbgOff();
void setLogMsgsOn(bool on);

#endif
