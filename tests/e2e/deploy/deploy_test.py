#!/usr/bin/env python3
"""The operator's road: cmake --install gives a tree from which the demo's stack
starts, behind the deployment's nginx server block (deploy/nginx-zatweb.conf,
the stock fastcgi_params); the editor answers only behind nginx's login; a pool
stopped as the guide says frees its socket and starts again on it while the
session cleaner goes on; a stopped stack leaves no process, socket or
log-server file behind.

Usage: deploy_test.py BUILD_DIR SOURCE_DIR [case...]
"""
import base64
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from form_fields import form_fields  # noqa: E402

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ONLY = sys.argv[3:]
STACK = os.path.join(SRC, "scripts", "stack.sh")
SIM = os.path.join(BIN, "tests", "sim", "zatsim")
PROGRAMS = ["zatweb", "zatwebconfig", "formbake", "htxgen", "zatshm"]


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def fetch(url, data=None, auth=None, origin=None):
    """(status, headers, body) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(url, data=data.encode() if data is not None else None)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    if origin:
        req.add_header("Origin", origin)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers, r.read().decode("latin-1")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("latin-1")


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def install(prefix):
    out = subprocess.run(["cmake", "--install", BIN, "--prefix", prefix], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    return os.path.join(prefix, "zatweb"), out


class Stack:
    """The demo's stack in a run directory, stopped (and checked clean) at the end."""

    def __init__(self, run, bin_dir):
        self.run, self.bin_dir = run, bin_dir

    def __enter__(self):
        try:
            out = subprocess.run([STACK, "start", "--bin", self.bin_dir, "--sim", SIM, "--run", self.run],
                                 check=True, capture_output=True, text=True, timeout=60).stdout
        except subprocess.CalledProcessError as e:
            self.stop()
            raise AssertionError("stack.sh start failed:\n" + e.stdout + e.stderr)
        self.url = re.search(r"URL=(\S+)", out).group(1)
        self.env = dict(l.split("=", 1) for l in read(os.path.join(self.run, "stack.env")).split())
        pid_files = ["nginx/nginx.pid", "spawn.pid", "editor-spawn.pid"]
        self.front = [int(self.env["SIMPID"])] + [int(read(os.path.join(self.run, f))) for f in pid_files]
        return self

    def stop(self):
        subprocess.run([STACK, "stop", "--run", self.run], capture_output=True, timeout=60)

    def __exit__(self, kind, value, tb):
        self.stop()

    def processes(self):
        """Pids of processes whose working directory is the stack's work/."""
        work = os.path.join(self.run, "work")
        pids = []
        for p in glob.glob("/proc/[0-9]*"):
            try:
                if os.readlink(p + "/cwd") == work:
                    pids.append(int(p[6:]))
            except OSError:
                pass
        return pids

    def gateway_log(self):
        return read(os.path.join(self.run, "logs", "zatweb.log"))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def check_stopped(stack):
    """Simulator, nginx, watchers, workers, cleaner and log server are gone, and
    so are the sockets, the table's id file and the log server's pid file and FIFO."""
    def left():
        return [p for p in stack.front if alive(p)] + stack.processes()
    for _ in range(50):
        if not left():
            break
        time.sleep(0.1)
    expect(not left(), "processes left: %s" % left())
    left = glob.glob(os.path.join(stack.run, "logs", ".*")) + glob.glob(os.path.join(stack.run, "run", "*"))
    expect(not left, "files left after stop: %s" % left)


# ---------------------------------------------------------------------------


def case_installed_tree():
    """The five programs and the default directories land in PREFIX/zatweb; the
    server block and the configuration name the tree's paths; the demo's stack
    runs the installed programs with the installed style sheet and key bar."""
    tmp = tempfile.mkdtemp(prefix="zw-install-")
    try:
        home, _ = install(tmp)
        for p in PROGRAMS:
            expect(os.access(os.path.join(home, "bin", p), os.X_OK), "no program " + p)
        for d in ["conf", "nginx/nginx.d", "htdocs", "htx", "cache", "work", "logs", "run", "doc"]:
            expect(os.path.isdir(os.path.join(home, d)), "no directory " + d)
        expect(os.path.isdir(os.path.join(tmp, "zpage", "htmltmpl")), "no built-in template directory")
        server = read(os.path.join(home, "nginx", "nginx-zatweb.conf"))
        expect("@" not in server and "listen 80;" in server and "unix:%s/run/zatweb.sock" % home in server
               and "fastcgi_param SCRIPT_FILENAME %s/bin/zatweb;" % home in server
               and "include fastcgi_params;" in server, "server block:\n" + server)
        expect("access_log /var/log/nginx/access.log zatweb;" in server and "log_format zatweb " in server,
               "the access log keeps the query strings:\n" + server)
        conf = os.path.join(home, "conf", "zatweb.conf")
        expect("%s/logs/zatweb.log" % home in read(conf), "configuration:\n" + read(conf))
        # The end and error pages the first configuration names are installed.
        pages = {name: os.path.join(home, "htx", "zatweb-%s.htx" % name) for name in ("end", "error")}
        expect('<OnPRENPage VALUE="zatweb-end.htx"/>' in read(conf)
               and '<OnErrorPage VALUE="zatweb-error.htx"/>' in read(conf), "configuration:\n" + read(conf))
        expect(all(read(p) == read(os.path.join(SRC, "deploy", "htx", os.path.basename(p))) for p in pages.values()),
               "pages not installed: %s" % os.listdir(os.path.join(home, "htx")))

        # A second install keeps the operator's configuration and pages.
        with open(conf, "a") as f:
            f.write("<!-- mine -->\n")
        with open(pages["error"], "a") as f:
            f.write("<!-- mine -->\n")
        _, out = install(tmp)
        expect(read(conf).endswith("<!-- mine -->\n"), "configuration replaced:\n" + out)
        expect(read(pages["error"]).endswith("<!-- mine -->\n"), "error page replaced:\n" + out)

        with Stack(home, os.path.join(home, "bin")) as s:
            workers = [p for p in s.processes() if os.readlink("/proc/%d/exe" % p).endswith("/bin/zatweb")]
            expect(workers and all(os.readlink("/proc/%d/exe" % p) == os.path.join(home, "bin", "zatweb")
                                   for p in workers), "workers: %s" % workers)
            status, _, page = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 200 and "CUSTOMER ENTRY" in page, "entry screen:\n" + page[:1500])
            expect('HREF="/static/zatweb.css"' in page and 'ID="zwKeys"' in page,
                   "no style sheet or key bar:\n" + page[:3000])
            status, headers, css = fetch(s.url + "static/zatweb.css")
            expect(status == 200 and headers.get_content_type() == "text/css" and ".DATA_READONLY" in css,
                   "style sheet: %d %s" % (status, headers.get_content_type()))
            status, _, _ = fetch(s.url + "favicon.ico")
            expect(status == 204, "favicon: %d" % status)
            expect("favicon" not in s.gateway_log(), "the gateway saw the icon request")
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_editor_login():
    """The editor answers only with nginx's login, and then with its form;
    the form submitted as shown saves the file and the workers take it."""
    tmp = tempfile.mkdtemp(prefix="zw-deploy-")
    try:
        with Stack(os.path.join(tmp, "run"), BIN) as s:
            editor = s.url + "zatwebconfig"
            status, headers, _ = fetch(editor)
            expect(status == 401 and "Basic" in headers.get("WWW-Authenticate", ""), "no login asked: %d" % status)
            status, _, _ = fetch(editor, auth="admin:wrong")
            expect(status == 401, "wrong password let in: %d" % status)
            status, _, page = fetch(editor, auth="%s:%s" % (s.env["EDITOR_USER"], s.env["EDITOR_PASSWORD"]))
            expect(status == 200 and "Zatweb Configuration" in page and 'action="/zatwebconfig"' in page,
                   "editor form: %d\n%s" % (status, page[:1500]))

            fields = [(k, "ops@example.org" if k == "ServerAdmin" else v) for k, v in form_fields(page)]
            body = urllib.parse.urlencode(fields)
            login = "%s:%s" % (s.env["EDITOR_USER"], s.env["EDITOR_PASSWORD"])
            status, _, _ = fetch(editor, body, auth="admin:wrong")
            expect(status == 401, "a save without the login got %d" % status)
            status, _, page = fetch(editor, body, auth=login, origin=s.url.rstrip("/"))
            conf = read(os.path.join(s.run, "conf", "zatweb.conf"))
            expect(status == 200 and 'value="ops@example.org"' in conf,
                   "not saved: %d\n%s\n%s" % (status, page[:1500], conf[:1500]))
            # The built-in error page names the administrator: the workers reloaded.
            _, _, error = fetch(s.url + "zatweb")
            expect("ops@example.org" in error, "the workers did not reload:\n" + error[:1500])
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def title(page):
    m = re.search(r"<title>([^<]*)</title>", page)
    return m.group(1) if m else None


def action(page):
    m = re.search(r'ACTION="([^"]*)"', page)
    expect(m, "page has no form:\n" + page[:1500])
    return m.group(1)


def case_end_and_error_pages():
    """The demo's walk ends on the end page; the ended session's page sent
    again, and a request without a transaction, show the error page; both
    pages say what happened and link back to the start. The access log
    holds no session id."""
    tmp = tempfile.mkdtemp(prefix="zw-pages-")
    try:
        with Stack(os.path.join(tmp, "run"), BIN) as s:
            demo = s.url + "demo/"
            _, _, entry = fetch(demo + "zatweb?pib.transaction=DEMO")
            _, _, details = fetch(demo + action(entry), "field_006=123&field_008=JONES&McsStatus=+")
            expect("Customer not found" in details, "details screen:\n" + details[:1500])
            stale = demo + action(details)
            status, headers, end = fetch(stale, "McsStatus=3")
            expect(status == 200 and title(end) == "Transaction ended" and "DEMO DONE" in end
                   and "The transaction DEMO has ended." in end, "end page %d:\n%s" % (status, end[:1500]))
            expect(end.startswith("<!DOCTYPE html>\n<html lang=\"en\">"), "end page head:\n" + end[:300])
            back = '<a href="./">Back to the start</a>'
            expect(back in end, "no way back on the end page:\n" + end)

            status, _, error = fetch(stale, "McsStatus=+")
            expect(status == 404 and title(error) == "Request not completed"
                   and "Your session has ended" in error and "(Code -4005)" in error, "error page %d:\n%s"
                   % (status, error[:1500]))
            expect(back in error and '<a href="zatweb?pib.transaction=DEMO">Start DEMO again</a>' in error
                   and 'href="mailto:webmaster@localhost"' in error, "links of the error page:\n" + error)
            # "./" from the page's URL is the application group's start page.
            start = urllib.parse.urljoin(stale, "./")
            _, _, first = fetch(start)
            expect(start == demo and title(first) == "zatweb demo", "%s: %s" % (start, first[:600]))

            # No transaction: no session to end, nothing to start again.
            status, _, error = fetch(s.url + "zatweb")
            expect(status == 400 and "The request named no transaction" in error and back in error
                   and "again</a>" not in error, "error page %d:\n%s" % (status, error[:1500]))

            sid = re.search(r"sid=([0-9a-f]{32})", stale).group(1)
            access = read(os.path.join(s.run, "nginx", "logs", "access.log"))
            expect("/demo/zatweb" in access and sid not in access and "sid=" not in access,
                   "session ids in the access log:\n" + access)
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_pool_restarts_on_its_socket():
    """The pool stopped as the guide says (TERM to the spawned multiwatch, which ends
    its workers) frees its socket at once, although the session cleaner goes on:
    nginx answers 502 at once instead of waiting on a socket nobody serves, and the
    documented spawn-fcgi line starts the pool again on the same socket."""
    tmp = tempfile.mkdtemp(prefix="zw-deploy-")
    try:
        with Stack(os.path.join(tmp, "run"), BIN) as s:
            status, _, page = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 200 and "CUSTOMER ENTRY" in page, "entry screen: %d" % status)
            cleaner = 0
            for _ in range(100):
                m = re.search(r"Cleaner process started, P(\d+)", s.gateway_log())
                if m:
                    cleaner = int(m.group(1))
                    break
                time.sleep(0.1)
            expect(alive(cleaner), "no cleaner runs")
            watcher = int(read(os.path.join(s.run, "spawn.pid")))
            pool = [int(p) for p in subprocess.run(["pgrep", "-P", str(watcher)], capture_output=True,
                                                     text=True).stdout.split()]
            expect(len(pool) == 2, "pool %s" % pool)

            subprocess.run([STACK, "stop-pool", "--run", s.run], check=True, capture_output=True, timeout=30)
            expect(not alive(watcher) and not any(alive(p) for p in pool), "the pool did not stop")
            expect(alive(cleaner), "the cleaner was stopped with the pool")
            start = time.time()
            status, _, _ = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 502 and time.time() - start < 5,
                   "with the pool stopped: %d after %.1f s" % (status, time.time() - start))

            r = subprocess.run([STACK, "start-pool", "--run", s.run], capture_output=True, text=True,
                               timeout=30)
            expect(r.returncode == 0, "spawn-fcgi refused the socket:\n%s%s%s" %
                   (r.stdout, r.stderr, read(os.path.join(s.run, "logs", "spawn.out"))))
            status, _, page = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 200 and "CUSTOMER ENTRY" in page, "after the restart: %d" % status)
            expect(alive(cleaner), "the cleaner went")
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    cases = [(n, f) for n, f in sorted(globals().items()) if n.startswith("case_")]
    failed = 0
    for name, fn in cases:
        if ONLY and name not in ONLY and name[5:] not in ONLY:
            continue
        print("== " + name, flush=True)
        try:
            fn()
            print("   ok", flush=True)
        except Exception:
            failed += 1
            traceback.print_exc()
            print("   FAILED", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
