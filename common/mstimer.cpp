#include "common/mstimer.h"

#include <signal.h>
#include <sys/time.h>

namespace {

struct sigaction savedAlarmAction;

void restoreAlarmAction(int) { sigaction(SIGALRM, &savedAlarmAction, nullptr); }

}  // namespace

int alarmMs(int ms) {
  struct sigaction act = {};
  act.sa_handler = restoreAlarmAction;
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGALRM, &act, &savedAlarmAction) != 0) return -1;
  struct itimerval timer = {};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_usec = (ms % 1000) * 1000;
  if (ms < 0 || setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
    sigaction(SIGALRM, &savedAlarmAction, nullptr);
    return -1;
  }
  return ms;
}

int sleepMs(int ms) {
  // A zero timer is never armed: there would be nothing to wake us.
  if (ms == 0) return 0;
  // SIGALRM stays blocked from before the timer starts until we wait for it,
  // so an early alarm cannot be lost.
  sigset_t alarmOnly, previous;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarmOnly, &previous);
  int result = alarmMs(ms);
  if (result >= 0) {
    sigset_t waitMask = previous;
    sigdelset(&waitMask, SIGALRM);
    sigsuspend(&waitMask);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return result;
}
