#!/usr/bin/env python3
"""Web benchmarks of the gateway behind nginx (see README.md).

  webbench.py roundtrip BUILD_DIR SOURCE_DIR [--connections N] [--seconds S]
                        [--workers 4,8] [--runs 3] [--no-strace] [--calls N]
                        [--nginx-workers N]
  webbench.py memory    BUILD_DIR SOURCE_DIR

Everything runs on loopback in a temporary run directory and is stopped by pid
when the command ends, whatever happened.
"""
import argparse
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ap = argparse.ArgumentParser()
ap.add_argument("command", choices=["roundtrip", "memory"])
ap.add_argument("bin")
ap.add_argument("src")
ap.add_argument("--connections", type=int, default=8)
ap.add_argument("--seconds", type=int, default=10)
ap.add_argument("--workers", default="4,8",
                help="worker counts, each a stack of its own (memory: the first)")
ap.add_argument("--runs", type=int, default=3, help="gateway/bare pairs per worker count")
ap.add_argument("--no-strace", action="store_true", help="leave out the system-call count")
ap.add_argument("--calls", type=int, default=5,
                help="how many of the most frequent system calls to list per side")
ap.add_argument("--nginx-workers", type=int, default=1, help="nginx's worker processes")
ARGS = ap.parse_args()
WORKERS = [int(w) for w in ARGS.workers.split(",")]
BIN, SRC = os.path.abspath(ARGS.bin), os.path.abspath(ARGS.src)
STACK = os.path.join(SRC, "scripts", "stack.sh")
HERE = os.path.dirname(os.path.abspath(__file__))
FORMAT = os.path.join(SRC, "tests", "fixtures", "t3z", "custent.t3z")
REPLY = "field_008=BENCH&McsStatus=+&McsSize=68&McsCount=68"
FORM_TYPE = {"Content-Type": "application/x-www-form-urlencoded"}

SCREEN = '  screen CUSTENT V\n    data "JOHN      SMITH     "\n    size 40\n'
# The program start and one screen answer; the simulator answers at once and,
# with --cycle, gives the second answer again for ever.
SCENARIO = "format CUSTENT %s\nanswer\n  prok\n%sanswer\n%s" % (FORMAT, SCREEN, SCREEN)
# A session that opens, shows one screen and ends on the reply (memory run).
BYE_SCENARIO = "format CUSTENT %s\nanswer\n  prok\n%sanswer\n  end \" \" \"BYE\"\n" % (
    FORMAT, SCREEN)

# The stack's configuration with the log at warnings only (as in production).
CONF = """<?xml version="1.0" encoding="ISO-8859-1"?>
<ZwConf>
  <LogFile VALUE="@RUN@/logs/zatweb.log" OPTIONS="h3MKw"/>
  <ServerAdmin VALUE="webmaster@localhost"/>
  <RegularStore VALUE="@HTX@"/>
  <Cache VALUE="@CACHE@"/>
  <OnPRENPage VALUE="bye.htx"/>
  <ThisLocap VALUE="WEBGW"/>
  <InstanceCleanup VALUE="600"/>
  <SystemCleanup VALUE="900"/>
  <MaxSessions VALUE="64"/>
  <Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="@SIMPORT@" DEFAULT="yes"/>
</ZwConf>
"""

# The bare responder behind the same nginx, with the same parameters passed.
BARE_LOCATION = """location /bare/ {
  fastcgi_param QUERY_STRING $query_string;
  fastcgi_param REQUEST_METHOD $request_method;
  fastcgi_param CONTENT_TYPE $content_type;
  fastcgi_param CONTENT_LENGTH $content_length;
  fastcgi_param SCRIPT_NAME $fastcgi_script_name;
  fastcgi_param REQUEST_URI $request_uri;
  fastcgi_param DOCUMENT_URI $document_uri;
  fastcgi_param SERVER_PROTOCOL $server_protocol;
  fastcgi_param GATEWAY_INTERFACE CGI/1.1;
  fastcgi_param REMOTE_ADDR $remote_addr;
  fastcgi_param REMOTE_PORT $remote_port;
  fastcgi_param SERVER_ADDR $server_addr;
  fastcgi_param SERVER_PORT $server_port;
  fastcgi_param SERVER_NAME $server_name;
  fastcgi_pass unix:%s;
}
"""


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def cpu_ticks(pid, reaped=False):
    """User and system CPU of a process so far, in clock ticks (0 when gone);
    with reaped, that of its children it has waited for instead."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[13]) + int(fields[14]) if reaped else int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def pool_ticks(watcher):
    """CPU of a watcher's pool: its live children and those it reaped (a
    worker that reaches MaxUsage ends and is replaced during a run)."""
    return cpu_ticks(watcher, reaped=True) + sum(cpu_ticks(p) for p in children(watcher))


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return sorted(int(p) for p in out.split())


def load():
    return "%.1f" % os.getloadavg()[0]


class Bench:
    def __init__(self, workers):
        self.nworkers = workers
        self.tmp = tempfile.mkdtemp(prefix="zw-webbench-")
        self.run = os.path.join(self.tmp, "stack")
        self.bare_pid_file = os.path.join(self.tmp, "bare.pid")
        self.started = False

    def start(self):
        scn = os.path.join(self.tmp, "scenarios")
        os.makedirs(scn)
        with open(os.path.join(scn, "BENCH.scn"), "w") as f:
            f.write(SCENARIO)
        with open(os.path.join(scn, "BYE.scn"), "w") as f:
            f.write(BYE_SCENARIO)
        include = os.path.join(self.tmp, "bare.conf")
        with open(include, "w") as f:
            f.write(BARE_LOCATION % os.path.join(self.tmp, "bare.sock"))
        conf = os.path.join(self.tmp, "zatweb.conf.in")
        with open(conf, "w") as f:
            f.write(CONF)
        self.started = True
        out = subprocess.run([STACK, "start", "--bin", BIN, "--run", self.run, "--workers",
                              str(self.nworkers), "--scenarios", scn, "--nginx-include", include,
                              "--conf", conf, "--nginx-workers", str(ARGS.nginx_workers),
                              "--sim-opt", "--cycle", "--sim-opt", "on",
                              "--sim-opt", "--log", "--sim-opt", "/dev/null"],
                             check=True, capture_output=True, text=True).stdout
        self.port = int(re.search(r"URL=http://127\.0\.0\.1:(\d+)/", out).group(1))

    def start_bare(self, size):
        exe = os.path.join(BIN, "bench", "web", "bare_responder")
        subprocess.run(["spawn-fcgi", "-s", os.path.join(self.tmp, "bare.sock"), "-M", "0600",
                        "-P", self.bare_pid_file, "--", "/usr/bin/multiwatch", "-f",
                        str(self.nworkers), "--", exe, str(size)],
                       check=True, capture_output=True, timeout=30)

    def stop(self):
        if os.path.exists(self.bare_pid_file):
            with open(self.bare_pid_file) as f:
                pid = int(f.read().strip() or 0)
            if pid > 1:
                # The watcher ends its responders on TERM; whatever is left
                # after five seconds (it or a responder) gets KILL.
                children = set()
                for _ in range(50):
                    children.update(int(c) for c in subprocess.run(
                        ["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split())
                    if not alive(pid):
                        break
                    os.kill(pid, signal.SIGTERM)
                    time.sleep(0.1)
                for p in [pid] + sorted(children):
                    if alive(p):
                        os.kill(p, signal.SIGKILL)
        if self.started:
            # stack.sh bounds each of its waits itself (TERM, then KILL).
            subprocess.run([STACK, "stop", "--run", self.run], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def get(self, conn, path, body=None):
        conn.request("POST" if body else "GET", "/" + path, body=body,
                     headers=FORM_TYPE if body else {})
        r = conn.getresponse()
        return r.status, r.read().decode("latin-1")

    def session(self, conn, transaction="BENCH"):
        """A new session; returns its first screen's form action."""
        status, page = self.get(conn, "zatweb?pib.transaction=" + transaction)
        m = re.search(r'ACTION="([^"]*)"', page)
        if status != 200 or not m:
            raise RuntimeError("no session: %d %s" % (status, page[:300]))
        return m.group(1)

    def watcher(self):
        """The multiwatch process of the gateway's workers."""
        with open(os.path.join(self.run, "spawn.pid")) as f:
            return int(f.read().strip())

    def bare_watcher(self):
        with open(self.bare_pid_file) as f:
            return int(f.read().strip())

    def workers(self):
        return children(self.watcher())

    def nginx(self):
        """nginx's worker processes (the front both sides share)."""
        with open(os.path.join(self.run, "nginx", "nginx.pid")) as f:
            return children(int(f.read().strip()))

    def table(self):
        """The session table's key and lock file (both follow from work/; the
        lock file's prefix is the build's, as stack.sh noted it)."""
        st = os.stat(os.path.join(self.run, "work"))
        key = (st.st_ino & 0xFFFF) | ((st.st_dev & 0xFF) << 16) | (ord("j") << 24)
        with open(os.path.join(self.run, "stack.env")) as f:
            prefix = re.search(r"^LOCK_PREFIX=(.*)$", f.read(), re.M).group(1)
        lock = "%s.%08x" % (prefix, key)
        if not os.path.exists(lock):
            raise RuntimeError("the stack's lock file %s is missing" % lock)
        return key, lock


def wrk(port, sessions_file, prefix, expect, seconds, watcher, front):
    """One wrk run; requests/s, p50 and p99 in ms, bad replies, error text,
    the on-CPU time per request of the watcher's pool in microseconds, and
    how busy the front was: the CPU-seconds per second of its processes."""
    before = pool_ticks(watcher)
    front_before = sum(cpu_ticks(p) for p in front)
    started = time.monotonic()
    out = subprocess.run(["wrk", "-t", str(ARGS.connections), "-c", str(ARGS.connections),
                          "-d", "%ds" % seconds, "--latency", "-s",
                          os.path.join(HERE, "session.lua"), "http://127.0.0.1:%d/" % port,
                          "--", sessions_file, prefix, expect],
                         check=True, capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    ticks = pool_ticks(watcher) - before
    busy = (sum(cpu_ticks(p) for p in front) - front_before) / os.sysconf("SC_CLK_TCK") / (
        time.monotonic() - started)

    def latency(pct):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, out, re.M)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
        return float(m.group(1)) * scale

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = int(re.search(r"BAD=(\d+)", out).group(1))
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    for line in re.findall(r"^FIRST BAD .*$", out, re.M):
        print("    " + line.replace("\r", " ").replace("\n", " ")[:300])
    cpu_us = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / max(requests, 1)
    return {"rps": rps, "p50": latency(50), "p99": latency(99), "bad": bad, "cpu": cpu_us,
            "front": busy, "errors": errors.group(0) if errors else ""}


def syscalls(port, sessions_file, prefix, expect, watcher):
    """System calls per request of the watcher's pool under strace -c during
    a short wrk run, with the most frequent calls (--calls)."""
    out = os.path.join(os.path.dirname(sessions_file), "strace.%s" % (prefix.strip("/") or "gw"))
    # The watcher too, so that a worker it starts meanwhile is followed.
    cmd = ["strace", "-c", "-f", "-o", out]
    for p in [watcher] + children(watcher):
        cmd += ["-p", str(p)]
    tracer = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        r = subprocess.run(["wrk", "-t", "1", "-c", "1", "-d", "3s", "-s",
                            os.path.join(HERE, "session.lua"), "http://127.0.0.1:%d/" % port,
                            "--", sessions_file, prefix, expect],
                           check=True, capture_output=True, text=True, timeout=60).stdout
    finally:
        time.sleep(0.5)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    requests = int(re.search(r"(\d+) requests in", r).group(1))
    rows = []
    with open(out) as f:
        for line in f:
            cols = line.split()
            if len(cols) >= 5 and cols[0][0].isdigit() and cols[-1] != "total":
                rows.append((int(cols[3]), cols[-1]))
    rows.sort(reverse=True)
    total = sum(n for n, _ in rows)
    top = ", ".join("%s %.1f" % (name, n / requests) for n, name in rows[:ARGS.calls])
    return total / max(requests, 1), top


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def roundtrip_stack(b):
    """One stack: runs pairs of gateway and bare runs; the medians."""
    conn = b.connection()
    actions = [b.session(conn) for _ in range(ARGS.connections)]
    status, page = b.get(conn, actions[0], REPLY)
    assert status == 200 and "CUSTENT" in page, "screen reply: %d %s" % (status, page[:300])
    size = len(page.encode("latin-1"))
    conn.close()
    b.start_bare(size)
    sessions_file = os.path.join(b.tmp, "sessions")
    with open(sessions_file, "w") as f:
        f.write("\n".join(actions) + "\n")
    key, lock = b.table()
    print("%d workers (page %d bytes; session table key %08x, lock file %s)"
          % (b.nworkers, size, key, lock))
    gw, bare, front = b.watcher(), b.bare_watcher(), b.nginx()
    runs = []
    for n in range(ARGS.runs):
        load_before = load()
        # Which side goes first alternates, so that neither always meets the
        # machine as the other left it.
        gateway_first = n % 2 == 0
        sides = {}
        for side in ("gw", "bare") if gateway_first else ("bare", "gw"):
            if side == "gw":
                sides[side] = wrk(b.port, sessions_file, "", "CUSTENT", ARGS.seconds, gw, front)
            else:
                sides[side] = wrk(b.port, sessions_file, "bare/", "</body></html>", ARGS.seconds,
                                  bare, front)
        g, r = sides["gw"], sides["bare"]
        runs.append((g, r))
        print("  run %d (load %s, %s first): gateway %6.0f/s p99 %6.2f ms %4.0f us CPU nginx %.2f;"
              "  bare %6.0f/s p99 %6.2f ms %3.0f us CPU nginx %.2f;  ratio %.2f, CPU %.2fx%s"
              % (n + 1, load_before, "gateway" if gateway_first else "bare", g["rps"], g["p99"],
                 g["cpu"], g["front"], r["rps"], r["p99"], r["cpu"], r["front"],
                 g["rps"] / r["rps"], g["cpu"] / r["cpu"],
                 "" if g["bad"] == 0 and r["bad"] == 0 else
                 "  BAD REPLIES %d/%d %s %s" % (g["bad"], r["bad"], g["errors"], r["errors"])))
    result = {"workers": b.nworkers,
              "ratio": median([g["rps"] / r["rps"] for g, r in runs]),
              "cpu_ratio": median([g["cpu"] / r["cpu"] for g, r in runs]),
              "bad": sum(g["bad"] + r["bad"] for g, r in runs)}
    for side, i in (("gw", 0), ("bare", 1)):
        for k in ("rps", "p50", "p99", "cpu", "front"):
            result[side + "_" + k] = median([run[i][k] for run in runs])
    if not ARGS.no_strace:
        result["gw_calls"] = syscalls(b.port, sessions_file, "", "CUSTENT", gw)
        result["bare_calls"] = syscalls(b.port, sessions_file, "bare/", "</body></html>", bare)
    return result


def roundtrip():
    print("roundtrip: nginx (%d worker process%s) -> FastCGI processes; %d connections, each its "
          "own session; %d s per run; %d gateway/bare pairs per worker count, medians"
          % (ARGS.nginx_workers, "" if ARGS.nginx_workers == 1 else "es", ARGS.connections,
             ARGS.seconds, ARGS.runs))
    results = []
    for workers in WORKERS:
        b = Bench(workers)
        try:
            b.start()
            results.append(roundtrip_stack(b))
        finally:
            b.stop()
    print()
    print("%-8s %-15s %9s %9s %9s %10s %6s %s" % ("workers", "", "req/s", "p50 ms", "p99 ms",
                                                   "CPU us/req", "nginx", "system calls/req"))
    for res in results:
        for side, name in (("gw", "gateway"), ("bare", "bare responder")):
            calls = res.get(side + "_calls")
            print("%-8d %-15s %9.0f %9.3f %9.3f %10.0f %6.2f %s"
                  % (res["workers"], name, res[side + "_rps"], res[side + "_p50"],
                     res[side + "_p99"], res[side + "_cpu"], res[side + "_front"],
                     "%.1f (%s)" % calls if calls else "-"))
        print("%-8d gateway/bare: CPU per request %.2fx, throughput %.2f"
              % (res["workers"], res["cpu_ratio"], res["ratio"]))
    print("(nginx: CPU-seconds per second of its worker processes; %d of them)"
          % ARGS.nginx_workers)
    ok = all(res["bad"] == 0 for res in results)
    first = results[0]
    calls = first.get("gw_calls")
    print("targets with %d workers: CPU per request <= 2.5x the bare responder's: %s (%.2fx); "
          "system calls per request <= 30: %s; throughput ratio >= 0.80: %s (%.2f)"
          % (first["workers"], "met" if first["cpu_ratio"] <= 2.5 else "NOT met",
             first["cpu_ratio"],
             "not counted" if not calls else "met (%.1f)" % calls[0] if calls[0] <= 30
             else "NOT met (%.1f)" % calls[0],
             "met" if first["ratio"] >= 0.8 else "NOT met", first["ratio"]))
    if len(results) > 1:
        last = results[-1]
        print("throughput from %d to %d workers: %.0f -> %.0f requests/s (%s)"
              % (first["workers"], last["workers"], first["gw_rps"], last["gw_rps"],
                 "rises" if last["gw_rps"] > first["gw_rps"] else "does NOT rise"))
    return 0 if ok else 1


def peak_rss(pids):
    """VmHWM of each process in kB."""
    out = {}
    for p in pids:
        with open("/proc/%d/status" % p) as f:
            out[p] = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
    return out


def dirtied(pids):
    """Bytes the processes have caused to be written to storage so far: page
    cache pages they dirtied (a page dirtied again before writeback counts
    once)."""
    total = 0
    for p in pids:
        with open("/proc/%d/io" % p) as f:
            total += int(re.search(r"^write_bytes:\s+(\d+)", f.read(), re.M).group(1))
    return total


def memory(b):
    conn = b.connection()
    actions = [b.session(conn) for _ in range(ARGS.connections)]
    workers = b.workers()
    done = 0
    marks, io = {}, {}
    for target in (1000, 10000):
        while done < target:
            status, page = b.get(conn, actions[done % len(actions)], REPLY)
            if status != 200 or "CUSTENT" not in page:
                raise RuntimeError("request %d: %d %s" % (done, status, page[:300]))
            done += 1
        marks[target] = peak_rss(workers)
        io[target] = dirtied(workers)
    # Sessions opened and closed: each shows one screen and ends on the reply.
    opened = 0
    for target in (1000, 5000):
        while opened < target:
            action = b.session(conn, "BYE")
            status, page = b.get(conn, action, REPLY)
            if status != 200 or "has ended" not in page:
                raise RuntimeError("session %d: %d %s" % (opened, status, page[:300]))
            opened += 1
        marks["s%d" % target] = peak_rss(workers)
    assert b.workers() == workers, "workers changed during the run"
    files = len(os.listdir(os.path.join(b.run, "work", "latestmcsdata")))
    print("memory: %d workers, %d sessions, one keep-alive connection, screen round trips"
          % (len(workers), len(actions)))
    for target, rss in marks.items():
        what = ("after %5d requests" % target if isinstance(target, int) else
                "after %5s sessions opened and closed" % target[1:])
        print("%s: peak resident size per worker (kB): %s; max %d"
              % (what, " ".join(str(rss[p]) for p in workers), max(rss.values())))
    growth = max(marks[10000][p] - marks[1000][p] for p in workers)
    sgrowth = max(marks["s5000"][p] - marks["s1000"][p] for p in workers)
    # One page more at the peak is where the heap's top happened to be, not
    # growth: a leak of a few bytes per session shows as pages in proportion.
    page = os.sysconf("SC_PAGE_SIZE") // 1024
    print("largest growth of a worker from 1,000 to 10,000 requests: %d kB (%s)"
          % (growth, "flat" if growth <= page else "GROWS"))
    print("largest growth of a worker from 1,000 to 5,000 sessions: %d kB (%s)"
          % (sgrowth, "flat" if sgrowth <= page else "GROWS"))
    print("latest-screen files left: %d (the %d open sessions)" % (files, len(actions)))
    print("bytes to write to disk per request, requests 1,000 to 10,000: %.0f (pages the "
          "workers dirtied)" % ((io[10000] - io[1000]) / 9000.0))
    return 0 if growth <= page and sgrowth <= page and files == len(actions) else 1


def main():
    if ARGS.command == "roundtrip":
        return roundtrip()
    b = Bench(WORKERS[0])
    try:
        b.start()
        return memory(b)
    finally:
        b.stop()


if __name__ == "__main__":
    sys.exit(main())
