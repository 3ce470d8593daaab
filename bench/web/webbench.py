#!/usr/bin/env python3
"""Web benchmarks of the gateway behind nginx (see README.md).

  webbench.py roundtrip BUILD_DIR SOURCE_DIR [--connections N] [--seconds S]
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
ap.add_argument("--workers", type=int, default=4)
ARGS = ap.parse_args()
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

# The stack's configuration with the log at warnings only (as in production).
CONF = """<ZwConf>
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


class Bench:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="zw-webbench-")
        self.run = os.path.join(self.tmp, "stack")
        self.bare_pid_file = os.path.join(self.tmp, "bare.pid")
        self.started = False

    def start(self):
        scn = os.path.join(self.tmp, "scenarios")
        os.makedirs(scn)
        with open(os.path.join(scn, "BENCH.scn"), "w") as f:
            f.write(SCENARIO)
        include = os.path.join(self.tmp, "bare.conf")
        with open(include, "w") as f:
            f.write(BARE_LOCATION % os.path.join(self.tmp, "bare.sock"))
        conf = os.path.join(self.tmp, "zatweb.conf.in")
        with open(conf, "w") as f:
            f.write(CONF)
        self.started = True
        out = subprocess.run([STACK, "start", "--bin", BIN, "--run", self.run, "--workers",
                              str(ARGS.workers), "--scenarios", scn, "--nginx-include", include,
                              "--conf", conf,
                              "--sim-opt", "--cycle", "--sim-opt", "on",
                              "--sim-opt", "--log", "--sim-opt", "/dev/null"],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        self.port = int(re.search(r"URL=http://127\.0\.0\.1:(\d+)/", out).group(1))

    def start_bare(self, size):
        exe = os.path.join(BIN, "bench", "web", "bare_responder")
        subprocess.run(["spawn-fcgi", "-s", os.path.join(self.tmp, "bare.sock"), "-M", "0600",
                        "-P", self.bare_pid_file, "--", "/usr/bin/multiwatch", "-f",
                        str(ARGS.workers), "--", exe, str(size)],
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
            subprocess.run([STACK, "stop", "--run", self.run], capture_output=True, timeout=60)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def get(self, conn, path, body=None):
        conn.request("POST" if body else "GET", "/" + path, body=body,
                     headers=FORM_TYPE if body else {})
        r = conn.getresponse()
        return r.status, r.read().decode("latin-1")

    def session(self, conn):
        """A new BENCH session; returns its form's action after one round trip."""
        status, page = self.get(conn, "zatweb?pib.transaction=BENCH")
        m = re.search(r'ACTION="([^"]*)"', page)
        if status != 200 or not m:
            raise RuntimeError("no session: %d %s" % (status, page[:300]))
        return m.group(1)

    def workers(self):
        with open(os.path.join(self.run, "spawn.pid")) as f:
            watcher = f.read().strip()
        out = subprocess.run(["pgrep", "-P", watcher], capture_output=True, text=True).stdout
        return sorted(int(p) for p in out.split())


def wrk(port, sessions_file, prefix, expect):
    out = subprocess.run(["wrk", "-t", str(ARGS.connections), "-c", str(ARGS.connections),
                          "-d", "%ds" % ARGS.seconds, "--latency", "-s",
                          os.path.join(HERE, "session.lua"), "http://127.0.0.1:%d/" % port,
                          "--", sessions_file, prefix, expect],
                         check=True, capture_output=True, text=True,
                         timeout=ARGS.seconds + 60).stdout

    def latency(pct):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, out, re.M)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
        return float(m.group(1)) * scale

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = int(re.search(r"BAD=(\d+)", out).group(1))
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    return rps, latency(50), latency(99), bad, errors.group(0) if errors else ""


def roundtrip(b):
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
    print("roundtrip: nginx (1 worker process) -> %d FastCGI processes; %d connections, "
          "each its own session; %d s per run; page %d bytes"
          % (ARGS.workers, ARGS.connections, ARGS.seconds, size))
    g = wrk(b.port, sessions_file, "", "CUSTENT")
    r = wrk(b.port, sessions_file, "bare/", "</body></html>")
    for name, (rps, p50, p99, bad, errors) in (("gateway", g), ("bare responder", r)):
        print("%-15s %9.0f requests/s  p50 %7.3f ms  p99 %7.3f ms  bad replies %d %s"
              % (name, rps, p50, p99, bad, errors))
    ratio = g[0] / r[0]
    print("ratio gateway/bare throughput %.2f (target >= 0.50: %s)"
          % (ratio, "met" if ratio >= 0.5 else "NOT met"))
    return 0 if g[3] == 0 and r[3] == 0 else 1


def peak_rss(pids):
    """VmHWM of each process in kB."""
    out = {}
    for p in pids:
        with open("/proc/%d/status" % p) as f:
            out[p] = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
    return out


def memory(b):
    conn = b.connection()
    actions = [b.session(conn) for _ in range(ARGS.connections)]
    workers = b.workers()
    done = 0
    marks = {}
    for target in (1000, 10000):
        while done < target:
            status, page = b.get(conn, actions[done % len(actions)], REPLY)
            if status != 200 or "CUSTENT" not in page:
                raise RuntimeError("request %d: %d %s" % (done, status, page[:300]))
            done += 1
        marks[target] = peak_rss(workers)
    assert b.workers() == workers, "workers changed during the run"
    print("memory: %d workers, %d sessions, one keep-alive connection, screen round trips"
          % (len(workers), len(actions)))
    for target, rss in marks.items():
        print("after %5d requests: peak resident size per worker (kB): %s; max %d"
              % (target, " ".join(str(rss[p]) for p in workers), max(rss.values())))
    growth = max(marks[10000][p] - marks[1000][p] for p in workers)
    print("largest growth of a worker from 1,000 to 10,000 requests: %d kB (%s)"
          % (growth, "no growth" if growth <= 0 else "GROWS"))
    return 0 if growth <= 0 else 1


def main():
    b = Bench()
    try:
        b.start()
        return roundtrip(b) if ARGS.command == "roundtrip" else memory(b)
    finally:
        b.stop()


if __name__ == "__main__":
    sys.exit(main())
