#!/usr/bin/env python3
"""End-to-end: a stopped installation goes quiet.  After the pool is stopped the
documented way, the session cleaner removes the session table once it has been
idle SystemCleanup seconds and ends, also when the log server was replaced
while the pool ran (a replacement is forked from whichever process logs next
and must keep nothing of it, least of all an attachment of the table).

Usage: quiet_stop_test.py BUILD_DIR SOURCE_DIR [case...]
"""
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import STACK, Stack, eventually, expect, run_cases, status  # noqa: E402  (reads the same argv)
from processes import running as alive  # noqa: E402
from waits import EVENT_BOUND  # noqa: E402

ONLY = sys.argv[3:]

# What a loaded machine still meets: the table is due about 18 s after the stop.
QUIET_WITHIN = 120


def wait_for(check, seconds, what):
    got = eventually(check, seconds)
    expect(got, "%s within %d s" % (what, seconds))
    return got


def log_server(s):
    """The pid in the log server's pid file, when that process runs."""
    try:
        with open(os.path.join(s.run, "logs", ".pid.zatweb.log")) as f:
            pid = int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0
    return pid if alive(pid) else 0


def cleaner(s):
    found = re.findall(r"Cleaner process started, P(\d+)", s.gateway_log())
    live = [int(p) for p in found if alive(int(p))]
    return live[-1] if live else 0


def table_exists(shmid):
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    return any(len(f) > 1 and f[1] == str(shmid) for f in (line.split() for line in out.splitlines()))


def case_replaced_log_server_lets_the_table_go():
    """The log server killed and replaced from a worker's next log line, the pool
    stopped with stack.sh stop-pool: the cleaner removes the table and ends."""
    # Sessions expire after 6 s, the cleaner wakes every 2 s and may remove
    # the table after 12 idle seconds.
    with Stack(workers=1, instance=6, system=12) as s:
        page = s.get("zatweb?pib.transaction=DEMO")
        expect(status(page) == 200, "first page:\n" + page[:1500])
        first_server = wait_for(lambda: log_server(s), EVENT_BOUND, "a log server runs")
        the_cleaner = wait_for(lambda: cleaner(s), EVENT_BOUND, "a cleaner runs")
        with open(os.path.join(s.run, "logs", ".shmid")) as f:
            shmid = int(f.read().strip())
        expect(table_exists(shmid), "no session table %d" % shmid)

        os.kill(first_server, signal.SIGKILL)
        wait_for(lambda: not alive(first_server), EVENT_BOUND, "the log server ended")
        # The worker's next lines start the replacement.
        page = s.get("zatweb?pib.transaction=DEMO")
        expect(status(page) == 200, "page after the log server was killed:\n" + page[:1500])
        replacement = wait_for(lambda: log_server(s) not in (0, first_server) and log_server(s),
                               EVENT_BOUND, "a replacement log server runs")

        subprocess.run([STACK, "stop-pool", "--run", s.run], check=True, capture_output=True)
        start = time.time()
        wait_for(lambda: not alive(the_cleaner), QUIET_WITHIN,
                 "the cleaner P%d did not end (log server P%d)" % (the_cleaner, replacement))
        expect(not table_exists(shmid), "the cleaner ended but the table %d is still there" % shmid)
        print("   quiet %.1f s after the stop" % (time.time() - start))


def main():
    cases = [case_replaced_log_server_lets_the_table_go]
    return run_cases([c for c in cases if not ONLY or c.__name__ in ONLY])

if __name__ == "__main__":
    sys.exit(main())
