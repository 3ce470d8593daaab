#!/usr/bin/env python3
"""The operator's road, as docs/deployment.md walks it: a build configured with a
prefix of this test's own (step 1's cmake lines) installs a tree whose programs'
built-in paths lie in it; the pools start with step 4's spawn-fcgi lines behind
nginx with the installed server block; a pool that cannot start answers 503 at
once and tells why in the tree's log; the installed start page is where the end
and error pages lead back; two trees behind one nginx upstream keep each
browser on the tree that holds its session. Besides: the demo's stack runs from
an installed tree (deploy/nginx-zatweb.conf, the stock fastcgi_params); the
editor answers only behind nginx's login; a pool stopped as the guide says frees
its socket and starts again on it while the session cleaner goes on; a stopped
stack leaves no process, socket or log-server file behind.

Usage: deploy_test.py BUILD_DIR SOURCE_DIR [case...]
       deploy_test.py BUILD_DIR SOURCE_DIR build    (only the guide's build)
"""
import base64
import glob
import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import traceback
import urllib.error
import urllib.parse
import urllib.request
import xml.dom.minidom

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from form_fields import form_fields  # noqa: E402
from processes import end, running as alive, stop_stack  # noqa: E402
from waits import EVENT_BOUND, eventually  # noqa: E402

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ONLY = sys.argv[3:]
STACK = os.path.join(SRC, "scripts", "stack.sh")
SIM = os.path.join(BIN, "tests", "sim", "zatsim")
PROGRAMS = ["zatweb", "zatwebconfig", "formbake", "htxgen", "zatshm"]
GUIDE = os.path.join(SRC, "docs", "deployment.md")
# The guide's build and the prefix it is configured with, kept in this build
# tree so that a later run builds only what changed.
GUIDE_BUILD = os.path.join(BIN, "guide", "build")
PREFIX = os.path.join(BIN, "guide", "prefix")
HOME = os.path.join(PREFIX, "zatweb")


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


class SourceAddress(urllib.request.HTTPHandler):
    """Connects from the given loopback address: a browser of its own for nginx."""

    def __init__(self, address):
        super().__init__()
        self.address = address

    def http_open(self, req):
        return self.do_open(http.client.HTTPConnection, req, source_address=(self.address, 0))


def fetch(url, data=None, auth=None, origin=None, source=None, timeout=EVENT_BOUND, chunked=False):
    """(status, headers, body) of one request; HTTP errors are answers too. A chunked
    post is sent in pieces of 64 KiB without a length, as a client that streams it."""
    body = data.encode() if data is not None else None
    if chunked:
        body = [body[i:i + 65536] for i in range(0, len(body), 65536)]
    req = urllib.request.Request(url, data=body)
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    if origin:
        req.add_header("Origin", origin)
    opener = urllib.request.build_opener(SourceAddress(source)) if source else urllib.request.build_opener()
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.headers, r.read().decode("latin-1")
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode("latin-1")


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


class Stack:
    """The demo's stack in a run directory, stopped (and checked clean) at the end."""

    def __init__(self, run, bin_dir, options=()):
        self.run, self.bin_dir, self.options = run, bin_dir, list(options)

    def __enter__(self):
        try:
            out = subprocess.run([STACK, "start", "--bin", self.bin_dir, "--sim", SIM, "--run", self.run]
                                 + self.options,
                                 check=True, capture_output=True, text=True).stdout
        except subprocess.CalledProcessError as e:
            self.stop()
            raise AssertionError("stack.sh start failed:\n" + e.stdout + e.stderr)
        self.url = re.search(r"URL=(\S+)", out).group(1)
        self.env = dict(l.split("=", 1) for l in read(os.path.join(self.run, "stack.env")).split())
        pid_files = ["nginx/nginx.pid", "spawn.pid", "editor-spawn.pid"]
        self.front = [int(self.env["SIMPID"])] + [int(read(os.path.join(self.run, f))) for f in pid_files]
        return self

    def stop(self):
        return stop_stack(STACK, self.run)

    def __exit__(self, kind, value, tb):
        left = self.stop()
        expect(kind is not None or not left, "stack.sh stop left processes running:\n" + left)

    def processes(self):
        return processes_in(os.path.join(self.run, "work"))

    def gateway_log(self):
        return read(os.path.join(self.run, "logs", "zatweb.log"))


def processes_in(work):
    """Pids of processes whose working directory is work: workers, cleaner, log server."""
    pids = []
    for p in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(p + "/cwd") == work:
                pids.append(int(p[6:]))
        except OSError:
            pass
    return pids


def check_stopped(stack):
    """Simulator, nginx, watchers, workers, cleaner and log server are gone, and
    so are the sockets, the table's id file and the log server's pid file and FIFO."""
    def left():
        return [p for p in stack.front if alive(p)] + stack.processes()
    eventually(lambda: not left())
    expect(not left(), "processes left: %s" % left())
    left = glob.glob(os.path.join(stack.run, "logs", ".*")) + glob.glob(os.path.join(stack.run, "run", "*"))
    expect(not left, "files left after stop: %s" % left)


# ---------------------------------------------------------------------------
# The guide's own lines, run against a tree of this test's prefix.


def guide_section(title):
    """The text of a section of docs/deployment.md, up to the next heading of its level or above."""
    text = read(GUIDE)
    m = re.search(r"^(#+) %s\n" % re.escape(title), text, re.M)
    expect(m, "no section %r in the guide" % title)
    rest = text[m.end():]
    end = re.search(r"^#{1,%d} " % len(m.group(1)), rest, re.M)
    return rest[:end.start()] if end else rest


def code_blocks(section):
    """The indented code blocks of a section, without their indent."""
    blocks, block, blank = [], None, True
    for line in section.split("\n") + ["end"]:
        if line.startswith("    ") and (block is not None or blank):
            block = (block or []) + [line[4:]]
        elif not line.strip() and block is not None:
            block.append("")
        elif block is not None:
            blocks.append("\n".join(block).strip("\n"))
            block = None
        blank = not line.strip()
    return blocks


def guide_commands(title, program):
    """The section's commands that run program, as (environment, words): continuation
    lines joined, comments dropped."""
    found = []
    for block in code_blocks(guide_section(title)):
        for line in block.replace("\\\n", " ").split("\n"):
            words = shlex.split(line, comments=True)
            env = {}
            while words and re.match(r"^[A-Z_]+=", words[0]):
                name, value = words.pop(0).split("=", 1)
                env[name] = value
            if words and os.path.basename(words[0]) == program:
                found.append((env, words))
    expect(found, "no %s line in the guide's section %r" % (program, title))
    return found


def on_tree(text, home):
    """A guide's text with the paths of the default tree moved to the given one."""
    return text.replace("/usr/local/zatweb", home).replace("/usr/local", os.path.dirname(home))


def without_users(words):
    """spawn-fcgi's words without -u, -g and -U: the test has no users of its own
    to run the pool and nginx as, so everything runs as the test's user."""
    out = []
    skip = False
    for w in words:
        if skip:
            skip = False
        elif w in ("-u", "-g", "-U"):
            skip = True
        else:
            out.append(w)
    return out


def guide_build():
    """Step 1's configure and build, with this test's prefix (only what changed is built)."""
    os.makedirs(GUIDE_BUILD, exist_ok=True)
    for env, words in guide_commands("1. Install", "cmake"):
        if "--install" in words:
            continue
        words = [GUIDE_BUILD if w == "build" else SRC if w == "." else w for w in words]
        words = ["-DCMAKE_INSTALL_PREFIX=" + PREFIX if w.startswith("-DCMAKE_INSTALL_PREFIX=") else w
                 for w in words]
        # A build takes what the machine gives it: only the test's own time-out bounds it.
        r = subprocess.run(words, env=dict(os.environ, **env), capture_output=True, text=True)
        expect(r.returncode == 0, "%s:\n%s%s" % (" ".join(words), r.stdout[-3000:], r.stderr[-3000:]))


def guide_install(prefix=None):
    """Step 1's install into a fresh tree: this test's prefix, or --prefix given.
    Returns the tree and what the install said on both channels."""
    home = os.path.join(prefix or PREFIX, "zatweb")
    shutil.rmtree(prefix or PREFIX, ignore_errors=True)
    (env, words), = [c for c in guide_commands("1. Install", "cmake") if "--install" in c[1]]
    words = [GUIDE_BUILD if w == "build" else w for w in words] + (["--prefix", prefix] if prefix else [])
    r = subprocess.run(words, env=dict(os.environ, **env), capture_output=True, text=True)
    expect(r.returncode == 0, "install:\n" + r.stdout + r.stderr)
    return home, r.stdout + r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Simulator:
    """The simulated session server as LOCAP SIM1, the host of every tree here."""

    def __init__(self, run):
        self.run = run

    def __enter__(self):
        os.makedirs(self.run, exist_ok=True)
        port_file = os.path.join(self.run, "sim.port")
        self.proc = subprocess.Popen(
            [SIM, "--locap", "SIM1", "--scenarios", os.path.join(SRC, "tests", "fixtures", "sim"),
             "--formats", os.path.join(SRC, "tests", "fixtures", "t3z"), "--log",
             os.path.join(self.run, "zatsim.log"), "--port-file", port_file, "--time-limit", "900"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        expect(eventually(lambda: os.path.exists(port_file) and read(port_file).strip()), "zatsim did not start")
        self.port = int(read(port_file))
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=EVENT_BOUND)


def configure(home, sim):
    """Step 3 on a tree: the session server's LOCAP, host and port, and the demo's transaction."""
    conf = os.path.join(home, "conf", "zatweb.conf")
    text = read(conf)
    locap = '<Locap NAME="HOST1" ADDRESS="127.0.0.1" PORT="2000" DEFAULT="yes"/>'
    expect(locap in text, "the first configuration has no LOCAP to change:\n" + text)
    text = text.replace(locap, '<Locap NAME="SIM1" ADDRESS="127.0.0.1" PORT="%d" DEFAULT="yes"/>\n'
                               '  <Transaction NAME="DEMO" ID="DEMO"/>' % sim.port)
    with open(conf, "w", encoding="latin-1") as f:
        f.write(text)
    return text


class Tree:
    """An installed tree run as the guide says: step 4's spawn-fcgi lines (or the TCP
    form of "More than one machine"), nginx with the tree's installed server block on
    a free loopback port. Stopping ends what the guide's TERM ends and then what an
    installation leaves running (cleaner, log server), and removes the session table."""

    def __init__(self, home):
        self.home = home
        self.work = os.path.join(home, "work")
        self.nginx_pid = None

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def spawn(self, env, words):
        words = without_users([on_tree(w, self.home) for w in words])
        env = {k: on_tree(v, self.home) for k, v in env.items()}
        r = subprocess.run(words, env=dict(os.environ, **env), capture_output=True, text=True,
                           timeout=EVENT_BOUND)
        expect(r.returncode == 0, "%s:\n%s%s" % (" ".join(words), r.stdout, r.stderr))

    def start_pool(self):
        """Step 4's line for the workers."""
        env, words = [c for c in guide_commands("4. Start workers and editor", "spawn-fcgi")
                      if "/usr/local/zatweb/bin/zatweb" in c[1]][0]
        self.spawn(env, words)

    def start_editor(self):
        env, words = [c for c in guide_commands("4. Start workers and editor", "spawn-fcgi")
                      if "/usr/local/zatweb/bin/zatwebconfig" in c[1]][0]
        self.spawn(env, words)

    def start_pool_tcp(self, port):
        """The workers on a TCP port of the loopback, as "More than one machine" says,
        taking connections from the front (this machine) only."""
        (env, words), = guide_commands("More than one machine", "spawn-fcgi")
        words = ["127.0.0.1" if w == "10.0.0.11" else str(port) if w == "9000" else w for w in words]
        env = {k: "127.0.0.1" if k == "FCGI_WEB_SERVER_ADDRS" else v for k, v in env.items()}
        self.spawn(env, words)
        return words

    def stop_pool(self):
        """TERM to the spawned multiwatch, as step 4 says, and wait until the pool is gone."""
        watcher = int(read(self.path("run", "zatweb.pid")))
        pool = [watcher] + children(watcher)
        os.kill(watcher, signal.SIGTERM)
        expect(eventually(lambda: not any(alive(p) for p in pool)), "the pool did not stop")

    def start_nginx(self, server_block=None, http_extra=""):
        """nginx with the installed server block (or the given one), listening on a
        free loopback port and logging into the tree."""
        front = self.path("nginx", "front")
        os.makedirs(os.path.join(front, "logs"), exist_ok=True)
        block = server_block if server_block is not None else read(self.path("nginx", "nginx-zatweb.conf"))
        port = free_port()
        expect("listen 80;" in block and "/var/log/nginx/" in block, "server block:\n" + block)
        block = block.replace("listen 80;", "listen 127.0.0.1:%d;" % port)
        block = block.replace("/var/log/nginx/", front + "/logs/")
        with open(os.path.join(front, "zatweb.conf"), "w") as f:
            f.write(block)
        if not os.path.exists(os.path.join(front, "fastcgi_params")):
            os.symlink("/etc/nginx/fastcgi_params", os.path.join(front, "fastcgi_params"))
        with open(os.path.join(front, "nginx.conf"), "w") as f:
            f.write("%s\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/logs/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n  include /etc/nginx/mime.types;\n"
                    "  client_body_temp_path %s/tmp;\n  fastcgi_temp_path %s/tmp;\n%s\n"
                    "  include %s/zatweb.conf;\n}\n"
                    % ("user root root;" if os.getuid() == 0 else "", front, front, front, front,
                       http_extra, front))
        os.makedirs(os.path.join(front, "tmp"), exist_ok=True)
        r = subprocess.run(["nginx", "-p", front, "-c", os.path.join(front, "nginx.conf"), "-g", "daemon on;"],
                           capture_output=True, text=True, timeout=EVENT_BOUND)
        expect(r.returncode == 0, "nginx:\n" + r.stderr)
        expect(eventually(lambda: os.path.exists(os.path.join(front, "nginx.pid"))), "nginx did not start")
        self.nginx_pid = int(read(os.path.join(front, "nginx.pid")))
        self.url = "http://127.0.0.1:%d/" % port
        return self.url

    def processes(self):
        return processes_in(self.work)

    def table_key(self):
        """The session table's key: ftok of work/ with 'j'."""
        st = os.stat(self.work)
        return (ord("j") << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)

    def log(self):
        path = self.path("logs", "zatweb.log")
        return read(path) if os.path.exists(path) else ""

    def sessions(self):
        """zatshm -d TREE -t, as step 4 shows the table."""
        return subprocess.run([self.path("bin", "zatshm"), "-d", self.home, "-t"], capture_output=True,
                              text=True, timeout=EVENT_BOUND).stdout

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.stop()
        if kind is None:
            expect(not self.processes(), "processes left in %s: %s" % (self.work, self.processes()))

    def stop(self):
        if self.nginx_pid:
            end([self.nginx_pid])
        for name in ("zatweb.pid", "zatwebconfig.pid"):
            try:
                watcher = int(read(self.path("run", name)))
            except (OSError, ValueError):
                continue
            end([watcher])   # multiwatch ends its workers and then itself
        # What an installation leaves running: the cleaner and the log server.
        # A worker that started while its watcher went down may have forked a
        # cleaner meanwhile: asked again until none is left.
        def none_left():
            left = self.processes()
            end(left)
            return not left

        eventually(none_left)
        if os.path.isdir(self.work):
            key = self.table_key()
            for line in subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout.splitlines():
                f = line.split()
                if len(f) >= 6 and f[0] == "0x%08x" % key and f[5] == "0":
                    subprocess.run(["ipcrm", "-m", f[1]], capture_output=True)
            lock = "/tmp/sesstbl_lock.%08x" % key
            if os.path.exists(lock):
                os.unlink(lock)
        for f in glob.glob(self.path("logs", ".*")) + glob.glob(self.path("run", "*")):
            os.unlink(f)


def children(pid):
    return [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                           text=True).stdout.split()]


# ---------------------------------------------------------------------------


def case_installed_tree():
    """The guide's build installs the five programs and the default directories into
    the tree of its prefix; the server block and the configuration, well-formed XML,
    name the tree's paths; the start, end and error pages are installed and named,
    and a second install keeps them and the configuration as the operator left them;
    the demo's stack runs the installed programs with the installed style sheet, key
    bar and page for a post past the editor's bound."""
    guide_build()
    home, _ = guide_install()
    for p in PROGRAMS:
        expect(os.access(os.path.join(home, "bin", p), os.X_OK), "no program " + p)
    for d in ["conf", "nginx/nginx.d", "htdocs", "htx", "cache", "work", "logs", "run", "doc"]:
        expect(os.path.isdir(os.path.join(home, d)), "no directory " + d)
    expect(os.path.isdir(os.path.join(PREFIX, "zpage", "htmltmpl")), "no built-in template directory")
    server = read(os.path.join(home, "nginx", "nginx-zatweb.conf"))
    expect("@" not in server and "listen 80;" in server and "unix:%s/run/zatweb.sock" % home in server
           and "fastcgi_param SCRIPT_FILENAME %s/bin/zatweb;" % home in server
           and "include fastcgi_params;" in server, "server block:\n" + server)
    expect("access_log /var/log/nginx/access.log zatweb;" in server and "log_format zatweb " in server,
           "the access log keeps the query strings:\n" + server)
    conf = os.path.join(home, "conf", "zatweb.conf")
    try:
        xml.dom.minidom.parseString(read(conf).encode("latin-1"))
    except Exception as e:
        raise AssertionError("the first configuration is no XML: %s" % e)
    expect("%s/logs/zatweb.log" % home in read(conf), "configuration:\n" + read(conf))
    # The pages the first configuration names are installed.
    pages = {name: os.path.join(home, "htx", "zatweb-%s.htx" % name) for name in ("start", "end", "error")}
    for named in ('<OnPRENPage VALUE="zatweb-end.htx"/>', '<OnErrorPage VALUE="zatweb-error.htx"/>',
                  '<AppGroup URL="/" NAME="start" HTML="zatweb-start.htx"/>'):
        expect(named in read(conf), "configuration:\n" + read(conf))
    expect(all(read(p) == read(os.path.join(SRC, "deploy", "htx", os.path.basename(p))) for p in pages.values()),
           "pages not installed: %s" % os.listdir(os.path.join(home, "htx")))

    # A second install keeps the operator's configuration and pages.
    for path in (conf, pages["error"], pages["start"]):
        with open(path, "a") as f:
            f.write("<!-- mine -->\n")
    r = subprocess.run(["cmake", "--install", GUIDE_BUILD], capture_output=True, text=True)
    for path in (conf, pages["error"], pages["start"]):
        expect(read(path).endswith("<!-- mine -->\n"), "%s replaced:\n%s" % (path, r.stdout))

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
        # nginx refuses a post past the editor's bound with the installed page that says so.
        bound = body_bound(server)
        status, _, page = fetch(s.url + "zatwebconfig", "x" * (bound + 1))
        expect(status == 413 and too_large_page(bound) in page, "past the bound: %d\n%s" % (status, page[:1500]))
    check_stopped(s)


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

            # A name outside ASCII, as the page's ISO-8859-1 form sends it.
            admin = "ops@example.org (Jos\u00e9 M\u00fcller)"
            fields = [(k, admin if k == "ServerAdmin" else v) for k, v in form_fields(page)]
            body = urllib.parse.urlencode(fields, encoding="latin-1")
            login = "%s:%s" % (s.env["EDITOR_USER"], s.env["EDITOR_PASSWORD"])
            status, _, _ = fetch(editor, body, auth="admin:wrong")
            expect(status == 401, "a save without the login got %d" % status)
            status, _, page = fetch(editor, body, auth=login, origin=s.url.rstrip("/"))
            path = os.path.join(s.run, "conf", "zatweb.conf")
            conf = read(path)
            expect(status == 200 and 'value="%s"' % admin in conf,
                   "not saved: %d\n%s\n%s" % (status, page[:1500], conf[:1500]))
            # The stack's file names its encoding: XML tools read it as saved.
            try:
                xml.dom.minidom.parse(path)
            except Exception as e:
                raise AssertionError("the saved configuration is no XML: %s\n%s" % (e, conf[:1500]))
            # The built-in error page names the administrator: the workers reloaded.
            _, _, error = fetch(s.url + "zatweb")
            expect("ops@example.org" in error, "the workers did not reload:\n" + error[:1500])
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def body_bound(block):
    """client_max_body_size of the editor's location in a server block, in bytes."""
    location = re.search(r"location = /zatwebconfig \{([^}]*)\}", block)
    size = location and re.search(r"\n\s*client_max_body_size\s+(\d+)([kKmMgG]?);", location.group(1))
    expect(size, "no client_max_body_size for the editor:\n" + block)
    return int(size.group(1)) << {"": 0, "k": 10, "m": 20, "g": 30}[size.group(2).lower()]


def too_large_page(bound):
    """What the answer to a post past the editor's bound says: the bound and how to raise it."""
    return ("Can't save config file!<br>\nthe post is larger than the %d bytes the editor reads<br>\n"
            "To save a larger configuration, raise this bound, the same number in both places of the source: "
            "client_max_body_size of the location = /zatwebconfig in deploy/nginx-zatweb.conf, "
            "and kMaxPostBytes in editor/editor.h." % bound)


def case_editor_post_bound():
    """nginx and the editor bound a post alike: the form of a file of 20,000 LOCAPs
    and 20,000 transactions, made up to the bound of the shipped server block,
    saves through nginx; a byte more, with its length or chunked, is refused by nginx
    with 413, with the page the editor gives such a post (the bound and how to raise
    it), the access log names the post, and the file stays as it was. Where nginx's
    bound is raised alone, the editor answers such a post with that page itself, and
    writes nothing."""
    tmp = tempfile.mkdtemp(prefix="zw-bound-")
    try:
        run = os.path.join(tmp, "run")
        raised = os.path.join(tmp, "raised.conf")
        with open(raised, "w") as f:
            f.write("location = /zatwebconfig-raised {\n    client_max_body_size 16m;\n    include fastcgi_params;\n"
                    "    fastcgi_pass unix:%s/run/zatwebconfig.sock;\n}\n" % run)
        with Stack(run, BIN, ["--nginx-include", raised]) as s:
            bound = body_bound(read(os.path.join(run, "nginx", "nginx-zatweb.conf")))
            path = os.path.join(run, "conf", "zatweb.conf")
            entries = "".join('<Locap NAME="LOC%05d" ADDRESS="host%05d.example.org" PORT="%d"/>\n'
                              '<Transaction NAME="TRX%05d" ID="ID%05d" LOCAP="LOC%05d" CDA="CDA TEXT"/>\n'
                              % (i, i, 2000 + i, i, i, i) for i in range(20000))
            text = read(path).replace("</ZwConf>", entries + "</ZwConf>")
            with open(path, "w", encoding="latin-1") as f:
                f.write(text)
            editor = s.url + "zatwebconfig"
            login = "%s:%s" % (s.env["EDITOR_USER"], s.env["EDITOR_PASSWORD"])
            # Exchanges that must be answered, of pages of tens of megabytes
            # from a sanitized editor on a busy machine: a long bound.
            answer = 5 * EVENT_BOUND
            status, _, page = fetch(editor, auth=login, timeout=answer)
            expect(status == 200 and 'name="TransactionName20000"' in page, "form: %d\n%s" % (status, page[-1500:]))
            body = urllib.parse.urlencode(form_fields(page), encoding="latin-1")
            expect(len(body) < bound, "the form posts %d bytes, the bound is %d" % (len(body), bound))
            pad = 0
            while len(body) < bound:
                field = "&pad%d=" % pad
                body += field + "x" * max(0, min(4000, bound - len(body) - len(field)))
                pad += 1
            body = body[:bound]

            status, _, page = fetch(editor, body, auth=login, origin=s.url.rstrip("/"), timeout=answer)
            saved = read(path)
            expect(status == 200 and "zwconfig: Config file saved." in page, "a post of %d bytes: %d\n%s"
                   % (len(body), status, page[:1500]))
            expect(saved.count("<Locap ") == 20001 and saved.count("<Transaction ") == 20001,
                   "rows saved: %d LOCAPs, %d transactions" % (saved.count("<Locap "), saved.count("<Transaction ")))

            status, _, by_nginx = fetch(editor, body + "x", auth=login, origin=s.url.rstrip("/"), timeout=answer)
            expect(status == 413 and too_large_page(bound) in by_nginx,
                   "a byte more: %d\n%s" % (status, by_nginx[:1500]))
            # A post without a length is refused only once nginx has read past the bound.
            status, _, chunked = fetch(editor, body + "x", auth=login, origin=s.url.rstrip("/"), timeout=answer,
                                       chunked=True)
            expect(status == 413 and chunked == by_nginx, "a byte more, chunked: %d\n%s" % (status, chunked[:1500]))
            expect(read(path) == saved, "a refused post changed the file")
            # The access log names the refused posts as they were sent (nginx logs a
            # request once its connection is closed).
            log = os.path.join(run, "nginx", "logs", "access.log")
            refused = '"POST /zatwebconfig HTTP/1.1" 413 '
            eventually(lambda: read(log).count(refused) >= 2)
            access = read(log)
            expect(access.count(refused) == 2 and "zatwebconfig-413" not in access,
                   "refused posts in the access log:\n" + access[-1500:])
            status, _, page = fetch(s.url + "zatwebconfig-raised", body + "x", origin=s.url.rstrip("/"),
                                    timeout=answer)
            expect(status == 413 and too_large_page(bound) in page,
                   "past the editor's bound: %d\n%s" % (status, page[:1500]))
            expect(by_nginx == page, "nginx's page past the bound is not the editor's:\n%s" % by_nginx[:1500])
            expect(read(path) == saved, "a refused post changed the file")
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
            eventually(lambda: "Cleaner process started, P" in s.gateway_log())
            m = re.search(r"Cleaner process started, P(\d+)", s.gateway_log())
            expect(m and alive(int(m.group(1))), "no cleaner runs")
            cleaner = int(m.group(1))
            watcher = int(read(os.path.join(s.run, "spawn.pid")))
            pool = [int(p) for p in subprocess.run(["pgrep", "-P", str(watcher)], capture_output=True,
                                                     text=True).stdout.split()]
            expect(len(pool) == 2, "pool %s" % pool)

            subprocess.run([STACK, "stop-pool", "--run", s.run], check=True, capture_output=True)
            expect(not alive(watcher) and not any(alive(p) for p in pool), "the pool did not stop")
            expect(alive(cleaner), "the cleaner was stopped with the pool")
            # Nobody listens on the pool's socket: the cleaner kept no copy of it,
            # so nginx's connect is refused and it answers 502 at once, instead of
            # waiting for an answer on a socket nobody serves.
            with socket.socket(socket.AF_UNIX) as probe:
                try:
                    probe.connect(os.path.join(s.run, "run", "zatweb.sock"))
                    listened = True
                except (ConnectionRefusedError, FileNotFoundError):
                    listened = False
            expect(not listened, "the pool's socket is still listened on")
            status, _, _ = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 502, "with the pool stopped: %d" % status)

            r = subprocess.run([STACK, "start-pool", "--run", s.run], capture_output=True, text=True,
                               timeout=EVENT_BOUND)
            expect(r.returncode == 0, "spawn-fcgi refused the socket:\n%s%s%s" %
                   (r.stdout, r.stderr, read(os.path.join(s.run, "logs", "spawn.out"))))
            status, _, page = fetch(s.url + "demo/zatweb?pib.transaction=DEMO")
            expect(status == 200 and "CUSTOMER ENTRY" in page, "after the restart: %d" % status)
            expect(alive(cleaner), "the cleaner went")
        check_stopped(s)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_built_in_paths_follow_the_prefix():
    """The built-in paths follow the prefix the build is configured with, also when a
    configured build directory is given another prefix; an install into a prefix other
    than the configured one warns that the programs look for their paths elsewhere."""
    tmp = tempfile.mkdtemp(prefix="zw-prefix-")
    try:
        build = os.path.join(tmp, "build")
        for prefix in ("/opt/first", "/opt/second"):
            r = subprocess.run(["cmake", "-S", SRC, "-B", build, "-DZAT_TESTS=OFF",
                                "-DCMAKE_INSTALL_PREFIX=" + prefix], capture_output=True, text=True)
            expect(r.returncode == 0, "configure:\n" + r.stdout + r.stderr)
        cache = read(os.path.join(build, "CMakeCache.txt"))
        for name, value in (("ZAT_CONF_PATH", "/opt/second/zatweb/conf/zatweb.conf"),
                            ("ZAT_BUILTIN_STORE", "/opt/second/zatweb/htx/"),
                            ("ZAT_LOG_DIR", "/opt/second/zatweb/logs"),
                            ("ZAT_TEMPLATE_DIR", "/opt/second/zpage/htmltmpl/")):
            m = re.search(r"^%s:\w+=(.*)$" % name, cache, re.M)
            expect(m and m.group(1) == value, "%s after the second prefix: %s" % (name, m and m.group(1)))

        guide_build()
        other, said = guide_install(os.path.join(tmp, "other"))
        said = " ".join(said.split())
        expect("CMake Warning" in said and "the programs were built for %s:" % HOME in said
               and "ZATWEBCONFPATH=%s/conf/zatweb.conf" % other in said, "install elsewhere said:\n" + said)
        expect(os.access(os.path.join(other, "bin", "zatweb"), os.X_OK), "nothing installed into " + other)
        _, said = guide_install()
        expect("Warning" not in said, "install into the configured prefix said:\n" + said)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def case_refused_start():
    """A pool started with the guide's line on a configuration that does not parse
    answers every request at once with 503, whose page names no reason; the reason
    is in the tree's log. Once the file is mended the pool serves; a configuration
    that names no LogFile logs into the tree, and zatshm without -d shows the
    tree's table."""
    guide_build()
    home, _ = guide_install()
    with Simulator(os.path.join(home, "sim")) as sim, Tree(home) as tree:
        good = configure(home, sim)
        conf = tree.path("conf", "zatweb.conf")
        with open(conf, "w") as f:
            f.write('<ZwConf><MaxUsage VALUE="3" oops/></ZwConf>\n')
        tree.start_pool()
        url = tree.start_nginx()
        # Several requests, so that workers that started again answer too.
        for _ in range(3):
            # Within the start of a worker, not after nginx's wait for the
            # gateway's answer (330 s), which the request's bound cuts short.
            try:
                status, headers, page = fetch(url + "zatweb?pib.transaction=DEMO")
            except OSError as e:
                raise AssertionError("no answer within %d s: %s" % (EVENT_BOUND, e))
            expect(status == 503, "%d:\n%s" % (status, page[:800]))
            expect("The gateway is not available" in page and "parse" not in page and conf not in page
                   and headers.get_content_charset() == "iso-8859-1", "503 page:\n" + page)
        reason = "Config: %s does not parse" % conf
        expect(eventually(lambda: reason in tree.log()), "the reason is not in the tree's log:\n" + tree.log())

        # Mended, without LogFile and ServerRoot: their defaults lie in the tree.
        mended = re.sub(r"\s*<(LogFile|ServerRoot) [^>]*/>", "", good)
        with open(conf, "w") as f:
            f.write(mended)
        answers = []

        def served():
            answers.append(fetch(url + "zatweb?pib.transaction=DEMO"))
            return answers[-1][0] != 503

        eventually(served, step=0.5)
        status, _, page = answers[-1]
        expect(status == 200 and "CUSTOMER ENTRY" in page, "after the file was mended: %d\n%s"
               % (status, page[:800]))
        expect(eventually(lambda: "Log Server process" in tree.log()),
               "the default LogFile is not the tree's:\n" + tree.log()[-2000:])
        env = {k: v for k, v in os.environ.items() if k not in ("ZATWEBCONFPATH", "ZATWEBROOT")}
        shown = subprocess.run([tree.path("bin", "zatshm"), "-t"], env=env, cwd=tree.work,
                               capture_output=True, text=True, timeout=EVENT_BOUND).stdout
        expect("1 active of possible 1024 sessions" in shown, "zatshm -t without -d:\n" + shown)


def case_walk_back_to_start():
    """On the installed tree / is the installed start page, whose form starts a
    transaction; the end page and the error pages lead back to it."""
    guide_build()
    home, _ = guide_install()
    with Simulator(os.path.join(home, "sim")) as sim, Tree(home) as tree:
        configure(home, sim)
        tree.start_pool()
        url = tree.start_nginx()
        starts = "Start a transaction"

        def back_to_start(page_url, page):
            expect('<a href="./">Back to the start</a>' in page, "no way back:\n" + page)
            target = urllib.parse.urljoin(page_url, "./")
            status, _, first = fetch(target)
            expect(status == 200 and title(first) == starts, "%s: %d\n%s" % (target, status, first[:800]))

        status, _, first = fetch(url)
        expect(status == 200 and title(first) == starts, "start page %d:\n%s" % (status, first[:1500]))
        form = re.search(r'<form action="([^"]*)" method="get">', first)
        expect(form and [k for k, _ in form_fields(first)] == ["pib.transaction"], "start form:\n" + first)
        query = urllib.parse.urlencode([("pib.transaction", "DEMO")])
        _, _, entry = fetch(urllib.parse.urljoin(url, form.group(1)) + "?" + query)
        expect("CUSTOMER ENTRY" in entry, "entry screen:\n" + entry[:1500])
        _, _, details = fetch(urllib.parse.urljoin(url, action(entry)), "field_006=123&McsStatus=+")
        stale = urllib.parse.urljoin(url, action(details))
        _, _, end = fetch(stale, "McsStatus=3")
        expect(title(end) == "Transaction ended", "end page:\n" + end[:1500])
        back_to_start(stale, end)

        status, _, error = fetch(stale, "McsStatus=+")
        expect(status == 404 and "(Code -4005)" in error, "ended session %d:\n%s" % (status, error[:1500]))
        back_to_start(stale, error)
        status, _, error = fetch(url + "zatweb")
        expect(status == 400 and "The request named no transaction" in error, "%d:\n%s" % (status, error[:1500]))
        back_to_start(url + "zatweb", error)


def active(table):
    """The number of active sessions that zatshm -t shows."""
    m = re.search(r"(\d+) active of possible", table)
    return int(m.group(1)) if m else 0


def documented(pattern):
    """A block of the guide's "More than one machine" that the pattern finds."""
    m = re.search(pattern, "\n".join(code_blocks(guide_section("More than one machine"))), re.S | re.M)
    expect(m, "no %r in the guide's section on more machines" % pattern)
    return m.group(0)


def case_two_machines():
    """Two trees, each with its workers on a loopback TCP port as the guide starts
    them, behind one nginx with the documented upstream: a browser keeps its
    session across requests, and each tree's table holds only its own browsers'
    sessions; the workers close connections from addresses other than the front's.
    When one tree's pool stops, its browsers get "Your session has ended" and start
    again on the other tree; when it is back, they return to it and lose that
    session likewise."""
    guide_build()
    second_prefix = os.path.join(BIN, "guide", "second")
    home_a, _ = guide_install()
    home_b, _ = guide_install(second_prefix)
    with Simulator(os.path.join(home_a, "sim")) as sim, Tree(home_a) as a, Tree(home_b) as b:
        ports = {}
        for tree in (a, b):
            configure(tree.home, sim)
            ports[tree] = free_port()
            tree.start_pool_tcp(ports[tree])
        upstream = documented(r"^upstream zatweb \{.*?^\}")
        upstream = upstream.replace("10.0.0.11:9000", "127.0.0.1:%d" % ports[a])
        upstream = upstream.replace("10.0.0.12:9000", "127.0.0.1:%d" % ports[b])
        location = documented(r"^location / \{.*?^\}")
        block = read(a.path("nginx", "nginx-zatweb.conf"))
        block = re.sub(r"(?ms)^    location / \{.*?^    \}", lambda _: on_tree(location, a.home).replace(
            "\n", "\n    "), block)
        expect("fastcgi_pass zatweb;" in block, "server block:\n" + block)
        url = a.start_nginx(block, upstream)

        # Only the front may talk to the workers.
        with socket.create_connection(("127.0.0.1", ports[a]), timeout=EVENT_BOUND,
                                      source_address=("127.0.0.2", 0)) as c:
            expect(c.recv(1) == b"", "a worker kept a connection from another address")

        # Browsers of their own addresses, until both trees have some. Each new
        # session shows in the table of the tree that began it, and in no other.
        browsers = {}
        for n in range(2, 60):
            addr = "127.0.0.%d" % n
            before = {t: active(t.sessions()) for t in (a, b)}
            _, _, entry = fetch(url + "zatweb?pib.transaction=DEMO", source=addr)
            expect("CUSTOMER ENTRY" in entry, "entry for %s:\n%s" % (addr, entry[:800]))
            grown = [t for t in (a, b) if active(t.sessions()) == before[t] + 1]
            expect(len(grown) == 1 and all(active(t.sessions()) == before[t] for t in (a, b) if t not in grown),
                   "the session of %s:\n%s\n%s" % (addr, a.sessions(), b.sessions()))
            browsers[addr] = (grown[0], entry)
            if {t for t, _ in browsers.values()} == {a, b}:
                break
        expect({t for t, _ in browsers.values()} == {a, b}, "all browsers went to one tree")
        on_a = [addr for addr, (t, _) in browsers.items() if t is a][0]
        on_b = [addr for addr, (t, _) in browsers.items() if t is b][0]

        # Sessions go on across requests, each on its tree.
        pages = {}
        for addr, (tree, entry) in browsers.items():
            _, _, details = fetch(urllib.parse.urljoin(url, action(entry)), "field_006=123&McsStatus=+",
                                  source=addr)
            expect("Customer not found" in details, "details for %s:\n%s" % (addr, details[:800]))
            pages[addr] = details
        for tree in (a, b):
            mine = len([1 for t, _ in browsers.values() if t is tree])
            expect(active(tree.sessions()) == mine, "%d sessions of its browsers, table:\n%s"
                   % (mine, tree.sessions()))

        # Tree a's pool stops: its browser's session is unknown where nginx sends it now.
        a.stop_pool()
        status, _, error = fetch(urllib.parse.urljoin(url, action(pages[on_a])), "McsStatus=3", source=on_a)
        expect(status == 404 and "Your session has ended" in error and "(Code -4005)" in error,
               "after the pool stopped: %d\n%s" % (status, error[:1500]))
        held = active(b.sessions())
        _, _, again = fetch(url + "zatweb?pib.transaction=DEMO", source=on_a)
        expect("CUSTOMER ENTRY" in again and active(b.sessions()) == held + 1, "starting again:\n" + again[:800])
        _, _, end = fetch(urllib.parse.urljoin(url, action(pages[on_b])), "McsStatus=3", source=on_b)
        expect(title(end) == "Transaction ended", "tree b's browser lost its session:\n" + end[:800])

        # Back: nginx tries the tree again after fail_timeout and sends the browser there.
        a.start_pool_tcp(ports[a])
        def moved():
            # Tree a's table, read while its workers start, may show too few
            # sessions for a moment: the probe went there only when a's
            # table grew and b's did not.
            held = {t: active(t.sessions()) for t in (a, b)}
            _, _, probe = fetch(url + "zatweb?pib.transaction=DEMO", source=on_a)
            expect("CUSTOMER ENTRY" in probe, "start while tree a comes back:\n" + probe[:800])
            return active(a.sessions()) == held[a] + 1 and active(b.sessions()) == held[b]

        expect(eventually(moved, step=1), "the browser did not return to tree a")
        status, _, error = fetch(urllib.parse.urljoin(url, action(again)), "field_006=123&McsStatus=+",
                                 source=on_a)
        expect(status == 404 and "(Code -4005)" in error, "the session of tree b after the return: %d\n%s"
               % (status, error[:1500]))


def main():
    if ONLY == ["build"]:
        guide_build()
        return 0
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
