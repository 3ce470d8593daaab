// What the files of the message client share: where the monitor's memory
// areas are mapped in this process, and how waits learn of signals.
#ifndef ZAT_COMMON_ZATMSG_INTERNAL_H
#define ZAT_COMMON_ZATMSG_INTERNAL_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>

struct zatmsg;

namespace zatmsg_detail {

struct Area {
    unsigned char* base = nullptr;  // null: not mapped
    uint32_t size = 0;
};

// The monitor's local memory area as set by setBaseLvmu.
Area localArea();
// The I/O buffer as mapped now (nothing is asked of the monitor).
Area ioArea();
// The I/O buffer with room for `need` bytes: asked of the monitor, or grown
// by a request to `grow` bytes when too small. An empty area when that fails.
Area ioBufferFor(uint32_t need, uint32_t grow);

// Counts of the alarms, and of the signals that end a wait for a
// confirmation (the alarm, SIGTERM, SIGUSR2), received so far; a wait notes
// one when it begins and ends when it changes. lastStopSignal is the latest
// of the latter.
int alarmsSoFar();
int stopsSoFar();
int lastStopSignal();
// Drops recorded alarms from the signal ring and clears the alarm flag.
void forgetRecordedAlarms();
// Called by the handlers after recording a signal: jumps back into a receive
// that waits and has not yet taken a message.
void jumpIntoReceive();
// Waits on qid for a message of this process's type until one comes (0) or
// an alarm or shutdown signal arrives after stopsAtStart (that signal); -1 on
// an error (logged).
int receiveReply(int qid, zatmsg* msg, int stopsAtStart);
// Takes a message of this process's type that is queued on qid already: 0,
// or -1 when there is none (or a shutdown signal came).
int takeQueued(int qid, zatmsg* msg);

// The library's own bound of a wait, in seconds.
constexpr int kWaitBound = 45;

// How long after its request an owed confirmation is given up, and half of
// how long before what a lost one left is forgotten (kWaitBound; tests
// shorten it).
void setOwedLifetime(int secs);

// Bounds a wait by an alarm. A caller's alarm that rings within `secs`
// bounds it as it stands; otherwise the library's own alarm of `secs` does,
// and the caller's is given back afterwards with the time it had left.
class WaitBound {
public:
    explicit WaitBound(int secs);
    ~WaitBound();
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;
    // Whether an alarm (the caller's or the library's) rang since the bound began.
    bool rang() const;

private:
    const int alarmsAtStart_;
    itimerval callers_ = {};
    bool own_ = true;
    timespec start_ = {};
};

}  // namespace zatmsg_detail

#endif
