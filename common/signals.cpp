/*
 * Installs signal handlers and blocks or unblocks signals through sigaction and sigprocmask.
 * actionFor chooses the flags for both families of installers, and listToSet turns their variadic
 * signal lists, which must end in 0, into sets. The zatsetsig pair goes through install, which
 * clears zatMsgJumpArmed before the handler is replaced, even if sigaction then fails, and returns
 * the former handler or SIG_ERR.
 */
#include "common/signals.h"

#include <cstdarg>
#include <initializer_list>

volatile sig_atomic_t zatMsgJumpArmed = 0;

namespace {

bool isRoutine(SigRoutine handler) { return handler != SIG_DFL && handler != SIG_IGN; }

// The action for a handler: routines get SA_SIGINFO (and SA_NOCLDSTOP for
// SIGCHLD), default and ignore get nothing.
struct sigaction actionFor(int sig, SigRoutine handler, bool infoForAlarm) {
  struct sigaction act = {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = handler;
  if (isRoutine(handler)) {
    if (sig != SIGALRM || infoForAlarm) act.sa_flags |= SA_SIGINFO;
    if (sig == SIGCHLD) act.sa_flags |= SA_NOCLDSTOP;
  }
  return act;
}

// Collects the 0-terminated list that starts with `first`.
sigset_t listToSet(int first, va_list ap) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = first; sig != 0; sig = va_arg(ap, int)) sigaddset(&set, sig);
  return set;
}

int changeMask(int how, const sigset_t& set) { return sigprocmask(how, &set, nullptr); }

}  // namespace

int gosSigHandler(int sig, SigRoutine handler, ...) {
  struct sigaction act = actionFor(sig, handler, false);
  if (isRoutine(handler)) {
    va_list ap;
    va_start(ap, handler);
    // A routine must be followed by a list, if only a single 0; for SIG_DFL and SIG_IGN no further
    // argument is read.
    act.sa_mask = listToSet(va_arg(ap, int), ap);
    va_end(ap);
  }
  return sigaction(sig, &act, nullptr);
}

int gosHoldSigs(int sig, ...) {
  va_list ap;
  va_start(ap, sig);
  const int rc = changeMask(SIG_BLOCK, listToSet(sig, ap));
  va_end(ap);
  return rc;
}

int gosRelseSigs(int sig, ...) {
  va_list ap;
  va_start(ap, sig);
  const int rc = changeMask(SIG_UNBLOCK, listToSet(sig, ap));
  va_end(ap);
  return rc;
}

int gosSigHold(int sig) { return gosHoldSigs(sig, 0); }

int gosSigRelse(int sig) { return gosRelseSigs(sig, 0); }

int gosSigRaise(int sig) { return raise(sig); }

namespace {

SigRoutine install(int sig, SigRoutine handler, bool held) {
  zatMsgJumpArmed = 0;
  struct sigaction act = actionFor(sig, handler, true);
  // While a held routine runs, other signals wait until it returns.
  if (held && isRoutine(handler)) act.sa_mask = allButFaults();
  struct sigaction old = {};
  if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

}  // namespace

SigRoutine zatsetsig(int sig, SigRoutine handler) { return install(sig, handler, false); }

SigRoutine zatsetsigHeld(int sig, SigRoutine handler) { return install(sig, handler, true); }

sigset_t allButFaults() {
  sigset_t set;
  sigfillset(&set);
  // A fault raised by the running code cannot usefully wait: POSIX leaves the result undefined
  // when such a signal is blocked.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGABRT}) sigdelset(&set, sig);
  return set;
}
