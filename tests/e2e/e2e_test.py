#!/usr/bin/env python3
"""End-to-end tests of the gateway: curl through nginx to the zatweb workers and
the simulated session server, started and stopped by scripts/stack.sh.

Every case starts its own stack in a temporary run directory and stops it in a
finally block, whatever happened.  Usage: e2e_test.py BUILD_DIR SOURCE_DIR [case...]
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

from processes import running, stop_stack
from waits import EVENT_BOUND, LATE_BY, eventually

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ONLY = sys.argv[3:]
STACK = os.path.join(SRC, "scripts", "stack.sh")

CONF = """<?xml version="1.0" encoding="ISO-8859-1"?>
<ZwConf>
  <LogFile VALUE="@RUN@/logs/zatweb.log" OPTIONS="h3MKwd"/>
  <ServerAdmin VALUE="webmaster@localhost"/>
  <RegularStore VALUE="@HTX@"/>
  <Cache VALUE="@CACHE@"/>
  <OnPRENPage VALUE="bye.htx"/>
  {error_page}
  <ThisLocap VALUE="WEBGW"/>
  <InstanceCleanup VALUE="{instance}"/>
  <SystemCleanup VALUE="{system}"/>
  <MaxSessions VALUE="64"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="@SIMPORT@" DEFAULT="yes"/>
  <Locap NAME="SIM2" ADDRESS="127.0.0.1" PORT="@SIMPORT@"/>
  <Transaction NAME="DEMO" ID="DEMO"/>
  <AppGroup URL="/shop/" NAME="shop" HTML="start.htx" TRANSACTION="FAULTS"/>
  <AppGroup URL="/auto/" NAME="auto" TRANSACTION="DEMO" CDA="FROM-GROUP"/>
</ZwConf>
"""

HELLO_HEX = "7444545000215700" + "WEBGW   ".encode().hex()


class Stack:
    """A stack in a run directory of its own. addressed: each worker on a socket
    and an nginx port of its own, so that get(..., worker=i) reaches worker i
    (0-based) and no other; without worker=, requests go to worker 0. Otherwise
    nginx hands each request to whichever worker of the pool takes it."""

    def __init__(self, sim_opts=(), workers=2, instance=600, error_page="", conf=None, scenarios=None,
                 addressed=False, system=900):
        self.run = tempfile.mkdtemp(prefix="zw-e2e-")
        self.conf = os.path.join(self.run, "zatweb.conf.in")
        with open(self.conf, "w") as f:
            f.write(conf if conf is not None else CONF.format(instance=instance, error_page=error_page, system=system))
        self.sim_opts = list(sim_opts)
        self.workers = workers
        self.scenarios = scenarios
        self.addressed = addressed
        self.url = None
        self.worker_urls = []
        self.default_worker = None

    def __enter__(self):
        cmd = [STACK, "start", "--bin", BIN, "--run", self.run, "--workers", str(self.workers),
               "--conf", self.conf] + (["--addressed"] if self.addressed else [])
        if self.scenarios:
            cmd += ["--scenarios", self.scenarios]
        for o in self.sim_opts:
            cmd += ["--sim-opt", o]
        try:
            # stack.sh bounds each of its waits itself: a start that goes on
            # step by step on a busy machine is not cut short here.
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            self.url = re.search(r"^URL=(\S+)", out, re.M).group(1)
            self.worker_urls = re.findall(r"^WORKER_URL=(\S+)", out, re.M)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """What stack.sh said when a process still ran after the stop, else ""."""
        return stop_stack(STACK, self.run)

    def __exit__(self, kind, value, tb):
        left = self.stop()
        if kind is None and not left:
            shutil.rmtree(self.run, ignore_errors=True)
        else:
            print("  run directory kept: " + self.run)
        expect(kind is not None or not left, "stack.sh stop left processes running:\n" + left)

    def get(self, path, data=None, cookie=None, worker=None, content_type=None):
        """The answer to a GET of path (a POST with data), as text. worker names
        the worker of an addressed stack that gets the request; content_type,
        when given, is the type the data is posted as (sent as it is)."""
        url = self.url
        if worker is None:
            worker = self.default_worker
        if worker is not None:
            expect(self.addressed and worker < len(self.worker_urls), "no worker %d to address" % worker)
            url = self.worker_urls[worker]
        cmd = ["curl", "-s", "-m", str(EVENT_BOUND), "-i"]
        if data is not None:
            cmd += ["--data-binary" if content_type else "--data", data]
        if content_type:
            cmd += ["-H", "Content-Type: " + content_type]
        if cookie:
            cmd += ["-b", cookie]
        cmd.append(url + path)
        r = subprocess.run(cmd, capture_output=True, timeout=EVENT_BOUND + LATE_BY)
        return r.stdout.decode("latin-1")

    def watchers(self):
        """The pid files of the pool's multiwatch processes: one, or one a worker."""
        if not self.addressed:
            return [os.path.join(self.run, "spawn.pid")]
        return [os.path.join(self.run, "spawn-%d.pid" % (i + 1)) for i in range(self.workers)]

    @staticmethod
    def children(pidfile):
        with open(pidfile) as f:
            watcher = f.read().strip()
        out = subprocess.run(["pgrep", "-P", watcher], capture_output=True, text=True).stdout
        return sorted(int(p) for p in out.split())

    def pool(self):
        """The workers multiwatch keeps."""
        return sorted(p for f in self.watchers() for p in self.children(f))

    def worker_pid(self, worker):
        """The process id of worker (0-based) of an addressed stack, as it runs now."""
        pids = self.children(self.watchers()[worker])
        expect(len(pids) == 1, "worker %d: processes %s" % (worker, pids))
        return pids[0]

    def gateway_processes(self):
        """Every live zatweb process working in this stack's directory, but
        the log server."""
        out = subprocess.run(["pgrep", "-f", "^%s/gateway/main/zatweb" % BIN],
                             capture_output=True, text=True).stdout
        logs = os.path.join(self.run, "logs")
        servers = set()
        for name in os.listdir(logs):
            if name.startswith(".pid."):
                with open(os.path.join(logs, name)) as f:
                    servers.add("".join(c for c in f.read() if c.isdigit()))
        found = []
        for p in out.split():
            if p in servers:
                continue
            try:
                if running(int(p)) and os.readlink("/proc/%s/cwd" % p) == os.path.join(self.run, "work"):
                    found.append(int(p))
            except OSError:
                pass
        return sorted(found)

    def sim_record(self):
        with open(os.path.join(self.run, "logs", "zatsim.log"), encoding="latin-1") as f:
            return f.read()

    def started_workers(self):
        """Process ids of the workers that started, from the gateway log."""
        return set(re.findall(r"Init for P(\d+)", self.gateway_log()))

    def gateway_log(self):
        path = os.path.join(self.run, "logs", "zatweb.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()


def status(page):
    m = re.match(r"HTTP/1\.\d (\d+)", page)
    return int(m.group(1)) if m else 0


def title(page):
    m = re.search(r"<title>([^<]*)</title>", page, re.I)
    return m.group(1) if m else None


def action(page):
    m = re.search(r'ACTION="([^"]*)"', page)
    assert m, "page has no form:\n" + page[:2000]
    return m.group(1)


def sid_of(page):
    m = re.search(r"sid=([0-9a-f]*)&", action(page))
    return m.group(1)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


# The HTTP status of each error page the cases meet.
ERROR_STATUS = {-7: 400, -4005: 404, -5005: 404, -1003: 502, -1004: 502, -1006: 502, -1009: 502,
                -5006: 504}


def builtin_error(page, code):
    expect(status(page) == ERROR_STATUS[code], "status %d for %d" % (status(page), code))
    expect(title(page) == "Application Terminated", "not the error page:\n" + page[:1500])
    expect(("ended with code %d</p>" % code) in page, "code %d not shown:\n%s" % (code, page[:1500]))


def answered(page):
    """A page of the gateway: a screen with 200, or its error page with an error
    status (never the web server's own answer for a gateway that is gone)."""
    if status(page) == 200:
        return title(page) is not None
    return status(page) >= 400 and title(page) == "Application Terminated"


def packets(record, kind):
    """Hex of the packets the simulator received of one decoded kind."""
    return [m.group(1) for m in re.finditer(r"recv \d+ %s[^|]*\| ([0-9a-f]+)" % kind, record)]


# ---------------------------------------------------------------------------


def case_demo_walk():
    """A new session: HELLO, OPEN, PRST; first page with its id; the screen
    reply's MCSO; the end page and the CLOSE."""
    with Stack() as s:
        first = s.get("zatweb?pib.transaction=DEMO")
        expect(status(first) == 200 and "CUSTOMER ENTRY" in first, "first page:\n" + first[:1500])
        sid = sid_of(first)
        expect(re.fullmatch(r"[0-9a-f]{32}", sid), "session id " + sid)

        rec = s.sim_record()
        expect(packets(rec, "Hello") == [HELLO_HEX], "gateway HELLO: %s" % packets(rec, "Hello"))
        opens = packets(rec, "Open")
        expect(len(opens) == 1 and len(opens[0]) == 64, "OPEN: %s" % opens)
        expect(opens[0].startswith("01000000") and opens[0][24:40] == "WEBGW   ".encode().hex()
               and opens[0].endswith("09001850"), "OPEN bytes " + opens[0])
        prst = packets(rec, "PRST")
        expect(len(prst) == 1, "PRST: %s" % prst)
        p = bytes.fromhex(prst[0])
        expect(p[0] == 6 and p[96:104] == b"DEMO    " and p[104:108] == b"\0\0\0\0",
               "PRST bytes " + prst[0])
        # The order on the wire: HELLO, OPEN, PRST.
        order = [m.group(1) for m in re.finditer(r"recv \d+ (\w+)", rec)]
        expect(order[:3] == ["Hello", "Open", "PRST"], "order %s" % order)

        second = s.get(action(first), "field_006=123&field_008=JONES&McsStatus=+&McsSize=40&McsCount=40")
        expect("Customer not found" in second, "second page:\n" + second[:1500])
        replies = [bytes.fromhex(h) for h in packets(s.sim_record(), "MCSO") if bytes.fromhex(h)[40:42] == b"\x00\x8b"]
        expect(len(replies) == 1, "screen replies: %d" % len(replies))
        mcso = replies[0]
        at = mcso.find(b"CUSTENT ")
        expect(at > 0, "no header in the reply")
        # name, terminal, function, hold, size 40, status, filler, count 40, then the form.
        expect(mcso[at:at + 20] == b"CUSTENT " + b"    " + b"  " + b"\x00\x28" + b"  " + b"\x00\x28",
               "reply header %r" % mcso[at:at + 20])
        expect(mcso[at + 20:at + 31] == b"000123JONES", "reply data %r" % mcso[at + 20:at + 40])

        end = s.get(action(second), "McsStatus=+")
        expect(title(end) == "Transaction ended" and "DEMO DONE" in end, "end page:\n" + end[:1500])
        closes = eventually(lambda: packets(s.sim_record(), "Close"))
        expect(len(closes) == 1, "CLOSE: %s" % closes)
        # The ended session is gone: its id is stale now.
        builtin_error(s.get("zatweb?sid=" + sid), -4005)


def case_conversion_once():
    """Two sessions through the same screens, one on each of two workers: each
    format is fetched once."""
    with Stack(workers=2, addressed=True) as s:
        for worker in (0, 1):
            first = s.get("zatweb?pib.transaction=DEMO", worker=worker)
            second = s.get(action(first), "McsStatus=+", worker=worker)
            expect("Customer not found" in second, "second page:\n" + second[:800])
        # A status key sends the header alone, with size and count 0.
        s.get(action(second), "McsStatus=3&field_006=999")
        reply = [bytes.fromhex(h) for h in packets(s.sim_record(), "MCSO")
                 if bytes.fromhex(h)[40:42] == b"\x00\x8b"][-1]
        expect(reply.endswith(b"CUSTRES " + b"    " + b"  " + b"\0\0" + b"3 " + b"\0\0"),
               "status reply %r" % reply[-24:])
        rec = s.sim_record()
        for name in ("CUSTENT", "CUSTRES"):
            n = len(re.findall(r"note format \"%s\"" % name, rec))
            expect(n == 1, "%s fetched %d times" % (name, n))
        expect(os.path.exists(os.path.join(s.run, "cache", "custent.htx")), "no converted template")


def case_error_pages():
    """No transaction, a stale session id, markup in pib.transaction, a LOCAP
    that is not configured, forged template names and sizes."""
    with Stack() as s:
        builtin_error(s.get("zatweb"), -7)
        builtin_error(s.get("zatweb?sid=0123456789abcdef0123456789abcdef"), -4005)
        page = s.get("zatweb?pib.transaction=%3Cscript%3Ealert(1)%3C/script%3E")
        builtin_error(page, -7)
        expect("<script>" not in page and "&lt;script&gt;" in page, "markup reflected:\n" + page)
        builtin_error(s.get("zatweb?pib.transaction=DEMO&pib.locap=NOWHERE"), -1006)
        expect("Host program" not in s.sim_record(), "")

        first = s.get("zatweb?pib.transaction=DEMO")
        forged = action(first).replace("mcs.name=CUSTENT", "mcs.name=../../../../etc/passwd")
        page = s.get(forged, "McsStatus=+&mcs.size=99999&McsCount=65535&mcs.count=65535")
        expect(status(page) == 400 and answered(page), "forged reply status %d" % status(page))
        page = s.get(forged.replace("mcs.name=../../../../etc/passwd", "mcs.name=/etc/passwd"),
                     "mcs.page=/etc/passwd")
        expect("root:" not in page, "a path became a template")
        # The workers are still serving.
        again = s.get("zatweb?pib.transaction=DEMO")
        expect("CUSTOMER ENTRY" in again, "gateway stopped serving:\n" + again[:800])


def case_configured_error_page():
    """OnErrorPage: the page sees err.code, err.administrator and the constants."""
    with Stack(error_page='<OnErrorPage VALUE="oops.htx"/>') as s:
        page = s.get("zatweb?sid=0123456789abcdef0123456789abcdef")
        expect(title(page) == "Something went wrong", "error page:\n" + page[:800])
        expect("code -4005 (stale: yes) admin webmaster@localhost" in page, page[:800])


def case_reject():
    with Stack(sim_opts=["--reject", "7"]) as s:
        builtin_error(s.get("zatweb?pib.transaction=DEMO"), -1004)


def case_unknown_transaction():
    with Stack() as s:
        builtin_error(s.get("zatweb?pib.transaction=NOSUCH"), -5005)


def case_locap_mismatch():
    with Stack(sim_opts=["--hello-locap", "OTHER"]) as s:
        builtin_error(s.get("zatweb?pib.transaction=DEMO"), -1006)


def case_garbage_from_host():
    """Garbage, short and oversized packets: an error page, and the workers live on."""
    for opt in (["--open-reply", "garbage"], ["--open-reply", "short"], ["--first-packet", "garbage"],
                ["--open-reply", "over-limit"], ["--open-reply", "close"]):
        with Stack(sim_opts=opt, workers=2, addressed=True) as s:
            page = s.get("zatweb?pib.transaction=DEMO")
            expect(status(page) == 502 and title(page) == "Application Terminated",
                   "%s: %s" % (opt, page[:600]))
            for worker in (0, 0, 1):   # the worker that met it, and the other one
                page = s.get("zatweb?pib.transaction=DEMO", worker=worker)
                expect(answered(page), "%s: then %s" % (opt, page[:600]))
            with open(os.path.join(s.run, "logs", "spawn.out")) as f:
                expect("died" not in f.read(), "%s: multiwatch restarted a worker" % opt)
    with Stack(workers=2, addressed=True) as s:
        page = s.get("zatweb?pib.transaction=FAULTS")
        expect(answered(page), "FAULTS start %d %s" % (status(page), page[:600]))
        for worker in (0, 0, 1):
            page = s.get("zatweb?pib.transaction=FAULTS", worker=worker)
            expect(answered(page), "FAULTS %d %s" % (status(page), page[:600]))


def case_app_groups():
    """URL dispatch: initial page, default transaction with its CDA, URI transaction."""
    with Stack() as s:
        page = s.get("shop/")
        expect(title(page) == "zatweb demo", "initial page:\n" + page[:800])
        page = s.get("auto/")
        expect("CUSTOMER ENTRY" in page, "default transaction:\n" + page[:800])
        prst = bytes.fromhex(packets(s.sim_record(), "PRST")[-1])
        expect(prst[96:104] == b"DEMO    " and prst[108:118] == b"FROM-GROUP", "PRST %r" % prst[96:120])
        page = s.get("shop/demo")
        expect("CUSTOMER ENTRY" in page, "URI transaction:\n" + page[:800])


def case_reconf():
    """-reconf makes running workers reload before their next request."""
    with Stack(workers=2, addressed=True) as s:
        for worker in (0, 1):
            builtin_error(s.get("zatweb", worker=worker), -7)
        conf = os.path.join(s.run, "conf", "zatweb.conf")
        text = open(conf).read().replace("<ThisLocap", '<OnErrorPage VALUE="oops.htx"/>\n  <ThisLocap')
        old = os.stat(conf).st_mtime
        with open(conf, "w") as f:
            f.write(text)
        os.utime(conf, (old + 5, old + 5))
        subprocess.run([STACK, "reconf", "--run", s.run], check=True, capture_output=True, timeout=EVENT_BOUND)
        for worker in (0, 1, 0, 1):
            page = s.get("zatweb", worker=worker)
            expect(title(page) == "Something went wrong", "worker %d not reloaded:\n%s" % (worker, page[:600]))


def case_cleaner_expiry():
    """An idle session is closed on the host by the cleaner."""
    with Stack(instance=3) as s:
        first = s.get("zatweb?pib.transaction=DEMO")
        sid = sid_of(first)
        expect(eventually(lambda: packets(s.sim_record(), "Close")), "no CLOSE from the cleaner")
        builtin_error(s.get("zatweb?sid=" + sid), -4005)


def case_killed_cleaner_replaced():
    """A cleaner killed with SIGKILL is replaced by the next worker that serves a
    request, and idle sessions are closed on the host again; a -reconf run that
    starts the replacement returns at once."""
    def live_cleaner(s, other_than=()):
        def live():
            started = re.findall(r"Cleaner process started, P(\d+)", s.gateway_log())
            return ([int(p) for p in started if int(p) not in other_than and running(int(p))] or [0])[-1]
        pid = eventually(live, step=0.2)
        expect(pid, "no cleaner runs:\n" + s.gateway_log()[-2000:])
        return pid

    def kill(pid):
        os.kill(pid, signal.SIGKILL)
        expect(eventually(lambda: not running(pid)), "the cleaner P%d outlived SIGKILL" % pid)

    with Stack(instance=3) as s:
        first = live_cleaner(s)
        # The cleaner's lines carry its own process id, not its starter's.
        expect(re.search(r":P%d: *\S+ Cleaner process started, P%d;" % (first, first), s.gateway_log()),
               "the cleaner's tag:\n" + s.gateway_log()[-1500:])
        kill(first)
        # Workers ask once in a second of the clock: the next second.
        asked = int(time.time())
        eventually(lambda: int(time.time()) > asked)
        sid = sid_of(s.get("zatweb?pib.transaction=DEMO"))
        second = live_cleaner(s, (first,))
        expect(eventually(lambda: packets(s.sim_record(), "Close")), "no CLOSE after the cleaner was replaced")
        builtin_error(s.get("zatweb?sid=" + sid), -4005)

        kill(second)
        subprocess.run([STACK, "reconf", "--run", s.run], check=True, capture_output=True, timeout=EVENT_BOUND)
        live_cleaner(s, (first, second))


def case_cleaner_survives_changes():
    """A cleaner that sees the configuration change (the file rewritten, or a
    -reconf run) reloads and goes on cleaning in the same process: after each
    change the gateway runs the pool and exactly one cleaner, no more."""
    with Stack(workers=2, instance=3, addressed=True) as s:   # the cleaner wakes every second
        conf = os.path.join(s.run, "conf", "zatweb.conf")
        good = open(conf).read()
        stamp = os.stat(conf).st_mtime

        def others():
            """Gateway processes besides the pool, once the pool is whole."""
            workers = s.pool()
            return [p for p in s.gateway_processes() if p not in workers] \
                if len(workers) == 2 else None

        def settled_cleaner(what):
            extra = eventually(lambda: (lambda e: e if e is not None and len(e) == 1 else None)(others()))
            expect(extra, "%s: pool %s, other gateway processes %s" % (what, s.pool(), others()))
            return extra[0]

        s.get("zatweb")
        cleaner = settled_cleaner("at the start")

        def reloads():
            """How often the cleaner has read the configuration since it started."""
            return s.gateway_log().count("Init for P%d\n" % cleaner)

        for i, how in enumerate(("file", "file", "reconf", "file")):
            before = reloads()
            with open(conf, "w") as f:
                f.write(good.replace("webmaster@", "webmaster%d@" % i))
            stamp += 1
            os.utime(conf, (stamp, stamp))
            if how == "reconf":
                subprocess.run([STACK, "reconf", "--run", s.run], check=True, capture_output=True,
                               timeout=EVENT_BOUND)
            expect(eventually(lambda: reloads() > before), "change %d: the cleaner did not reload" % (i + 1))
            for worker in (0, 1):
                expect("webmaster%d@" % i in s.get("zatweb", worker=worker),
                       "change %d not taken by worker %d" % (i + 1, worker))
            expect(settled_cleaner("after change %d (%s)" % (i + 1, how)) == cleaner,
                   "change %d: the cleaner was replaced" % (i + 1))
        # It still closes idle sessions on the host.
        sid = sid_of(s.get("zatweb?pib.transaction=DEMO"))
        expect(eventually(lambda: packets(s.sim_record(), "Close")), "no CLOSE after the changes")
        builtin_error(s.get("zatweb?sid=" + sid, worker=1), -4005)
        expect(settled_cleaner("at the end") == cleaner, "the cleaner was replaced")


def case_subscreen_and_notify():
    """mcs.page shows a template with the posted screen and sends nothing; a
    request in notify mode sends the screen and gets no page. Each request goes
    to the other worker of two, which finds the session free: the one before let
    go of it at its end, also the subscreen that had no host exchange."""
    with Stack(workers=2, addressed=True) as s:
        first = s.get("zatweb?pib.transaction=DEMO", worker=0)
        sent = len(packets(s.sim_record(), "MCSO"))
        page = s.get(action(first), "mcs.page=CUSTENT&field_006=4711&McsStatus=+&McsSize=40&McsCount=40",
                     worker=1)
        expect("CUSTOMER ENTRY" in page and 'VALUE="  4711"' in page, "subscreen:\n" + page[-3000:])
        expect(len(packets(s.sim_record(), "MCSO")) == sent, "the subscreen went to the host")
        page = s.get(action(first), "mcs.notify=1&McsStatus=+&McsSize=40&McsCount=40", worker=0)
        expect(status(page) == 200 and page.endswith("\r\n\r\n"), "notify answered with:\n" + page[:800])
        expect(len(packets(s.sim_record(), "MCSO")) == sent + 1, "notify sent nothing")
        # The session stays on its own LOCAP whatever the request names.
        moved = action(first).replace("pib.locap=SIM1", "pib.locap=SIM2")
        page = s.get(moved, "McsStatus=+&McsSize=40&McsCount=40", worker=1)
        expect(title(page) == "Transaction ended", "LOCAP moved:\n" + page[:800])
        expect(eventually(lambda: "stays on locap SIM1, not SIM2" in s.gateway_log()),
               "no LOCAP note in the log")


def case_hubtx():
    """A program that asks for a web form gets the request's data; its page fills
    the template named by the form."""
    with Stack(workers=2) as s:
        page = s.get("zatweb?pib.transaction=HUBDEMO&item=42")
        expect(status(page) == 200 and "HUB HUBDEMO" in page, "HubTX page:\n" + page[:800])
        reads = packets(s.sim_record(), "HubTxRead")
        expect(len(reads) == 1, "HubTX reads: %s" % reads)
        read = bytes.fromhex(reads[0])
        expect(read[0] == 48 and read[32:37] == b"ORDER" and b"item=42" in read[64:],
               "HubTX read %r" % read[:80])


def case_hubtx_without_form():
    """A HubTX answer that names no form: no page, and a status that says so."""
    with Stack(workers=2) as s:
        page = s.get("zatweb?pib.transaction=HUBNOFRM")
        expect(status(page) == 502 and page.endswith("\r\n\r\n") and "no form" not in page,
               "answered with:\n" + page[:800])
        expect("CUSTOMER ENTRY" in s.get("zatweb?pib.transaction=DEMO"), "gateway stopped serving")


def case_reload_in_place():
    """Changes of the configuration file are reloaded by the running workers:
    none ends, each answer follows the file as it is; a file that does not
    read leaves the last good configuration in force and the log says why.
    One worker, so that the configuration in force is known at every step."""
    with Stack(workers=1) as s:
        conf = os.path.join(s.run, "conf", "zatweb.conf")
        good = open(conf).read()
        with_page = good.replace("<ThisLocap", '<OnErrorPage VALUE="oops.htx"/>\n  <ThisLocap')
        stamp = os.stat(conf).st_mtime

        def change(text):
            nonlocal stamp
            with open(conf, "w") as f:
                f.write(text)
            stamp += 1
            os.utime(conf, (stamp, stamp))

        builtin_error(s.get("zatweb"), -7)
        for i in range(5):   # five changes within a few seconds
            change(with_page if i % 2 == 0 else good)
            want = "Something went wrong" if i % 2 == 0 else "Application Terminated"
            for _ in range(3):
                page = s.get("zatweb")
                expect(title(page) == want and status(page) == 400,
                       "change %d: %d %s" % (i + 1, status(page), page[:400]))
        # A file that does not read: the last configuration (with the page) stays.
        change(good.replace("</ZwConf>", ""))
        for _ in range(3):
            expect(title(s.get("zatweb")) == "Something went wrong", "broken file taken")
        expect(eventually(lambda: "ends before its element <ZwConf> is closed" in s.gateway_log()
                          and "not reloaded" in s.gateway_log()), "no reason in the log")
        change(good)
        for _ in range(3):
            expect(title(s.get("zatweb")) == "Application Terminated", "repaired file not taken")
        expect("Exiting" not in s.gateway_log(), "a worker ended")
        with open(os.path.join(s.run, "logs", "spawn.out")) as f:
            expect("died" not in f.read(), "multiwatch restarted a worker")


def case_startup_failures():
    """A configuration that cannot be used stops the start with the reason on
    standard error (there is no log yet), never with the built-in defaults."""
    zatweb = os.path.join(BIN, "gateway", "main", "zatweb")
    work = tempfile.mkdtemp(prefix="zw-e2e-start-")
    try:
        os.mkdir(os.path.join(work, "dir.conf"))
        with open(os.path.join(work, "broken.conf"), "w") as f:
            f.write('<?xml version="1.0"?>\n<ZwConf><MaxUsage VALUE="3" oops/></ZwConf>\n')
        before = sorted(os.listdir(work))
        for name, code, why in (("missing.conf", 71, "cannot be opened: No such file or directory"),
                                ("dir.conf", 250, "is not a regular file"),
                                ("broken.conf", 250, "does not parse")):
            path = os.path.join(work, name)
            r = subprocess.run([zatweb], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=EVENT_BOUND, env=dict(os.environ, ZATWEBCONFPATH=path))
            expect(r.returncode == code, "%s: exit %d" % (name, r.returncode))
            expect("Config: %s %s" % (path, why) in r.stderr, "%s: stderr %r" % (name, r.stderr))
            expect(sorted(os.listdir(work)) == before, "%s: files left %s" % (name, os.listdir(work)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


HUB_CONF = """<?xml version="1.0" encoding="ISO-8859-1"?>
<ZwConf>
  <LogFile VALUE="@RUN@/logs/zatweb.log" OPTIONS="{options}"/>
  {extra}
  <ServerRoot VALUE="{root}"/>
  <RegularStore VALUE="@HTX@"/>
  <Cache VALUE="@CACHE@"/>
  <ThisLocap VALUE="WEBGW"/>
  <InstanceCleanup VALUE="600"/>
  <SystemCleanup VALUE="900"/>
  <MaxSessions VALUE="64"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="@SIMPORT@" DEFAULT="yes"/>
  <AppGroup URL="/alt/" NAME="alt" STORE="{alt}"/>
</ZwConf>
"""

HUB_T3I = """<records>
<record type="toweb"><field name="TITLE" mask="X(4)"/></record>
<record type="fromweb"><field name="ITEM" mask="X(5)"/><field name="QTY" mask="9(3)"/></record>
</records>
"""




def hub_conf(root="@RUN@", alt="/nonexistent", options="h3MKwd", extra=""):
    return HUB_CONF.format(root=root, alt=alt, options=options, extra=extra)


def write_form(store, form, inputs='<input name="ITEM"><input name="QTY">', t3i=HUB_T3I):
    """A HubTX form and its field table in a template store (the form's text
    written as the bytes of its characters, as the page is served)."""
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, form + ".htx"), "w", encoding="latin-1") as f:
        f.write('<html><form method="post">FORM %s %s</form></html>' % (form, inputs))
    with open(os.path.join(store, form + ".t3i"), "w") as f:
        f.write(t3i)


def write_scenario(scenarios, name, text):
    with open(os.path.join(scenarios, name + ".scn"), "w") as f:
        f.write(text)


def hub_scenario(form, header=""):
    """A program that asks for a web form and answers with the page of form."""
    return ('answer\n  hubtx SHOP %s\nanswer\n  page %s "%s" "DATA"\n    group SHOP\n'
            % (form.upper(), form.upper(), header))


def on_two_workers(s, show, post):
    """show() on worker 0 of an addressed stack and post(shown) on worker 1."""
    try:
        s.default_worker = 0
        shown = show()
        s.default_worker = 1
        posted = post(shown)
    finally:
        s.default_worker = None
    return shown, posted


def template_loaders(log, name):
    """The processes that logged loading template name.htx."""
    return set(re.findall(r":P(\d+):[^\n]*Load template \S*%s\.htx" % name, log))


def form_cookie(page):
    m = re.search(r"Set-Cookie: LAST_ZATWEB_FORM=([^;]*);", page)
    expect(m, "no form cookie:\n" + page[:800])
    return m.group(1)


def last_form_data(s):
    """The data block of the last HubTX read the host got."""
    read = bytes.fromhex(packets(s.sim_record(), "HubTxRead")[-1])
    l1, l2, l3, l4 = (int.from_bytes(read[at:at + 2], "big") for at in (56, 58, 60, 62))
    return read[64 + l1 + l2 + l3:64 + l1 + l2 + l3 + l4]


def builtin_store():
    """The gateway's built-in template store as this build has it."""
    with open(os.path.join(BIN, "CMakeCache.txt")) as f:
        m = re.search(r"^ZAT_BUILTIN_STORE:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else "/usr/local/zatweb/htx/"


def hub_form_posted(s, store, form, path):
    """A HubTX program's page comes from the form's template in store; the form
    posted back to a new program reaches it as the HubTX read's data block."""
    write_form(store, form)
    page = s.get(path)
    expect(status(page) == 200 and ("FORM " + form) in page, "%s page:\n%s" % (form, page[:800]))
    cookie = form_cookie(page)
    s.get(path, data="ITEM=abc&QTY=7", cookie="LAST_ZATWEB_FORM=" + cookie)
    data = last_form_data(s)
    expect(data.startswith(b"abc  007"), "%s (cookie %s): form data %r" % (form, cookie, data))


def case_hubtx_form_stores():
    """The last-form cookie leads back to the form in every store: the regular
    store under the server root's htx/, the cache under the root, an
    alternate store outside it, and the built-in store."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    alt = tempfile.mkdtemp(prefix="zw-e2e-alt-")
    try:
        for form in ("hubreg", "hubcache", "hubalt", "hubbuilt"):
            write_scenario(scenarios, form.upper(), hub_scenario(form))
        with Stack(workers=2, scenarios=scenarios, conf=hub_conf(alt=alt)) as s:
            hub_form_posted(s, os.path.join(s.run, "htx"), "hubreg", "zatweb?pib.transaction=HUBREG")
            hub_form_posted(s, os.path.join(s.run, "cache"), "hubcache", "zatweb?pib.transaction=HUBCACHE")
            hub_form_posted(s, alt, "hubalt", "alt/hubalt")
        builtin = builtin_store()
        if not os.path.abspath(builtin).startswith(BIN + os.sep):
            print("   built-in store %s is outside the build: not tested (see scripts/test.sh)" % builtin)
            return
        root = os.path.dirname(os.path.dirname(os.path.abspath(builtin)))
        with Stack(workers=2, scenarios=scenarios, conf=hub_conf(root=root, alt=alt)) as s:
            try:
                hub_form_posted(s, builtin, "hubbuilt", "zatweb?pib.transaction=HUBBUILT")
            finally:
                for ext in (".htx", ".t3i"):
                    if os.path.exists(os.path.join(builtin, "hubbuilt" + ext)):
                        os.unlink(os.path.join(builtin, "hubbuilt" + ext))
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)
        shutil.rmtree(alt, ignore_errors=True)


def case_hubtx_forms_across_workers():
    """Ten forms, each shown by one worker and posted to another that has not
    seen it: every form's data reaches the host, and each form was loaded by
    two workers."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    try:
        forms = ["hubf%02d" % i for i in range(10)]
        for form in forms:
            write_scenario(scenarios, form.upper(), hub_scenario(form))
        with Stack(workers=2, scenarios=scenarios, conf=hub_conf(options="h3MKwdt"), addressed=True) as s:
            for i, form in enumerate(forms):
                write_form(os.path.join(s.run, "htx"), form)
                path = "zatweb?pib.transaction=" + form.upper()

                def post(page):
                    s.get(path, data="ITEM=f%02d&QTY=%d" % (i, i),
                          cookie="LAST_ZATWEB_FORM=" + form_cookie(page))
                    return last_form_data(s)

                page, data = on_two_workers(s, lambda: s.get(path), post)
                expect("FORM " + form in page, "%s page:\n%s" % (form, page[:800]))
                expect(data.startswith(b"f%02d  %03d" % (i, i)), "%s: form data %r" % (form, data))
            workers = {str(s.worker_pid(0)), str(s.worker_pid(1))}
            log = eventually(lambda: s.gateway_log() if all(template_loaders(s.gateway_log(), form) == workers
                                                            for form in forms) else "")
            for form in forms:
                expect(template_loaders(log or s.gateway_log(), form) == workers,
                       "%s loaded by %s, not by both of %s" % (form, sorted(template_loaders(s.gateway_log(), form)),
                                                               sorted(workers)))
            expect("names no form" not in log, "a form cookie led nowhere")
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


LOGIN_HTX = """<html><head><title>Login</title></head><body>
<FORM METHOD="POST" ACTION="zatweb?sid=\\{sid}&pib.transaction=LOGIN&mcs.name=\\{mcs.name}">
<INPUT TYPE=TEXT NAME="user" VALUE="\\{user}">
<INPUT TYPE=PASSWORD NAME="field_010" VALUE="">
<INPUT TYPE=HIDDEN NAME="McsStatus" VALUE=" ">
</FORM></body></html>
"""

LOGIN_T3I = """<records><record type="main">
<field name="user" mask="X(8)"/><field name="field_010" mask="X(9)"/>
</record></records>
"""

# The host shows the screen with a password in its field, takes the posted
# one and ends.
LOGIN_SCENARIO = """answer
  prok
  screen LOGIN V
    data "GUEST   OLDPW1234"
    size 17
answer
  screen LOGIN O
    data "GUEST            "
    size 17
answer
  end " " "BYE"
"""

HUB_PW_T3I = """<records>
<record type="toweb"><field name="TITLE" mask="X(4)"/></record>
<record type="fromweb"><field name="ITEM" mask="X(5)"/><field name="PIN" mask="X(9)"/></record>
</records>
"""


# Every trace switch of the configuration, the communication dump among them.
SECRETS_TRACE_SWITCHES = ('<EnableAppTrace VALUE="true"/><EnableDtpTrace VALUE="true"/>'
                          '<EnableComTrace VALUE="true"/><EnableXmlTrace VALUE="true"/>')


def dump_contents(log):
    """What the log's dumps hold, the lines of each dump joined (hex dumps as
    their bytes, character dumps as their text), so that a value split over
    two lines is seen too."""
    out, run = [], []
    for line in log.split("\n"):
        m = re.match(r" [0-9A-F]{6} : ((?:[0-9A-F]{2})+(?: (?:[0-9A-F]{2})+)*) +'", line)
        if m:
            run.append(bytes.fromhex(m.group(1).replace(" ", "")).decode("latin-1"))
            continue
        m = re.match(r" +\d+ : (.{80}) :$", line)
        if m:
            run.append(m.group(1))
            continue
        if run:
            out.append("".join(run))
            run = []
    return "\n".join(out + ["".join(run)])


def logged_by_both(s, *dumps, traced=True):
    """The log of an addressed stack once the line of a last request to each
    of its two workers is in it (all that worker logged before is then there
    too); it holds the input and socket dumps (when traced), and each of dumps."""
    markers = ["++++ Process [/zatweb?logged=%d]" % worker for worker in (0, 1)]
    for worker in (0, 1):
        s.get("zatweb?logged=%d" % worker, worker=worker)
    log = eventually(lambda: s.gateway_log() if all(m in s.gateway_log() for m in markers) else "")
    expect(log, "the workers' last lines are not in the log:\n" + s.gateway_log()[-3000:])
    for dump in (("Input Parameters", "Socket Send Msg") if traced else ()) + dumps:
        expect(dump in log, "no %s dump in the log:\n%s" % (dump, log[-3000:]))
    return log


def case_secrets_across_workers():
    """Under every trace option and the communication dump, with two workers: a
    screen's password posted to the worker that has not compiled the screen, the
    password the host put into the field, a HubTX form's password input posted
    to the other worker, one that comes from the form's processed include posted
    and sent with GET, a screen's password sent with GET to the worker whose
    last request was another program, the browser's and the host's cookies:
    none of them is anywhere in the log, dumps read across their lines."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    secrets = ["FRESHPW42", "OLDPW1234", "HUBPW7777", "INCPW8888", "GETPW6666", "GETPW5555", "CK55SECRT",
               "HK66SECRT"]
    try:
        write_scenario(scenarios, "LOGIN", LOGIN_SCENARIO)
        write_scenario(scenarios, "HUBPW", hub_scenario("hubpw", "Set-Cookie: HOSTKEY=HK66SECRT; path=/\\r\\n"))
        write_scenario(scenarios, "HUBINC", hub_scenario("hubinc"))
        conf = hub_conf(options="h3MKwdtc", extra=SECRETS_TRACE_SWITCHES)
        with Stack(workers=2, scenarios=scenarios, conf=conf, addressed=True) as s:
            htx = os.path.join(s.run, "htx")
            with open(os.path.join(htx, "login.htx"), "w") as f:
                f.write(LOGIN_HTX)
            with open(os.path.join(htx, "login.t3i"), "w") as f:
                f.write(LOGIN_T3I)
            write_form(htx, "hubpw", '<input name="ITEM"><input type="password" name="PIN">', HUB_PW_T3I)
            # The password input of this form comes from a processed include.
            part = os.path.join(htx, "pinpart.htx")
            with open(part, "w") as f:
                f.write('<input type="password" name="PIN">')
            write_form(htx, "hubinc", '<input name="ITEM"><!--#INCLUDE FILE="%s"-->' % part, HUB_PW_T3I)

            def post_login(page):
                return s.get(action(page), "user=GUEST&field_010=FRESHPW42&McsStatus=+",
                             cookie="TRACKME=CK55SECRT")

            page, answer = on_two_workers(s, lambda: s.get("zatweb?pib.transaction=LOGIN"), post_login)
            expect(title(page) == "Login" and title(answer) == "Login", "login pages:\n" + answer[:800])
            mcso = [h for h in packets(s.sim_record(), "MCSO") if bytes.fromhex(h)[40:42] == b"\x00\x8b"]
            expect(mcso and "FRESHPW42".encode().hex() in mcso[-1], "the password did not reach the host")

            def post_form(path, pin):
                def post(shown):
                    s.get(path, data="ITEM=abc&PIN=" + pin,
                          cookie="LAST_ZATWEB_FORM=%s; TRACKME=CK55SECRT" % form_cookie(shown))
                    return last_form_data(s)
                return post

            path = "zatweb?pib.transaction=HUBPW"
            shown, data = on_two_workers(s, lambda: s.get(path, cookie="TRACKME=CK55SECRT"),
                                         post_form(path, "HUBPW7777"))
            expect("HK66SECRT" in shown, "the host's cookie did not reach the browser")
            expect(data.startswith(b"abc  HUBPW7777"), "form data %r" % data)

            path = "zatweb?pib.transaction=HUBINC"
            shown, data = on_two_workers(s, lambda: s.get(path), post_form(path, "INCPW8888"))
            expect("FORM hubinc" in shown and 'name="PIN"' in shown, "hubinc page:\n" + shown[:800])
            expect(data.startswith(b"abc  INCPW8888"), "included form data %r" % data)
            s.get(path + "&ITEM=abc&PIN=GETPW6666", cookie="LAST_ZATWEB_FORM=" + form_cookie(shown), worker=0)
            reads = packets(s.sim_record(), "HubTxRead")
            expect("GETPW6666".encode().hex() in reads[-1], "the form sent with GET did not reach the host")

            # Worker 1's last request was the HUBINC program: the login screen,
            # shown by worker 0, is sent back with GET to worker 1.
            page = s.get("zatweb?pib.transaction=LOGIN", worker=0)
            answer = s.get(action(page) + "&user=GUEST&field_010=GETPW5555&McsStatus=+", worker=1)
            expect(title(page) == "Login" and title(answer) == "Login", "login by GET:\n" + answer[:800])
            mcso = [h for h in packets(s.sim_record(), "MCSO") if bytes.fromhex(h)[40:42] == b"\x00\x8b"]
            expect("GETPW5555".encode().hex() in mcso[-1], "the password sent with GET did not reach the host")

            log = logged_by_both(s, "MCS DATA")
            for page in ("login", "hubpw", "hubinc", "pinpart"):   # each shown by one worker, posted to the other
                loaders = set(re.findall(r":P(\d+):[^\n]*Load template \S*%s\.htx" % page, log))
                expect(len(loaders) == 2, "%s loaded by %s" % (page, sorted(loaders)))
            seen = log + dump_contents(log)
            for secret in secrets:
                expect(secret not in seen, "%s in the log" % secret)
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


def password_form_sent(s, form, inputs, method, secret, name="PIN"):
    """A HubTX form of an addressed stack (its program named after it) with
    inputs after ITEM and the fields of HUB_PW_T3I, shown by worker 0 and sent
    back to worker 1 with ITEM and the password input's name (as posted) =
    secret (posted, or with GET in the query): the page shown, once the host
    got the password."""
    write_form(os.path.join(s.run, "htx"), form, '<input name="ITEM">' + inputs, HUB_PW_T3I)
    path = "zatweb?pib.transaction=" + form.upper()

    def send(shown):
        cookie = "LAST_ZATWEB_FORM=" + form_cookie(shown)
        pairs = "ITEM=abc&%s=%s" % (name, secret)
        if method == "POST":
            s.get(path, data=pairs, cookie=cookie)
        else:
            s.get(path + "&" + pairs, cookie=cookie)
        return packets(s.sim_record(), "HubTxRead")[-1]

    shown, read = on_two_workers(s, lambda: s.get(path), send)
    expect(("FORM " + form) in shown, "%s page:\n%s" % (form, shown[:800]))
    expect(secret.encode().hex() in read, "%s: the password did not reach the host" % form)
    return shown


# The two ways of naming an include that is sent as is.
AS_IS_BY_FILE = '<!--#INCLUDE FILE="%s" PROCESS=NO-->'
AS_IS_BY_NAME = '<!--#INCLUDE "%s"-->'


def case_secrets_of_includes_sent_as_is():
    """Under every trace option and the communication dump, with two workers: a
    HubTX form whose password input comes from an include sent as is (by FILE=
    with PROCESS=NO, or by its bare name), shown by one worker and sent to the
    other (posted, and with GET): the password is nowhere in the log, dumps
    read across their lines."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    # form (its program's name too), its include of the password input, how
    # the form is sent, the password
    rows = [("asispost", AS_IS_BY_FILE, "POST", "ASISPOST1"),
            ("asisget", AS_IS_BY_FILE, "GET", "ASISGET22"),
            ("barepost", AS_IS_BY_NAME, "POST", "BAREPOST3"),
            ("bareget", AS_IS_BY_NAME, "GET", "BAREGET44")]
    try:
        for form, _, _, _ in rows:
            write_scenario(scenarios, form.upper(), hub_scenario(form))
        conf = hub_conf(options="h3MKwdtc", extra=SECRETS_TRACE_SWITCHES)
        with Stack(workers=2, scenarios=scenarios, conf=conf, addressed=True) as s:
            htx = os.path.join(s.run, "htx")
            for form, include, method, secret in rows:
                part = os.path.join(htx, form + "_pin.htx")
                with open(part, "w") as f:
                    f.write('<input type="password" name="PIN">')
                shown = password_form_sent(s, form, include % part, method, secret)
                expect('name="PIN"' in shown, "%s page:\n%s" % (form, shown[:800]))
            log = logged_by_both(s)
            for form, _, _, _ in rows:
                expect(len(template_loaders(log, form)) == 2,
                       "%s loaded by %s" % (form, sorted(template_loaders(log, form))))
            seen = log + dump_contents(log)
            leaked = ["%s (%s, sent with %s)" % (secret, form, method) for form, _, method, secret in rows
                      if secret in seen]
            expect(not leaked, "in the log: " + ", ".join(leaked))
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


# "\u00f6" written in a page's file in UTF-8: two bytes, each a character of
# the page as it is served.
UTF8_OUML = "\u00f6".encode("utf-8").decode("latin-1")


def case_secrets_spelled_with_character_references():
    """A browser reads the character references of TYPE and NAME (named ones
    for characters beyond ASCII too), reads a raw line break in a NAME as LF
    and posts each one as CR LF, and a form that says so posts a NAME in
    UTF-8, as it reads the page in UTF-8 when its host sends it so; the host
    decodes the escaped letters of a posted name: password
    inputs so spelled (or posted), on a HubTX form, in its processed include
    and in its include sent as is, shown by one worker and sent to the other
    (posted, and with GET), under every trace option and the communication
    dump, and under the plain debug option alone: the password is nowhere in
    the log, dumps read across their lines."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    # form (its program's name too, 8 letters at most), where its password
    # input is, how the form is sent, the password, the input as written, its
    # name as the browser (or a hand) posts it
    rows = [("rpgpost", "page", "POST", "RPAGEPST1", '<input type="&#112;assword" name="PIN">', "PIN"),
            ("rpgget", "page", "GET", "RPAGEGET2", '<input TYPE=&#80;ASSWORD name=P&#73;N>', "PIN"),
            ("rincpost", "processed", "POST", "RINCPOST3", '<input type="pass&#x77;ord" name="PIN">', "PIN"),
            ("rincget", "processed", "GET", "RINCGET44", '<input type="pass&#119ord" name="P&#x49;N">', "PIN"),
            ("rasispst", "as is", "POST", "RASISPST5", '<input type="password" name="P&#73;N">', "PIN"),
            ("rasisget", "as is", "GET", "RASISGET6", "<input type='&#x70;ass&#119ord' name='&#80&#73&#78'>",
             "PIN"),
            ("rlfpost", "page", "POST", "RLFPOST07", '<input type="password" name="P&#10;IN">', "P%0D%0AIN"),
            ("rlfget", "processed", "GET", "RLFGET088", '<input type="password" name="P&#10;IN">', "P%0D%0AIN"),
            ("rcrpost", "as is", "POST", "RCRPOST09", '<input type="password" name="P&#13;IN">', "P%0D%0AIN"),
            ("rcrget", "page", "GET", "RCRGET010", '<input type="password" name="P&#13;IN">', "P%0D%0AIN"),
            ("rnlpost", "processed", "POST", "RNLPOST11", '<input type="password" name="P&NewLine;IN">',
             "P%0D%0AIN"),
            ("rnlget", "as is", "GET", "RNLGET012", '<input type="password" name="P&NewLine;IN">', "P%0D%0AIN"),
            ("rrawpost", "page", "POST", "RRAWPST13", '<input type="password" name="P\nIN">', "P%0D%0AIN"),
            ("rrawget", "processed", "GET", "RRAWGET14", '<input type="password" name="P\nIN">', "P%0D%0AIN"),
            ("resspost", "page", "POST", "RESSPST15", '<input type="password" name="PIN">', "P%49N"),
            ("ressget", "as is", "GET", "RESSGET16", '<input type="password" name="PIN">', "P%49N"),
            ("rnamepst", "processed", "POST", "RNAMEPS17", '<input type="password" name="Kennw&ouml;rt">',
             "Kennw%F6rt"),
            # a form with accept-charset="UTF-8" posts every character of a
            # name in UTF-8, the bytes of the page read as it is served
            ("rutfpost", "page", "POST", "RUTFPST18", '<input type="password" name="Kennw&ouml;rt">',
             "Kennw%C3%B6rt"),
            ("rutfget", "processed", "GET", "RUTFGET19", '<input type="password" name="Kennw&ouml;rt">',
             "Kennw%C3%B6rt"),
            ("rcyrpost", "as is", "POST", "RCYRPST20", '<input type="password" name="&Pcy;IN">', "%D0%9FIN"),
            ("rcyrget", "page", "GET", "RCYRGET21", '<input type="password" name="&Pcy;IN">', "%D0%9FIN"),
            ("rbytpost", "processed", "POST", "RBYTPST22", '<input type="password" name="Kennw%srt">' % UTF8_OUML,
             "Kennw%C3%83%C2%B6rt"),
            ("rbytget", "as is", "GET", "RBYTGET23", '<input type="password" name="Kennw%srt">' % UTF8_OUML,
             "Kennw%C3%83%C2%B6rt"),
            # a page that its host sends as UTF-8 is read so: a byte of
            # ISO-8859-1 as U+FFFD; a form with accept-charset="ISO-8859-1"
            # posts a name written in UTF-8 in that set
            ("rsrvpost", "page", "POST", "RSRVPST24", '<input type="password" name="Kennw\u00f6rt">',
             "Kennw%EF%BF%BDrt"),
            ("rsrvget", "processed", "GET", "RSRVGET25", '<input type="password" name="Kennw\u00f6rt">',
             "Kennw%EF%BF%BDrt"),
            ("risopost", "as is", "POST", "RISOPST26", '<input type="password" name="Kennw%srt">' % UTF8_OUML,
             "Kennw%F6rt"),
            ("risoget", "page", "GET", "RISOGET27", '<input type="password" name="Kennw%srt">' % UTF8_OUML,
             "Kennw%F6rt")]
    sent_as_utf8 = ("rsrvpost", "rsrvget", "risopost", "risoget")
    leaked = []
    try:
        for form, _, _, _, _, _ in rows:
            header = "Content-Type: text/html; charset=UTF-8\\r\\n" if form in sent_as_utf8 else ""
            write_scenario(scenarios, form.upper(), hub_scenario(form, header))
        for options, switches in (("h3MKwdtc", SECRETS_TRACE_SWITCHES), ("h3MKwd", "")):
            conf = hub_conf(options=options, extra=switches)
            with Stack(workers=2, scenarios=scenarios, conf=conf, addressed=True) as s:
                htx = os.path.join(s.run, "htx")
                for form, where, method, secret, tag, name in rows:
                    part = os.path.join(htx, form + "_pin.htx")
                    with open(part, "w", encoding="latin-1") as f:
                        f.write(tag)
                    inputs = {"page": tag, "processed": '<!--#INCLUDE FILE="%s"-->' % part,
                              "as is": AS_IS_BY_FILE % part}[where]
                    shown = password_form_sent(s, form, inputs, method, secret, name)
                    written = re.search(r"""name=("[^"]*"|'[^']*'|[^\s>]*)""", tag, re.I).group(1)
                    expect(written in shown, "%s page:\n%s" % (form, shown[:800]))
                    expect(("charset=UTF-8" in shown) == (form in sent_as_utf8), "%s page:\n%s" % (form, shown[:800]))
                traced = "t" in options
                log = logged_by_both(s, traced=traced)
                for form in [r[0] for r in rows] if traced else ():   # loading is traced only
                    expect(len(template_loaders(log, form)) == 2,
                           "%s loaded by %s" % (form, sorted(template_loaders(log, form))))
                seen = log + dump_contents(log)
                leaked += ["%s (%s, %s, sent with %s as %s, options %s)" % (secret, form, where, method, name, options)
                           for form, where, method, secret, _, name in rows if secret in seen]
        expect(not leaked, "in the log: " + ", ".join(leaked))
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


def case_secrets_in_bodies_of_another_type():
    """Under every trace option and the communication dump, with two workers: a
    HubTX form posted as multipart/form-data and as text/plain, whose body the
    gateway passes on to the host as it came but cannot read as form data: the
    password is nowhere in the log, dumps read across their lines."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    multipart = ('--b7\r\nContent-Disposition: form-data; name="ITEM"\r\n\r\nabc\r\n'
                 '--b7\r\nContent-Disposition: form-data; name="PIN"\r\n\r\nMULTIPW31\r\n--b7--\r\n')
    rows = [("multipst", "multipart/form-data; boundary=b7", multipart, "MULTIPW31"),
            ("plainpst", "text/plain", "ITEM=abc\r\nPIN=PLAINPW32\r\n", "PLAINPW32")]
    try:
        for form, _, _, _ in rows:
            write_scenario(scenarios, form.upper(), hub_scenario(form))
        conf = hub_conf(options="h3MKwdtc", extra=SECRETS_TRACE_SWITCHES)
        with Stack(workers=2, scenarios=scenarios, conf=conf, addressed=True) as s:
            for form, content_type, body, secret in rows:
                write_form(os.path.join(s.run, "htx"), form, '<input name="ITEM"><input type="password" name="PIN">',
                           HUB_PW_T3I)
                path = "zatweb?pib.transaction=" + form.upper()

                def post(shown):
                    s.get(path, data=body, cookie="LAST_ZATWEB_FORM=" + form_cookie(shown),
                          content_type=content_type)
                    return packets(s.sim_record(), "HubTxRead")[-1]

                shown, read = on_two_workers(s, lambda: s.get(path), post)
                expect(("FORM " + form) in shown, "%s page:\n%s" % (form, shown[:800]))
                expect(secret.encode().hex() in read, "%s: the body did not reach the host" % form)
            log = logged_by_both(s)
            seen = log + dump_contents(log)
            leaked = [secret for _, _, _, secret in rows if secret in seen]
            expect(not leaked, "in the log: " + ", ".join(leaked))
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


def case_max_usage():
    """A worker serves MaxUsage requests and ends; the spawner starts the next."""
    with Stack(workers=1, error_page='<MaxUsage VALUE="3"/>') as s:
        for _ in range(7):
            builtin_error(s.get("zatweb"), -7)
        eventually(lambda: len(s.started_workers()) >= 3)
        workers = s.started_workers()
        expect(len(workers) == 3, "workers %s" % sorted(workers))


def case_host_connection_faults():
    """The session server ends or stalls a worker's connection: the request gets an
    error page and the workers go on serving on new connections; the session that
    was served on the lost connection is closed at the server with CLOSE over a new
    one (a hang-up between requests, a stall, an end of stream, a message over the
    limit)."""
    def closed_on_new_connection(s, what):
        def closes():
            return [m.group(1) for m in re.finditer(r"C(\d+) recv 32 Close sender=\d+ receiver=4097",
                                                    s.sim_record()) if m.group(1) != "1"]
        expect(eventually(closes), "%s: no CLOSE on a new connection:\n%s" % (what, s.sim_record()[-3000:]))

    def pool_kept(s):
        eventually(lambda: len(s.started_workers()) >= 2)
        workers = s.started_workers()
        expect(len(workers) == 2, "workers %s" % sorted(workers))
        expect(workers == {str(s.worker_pid(0)), str(s.worker_pid(1))}, "a worker was restarted")

    # The simulator's answer 1 answers the OPEN, 2 the program start, 3 the
    # request for the first screen's format.
    with Stack(sim_opts=["--fault", "hangup:3"], workers=2, addressed=True) as s:
        first = s.get("zatweb?pib.transaction=DEMO")
        expect("CUSTOMER ENTRY" in first, "first page:\n" + first[:800])
        expect(eventually(lambda: "connection to locap SIM1 lost; 1 session(s) gone" in s.gateway_log()),
               "hang-up not taken in")
        closed_on_new_connection(s, "hang-up")
        builtin_error(s.get("zatweb?sid=" + sid_of(first), worker=1), -4005)
        again = s.get("zatweb?pib.transaction=DEMO")
        expect("CUSTOMER ENTRY" in again, "after the hang-up:\n" + again[:800])
        expect("FastCGI not ready" not in s.gateway_log().split("lost; 1 session(s)")[1],
               "the socket kept waking the worker")
        pool_kept(s)
    for fault, code, instance in (("stall:2", -5006, 2), ("drop:2", -1009, 600),
                                  ("over-limit:2", -1003, 600)):
        with Stack(sim_opts=["--fault", fault], workers=2, instance=instance, addressed=True) as s:
            builtin_error(s.get("zatweb?pib.transaction=DEMO"), code)
            closed_on_new_connection(s, fault)
            page = s.get("zatweb?pib.transaction=DEMO")
            expect("CUSTOMER ENTRY" in page, "%s: then\n%s" % (fault, page[:800]))
            pool_kept(s)


def accept_queue(lst):
    """(connections queued, backlog) of a listening socket, as its TCP_INFO has
    them (tcpi_unacked, tcpi_sacked)."""
    return struct.unpack_from("II", lst.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104), 24)


def full_listener():
    """A loopback listener whose queue is full: a connect to it never completes.
    The listener and the connections that fill it, to be closed by the caller."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    held = [lst]
    # Each connection is waited for until the listener holds it; the queue is
    # full once it holds more than its backlog.
    for _ in range(16):
        queued, backlog = accept_queue(lst)
        if queued > backlog:
            return held
        c = socket.socket()
        c.setblocking(False)
        held.append(c)
        try:
            c.connect(lst.getsockname())
        except BlockingIOError:
            pass
        expect(eventually(lambda: accept_queue(lst)[0] > queued), "a connection was not queued")
    raise AssertionError("the listen queue did not fill")


def case_unanswering_hosts_bounded():
    """Hosts that never complete a new connection: one whose listen queue is full
    (the connect never completes) and one that accepts and never greets. A request
    for either gets the error page within the reply bound (half InstanceCleanup),
    and meanwhile another host's idle session is closed by the cleaner on time."""
    dead = full_listener()
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)
    try:
        conf = CONF.format(instance=6, error_page="", system=900).replace(
            "</ZwConf>", '  <Locap NAME="DEAD" ADDRESS="127.0.0.1" PORT="%d"/>\n'
            '  <Locap NAME="MUTE" ADDRESS="127.0.0.1" PORT="%d"/>\n</ZwConf>\n'
            % (dead[0].getsockname()[1], mute.getsockname()[1]))
        with Stack(workers=2, conf=conf) as s:
            first = s.get("zatweb?pib.transaction=DEMO")
            idle_since = time.time()
            expect("CUSTOMER ENTRY" in first, "first page:\n" + first[:800])
            for locap, line in (("DEAD", "Socket: no connection within 3000 ms to locap DEAD"),
                                ("MUTE", "Socket: no reply within 3000 ms from locap MUTE")):
                start = time.time()
                page = s.get("zatweb?pib.transaction=DEMO&pib.locap=" + locap)
                took = time.time() - start
                builtin_error(page, -5006)
                # The log line names the bound; the time shows that it holds.
                expect(2.5 < took < 3 + LATE_BY, "%s answered after %.1f s" % (locap, took))
                expect(eventually(lambda: line in s.gateway_log()), "%s: no line %r" % (locap, line))
            # Idle for InstanceCleanup, then closed at the cleaner's next wake (every
            # 2 s): within 8 s. A cleaner that tried the two dead hosts' sessions
            # first, 3 s each, would tell so in its lines of the log.
            expect(eventually(lambda: packets(s.sim_record(), "Close")), "no CLOSE of the idle session")
            late = time.time() - idle_since
            expect(late < 8 + LATE_BY, "the idle session was closed after %.1f s" % late)
            log = s.gateway_log()
            cleaners = re.findall(r"Cleaner process started, P(\d+)", log)
            tried = [l for l in log.splitlines() if re.search(r"locap (DEAD|MUTE)\b", l)
                     and any(":P%s:" % c in l for c in cleaners)]
            expect(cleaners and not tried, "the cleaner went to the dead hosts:\n" + "\n".join(tried))
    finally:
        for c in dead + [mute]:
            c.close()


def log_dir():
    """The gateway's built-in log directory as this build has it."""
    with open(os.path.join(BIN, "CMakeCache.txt")) as f:
        m = re.search(r"^ZAT_LOG_DIR:\w+=(.*)$", f.read(), re.M)
    return m.group(1) if m else "/usr/local/zatweb/logs"


def case_refused_start_told():
    """A worker started the documented way (spawn-fcgi without -n, which sends its
    standard error to /dev/null, and multiwatch -t 0) with a configuration it cannot
    read tells why in zatweb.log of the built-in log directory, and it is not
    restarted in a tight loop."""
    logs = log_dir()
    if not os.path.abspath(logs).startswith(BIN + os.sep):
        print("   built-in log directory %s is outside the build: not tested" % logs)
        return
    os.makedirs(logs, exist_ok=True)
    fallback = os.path.join(logs, "zatweb.log")
    work = tempfile.mkdtemp(prefix="zw-e2e-refused-")
    conf = os.path.join(work, "broken.conf")
    with open(conf, "w") as f:
        f.write('<?xml version="1.0"?>\n<ZwConf><MaxUsage VALUE="3" oops/></ZwConf>\n')
    pidfile = os.path.join(work, "spawn.pid")
    zatweb = os.path.join(BIN, "gateway", "main", "zatweb")

    def told():
        if not os.path.exists(fallback):
            return 0
        with open(fallback, encoding="latin-1") as f:
            return f.read().count("Config: %s does not parse" % conf)

    spawned = time.time()
    subprocess.run(["spawn-fcgi", "-s", os.path.join(work, "zatweb.sock"), "-M", "0600", "-d", work,
                    "-P", pidfile, "--", "/usr/bin/multiwatch", "-f", "2", "-t", "0", "--", zatweb],
                   env=dict(os.environ, ZATWEBCONFPATH=conf), check=True, capture_output=True,
                   timeout=EVENT_BOUND)
    try:
        expect(eventually(lambda: told() >= 2), "the reason is not in %s" % fallback)
        # Each worker waits 5 s before it ends, so each of the two places
        # multiwatch keeps tells at most once in any 5 s.
        time.sleep(max(0.0, spawned + 8 - time.time()))
        seen, took = told(), time.time() - spawned
        expect(seen <= 2 * (int(took / 5) + 1), "two workers told %d times within %.1f s" % (seen, took))
    finally:
        with open(pidfile) as f:
            watcher = int(f.read().strip())
        os.kill(watcher, signal.SIGTERM)
        eventually(lambda: not os.path.exists("/proc/%d" % watcher))
        shutil.rmtree(work, ignore_errors=True)


# A program whose host answers late: its request keeps a worker busy a while.
HOLD_SCENARIO = 'answer\n  delay 3000\n  end " " "held"\n'


def case_pool_stop_lets_a_request_finish():
    """The documented stop of a pool (TERM to the spawned multiwatch, which sends
    its workers the FastCGI kit's USR1) while a worker serves a request: the
    browser gets its page, and the worker ends by itself right after it, not
    when its next wait for a request runs out."""
    scenarios = tempfile.mkdtemp(prefix="zw-e2e-scn-")
    try:
        write_scenario(scenarios, "HOLD", HOLD_SCENARIO)
        with Stack(workers=1, scenarios=scenarios) as s:
            worker = s.pool()[0]
            held = subprocess.Popen(["curl", "-s", "-m", str(EVENT_BOUND), "-o", "/dev/null", "-w", "%{http_code}",
                                     s.url + "zatweb?pib.transaction=HOLD"], stdout=subprocess.PIPE, text=True)
            expect(eventually(lambda: packets(s.sim_record(), "PRST")), "the program did not start")
            os.kill(int(open(os.path.join(s.run, "spawn.pid")).read().strip()), signal.SIGTERM)
            expect(held.communicate(timeout=EVENT_BOUND + LATE_BY)[0] == "200", "the request in service got no page")
            expect(eventually(lambda: not running(worker)), "the worker still runs after its request")
            expect(eventually(lambda: ":P%d:" % worker in s.gateway_log() and
                              "Exiting from Poll as requested" in s.gateway_log().split(":P%d:" % worker)[-1]),
                   "the worker did not end by itself:\n" + s.gateway_log()[-1500:])
    finally:
        shutil.rmtree(scenarios, ignore_errors=True)


def case_stack_stop():
    """stack.sh stop given the run directory relative to where it runs ends
    everything the stack started, the cleaner too, and removes this run's
    table, never a segment that logs/.shmid names when it is another's."""
    foreign = int(re.search(r"(\d+)", subprocess.run(["ipcmk", "-M", "4096"], capture_output=True, text=True,
                                                     check=True).stdout).group(1))
    try:
        with Stack(workers=2) as s:
            expect("CUSTOMER ENTRY" in s.get("zatweb?pib.transaction=DEMO"), "no first page")
            expect(eventually(lambda: len(s.gateway_processes()) == 3), "pool and cleaner: %s" % s.gateway_processes())
            key = "0x" + subprocess.run([STACK, "table-key", "--run", s.run], capture_output=True, text=True,
                                        check=True).stdout.strip()
            with open(os.path.join(s.run, "logs", ".shmid"), "w") as f:
                f.write("%d\n" % foreign)
            r = subprocess.run([STACK, "stop", "--run", os.path.basename(s.run)], cwd=os.path.dirname(s.run),
                               capture_output=True, text=True)
            expect(r.returncode == 0, "stop: %d %s" % (r.returncode, r.stderr))
            expect(s.gateway_processes() == [], "left running: %s" % s.gateway_processes())
            segments = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
            expect(key not in segments, "the table %s is left:\n%s" % (key, segments))
            expect(re.search(r"\s%d\s" % foreign, segments), "another table was removed:\n" + segments)
    finally:
        subprocess.run(["ipcrm", "-m", str(foreign)], capture_output=True)


CASES = [case_demo_walk, case_conversion_once, case_error_pages, case_configured_error_page,
         case_subscreen_and_notify, case_hubtx, case_hubtx_form_stores, case_hubtx_forms_across_workers,
         case_secrets_across_workers, case_secrets_of_includes_sent_as_is,
         case_secrets_spelled_with_character_references, case_reject, case_locap_mismatch, case_garbage_from_host, case_app_groups, case_reconf, case_max_usage,
         case_cleaner_expiry, case_unknown_transaction, case_hubtx_without_form, case_reload_in_place,
         case_startup_failures, case_host_connection_faults, case_killed_cleaner_replaced,
         case_cleaner_survives_changes, case_unanswering_hosts_bounded, case_refused_start_told,
         case_stack_stop, case_pool_stop_lets_a_request_finish]


def run_cases(cases):
    """Runs each case, a failure told with its trace; the exit status."""
    # A time-out of the test runner still stops the stack that is running.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failed = []
    for case in cases:
        print("== " + case.__name__, flush=True)
        try:
            case()
            print("   ok", flush=True)
        except Exception:
            traceback.print_exc()
            failed.append(case.__name__)
    if failed:
        print("FAILED: " + " ".join(failed))
        return 1
    return 0


def main():
    return run_cases([globals()[name] for name in ONLY] if ONLY else CASES)

if __name__ == "__main__":
    sys.exit(main())
