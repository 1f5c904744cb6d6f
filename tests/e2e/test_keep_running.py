"""The server is kept running: started again after a crash, a kill or a hang, never taken for
"Running" when another program answers on its port, stopped in order, and gone with the session.

Usage: isolated.sh python3 test_keep_running.py <build dir holding zivuzi, hublet and resources/>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from zivuzi_e2e import Desktop, NotificationService, Program, Sandbox, item_status, wait_for

BUILD_DIR = None
AGAIN = "[zivuzi-shell] Starting the server again"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def log_seconds(line):
    h, m, s = (int(x) for x in line[:8].split(":"))
    return h * 3600 + m * 60 + s


class Base(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)

    def install(self, server_script=None):
        """An installation of our own; `server_script` replaces the server."""
        return self.sandbox.install(BUILD_DIR, server_script)

    def start(self, executable=None, env=None):
        program = Program(self.sandbox, executable or os.path.join(BUILD_DIR, "zivuzi"), env=env)
        self.addCleanup(program.kill)
        return program, self.desktop.wait_for_item()

    def quit(self, program, item):
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")

    def lines(self):
        return [line[9:] for line in self.sandbox.log().splitlines()]


class Restarts(Base):
    def test_a_killed_server_is_started_again_and_reads_running(self):
        program, item = self.start()
        wait_for(lambda: self.desktop.status(item) == "Running", 20, "Running")
        [old] = self.sandbox.pids("hublet")
        killed = time.monotonic()
        os.kill(old, signal.SIGKILL)
        new = wait_for(lambda: [p for p in self.sandbox.pids("hublet") if p != old], 10,
                       "a new server")
        print(f"a new server ran {time.monotonic() - killed:.2f} s after the kill", file=sys.stderr)
        wait_for(lambda: self.desktop.status(item) == "Running", 10, "Running again")
        self.assertEqual(self.sandbox.pids("hublet"), new, "exactly one server, the new one")
        stopped = self.notifications.wait_for("Server stopped")
        self.assertEqual(stopped["body"], "The printer server ended (signal 9). Kestrova Zivuzi is "
                                          "starting it again.")
        lines = self.lines()
        ended = lines.index("[zivuzi-shell] The server ended (code=None signal=Some(9)); starting "
                            "it again at once")
        self.assertEqual(lines[ended - 1], "[terminated] code=None signal=Some(9)")
        self.assertEqual(lines[ended + 1], AGAIN)
        self.assertEqual(sum(line == "hublet development server starting" for line in lines), 2)
        self.quit(program, item)
        self.assertEqual(self.notifications.titles(), ["Server stopped"])

    def test_a_server_that_ends_at_once_is_started_at_growing_intervals(self):
        executable = self.install("#!/bin/sh\necho 'hublet: no printers configured' >&2\nexit 3\n")
        program, item = self.start(executable)
        wait_for(lambda: self.desktop.status(item) == "Failed to start", 10, "Failed to start")
        began = time.monotonic()
        # Over about a minute: starts at 0, 0, 1, 3, 7, 15, 31 and 63 s.
        # Bounded generously: the machine may be busy with other tests.
        try:
            wait_for(lambda: self.lines().count(AGAIN) >= 6, 150, "six starts again")
        except AssertionError:
            print(self.sandbox.log(), file=sys.stderr)
            raise
        starts = [log_seconds(line) for line in self.sandbox.log().splitlines()
                  if line.endswith(AGAIN)]
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        print(f"starts again at {starts}, gaps {gaps} s", file=sys.stderr)
        self.assertEqual(gaps, sorted(gaps), "the pauses never shrink")
        self.assertGreaterEqual(gaps[-1], 8)
        cpu = cpu_seconds(program.process.pid)
        print(f"CPU time of the program after {time.monotonic() - began:.0f} s: {cpu:.2f} s",
              file=sys.stderr)
        self.assertLess(cpu, 3.0, "waiting costs no CPU")
        titles = self.notifications.titles()
        self.assertEqual(titles, ["Server not started", "Server not started"][:len(titles)])
        self.assertLessEqual(len(titles), 2)
        self.assertIn("stopped before it was ready (exit code 3); Kestrova Zivuzi keeps trying.\n"
                      "hublet: no printers configured", self.notifications.shown()[0]["body"])
        # The failure stays on show through the retries.
        self.assertEqual(self.desktop.status(item), "Failed to start")
        self.quit(program, item)

    def test_a_frozen_server_is_ended_and_started_again(self):
        program, item = self.start()
        wait_for(lambda: self.desktop.status(item) == "Running", 20, "Running")
        [old] = self.sandbox.pids("hublet")
        os.kill(old, signal.SIGSTOP)
        frozen = time.monotonic()
        wait_for(lambda: "[zivuzi-shell] The server did not answer 3 checks in a row; ending it"
                 in self.lines(), 150, "the hang to be noticed")
        new = wait_for(lambda: [p for p in self.sandbox.pids("hublet") if p != old], 20,
                       "a new server")
        wait_for(lambda: self.desktop.status(item) == "Running", 20, "Running again")
        print(f"running again {time.monotonic() - frozen:.0f} s after the freeze", file=sys.stderr)
        self.assertEqual(self.sandbox.pids("hublet"), new)
        self.assertEqual(self.notifications.wait_for("Server stopped")["body"],
                         "The printer server ended (it stopped answering). Kestrova Zivuzi is "
                         "starting it again.")
        self.quit(program, item)


class StatusHandler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


class AnotherListener(Base):
    def test_an_answer_from_another_program_is_never_running(self):
        stranger = ThreadingHTTPServer(("127.0.0.1", 9876), StatusHandler)
        thread = threading.Thread(target=stranger.serve_forever, daemon=True)
        thread.start()
        program, item = self.start()
        seen = set()

        def failed():
            seen.add(self.desktop.status(item))
            return "Failed to start" in seen
        wait_for(failed, 10, "Failed to start")
        notice = self.notifications.wait_for("Server not started")
        self.assertIn("cannot listen on 127.0.0.1:9876: Address already in use", notice["body"])
        # While the other program holds the port, the status never reads Running.
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            seen.add(self.desktop.status(item))
            time.sleep(0.1)
        self.assertNotIn("Running", seen)
        stranger.shutdown()
        stranger.server_close()
        wait_for(lambda: self.desktop.status(item) == "Running", 60, "Running once it is gone")
        self.assertEqual(len(self.sandbox.pids("hublet")), 1)
        self.quit(program, item)


class Stopping(Base):
    def test_quit_forces_a_server_that_ignores_the_request(self):
        executable = self.install(
            "#!/bin/sh\nexec python3 -c 'import signal, time; "
            "signal.signal(signal.SIGTERM, signal.SIG_IGN); print(\"stubborn\", flush=True); "
            "time.sleep(600)'\n")
        program, item = self.start(executable)
        wait_for(lambda: "stubborn" in self.lines(), 10, "the server's first line")
        asked = time.monotonic()
        self.quit(program, item)
        print(f"Quit took {time.monotonic() - asked:.2f} s", file=sys.stderr)
        self.assertEqual(self.lines()[-1], "[terminated] code=None signal=Some(9)")

    def test_the_end_of_the_session_bus_ends_program_and_server(self):
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True)
        address, pid = bus.stdout.split()
        env = self.sandbox.env()
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"), env=env)
        self.addCleanup(program.kill)
        wait_for(lambda: "[stderr] hublet: listening on http://localhost:9876" in self.lines(),
                 20, "the server to listen")
        os.kill(int(pid), signal.SIGKILL)
        self.assertEqual(program.wait(10), -signal.SIGTERM)
        wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")
        self.assertIn("[terminated] code=Some(0) signal=None", self.lines())


def tasks_and_descriptors(pid):
    """The program's threads and open descriptors, counted in /proc."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class ErrorsOnly(Base):
    """A server that listens but answers every request with an error."""

    SERVER = ("#!/usr/bin/env python3\n"
              "import http.server, os\n"
              "class Handler(http.server.BaseHTTPRequestHandler):\n"
              "    def do_GET(self):\n"
              "        self.send_error(500)\n"
              "    def log_message(self, *args):\n"
              "        pass\n"
              "print('answering with errors', flush=True)\n"
              "http.server.HTTPServer(('127.0.0.1', int(os.environ['PORT'])), Handler)"
              ".serve_forever()\n")

    def test_the_failure_stays_on_show_through_the_retries(self):
        program, item = self.start(self.install(self.SERVER))
        wait_for(lambda: self.desktop.status(item) == "Failed to start", 60, "Failed to start")
        tries = self.lines().count("answering with errors")
        # For the next minute, sampled often: the menu line and the icon's status say the failure,
        # never "Starting..." again, while the server is started and probed anew.
        seen = set()
        end = time.monotonic() + 60
        while time.monotonic() < end:
            seen.add((self.desktop.status(item), item_status(self.desktop, item)))
            time.sleep(0.2)
        self.assertEqual(seen, {("Failed to start", "NeedsAttention")})
        self.assertGreater(self.lines().count("answering with errors"), tries,
                           "the server was not tried again")
        self.quit(program, item)


class ServerTree(Base):
    """A server's helpers (processes it starts, which inherit its output) belong to it."""

    ENDED = "[terminated] code=Some(3) signal=None"

    def servers(self, folder):
        """Pids of this sandbox's live processes that run the script server of `folder`."""
        script = os.path.join(folder, "hublet").encode()
        found = []
        for pid in self.sandbox.processes():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if script in f.read().split(b"\0"):
                        found.append(pid)
            except OSError:
                pass
        return found

    def helpers(self):
        return [int(line.split("=", 1)[1]) for line in self.lines() if line.startswith("helper=")]

    def running(self, pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def test_a_crash_with_a_helper_holding_the_output(self):
        # The helper inherits the server's standard output and error, as child processes do.
        executable = self.install("#!/bin/sh\nsleep 600 &\necho \"helper=$!\"\nsleep 1\nexit 3\n")
        folder = os.path.dirname(executable)
        program, item = self.start(executable)
        [first] = wait_for(lambda: self.servers(folder), 10, "the first server")
        wait_for(lambda: not self.running(first), 10, "the first server's end")
        ended = time.monotonic()
        wait_for(lambda: [p for p in self.servers(folder) if p != first], 10, "a new server")
        took = time.monotonic() - ended
        print(f"a new server ran {took:.2f} s after the end", file=sys.stderr)
        self.assertLess(took, 2.0, "a new server within 2 s of the end")
        lines = self.lines()
        self.assertIn(self.ENDED, lines)
        # The end's line is the server's last, and the supervision's line follows it.
        self.assertTrue(lines[lines.index(self.ENDED) + 1].startswith(
            "[zivuzi-shell] The server ended before it answered (code=Some(3) signal=None)"))
        helper = self.helpers()[0]
        wait_for(lambda: not self.running(helper), 5, "the first server's helper to be gone")

        # Each further end comes after a longer pause (1, 2, 4, 8 s). While the program waits,
        # no thread or descriptor of an ended server may be left. The lowest count over half a
        # second after the end is taken: a check for updates may have a thread of its own then.
        def counts_after_end(n):
            wait_for(lambda: sum(line.startswith("[zivuzi-shell] The server ended before it "
                                                 "answered (code=Some(3)") for line in self.lines())
                     >= n, 60, f"end {n}")
            samples = []
            for _ in range(10):
                samples.append(tasks_and_descriptors(program.process.pid))
                time.sleep(0.05)
            return min(t for t, _ in samples), min(d for _, d in samples)

        after_second = counts_after_end(2)
        after_fifth = counts_after_end(5)
        print(f"threads and descriptors after the 2nd end {after_second}, after the 5th "
              f"{after_fifth}", file=sys.stderr)
        self.assertEqual(after_fifth, after_second)
        for helper in self.helpers():
            wait_for(lambda: not self.running(helper), 5, f"helper {helper} to be gone")
        self.assertEqual(self.lines().count(self.ENDED), 5)
        self.quit(program, item)

    def test_quit_signals_and_sigkill_leave_neither_server_nor_helper(self):
        # A helper that ignores SIGTERM, beside the real development server.
        hublet = os.path.join(BUILD_DIR, "hublet")
        script = ("#!/bin/sh\n(trap '' TERM; exec sleep 600) &\necho \"helper=$!\"\n"
                  f"exec '{hublet}'\n")
        for how in ("quit", signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(how=how):
                self.tearDown_sandbox()
                executable = self.install(script)
                # With its watcher, as an installation has it: a killed program's server is
                # ended by the watcher.
                shutil.copy2(os.path.join(BUILD_DIR, "zivuzi-watch"), os.path.dirname(executable))
                program, item = self.start(executable)
                wait_for(lambda: self.desktop.status(item) == "Running", 20, "Running")
                helper = self.helpers()[0]
                self.assertTrue(self.running(helper))
                if how == "quit":
                    self.quit(program, item)
                else:
                    os.kill(program.process.pid, how)
                    self.assertEqual(program.wait(10), -how)
                    wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")
                # A process that is being torn down has lost its environment (so it no longer
                # counts as the sandbox's) a moment before it has ended.
                wait_for(lambda: not self.running(helper), 5, "the helper to be gone")

    def tearDown_sandbox(self):
        """A fresh sandbox for the next case (the tray item of the last one is gone)."""
        self.sandbox.cleanup()
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
