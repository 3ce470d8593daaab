#!/usr/bin/env python3
"""Load and fault test of the gateway behind nginx.

Many concurrent sessions walk a long transaction through the workers while the
simulated session server stamps every screen with its session's token and the
input it last received, sends its answers after random delays and follows some
of them with unsolicited messages. Checked:

  - every page a session gets carries its own token, answer number and input;
  - no worker crashes: a worker that is gone has left because the
    configuration changed (a -reconf), and the log has no crash report;
  - the session table is empty once every program has ended;
  - after the load and after repeated "zatweb -reconf" runs the process
    registry lists exactly the live workers, and exactly one cleaner runs;
  - a SIGTERM to the workers while requests are in flight lets them finish.

Usage: load_test.py BUILD_DIR SOURCE_DIR [--sessions N] [--rounds N] [--workers N]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("bin")
ap.add_argument("src")
ap.add_argument("--sessions", type=int, default=10)
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--workers", type=int, default=4)
ap.add_argument("--reconf", type=int, default=3, help="-reconf runs after the load")
ARGS = ap.parse_args()
BIN, SRC = os.path.abspath(ARGS.bin), os.path.abspath(ARGS.src)
STACK = os.path.join(SRC, "scripts", "stack.sh")
FORMAT = os.path.join(SRC, "tests", "fixtures", "t3z", "custent.t3z")
STAMP = re.compile(r"\[S([0-9A-F]{4}) A(\d\d) I([^\]<]*)\]")
SLOW_MS = 1500
CLEANER_PASS = 3  # seconds: InstanceCleanup 9 below, a third of it


def scenarios(folder, rounds):
    """LOAD: a start screen, `rounds` entry screens, a normal end; ONE: the
    same with one entry screen. SLOW: one
    answer that takes SLOW_MS, for requests in flight at a SIGTERM."""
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


# A short cleaner interval (a third of InstanceCleanup): a cleaner that sees a
# new configuration acts within seconds.
CONF = """<ZwConf>
  <LogFile VALUE="@RUN@/logs/zatweb.log" OPTIONS="h3MKwd"/>
  <ServerAdmin VALUE="webmaster@localhost"/>
  <RegularStore VALUE="@HTX@"/>
  <Cache VALUE="@CACHE@"/>
  <OnPRENPage VALUE="bye.htx"/>
  <ThisLocap VALUE="WEBGW"/>
  <InstanceCleanup VALUE="9"/>
  <SystemCleanup VALUE="900"/>
  <MaxSessions VALUE="128"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="@SIMPORT@" DEFAULT="yes"/>
</ZwConf>
"""


class Stack:
    def __init__(self, run, scn, workers, sim_opts):
        self.run = run
        os.makedirs(run)
        with open(os.path.join(run, "zatweb.conf.in"), "w") as f:
            f.write(CONF)
        cmd = [STACK, "start", "--bin", BIN, "--run", run, "--workers", str(workers),
               "--scenarios", scn, "--conf", os.path.join(run, "zatweb.conf.in"),
               "--nginx-connections", str(4 * ARGS.sessions + 64)]
        for o in sim_opts:
            cmd += ["--sim-opt", o]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60).stdout
        self.url = re.search(r"URL=(\S+)", out).group(1)
        self.env = dict(os.environ, ZATWEBCONFPATH=os.path.join(run, "conf", "zatweb.conf"))

    def stop(self):
        subprocess.run([STACK, "stop", "--run", self.run], capture_output=True, timeout=60)

    def request(self, path, form=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        try:
            with urllib.request.urlopen(self.url + path, data=data, timeout=60) as r:
                return r.status, r.read().decode("latin-1")
        except urllib.error.HTTPError as e:   # error pages come with an error status
            return e.code, e.read().decode("latin-1")

    def log(self):
        with open(os.path.join(self.run, "logs", "zatweb.log"), encoding="latin-1") as f:
            return f.read()

    def watcher(self):
        with open(os.path.join(self.run, "spawn.pid")) as f:
            return int(f.read().strip())

    def workers(self):
        out = subprocess.run(["pgrep", "-P", str(self.watcher())], capture_output=True, text=True)
        return sorted(int(p) for p in out.stdout.split())

    def gateway_processes(self):
        """Every live zatweb process working in this stack's directory."""
        out = subprocess.run(["pgrep", "-f", "^%s/gateway/main/zatweb" % BIN],
                             capture_output=True, text=True).stdout
        found = []
        for p in out.split():
            try:
                if os.readlink("/proc/%s/cwd" % p) == os.path.join(self.run, "work"):
                    found.append(int(p))
            except OSError:
                pass
        return sorted(found)

    def table(self):
        return subprocess.run([os.path.join(BIN, "tools", "zatshm", "zatshm"), "-t"], env=self.env,
                              capture_output=True, text=True, timeout=30).stdout

    def reconf(self):
        subprocess.run([STACK, "reconf", "--run", self.run], check=True, capture_output=True,
                       timeout=30)


def action(page):
    m = re.search(r'ACTION="([^"]*)"', page)
    if not m:
        raise AssertionError("page has no form: " + page[:600])
    return m.group(1).replace("&amp;", "&")


def reply(name):
    return {"field_008": name, "McsStatus": " ", "McsSize": "68", "McsCount": "68"}


def walk(stack, n, rounds, transaction="LOAD"):
    """One session: start, `rounds` screen replies, the end. Returns a list of faults."""
    status, page = stack.request("zatweb?pib.transaction=" + transaction)
    m = STAMP.search(page)
    if status != 200 or not m or m.group(2) != "00" or m.group(3) != "":
        return ["session %d: first page %d %s" % (n, status, page[:300])]
    token = m.group(1)
    for r in range(1, rounds + 1):
        name = "L%02dN%02d" % (n, r)
        status, page = stack.request(action(page), reply(name))
        found = STAMP.findall(page)
        if status != 200 or found != [(token, "%02d" % r, name)]:
            return ["session %d (S%s) round %d: got %d %s" % (n, token, r, status, found or page[:300])]
    status, page = stack.request(action(page), reply("END"))
    if status != 200 or "Transaction ended" not in page or transaction + " DONE" not in page:
        return ["session %d: end page %d %s" % (n, status, page[:300])]
    return []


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
        time.sleep(0.5)


def registry(stack):
    t = stack.table()
    # zatshm puts five processes on a line; the list ends at the blank line.
    servers = re.search(r"Servers:(.*?)(?:\n\s*\n|\Z)", t, re.S)
    cleaner = re.search(r"Cleaner: P(\d+)", t)
    logger = re.search(r"Logger: P(\d+)", t)
    # Ended sessions stay as expired records (for stale ids); only active ones count.
    active = re.search(r"\*\*\*\s+(\d+) active", t)
    return (sorted(int(p) for p in re.findall(r"P(\d+)", servers.group(1))) if servers else None,
            int(cleaner.group(1)) if cleaner else None,
            int(active.group(1)) if active else 0, int(logger.group(1)) if logger else None, t)


def check_processes(stack, workers, what):
    """The table has no active session, the registry lists exactly the live
    workers, exactly one cleaner runs, and no worker crashed."""
    log = stack.log()
    for crash in ("Abort adrs", "Stack back trace", "'backtrace' follows", "AddressSanitizer"):
        assert crash not in log, "%s: crash report in the gateway log: %s" % (what, crash)

    def poke():
        stack.request("zatweb")  # any request lets a worker run its registry check

    def settled():
        servers, cleaner, active, logger, text = registry(stack)
        now = stack.workers()
        others = [p for p in stack.gateway_processes() if p not in now and p != logger]
        # A cleaner that sees the configuration change forks its successor and
        # goes on serving requests itself (registered, not under multiwatch).
        former = [p for p in others if p != cleaner and p in (servers or [])
                  and re.search(r"Cleaner process started, P%d;" % p, stack.log())]
        if former:
            print("note: former cleaner(s) serving as workers: %s" % former, flush=True)
            servers = [p for p in servers if p not in former]
            others = [p for p in others if p not in former]
        if active != 0:
            return "table not empty:\n" + text
        if sorted(servers or []) != now:
            return "registry %s, workers %s" % (servers, now)
        if len(others) != 1 or cleaner != others[0]:
            return "cleaner %s, other gateway processes %s" % (cleaner, others)
        return True

    wait_for(what, settled, 20, poke)
    now = stack.workers()
    assert len(now) == ARGS.workers, "%s: workers %s" % (what, now)
    for p in sorted(set(workers) - set(now)):
        assert re.search(r":P%d: .* was updated; Exiting" % p, log), \
            "%s: worker P%d is gone without a reason" % (what, p)
    return now


def load_phase(stack):
    before = stack.workers()
    assert len(before) == ARGS.workers, "workers at start: %s" % before
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(ARGS.sessions) as pool:
        results = list(pool.map(lambda n: walk(stack, n, ARGS.rounds), range(ARGS.sessions)))
    took = time.time() - started
    faults = [f for r in results for f in r]
    requests = ARGS.sessions * (ARGS.rounds + 2)
    print("load: %d sessions x %d round trips, %d requests in %.1f s (%.0f/s)"
          % (ARGS.sessions, ARGS.rounds, requests, took, requests / took), flush=True)
    if faults:
        raise AssertionError("%d faulty sessions:\n  %s" % (len(faults), "\n  ".join(faults[:10])))
    after = check_processes(stack, before, "after the load")
    assert after == before, "workers changed under load: %s -> %s" % (before, after)
    print("load: no worker lost, table empty, registry = the %d workers, one cleaner"
          % len(after), flush=True)


def reconf_phase(stack):
    """Repeated -reconf runs after configuration changes, each followed by a
    few sessions: the workers reload, in place or by ending and being restarted."""
    conf = os.path.join(stack.run, "conf", "zatweb.conf")
    workers = stack.workers()
    seen = set(workers)
    for i in range(ARGS.reconf):
        st = os.stat(conf)
        os.utime(conf, (st.st_atime, st.st_mtime + 2))
        stack.reconf()
        with concurrent.futures.ThreadPoolExecutor(ARGS.workers) as pool:
            faults = [f for r in pool.map(lambda n: walk(stack, 100 + n, 1, "ONE"), range(ARGS.workers))
                      for f in r]
        assert not faults, "after -reconf %d: %s" % (i + 1, faults)
        seen.update(stack.workers())
    # The cleaner sees a new configuration at its next pass (every third of
    # InstanceCleanup): check only after it has had one.
    time.sleep(CLEANER_PASS + 1)
    now = check_processes(stack, seen, "after %d -reconf runs" % ARGS.reconf)
    print("reconf: %d runs, %d workers replaced, registry = the %d live workers, one cleaner"
          % (ARGS.reconf, len(seen - set(now)), len(now)), flush=True)


def sigterm_phase(stack):
    """Requests in flight when the workers get SIGTERM are answered in full."""
    pages = [stack.request("zatweb?pib.transaction=SLOW")[1] for _ in range(ARGS.workers)]
    victims = stack.workers()
    with concurrent.futures.ThreadPoolExecutor(len(pages)) as pool:
        futures = [pool.submit(stack.request, action(p), reply("T%d" % i)) for i, p in enumerate(pages)]
        time.sleep(SLOW_MS / 3000.0)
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

    wait_for("workers after SIGTERM", replaced, 15)
    print("sigterm: %d requests in flight answered, workers replaced" % len(results), flush=True)


def main():
    run = tempfile.mkdtemp(prefix="zw-load-")
    scn = os.path.join(run, "scenarios")
    os.makedirs(scn)
    scenarios(scn, ARGS.rounds)
    stack = None
    ok = False
    try:
        stack = Stack(os.path.join(run, "stack"), scn, ARGS.workers,
                      ["--stamp", "on", "--jitter", "20", "--unsolicited", "3"])
        load_phase(stack)
        reconf_phase(stack)
        sigterm_phase(stack)
        ok = True
    finally:
        if stack:
            stack.stop()
        else:
            subprocess.run([STACK, "stop", "--run", os.path.join(run, "stack")], capture_output=True)
        if ok:
            shutil.rmtree(run, ignore_errors=True)
        else:
            print("run directory kept: " + run)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
