/*
 * Checks that a millisecond sleep takes its time and leaves the caller's SIGALRM handler installed
 * and uncalled, and that a negative alarm gives -1 without touching that handler.
 */
#include "common/mstimer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace {

// Written inside a signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t ownAlarms = 0;
void countAlarm(int) { ownAlarms = ownAlarms + 1; }

TEST(MsTimer, SleepsAndPutsTheHandlerBack) {
  struct sigaction own = {}, old = {};
  own.sa_handler = countAlarm;
  sigemptyset(&own.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &own, &old), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sleepMs(50), 50);
  EXPECT_TRUE(testwait::TookTheBound(std::chrono::steady_clock::now() - start,
                                     std::chrono::milliseconds(50)));

  // The timer's handler put ours back, and the alarm did not reach it.
  struct sigaction now = {};
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, countAlarm);
  EXPECT_EQ(ownAlarms, 0);

  EXPECT_EQ(alarmMs(-5), -1);
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, countAlarm);
  EXPECT_EQ(sleepMs(0), 0);
  // Restores the handler found at the start, so countAlarm does not outlive the test.
  sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
