// Millisecond one-shot timer and sleep on SIGALRM.
#ifndef ZAT_COMMON_MSTIMER_H
#define ZAT_COMMON_MSTIMER_H

// Installs a SIGALRM handler that only puts the previous handler back and
// starts a one-shot real-time timer of ms milliseconds. Returns ms, or -1 (the
// previous handler restored) when the timer cannot be set.
int alarmMs(int ms);

// Sleeps until the timer of ms milliseconds or another signal arrives.
// Returns ms, or -1 when the timer cannot be set.
int sleepMs(int ms);

#endif
