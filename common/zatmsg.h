// Client side of the transaction monitor's message protocol over System V
// message queues.
//
// A message carries a type (the recipient's process id), a 24-byte header and
// up to 512 bytes of parameters. The header is the monitor's record in the
// processor's own byte order, at fixed offsets after the type:
//
//   0 pid  4 qid  8 mid  12 func  14 subfunc  16 prms  18 len  20 index  24 text
//
// Each parameter is an 8-byte descriptor: size (u16) and type (u16) in the
// processor's order, then a 32-bit data word. Only a number in the data word
// is big-endian (a short in its first two bytes, an int in all four); a
// character is its first byte; a string's offset is in the processor's order.
// An inline string follows its descriptor, padded to 4 bytes; a string of more
// than 65000 bytes has an 8-byte block after its descriptor (size and offset
// in the I/O buffer, processor's order).
//
//   zatMsgSetMonitor(monitorQ, monitorPid, myQ);
//   zatmsg m;
//   initMsg(&m);
//   putPrmInt(&m, 42);
//   putPrmStr(&m, "name", -1);
//   m.func = 12;
//   int status = zatSendChkR(&m);   // m now holds the confirmation
//
// The library's contract with the monitor, where the monitor's protocol
// leaves it to the client:
// - Requests go to the monitor named by zatMsgSetMonitor: typed with its
//   process id, on its queue, carrying this process's id and reply queue.
//   The confirmation is the message of this process's type on the reply queue
//   that comes from the monitor's process id with the request's function code;
//   other messages received while waiting are logged and dropped. The monitor
//   answers a process's requests in turn.
// - A confirmation's first parameter, when it is an int, is the monitor's
//   status: 0 done, anything else the monitor's error. A confirmation without
//   one counts as done.
// - Shared buffers are page runs of the monitor's memory units (shmunit.h).
//   The library asks for them with the function codes ZATF_IO_BUFFER and
//   ZATF_CDA_BUFFER, each with one int parameter: the size wanted (0: the
//   buffer as it is). The confirmation holds the status, then the unit, the
//   offset in the unit and the size of the buffer (ints). A buffer that grows
//   may move; the monitor keeps its content.
// - The monitor's local memory area is unit VMU_LOCAL; setBaseLvmu tells the
//   library where it is mapped in this process (setupVmu gives its size).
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

// Function codes of the requests that the library sends by itself.
enum {
    ZATF_IO_BUFFER = 60,    // (int size) -> status, unit, offset, size of the I/O buffer
    ZATF_CDA_BUFFER = 61,   // (int size) -> status, unit, offset, size of the CDA buffer
    ZATF_CDA_FORWARD = 62,  // (int length) -> status: the CDA goes on to the next program
};

enum { VMU_LOCAL = 1 };    // the unit that holds the monitor's local memory area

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
// len below 0: the text and its NUL. With the local memory area set, a string
// whose padded length is below 24 goes inline when it fits, one inside the
// local area goes as its offset (type 4), and any other is copied into the
// I/O buffer at the message's index (type 5, or 10 above 65000 bytes), the
// buffer first grown by a request to the monitor to index + len + 256 when
// too small. Without the local area the string must fit inline.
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
// Offset of a string in the local area (type 3 with an offset, 4) or the I/O
// buffer (5, 10); -1.
int32_t getPrmAdrs(const zatmsg* msg, int i);
// Address of an inline string's bytes, or null.
const void* getPrmPtr(const zatmsg* msg, int i);
// Address of a string wherever it lies (inline, local area, I/O buffer), checked
// against the bounds of that memory; null when it cannot be reached.
const void* getPrmSafePtr(const zatmsg* msg, int i);
void dumpTipMsg(const char* title, const zatmsg* msg);

// ---- Wire form ----
// Writes the body as msgsnd takes it after the type; returns its length.
int zatmsgPack(const zatmsg* msg, unsigned char* body);
// Reads a received body of n bytes; false (logged) when n is not len+24 or
// len+28 or the header is out of range.
bool zatmsgUnpack(const unsigned char* body, int n, long type, zatmsg* msg, const char* file, int line);

// ---- The monitor ----
// Requests go to monitorPid on monitorQid; confirmations come back on replyQid.
void zatMsgSetMonitor(int monitorQid, pid_t monitorPid, int replyQid);

// ---- Sending and receiving ----
// msgsnd with up to 51 attempts while the queue is full or the call is
// interrupted; 0 or -1 (recorded in the history).
int sndmsg(int qid, const zatmsg* msg, bool wait);
// Sends, reporting and then retrying with waiting sends under an alarm: the
// caller's when it rings within 45 s, else one of 45 s, the caller's alarm
// then given back with the time it had left. A removed queue ends the process
// in sendResponse unless returnOnError is set.
int sendResponse(int qid, zatmsg* msg);
int sendReqQid(int qid, zatmsg* msg);
void setMsgReturnOnError(bool on);
// sendReqQid to the monitor, msg addressed as a request (recipient, sender,
// reply queue). 0, or -1 (also without a monitor).
int sendReq(zatmsg* msg);
// Waits for a message of this process's type; 0, or the signal that came first.
int recvConf(int qid, zatmsg* msg);
// 0, a signal number, -1 (time-out after secs > 0), -2 (none and !wait), -3 (error).
int recvIndication(int qid, zatmsg* msg, bool wait, int secs);
// Sends msg to process toPid on qid with replies expected on myQid, then
// receives until the confirmation from toPid with the same function code
// arrives (into msg). Signals that arrive meanwhile are recorded and the wait
// goes on, except an alarm or a shutdown signal (SIGTERM, SIGUSR2), which
// ends it; the confirmation that still comes for such a request is dropped
// when a later wait receives it, not taken for another request's, and a wait
// that ends holding a confirmation that may be an earlier request's fails as
// one that ran out. 0, the signal that ended the wait, or -1; msg holds the
// confirmation only on 0.
int zatSendRcv(int qid, long toPid, zatmsg* msg, int myQid);

// The request calls to the monitor. All send with sendReq.
//   zatSend      does not wait: 0, or -1 when the request could not be sent.
//   zatSendChk   waits for the confirmation (as zatSendRcv) and checks its
//                status; msg stays as it was. Returns the status (0 done, else
//                the monitor's error, logged), or -1 when no confirmation came:
//                the request could not be sent, or an alarm or shutdown signal
//                ended the wait (logged; the signal stays recorded for waitsig).
//   zatSendChkR  as zatSendChk, the confirmation replacing msg.
//   apiSend      for a program the monitor did not start: refuses (-1,
//                logged) when the monitor process is gone, else zatSendChkR.
//   blockedSend  zatSendChkR with every signal but SIGALRM and the fault
//                signals held until it returns, so only the alarm ends the
//                wait (signals recorded before the call do not); held signals
//                are delivered afterwards. Bound it with setAlarm.
int zatSend(zatmsg* msg);
int zatSendChk(zatmsg* msg);
int zatSendChkR(zatmsg* msg);
int apiSend(zatmsg* msg);
int blockedSend(zatmsg* msg);

// ---- Shared buffers ----
// The monitor's local memory area (unit VMU_LOCAL) is mapped at base (null:
// not mapped). Strings inside it are passed by offset.
void setBaseLvmu(void* base);
// The I/O buffer of this process, asked of the monitor and mapped on first
// use; null when there is none. *size (when given) gets its size.
void* getIoBuffer(uint32_t* size);
// Asks the monitor for an I/O buffer of at least size bytes (it may move) and
// maps it. 0, or -1.
int setIoBufferSize(uint32_t size);
void unmapIoBuffer();
// The same for the CDA buffer.
void* getCdaBuffer(uint32_t* size);
int setCdaBufferSize(uint32_t size);
void unmapCdaBuffer();
// A copy of the CDA buffer's content in this process's own memory (valid
// until the next call or unmapCdaBuffer); null when there is no CDA buffer.
const void* getCdaLocal(uint32_t* size);
// Puts len bytes of data (when given) into the CDA buffer, growing it when
// too small, and asks the monitor to pass the first len bytes on to the next
// program (ZATF_CDA_FORWARD). Returns the status as zatSendChk does.
int passCdaForward(const void* data, uint32_t len);

// ---- Signals ----
// The last 8 signals received, read from rd up to wr; both count modulo 16.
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
// Name of a function code for log lines, blank-padded to 10: the monitor's
// name table for codes 1 to 259 (this library carries no names, so every code
// gives "dF#<code>"), upper-cased for a negative code. Three buffers are used
// in turn, so three names can go into one message.
const char* funcName(int code);
void reportOnQue(int qid);
// Logs "#<tag> <text>" and appends a dated line to the history file.
void printHistory(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setMsgDbgOn();
void setMsgDbgOff();
void setLogMsgsOn(bool on);

#endif
