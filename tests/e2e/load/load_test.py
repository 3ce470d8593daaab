#!/usr/bin/env python3
"""Load and fault test of the gateway behind nginx.

SESSIONS users walk a transaction of ROUNDS screen round trips through nginx and
WORKERS gateway workers at once, while the simulated session server stamps every
page with its session's id, the answer's number and an echo of the input it
answers (the start's CDA, then each posted screen): a page that reached the wrong
session gives itself away. Answers come after random delays, some followed by
unsolicited messages. Meanwhile a fault schedule runs:

  1. the session server sends a length over the cap, stalls, drops a connection
     in the middle of a request and hangs up between requests (--fault);
  2. a worker is killed (SIGKILL);
  3. the session server is killed and restarted on its port, its sessions gone;
  4. the configuration file is replaced five times within ten seconds;
  5. the editor saves twice within one second, through nginx's login;
  6. the cleaner is killed (SIGKILL).

A session that a fault hits gets an error page (counted by kind) and its user
starts a new one; every user walks until it has run one session to its end and
the schedule is over. Checked:

  - every page is its own session's, and every error page is one a fault makes;
  - the pool is whole: multiwatch keeps WORKERS workers, and none ended but the
    one killed here;
  - every worker has taken the last configuration and, after the faults, serves
    whole sessions without an error page;
  - once idle sessions have expired the session table has no active session,
    the process registry lists exactly the live workers, and the gateway runs
    those and exactly one cleaner besides, not the one killed;
  - the log has no crash report.

Then repeated "zatweb -reconf" runs with a few sessions each (same checks), and
a SIGTERM to the workers while requests are in flight: they are answered in full.

Usage: load_test.py BUILD_DIR SOURCE_DIR [--sessions N] [--rounds N] [--workers N]
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_stack import EVENT_BOUND, Stack, stop_stack  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("bin")
ap.add_argument("src")
ap.add_argument("--sessions", type=int, default=10)
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--workers", type=int, default=4)
ap.add_argument("--reconf", type=int, default=3, help="-reconf runs after the load")
ap.add_argument("--deadline", type=int, default=900, help="seconds the load may take")
ap.add_argument("--keep", action="store_true", help="keep the run directory")
ARGS = ap.parse_args()
BIN, SRC = os.path.abspath(ARGS.bin), os.path.abspath(ARGS.src)
STACK = os.path.join(SRC, "scripts", "stack.sh")
FORMAT = os.path.join(SRC, "tests", "fixtures", "t3z", "custent.t3z")
STAMP = re.compile(r"\[S([0-9A-F]{4}) A(\d\d) I([^\]<]*)\]")
ERROR_CODE = re.compile(r"ended with code (-?\d+)")
PROBED = re.compile(r":P(\d+):[^\n]*\+\+\+\+ Process \[/[^\]]*?(Q\d+)\]")
SLOW_MS = 3000
SCREEN_INPUT = "MCSO .* class=139 "   # a posted screen, as the session server records it
INSTANCE_CLEANUP = 9       # seconds: a silent host is given up after half of it,
CLEANER_PASS = 3           # and the cleaner wakes every third of it

# Error pages the faults make: the status and who answered (the gateway's
# error code, or nginx for a worker killed under a request).
FAULT_PAGES = {
    (502, "nginx"),    # the worker was killed in the middle of the request
    (502, "-1001"),    # the connection ended or broke, or the session server was down
    (502, "-1003"),    # a length over the cap
    (502, "-1009"),    # the connection closed under the request (the session server killed)
    (502, "-1008"),    # the restarted session server does not know the session
    (504, "-5006"),    # the session server did not answer in time
    (404, "-4005"),    # the session went with its connection (a hang-up, the restart)
}
# Those that a fault makes whenever it happens: the over-limit length and the
# stall replace an answer that a request waits for.
SURE_PAGES = {(502, "-1003"), (504, "-5006")}


def scenarios(folder, rounds):
    """LOAD: a start screen, `rounds` entry screens, a normal end; ONE: the
    same with one entry screen; SLOW: one answer that takes SLOW_MS, for
    requests in flight at a SIGTERM."""
    screen = '  screen CUSTENT V\n    data "JOHN      SMITH     "\n    size 40\n'
    for name, n in (("LOAD", rounds), ("ONE", 1)):
        with open(os.path.join(folder, name + ".scn"), "w") as f:
            f.write("format CUSTENT %s\nanswer\n  prok\n%s" % (FORMAT, screen))
            for _ in range(n):
                f.write("answer\n" + screen)
            f.write('answer\n  end " " "%s DONE"\n' % name)
    with open(os.path.join(folder, "SLOW.scn"), "w") as f:
        f.write("format CUSTENT %s\nanswer\n  prok\n%s" % (FORMAT, screen))
        f.write("answer\n  delay %d\n%sanswer\n  end \" \" \"SLOW DONE\"\n" % (SLOW_MS, screen))


# MaxSessions follows the load: the sessions walking, as many given up after a
# fault and not yet expired, and the probes. The log's ring is larger than
# the log of a run: the probes find their workers by offsets in it.
CONF = """<?xml version="1.0" encoding="ISO-8859-1"?>
<ZwConf>
  <LogFile VALUE="@RUN@/logs/zatweb.log" OPTIONS="h200MKwd"/>
  <ServerAdmin VALUE="first@load.test"/>
  <RegularStore VALUE="@HTX@"/>
  <Cache VALUE="@CACHE@"/>
  <OnPRENPage VALUE="bye.htx"/>
  <ThisLocap VALUE="WEBGW"/>
  <InstanceCleanup VALUE="%d"/>
  <SystemCleanup VALUE="900"/>
  <MaxSessions VALUE="%d"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="@SIMPORT@" DEFAULT="yes"/>
</ZwConf>
""" % (INSTANCE_CLEANUP, 2 * ARGS.sessions + 8 * ARGS.workers + 16)


class Wrong(Exception):
    """A page that is not the one its session waits for."""


def action(page):
    m = re.search(r'ACTION="([^"]*)"', page)
    if not m:
        raise Wrong("page has no form: " + page[:600])
    return m.group(1).replace("&amp;", "&")


def reply(text):
    return {"field_008": text, "McsStatus": " ", "McsSize": "68", "McsCount": "68"}


def error_kind(status, page):
    m = ERROR_CODE.search(page)
    return (status, m.group(1) if m else "nginx" if "nginx" in page else page[:80])


def judge(status, page, want, end):
    """True for the page the session waits for, False for an error page; raises
    Wrong for anything else. `want` is (session id or None, answer, echo)."""
    token, answer, echo = want
    stamps = STAMP.findall(page)
    for s in stamps:
        if s[1] != answer or s[2] != echo or (token and s[0] != token):
            raise Wrong("stamp %s where %s was due" % (s, want))
    if status != 200:
        if stamps:
            raise Wrong("error page %d with a stamp" % status)
        return False
    whole = ("Transaction ended" in page and " DONE [" in page) if end else 'ACTION="' in page
    if len(stamps) != 1 or not whole:
        raise Wrong("a page out of turn (%s): %s" % ("end page" if end else "screen", page[:400]))
    return True


class Tally:
    """What the users saw, counted under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.started = time.time()
        self.round_trips = 0
        self.requests = 0
        self.sessions = 0
        self.completed = 0
        self.errors = collections.Counter()
        self.seen_at = {}        # kind -> [first, last] seconds into the run
        self.wrong = []

    def add(self, **counts):
        with self.lock:
            for k, v in counts.items():
                setattr(self, k, getattr(self, k) + v)

    def error(self, kind):
        at = time.time() - self.started
        with self.lock:
            self.errors[kind] += 1
            self.seen_at.setdefault(kind, [at, at])[1] = at

    def fault(self, text):
        with self.lock:
            self.wrong.append(text)


def walk(stack, tally, tag, rounds, transaction="LOAD"):
    """One session: the start (its CDA is `tag`), `rounds` screen replies, the
    end. True when it ran to its end, False when an error page ended it."""
    tally.add(sessions=1)
    status, page = stack.request("zatweb?pib.transaction=%s&cda.text=%s" % (transaction, tag))
    token = None
    for r in range(rounds + 2):
        echo = tag if r == 0 else "%sR%d" % (tag, r) if r <= rounds else tag + "E"
        try:
            if r:
                status, page = stack.request(action(page), reply(echo))
            tally.add(requests=1)
            if not judge(status, page, (token, "%02d" % r, echo), r == rounds + 1):
                tally.error(error_kind(status, page))
                return False
        except Wrong as e:
            tally.fault("%s answer %d: %s" % (tag, r, e))
            return False
        if r == 0:
            token = STAMP.search(page).group(1)
        elif r <= rounds:
            tally.add(round_trips=1)
    tally.add(completed=1)
    return True


def wait_for(what, check, seconds, poke=None):
    deadline = time.time() + seconds
    while True:
        got = check()
        if got is True:
            return
        if time.time() > deadline:
            raise AssertionError("%s: %s" % (what, got))
        if poke:
            poke()
        time.sleep(0.3)


class Schedule(threading.Thread):
    """The faults, each once the load has gone far enough."""

    def __init__(self, stack, tally, round_trips):
        super().__init__(daemon=True)
        self.stack, self.tally, self.round_trips = stack, tally, round_trips
        self.killed = set()         # pids killed here
        self.seen = set()           # every worker multiwatch had
        self.failure = None
        self.over = threading.Event()
        self.deadline = time.time() + ARGS.deadline

    def note(self, text):
        print("schedule: %5.1f s  %s" % (time.time() - self.tally.started, text), flush=True)

    def sample(self):
        self.seen.update(self.stack.workers())

    def pause(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            self.sample()
            time.sleep(0.1)

    def at(self, share):
        """Waits until that share of the planned round trips is done."""
        while self.tally.round_trips < share * self.round_trips:
            if time.time() > self.deadline:
                raise AssertionError("the load stopped at %d round trips" % self.tally.round_trips)
            self.pause(0.1)

    def run(self):
        try:
            self.steps()
        except BaseException:
            self.failure = traceback.format_exc()
        finally:
            self.over.set()

    def steps(self):
        s = self.stack
        self.sample()
        wait_for("the session server's faults", lambda: self.sim_faults() >= len(SIM_FAULTS)
                 or "%d of them" % self.sim_faults(), 300)
        # The stall is given up after half of InstanceCleanup: let it run out
        # (its error page is out, and the over-limit length's) before a worker
        # or the session server goes.
        wait_for("the error pages of the session server's faults",
                 lambda: all(k in self.tally.errors for k in SURE_PAGES) or dict(self.tally.errors),
                 INSTANCE_CLEANUP + EVENT_BOUND, self.sample)
        self.note("session server faults done: %s" % ", ".join(k for k, _ in SIM_FAULTS))

        self.at(0.25)
        victim = s.workers()[0]
        s.kill(victim)
        self.killed.add(victim)
        self.note("worker P%d killed" % victim)

        self.at(0.35)
        s.restart_sim()
        self.note("session server killed and restarted")

        self.at(0.45)
        for i in range(1, 6):
            s.rewrite_conf("change%d@load.test" % i)
            if i < 5:
                self.pause(2)
        self.note("configuration file replaced 5 times")
        taken = self.all_take("change5@load.test")
        self.note("every worker took the fifth change (%s)" % taken)

        self.at(0.6)
        login, fields = s.editor_form()
        saves_until = time.time() + 2 * EVENT_BOUND
        while True:
            # Both saves in one second of the clock.
            while time.time() % 1 > 0.3:
                time.sleep(0.01)
            second = int(time.time())
            s.editor_save(login, fields, "first-save@load.test")
            # Workers that take the first save in between must take the second too.
            with concurrent.futures.ThreadPoolExecutor(2 * ARGS.workers) as pool:
                list(pool.map(lambda _: s.request("between-saves"), range(2 * ARGS.workers)))
            s.editor_save(login, fields, "second-save@load.test")
            if int(time.time()) == second:
                break
            if time.time() > saves_until:
                raise AssertionError("no two editor saves within one second")
        self.note("editor saved twice within one second")
        taken = self.all_take("second-save@load.test")
        self.note("every worker took the second save (%s)" % taken)

        self.at(0.7)
        cleaner = s.registry()[1]
        if cleaner not in s.gateway_processes():
            raise AssertionError("no cleaner to kill: P%s" % cleaner)
        s.kill(cleaner)
        self.killed.add(cleaner)
        self.note("cleaner P%d killed" % cleaner)

    def sim_faults(self):
        with open(self.stack.sim_log, encoding="latin-1") as f:
            return f.read().count(" note fault ")

    def all_take(self, admin):
        """Asks until every worker has answered; each answer must name `admin`."""
        return probe(self.stack, lambda q: check_admin(self.stack, q, admin), self.sample)


def check_admin(stack, q, admin):
    named = stack.admin_named("probe-" + q)
    if named != admin:
        raise AssertionError("%s: the page names %s, not %s" % (q, named, admin))


PROBES = iter(range(1, 1 << 30))
PROBES_LOCK = threading.Lock()


def probe(stack, ask, between=None, seconds=60):
    """Rounds of concurrent probes (`ask` with a fresh probe name), until each
    worker multiwatch keeps has answered one by the log. Returns how many."""
    start = stack.log_size()
    done = 0
    deadline = time.time() + seconds
    while True:
        with PROBES_LOCK:
            names = ["Q%d" % next(PROBES) for _ in range(2 * ARGS.workers)]
        with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
            list(pool.map(ask, names))
        done += len(names)
        answered = {int(p) for p, q in PROBED.findall(stack.log(start))}
        left = set(stack.workers()) - answered
        if not left:
            return "%d probes" % done
        if time.time() > deadline:
            raise AssertionError("workers %s answered none of %d probes" % (sorted(left), done))
        if between:
            between()


SIM_FAULTS = [("over-limit", 0.10), ("stall", 0.13), ("drop", 0.16), ("hangup", 0.19)]


def sim_fault_options():
    """The first session server's faults, at shares of the answers it will give."""
    answers = ARGS.sessions * (ARGS.rounds + 3)
    return [o for kind, share in SIM_FAULTS
            for o in ("--fault", "%s:%d" % (kind, max(10, int(share * answers))))]


def check_log(stack, what):
    log = stack.log()
    for crash in ("Abort adrs", "Stack back trace", "'backtrace' follows", "AddressSanitizer",
                  "runtime error:", "Log file run away"):
        assert crash not in log, "%s: in the gateway log: %s" % (what, crash)


def check_settled(stack, killed, seen, what):
    """The pool is whole and no worker ended unless killed here; the table has no
    active session, the registry lists exactly the live workers, and the
    gateway runs those and exactly one cleaner besides."""
    check_log(stack, what)

    def poke():
        stack.request("zatweb")  # any request lets a worker run its registry check

    def settled():
        servers, cleaner, active, logger, text = stack.registry()
        now = stack.workers()
        # Besides the pool only the cleaner (and the log server): a cleaner
        # takes a changed configuration in itself and never stays behind.
        others = [p for p in stack.gateway_processes() if p not in now and p != logger]
        if len(now) != ARGS.workers:
            return "workers %s" % now
        if active != 0:
            return "table not empty:\n" + text
        if servers != now:
            return "registry %s, workers %s" % (servers, now)
        if len(others) != 1 or cleaner != others[0] or cleaner in killed:
            return "cleaner %s, other gateway processes %s (killed here: %s)" % (
                cleaner, others, sorted(killed))
        return True

    # Sessions given up after a fault expire after InstanceCleanup and go at
    # the cleaner's next pass.
    wait_for(what, settled, INSTANCE_CLEANUP + 4 * CLEANER_PASS + EVENT_BOUND, poke)
    now = stack.workers()
    lost = sorted(set(seen) - set(now) - set(killed))
    assert not lost, "%s: workers ended without being killed: %s" % (what, lost)
    return now


def load_phase(stack):
    tally = Tally()
    planned = ARGS.sessions * ARGS.rounds
    schedule = Schedule(stack, tally, planned)
    schedule.start()

    def user(n):
        generation, finished = 0, False
        while not (finished and schedule.over.is_set()):
            if time.time() > schedule.deadline:
                tally.fault("user %d: no session ran to its end in time" % n)
                return
            generation += 1
            finished = walk(stack, tally, "U%dG%d" % (n, generation), ARGS.rounds) or finished

    with concurrent.futures.ThreadPoolExecutor(ARGS.sessions) as pool:
        list(pool.map(user, range(ARGS.sessions)))
    schedule.join()
    took = time.time() - tally.started
    print("load: %d users x %d round trips planned; %d sessions (%d to their end), %d round trips, "
          "%d requests in %.1f s (%.0f/s)" % (ARGS.sessions, ARGS.rounds, tally.sessions,
                                              tally.completed, tally.round_trips, tally.requests,
                                              took, tally.requests / took), flush=True)
    for kind, n in sorted(tally.errors.items()):
        print("load: %4d error pages %d %s, from %.1f s to %.1f s" % ((n,) + kind + tuple(
            tally.seen_at[kind])), flush=True)
    assert schedule.failure is None, "fault schedule: " + schedule.failure
    assert not tally.wrong, "%d pages not their session's:\n  %s" % (
        len(tally.wrong), "\n  ".join(tally.wrong[:10]))
    unexpected = sorted(k for k in tally.errors if k not in FAULT_PAGES)
    assert not unexpected, "error pages no fault makes: %s" % unexpected
    missing = sorted(k for k in SURE_PAGES if k not in tally.errors)
    assert not missing, "faults without their error page: %s" % missing
    return schedule


def after_faults_phase(stack, schedule):
    """Every worker serves whole sessions, and the table, the registry and the
    cleaner are as they should be."""
    wait_for("the pool after the faults", lambda: len(stack.workers()) == ARGS.workers
             or stack.workers(), EVENT_BOUND)
    tally = Tally()

    def session(q):
        if not walk(stack, tally, q, 1, "ONE"):
            raise AssertionError("probe %s: %s" % (q, dict(tally.errors)))
        if tally.wrong:
            raise AssertionError("probe %s: %s" % (q, tally.wrong))

    served = probe(stack, session)
    check_admin(stack, "Q0", "second-save@load.test")
    schedule.sample()
    now = check_settled(stack, schedule.killed, schedule.seen, "after the faults")
    print("after the faults: every worker served whole sessions (%s); pool of %d, killed %s; "
          "table empty, registry = the workers; the workers and one cleaner run (not a killed one)"
          % (served, len(now), sorted(schedule.killed)), flush=True)
    return schedule.killed, schedule.seen | set(now)


def reconf_phase(stack, killed, seen):
    """Repeated -reconf runs after configuration changes, each followed by a
    few sessions: the workers reload in place."""
    tally = Tally()
    for i in range(ARGS.reconf):
        changed_at = stack.log_size()
        st = os.stat(stack.conf)
        os.utime(stack.conf, (st.st_atime, st.st_mtime + 2))
        stack.reconf()
        with concurrent.futures.ThreadPoolExecutor(ARGS.workers) as pool:
            ok = list(pool.map(lambda n: walk(stack, tally, "C%dN%d" % (i, n), 1, "ONE"),
                               range(ARGS.workers)))
        assert all(ok) and not tally.wrong, "after -reconf %d: %s %s" % (
            i + 1, dict(tally.errors), tally.wrong)
        seen.update(stack.workers())
    # The cleaner takes the last change in at its next pass (starting up
    # again in its own process): check after it.
    cleaner = stack.registry()[1]
    wait_for("the cleaner's reload", lambda: ("Init for P%s\n" % cleaner) in stack.log(changed_at)
             or "P%s has not reloaded" % cleaner, CLEANER_PASS + EVENT_BOUND)
    now = check_settled(stack, killed, seen, "after %d -reconf runs" % ARGS.reconf)
    print("reconf: %d runs, no worker lost, registry = the %d workers; the workers and one "
          "cleaner run" % (ARGS.reconf, len(now)), flush=True)


def sigterm_phase(stack):
    """Requests in flight when the workers get SIGTERM are answered in full."""
    pages = [stack.request("zatweb?pib.transaction=SLOW")[1] for _ in range(ARGS.workers)]
    victims = stack.workers()
    inputs = stack.sim_received(SCREEN_INPUT)
    with concurrent.futures.ThreadPoolExecutor(len(pages)) as pool:
        futures = [pool.submit(stack.request, action(p), reply("T%d" % i))
                   for i, p in enumerate(pages)]
        # Every request has reached the session server, whose answers take SLOW_MS.
        wait_for("the screens posted before the SIGTERM",
                 lambda: stack.sim_received(SCREEN_INPUT) >= inputs + len(pages)
                 or "%d of %d" % (stack.sim_received(SCREEN_INPUT) - inputs, len(pages)), EVENT_BOUND)
        for p in victims:
            os.kill(p, signal.SIGTERM)
        results = [f.result() for f in futures]
    for status, page in results:
        assert status == 200 and STAMP.search(page) and page.rstrip().endswith("</HTML>"), \
            "request in flight at SIGTERM: %d %s" % (status, page[:300])

    def replaced():
        now = stack.workers()
        if len(now) != ARGS.workers or set(now) & set(victims):
            return "workers %s (were %s)" % (now, victims)
        return True

    wait_for("workers after SIGTERM", replaced, EVENT_BOUND)
    print("sigterm: %d requests in flight answered, workers replaced" % len(results), flush=True)


def main():
    run = tempfile.mkdtemp(prefix="zw-load-")
    scn = os.path.join(run, "scenarios")
    os.makedirs(scn)
    scenarios(scn, ARGS.rounds)
    stack = None
    ok = False
    try:
        stack = Stack(STACK, BIN, os.path.join(run, "stack"), CONF, scn, ARGS.workers,
                      ["--stamp", "on", "--jitter", "20", "--unsolicited", "3"]
                      + sim_fault_options(), 4 * ARGS.sessions + 64)
        schedule = load_phase(stack)
        killed, seen = after_faults_phase(stack, schedule)
        reconf_phase(stack, killed, seen)
        sigterm_phase(stack)
        ok = True
    finally:
        left = stack.stop() if stack else stop_stack(STACK, os.path.join(run, "stack"))
        if ok and not left and not ARGS.keep:
            shutil.rmtree(run, ignore_errors=True)
        else:
            print("run directory kept: " + run)
    if left:
        raise AssertionError("stack.sh stop left processes running:\n" + left)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
