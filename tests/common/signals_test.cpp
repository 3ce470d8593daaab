/*
 * Checks the signal wrappers against the kernel's own view: handlers go in through gosSigHandler
 * or zatsetsig, and current and blocked read back the disposition and the mask. Both tests change
 * process-wide state, so each saves the old dispositions first and puts them back at its end. In
 * the second test onSignal reports a delivery through caught.
 */
#include "common/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

volatile sig_atomic_t caught = 0;
void onSignal(int sig) { caught = sig; }
void otherHandler(int) {}

struct sigaction current(int sig) {
  struct sigaction act = {};
  sigaction(sig, nullptr, &act);
  return act;
}

bool blocked(int sig) {
  sigset_t set;
  sigprocmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, sig) == 1;
}

TEST(Signals, HandlerFlagsAndMask) {
  struct sigaction saved[3];
  const int sigs[3] = {SIGUSR1, SIGALRM, SIGCHLD};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], nullptr, &saved[i]);

  // The 0 ends the list of signals to add to the mask; SIGTERM, not listed, must stay out of it.
  ASSERT_EQ(gosSigHandler(SIGUSR1, onSignal, SIGUSR2, SIGHUP, 0), 0);
  struct sigaction a = current(SIGUSR1);
  EXPECT_EQ(a.sa_flags & (SA_SIGINFO | SA_NOCLDSTOP), SA_SIGINFO);
  EXPECT_TRUE(sigismember(&a.sa_mask, SIGUSR2));
  EXPECT_TRUE(sigismember(&a.sa_mask, SIGHUP));
  EXPECT_FALSE(sigismember(&a.sa_mask, SIGTERM));

  ASSERT_EQ(gosSigHandler(SIGALRM, onSignal, 0), 0);
  EXPECT_EQ(current(SIGALRM).sa_flags & SA_SIGINFO, 0);  // no SA_SIGINFO for the alarm
  ASSERT_EQ(gosSigHandler(SIGCHLD, onSignal, 0), 0);
  EXPECT_EQ(current(SIGCHLD).sa_flags & (SA_SIGINFO | SA_NOCLDSTOP), SA_SIGINFO | SA_NOCLDSTOP);

  // Default and ignore get no mask and no flags, whatever is listed.
  ASSERT_EQ(gosSigHandler(SIGUSR1, SIG_IGN, SIGUSR2, 0), 0);
  a = current(SIGUSR1);
  EXPECT_EQ(a.sa_handler, SIG_IGN);
  EXPECT_EQ(a.sa_flags & (SA_SIGINFO | SA_NOCLDSTOP), 0);
  EXPECT_FALSE(sigismember(&a.sa_mask, SIGUSR2));

  // SIGKILL can be neither caught nor ignored, so the kernel refuses the handler and the wrapper
  // must report that.
  EXPECT_NE(gosSigHandler(SIGKILL, onSignal, 0), 0);

  // zatsetsig: SA_SIGINFO for the alarm too, and the previous handler back.
  zatMsgJumpArmed = 1;
  // onSignal is still the alarm's handler from the gosSigHandler call above, so it is what comes
  // back.
  EXPECT_EQ(zatsetsig(SIGALRM, otherHandler), reinterpret_cast<SigRoutine>(onSignal));
  EXPECT_EQ(zatMsgJumpArmed, 0);
  EXPECT_EQ(current(SIGALRM).sa_flags & SA_SIGINFO, SA_SIGINFO);
  EXPECT_EQ(zatsetsig(SIGCHLD, SIG_DFL), reinterpret_cast<SigRoutine>(onSignal));
  EXPECT_EQ(current(SIGCHLD).sa_flags & (SA_SIGINFO | SA_NOCLDSTOP), 0);
  EXPECT_EQ(zatsetsig(SIGCHLD, onSignal), SIG_DFL);
  EXPECT_EQ(current(SIGCHLD).sa_flags & (SA_SIGINFO | SA_NOCLDSTOP), SA_SIGINFO | SA_NOCLDSTOP);

  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &saved[i], nullptr);
}

TEST(Signals, HoldReleaseAndRaise) {
  struct sigaction saved;
  sigaction(SIGUSR2, nullptr, &saved);
  ASSERT_EQ(gosSigHandler(SIGUSR2, onSignal, 0), 0);

  ASSERT_EQ(gosHoldSigs(SIGUSR2, SIGHUP, 0), 0);
  EXPECT_TRUE(blocked(SIGUSR2));
  EXPECT_TRUE(blocked(SIGHUP));
  caught = 0;
  // A blocked signal stays pending, so the raise succeeds without running onSignal.
  ASSERT_EQ(gosSigRaise(SIGUSR2), 0);
  EXPECT_EQ(caught, 0);  // held
  // Unblocking delivers a pending signal before the mask call returns, so caught can be read at
  // once.
  ASSERT_EQ(gosRelseSigs(SIGUSR2, SIGHUP, 0), 0);
  EXPECT_EQ(caught, SIGUSR2);  // delivered on release
  EXPECT_FALSE(blocked(SIGHUP));

  ASSERT_EQ(gosSigHold(SIGUSR2), 0);
  EXPECT_TRUE(blocked(SIGUSR2));
  ASSERT_EQ(gosSigRelse(SIGUSR2), 0);
  EXPECT_FALSE(blocked(SIGUSR2));
  sigaction(SIGUSR2, &saved, nullptr);
}

}  // namespace
