"""Processes as the end-to-end tests see them."""
import os
import signal
import subprocess

from waits import eventually


def running(pid):
    """Whether process pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end(pids):
    """Ends the processes: TERM, and KILL to those that still run after the
    event bound, each time waiting until they are gone. Those that run even
    after KILL (none, normally)."""
    pids = [p for p in pids if running(p)]
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for p in pids:
            try:
                os.kill(p, sig)
            except OSError:
                pass
        if eventually(lambda: not any(running(p) for p in pids)):
            return []
    return [p for p in pids if running(p)]


def stop_stack(stack_sh, run):
    """stack.sh stop of the stack in run. stack.sh waits for each process it
    ends, within the event bound, and KILLs what outlasts that: the stop as a
    whole has no limit of its own here. What stack.sh said when a process
    still ran after all, else ""."""
    r = subprocess.run([stack_sh, "stop", "--run", run], capture_output=True, text=True)
    return (r.stderr or "exit status %d" % r.returncode) if r.returncode != 0 else ""
