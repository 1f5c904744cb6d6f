#!/usr/bin/env python3
"""How soon the program reads "Running" once its server listens, and after a kill of the server.

Starts the real program RUNS times (20 by default), each in a fresh sandbox, with the development
server beside it. The server appends the moment it listens (CLOCK_MONOTONIC) to the file named by
HUBLET_LISTENING_STAMP; the program prints "Running: ..." on its standard output at the moment the
tray's status line turns "Running", and this reads that line as it comes. For each run it measures

- start: the program's start to "Running", and the part of it that is ours: "Running" minus the
  server's own listening moment;
- kill: a SIGKILL of the running server to "Running" again (the first end is followed by a start
  at once), and again "Running" minus the new server's listening moment;

then the median and the maximum of each. It prints figures only and fails on none (it exits with
status 1 only when a run does not reach "Running" at all). It needs a session bus and a free port
9876:

    tests/e2e/isolated.sh python3 bench/running_latency.py build/release [RUNS]
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def read_until(process, prefix, timeout, pending):
    """The CLOCK_MONOTONIC time (ns) at which a line starting with `prefix` arrived on the
    program's standard output."""
    deadline = time.monotonic() + timeout
    while True:
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            if line.decode(errors="replace").startswith(prefix):
                return pending[1]
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no line {prefix!r} within {timeout} s")
        ready, _, _ = select.select([process.stdout], [], [], left)
        if not ready:
            continue
        chunk = os.read(process.stdout.fileno(), 65536)
        pending[1] = time.monotonic_ns()
        if not chunk:
            raise TimeoutError("the program ended")
        pending[0] += chunk


def stamps(path):
    try:
        with open(path) as f:
            return [int(line) for line in f if line.strip()]
    except OSError:
        return []


def server_of(program_pid):
    """The pid of the program's child running `hublet`, if any."""
    for task in os.listdir(f"/proc/{program_pid}/task"):
        try:
            with open(f"/proc/{program_pid}/task/{task}/children") as f:
                children = [int(p) for p in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                if os.path.basename(os.readlink(f"/proc/{child}/exe")) == "hublet":
                    return child
            except OSError:
                pass
    return None


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.005)
    return None


def one_run(build, root):
    stamp = os.path.join(root, "listening")
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run"),
                      ("TMPDIR", "tmp")):
        os.makedirs(os.path.join(root, sub), mode=0o700)
        env[name] = os.path.join(root, sub)
    env["HUBLET_LISTENING_STAMP"] = stamp
    env.pop("DISPLAY", None)
    started = time.monotonic_ns()
    process = subprocess.Popen([os.path.join(build, "zivuzi")], env=env, cwd=root,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    pending = [b"", 0]
    try:
        running = read_until(process, "Running:", 60, pending)
        [listened] = stamps(stamp)
        server = wait_for(lambda: server_of(process.pid), 5)
        killed = time.monotonic_ns()
        os.kill(server, signal.SIGKILL)
        again = read_until(process, "Running:", 60, pending)
        relistened = stamps(stamp)[-1]
        return {
            "start to Running": (running - started) / 1e6,
            "start: Running - listening": (running - listened) / 1e6,
            "kill to Running": (again - killed) / 1e6,
            "kill: Running - listening": (again - relistened) / 1e6,
        }
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    figures = {}
    for run in range(1, runs + 1):
        root = tempfile.mkdtemp(prefix="zivuzi-bench-")
        try:
            result = one_run(build, root)
        except (TimeoutError, ValueError) as e:
            print(f"run {run}: {e}")
            return 1
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print(f"run {run:2}: " + ", ".join(f"{k} {v:.1f} ms" for k, v in result.items()))
        for key, value in result.items():
            figures.setdefault(key, []).append(value)
    print(f"\n{runs} runs          median      max")
    for key, values in figures.items():
        print(f"{key:28} {statistics.median(values):8.1f} ms {max(values):8.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
