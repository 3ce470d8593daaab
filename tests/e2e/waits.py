"""Waits of the end-to-end tests, as tests/support/wait.h has them for the
unit tests: an event is asked for again until it holds, within EVENT_BOUND,
and a bound of the system is checked against the bound plus LATE_BY."""

import time

EVENT_BOUND = 60  # seconds that an event may take on a busy machine
LATE_BY = 10      # seconds that a timed step may end after its own bound on a busy machine


def stop_bound(pools=1):
    """How long stack.sh stop may take: it ends its groups of processes in turn
    (the front, each pool, the editor, three rounds of what is left, the log
    server and the simulator) and waits for each group to be gone: an event
    each. An addressed stack has a pool for each worker."""
    return (6 + pools) * EVENT_BOUND


STOP_BOUND = stop_bound()  # a stack with one pool


def eventually(check, seconds=EVENT_BOUND, step=0.1):
    """check()'s answer once it holds, asked again for at most seconds; its
    last answer when it never held."""
    deadline = time.time() + seconds
    while True:
        got = check()
        if got or time.time() > deadline:
            return got
        time.sleep(step)
