// A worker that refuses to start waits a moment before it ends, so that its
// supervisor does not restart it in a tight loop; meanwhile it answers what
// reaches it with 503, so that no browser waits on a pool that cannot serve.
#include <sys/time.h>

#include <csignal>

#include "ZwApp.h"
#include "zpage/zpage.h"

namespace {

// The page says what the browser's user can do; why the start was refused
// is in the log.
const char kUnavailable[] =
    "The gateway is not available at the moment. Please try again in a few minutes.";

volatile sig_atomic_t pauseOver = 0;

// A wait in accept gives up, without taking a connection, when a signal
// interrupts it after zPageStopAccept; the timer repeats, since a signal
// that comes just before the wait begins is not seen there.
void onPauseOver(int) {
    pauseOver = 1;
    zPageStopAccept();
}

void setTimer(unsigned seconds, long repeatMicros) {
    struct itimerval t = {};
    t.it_value.tv_sec = seconds;
    t.it_interval.tv_usec = repeatMicros;
    setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

void zwgw::AnswerUnavailableFor(unsigned seconds) {
    struct sigaction alarm = {}, before;
    alarm.sa_handler = onPauseOver;
    sigemptyset(&alarm.sa_mask);
    alarm.sa_flags = 0;   // no SA_RESTART: the wait in accept must end
    sigaction(SIGALRM, &alarm, &before);
    pauseOver = 0;
    setTimer(seconds, 200000);
    while (!pauseOver && zPageAccept()) {
        zPageErrorResponse(503, kUnavailable);
        zPageFinish();
    }
    setTimer(0, 0);
    sigaction(SIGALRM, &before, nullptr);
}
