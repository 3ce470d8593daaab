// The one log line a signal handler may write before it ends the process:
// no stdio, no lock, no allocation, one write(2).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/log.h"
#include "common/log_internal.h"

namespace {

// Set down by the main flow before a wait, read by the handler.
struct Prepared {
    int fd = -1;
    char lead[64] = {};  // a newline when the last message ended no line, the cycle marker and the tag
    size_t leadLen = 0;
    int32_t word = 0;    // the option word, for the form of the time
    long utcOffset = 0;
};
Prepared prepared;
volatile sig_atomic_t ready = 0;

}  // namespace

void zlog::forgetSignalLine() { ready = 0; }

void logSignalLinePrepare() {
    ready = 0;
    if (!zlog::g.fp) return;
    const zlog::LogState& g = zlog::g;
    std::string lead = std::string(g.doLogNl ? "" : "\n") + zlog::cycleMarker() + g.tag;
    if (lead.size() > sizeof prepared.lead) lead.resize(sizeof prepared.lead);
    prepared.fd = g.fifoFd >= 0 ? g.fifoFd : fileno(g.fp);
    memcpy(prepared.lead, lead.data(), lead.size());
    prepared.leadLen = lead.size();
    prepared.word = g.saveCtrl;
    const time_t now = time(nullptr);
    struct tm local;
    prepared.utcOffset = localtime_r(&now, &local) ? local.tm_gmtoff : 0;
    ready = 1;
}

void logSignalLine(const char* text) {
    if (!ready) return;
    const int saved = errno;
    char line[256];
    size_t n = prepared.leadLen;
    memcpy(line, prepared.lead, n);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    DATETIME dt;
    datetimeFromOffset(&dt, ts.tv_sec, ts.tv_nsec / 1000, prepared.utcOffset);
    n += zlog::stampText(line + n, prepared.word, dt);
    for (; *text && n < sizeof line; ++text) line[n++] = *text;
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(prepared.fd, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    errno = saved;
}
