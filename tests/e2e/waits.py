"""Waits of the end-to-end tests, as tests/support/wait.h has them for the
unit tests: an event is asked for again until it holds, within EVENT_BOUND,
and a bound of the system is checked against the bound plus LATE_BY."""

import time

# seconds that an event may take on a busy machine; scripts/stack.sh waits
# for each of its events (a process gone, a file written) within the same
# bound, so that a start or stop of a stack needs no limit of its own
EVENT_BOUND = 60
LATE_BY = 10      # seconds that a timed step may end after its own bound on a busy machine


def eventually(check, seconds=EVENT_BOUND, step=0.1):
    """check()'s answer once it holds, asked again for at most seconds; its
    last answer when it never held."""
    deadline = time.time() + seconds
    while True:
        got = check()
        if got or time.time() > deadline:
            return got
        time.sleep(step)
