// Installing signal handlers and blocking or unblocking signals.
#ifndef ZAT_COMMON_SIGNALS_H
#define ZAT_COMMON_SIGNALS_H

#include <csignal>

using SigRoutine = void (*)(int);

// Set while the message layer waits to jump back into a blocked receive;
// zatsetsig clears it.
extern volatile sig_atomic_t zatMsgJumpArmed;

// Installs handler for sig; the signals listed after it (ended by 0) are
// blocked while it runs. A routine gets SA_SIGINFO (except for SIGALRM) and,
// for SIGCHLD, SA_NOCLDSTOP; SIG_DFL and SIG_IGN get no mask and no flags.
// Returns 0 or the failing call's result.
int gosSigHandler(int sig, SigRoutine handler, ...);

// Block or unblock the signals listed (ended by 0) in the process's mask.
int gosHoldSigs(int sig, ...);
int gosRelseSigs(int sig, ...);
int gosSigHold(int sig);
int gosSigRelse(int sig);
int gosSigRaise(int sig);

// Installs handler with an empty mask (a routine gets SA_SIGINFO, and for
// SIGCHLD also SA_NOCLDSTOP) and returns the previous handler. Also clears
// the message layer's jump flag.
SigRoutine zatsetsig(int sig, SigRoutine handler);

// As zatsetsig, but every signal except the faults (allButFaults) is blocked
// while the handler runs, so that no second signal breaks into it: for the
// message layer's own handlers, which record a signal and may jump.
SigRoutine zatsetsigHeld(int sig, SigRoutine handler);

// Every signal but those of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS,
// SIGABRT), which must reach the crash handler whatever is blocked.
sigset_t allButFaults();

#endif
