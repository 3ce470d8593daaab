"""A gateway stack for the load test (scripts/stack.sh) and the faults done to it:
workers and the cleaner killed, the session server killed and restarted on its
port, configuration files rewritten, editor saves through nginx's login; and
what is read back: pages, the gateway log, the session table (zatshm).
"""
import base64
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from form_fields import form_fields  # noqa: E402
from processes import running as pid_alive, stop_stack  # noqa: E402
from waits import EVENT_BOUND  # noqa: E402

REQUEST_TIMEOUT = 60  # seconds; the gateway answers a silent host within half of InstanceCleanup
ADMIN = re.compile(r'mailto:([^"]*)"')


def wait_gone(pid, seconds=EVENT_BOUND):
    deadline = time.time() + seconds
    while pid_alive(pid):
        if time.time() > deadline:
            raise AssertionError("process %d did not end" % pid)
        time.sleep(0.05)


class Stack:
    def __init__(self, stack_sh, bin_dir, run, conf, scenarios, workers, sim_opts, connections):
        self.stack_sh, self.bin, self.run = stack_sh, bin_dir, run
        os.makedirs(run)
        template = os.path.join(run, "zatweb.conf.in")
        with open(template, "w") as f:
            f.write(conf)
        cmd = [stack_sh, "start", "--bin", bin_dir, "--run", run, "--workers", str(workers),
               "--scenarios", scenarios, "--conf", template,
               "--nginx-connections", str(connections)]
        for o in sim_opts:
            cmd += ["--sim-opt", o]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        self.url = re.search(r"URL=(\S+)", out).group(1)
        self.conf = os.path.join(run, "conf", "zatweb.conf")
        self.log_path = os.path.join(run, "logs", "zatweb.log")
        self.sim_log = os.path.join(run, "logs", "zatsim.log")
        self.env = dict(os.environ, ZATWEBCONFPATH=self.conf)
        self.restarted_sims = []

    def settings(self):
        with open(os.path.join(self.run, "stack.env")) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def stop(self):
        """What stack.sh said when a process still ran after the stop, else ""."""
        left = stop_stack(self.stack_sh, self.run)
        for p in self.restarted_sims:   # reap the simulators started here
            p.kill()
            p.wait()
        return left

    # ---- requests ----

    def request(self, path, form=None, auth=None, origin=None):
        """(status, page); error pages are answers too, and no answer at all is
        status 0."""
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        req = urllib.request.Request(self.url + path, data=data)
        if auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
        if origin:
            req.add_header("Origin", origin)
        try:
            with urllib.request.urlopen(req, timeout=REQUEST_TIMEOUT) as r:
                return r.status, r.read().decode("latin-1")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("latin-1")
        except OSError as e:
            return 0, "no answer: %s" % e

    def admin_named(self, path):
        """The ServerAdmin that the built-in error page names, as the worker
        that answers has it (`path` names no transaction)."""
        _, page = self.request(path)
        m = ADMIN.search(page)
        return m.group(1) if m else None

    def sim_received(self, what):
        """How many packets the session server has recorded that match the
        pattern `what` (e.g. "MCSO .* class=139": screen input)."""
        with open(self.sim_log, encoding="latin-1") as f:
            return len(re.findall(r"^C\d+ recv \d+ %s" % what, f.read(), re.M))

    # ---- the gateway log ----

    def log(self, start=0):
        with open(self.log_path, encoding="latin-1") as f:
            f.seek(start)
            return f.read()

    def log_size(self):
        return os.path.getsize(self.log_path)

    # ---- processes ----

    def watcher(self):
        with open(os.path.join(self.run, "spawn.pid")) as f:
            return int(f.read().strip())

    def workers(self):
        """The workers multiwatch keeps."""
        out = subprocess.run(["pgrep", "-P", str(self.watcher())], capture_output=True, text=True)
        return sorted(int(p) for p in out.stdout.split())

    def gateway_processes(self):
        """Every live zatweb process working in this stack's directory."""
        out = subprocess.run(["pgrep", "-f", "^%s/gateway/main/zatweb" % self.bin],
                             capture_output=True, text=True).stdout
        found = []
        for p in out.split():
            try:
                if os.readlink("/proc/%s/cwd" % p) == os.path.join(self.run, "work") and \
                        pid_alive(int(p)):
                    found.append(int(p))
            except OSError:
                pass
        return sorted(found)

    def table(self):
        return subprocess.run([os.path.join(self.bin, "tools", "zatshm", "zatshm"), "-t"],
                              env=self.env, capture_output=True, text=True, timeout=EVENT_BOUND).stdout

    def registry(self):
        """(registered pids, cleaner pid, active sessions, logger pid, zatshm text)."""
        t = self.table()
        # zatshm puts five processes on a line; the list ends at the blank line.
        servers = re.search(r"Servers:(.*?)(?:\n\s*\n|\Z)", t, re.S)
        cleaner = re.search(r"Cleaner: P(\d+)", t)
        logger = re.search(r"Logger: P(\d+)", t)
        # Ended sessions stay as expired records (for stale ids); only active ones count.
        active = re.search(r"\*\*\*\s+(\d+) active", t)
        return (sorted(int(p) for p in re.findall(r"P(\d+)", servers.group(1))) if servers else [],
                int(cleaner.group(1)) if cleaner else None,
                int(active.group(1)) if active else 0, int(logger.group(1)) if logger else None, t)

    def reconf(self):
        subprocess.run([self.stack_sh, "reconf", "--run", self.run], check=True,
                       capture_output=True, timeout=EVENT_BOUND)

    # ---- faults ----

    def kill(self, pid):
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid)

    def restart_sim(self, drop_faults=True):
        """Kills the session server (SIGKILL) and starts it again on its port
        with the same switches (less --fault): every session it had is gone."""
        env = self.settings()
        pid = int(env["SIMPID"])
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = [a.decode() for a in f.read().split(b"\0")[:-1]]
        kept, i = [], 0
        while i < len(args):
            if drop_faults and args[i] == "--fault":
                i += 2
                continue
            kept.append(args[i])
            i += 1
        self.kill(pid)
        port_file = os.path.join(self.run, "sim.port")
        os.unlink(port_file)
        with open(os.path.join(self.run, "logs", "zatsim.out"), "a") as out:
            proc = subprocess.Popen(kept + ["--port", env["SIMPORT"]], stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.restarted_sims.append(proc)
        deadline = time.time() + EVENT_BOUND
        while not os.path.exists(port_file):
            if proc.poll() is not None or time.time() > deadline:
                raise AssertionError("the restarted simulator did not listen")
            time.sleep(0.05)
        # stack.sh stop ends the simulator that stack.env names.
        path = os.path.join(self.run, "stack.env")
        with open(path) as f:
            lines = [("SIMPID=%d\n" % proc.pid) if l.startswith("SIMPID=") else l for l in f]
        with open(path, "w") as f:
            f.writelines(lines)

    def rewrite_conf(self, admin):
        """The configuration file replaced (as an editor or a deployment tool
        does: a new file renamed over the old) with another ServerAdmin."""
        with open(self.conf) as f:
            text = f.read()
        text = re.sub(r'(<ServerAdmin VALUE=")[^"]*', lambda m: m.group(1) + admin, text)
        tmp = self.conf + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.conf)

    def editor_form(self):
        """The editor's form fields as shown, behind nginx's login."""
        env = self.settings()
        login = "%s:%s" % (env["EDITOR_USER"], env["EDITOR_PASSWORD"])
        status, page = self.request("zatwebconfig", auth=login)
        if status != 200 or "Zatweb Configuration" not in page:
            raise AssertionError("editor form: %d %s" % (status, page[:600]))
        return login, form_fields(page)

    def editor_save(self, login, fields, admin):
        """Submits the editor's form as shown with another ServerAdmin, as a
        browser does."""
        form = [(k, admin if k == "ServerAdmin" else v) for k, v in fields]
        status, page = self.request("zatwebconfig", form, auth=login, origin=self.url.rstrip("/"))
        with open(self.conf) as f:
            saved = ('value="%s"' % admin) in f.read().lower()
        if status != 200 or not saved:
            raise AssertionError("editor save of %s: %d %s" % (admin, status, page[:600]))
