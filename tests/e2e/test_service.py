"""The service role: `zivuzi --service` as systemd runs it (its notification socket read by the
test), the shell commands against it, a user's tray as its window, and the hand-over of a user's
own server to it, with never two servers at once.

Usage: isolated-machine.sh python3 test_service.py <build dir holding zivuzi, hublet, resources/
and test-helpers/>
"""

import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from zivuzi_e2e import DesktopCase, Program, Sandbox, item_status, parent_of, wait_for

BUILD_DIR = None
RUNTIME = "/run/kestrova-zivuzi"
ENABLED = "/etc/systemd/system/multi-user.target.wants/kestrova-zivuzi.service"
NOTHING_RUNS = "Neither the Kestrova Zivuzi service nor your own copy of Kestrova Zivuzi runs"
WINDOW_UPDATES = ("Your system's package manager keeps Kestrova Zivuzi current (apt upgrade or "
                  "the software centre).")


def port_open(port=9876):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Service:
    """`zivuzi --service` with a notification socket of the test's, as systemd starts it: its
    state and logs directories, and a watchdog of `watchdog` seconds."""

    def __init__(self, sandbox, server_script=None, watchdog=0.6):
        self.sandbox = sandbox
        self.state = os.path.join(sandbox.root, "state")
        self.logs = os.path.join(sandbox.root, "logs")
        os.makedirs(RUNTIME, exist_ok=True)
        self.messages = []
        self.lock = threading.Lock()
        socket_path = os.path.join(sandbox.root, f"notify-{time.monotonic_ns()}")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(socket_path)
        self.socket.settimeout(0.1)
        self.reading = True
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        folder = sandbox.root
        if server_script is not None:
            folder = os.path.join(sandbox.root, "service-install")
            os.makedirs(folder)
            shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), folder)
            with open(os.path.join(folder, "hublet"), "w") as f:
                f.write(server_script)
            os.chmod(os.path.join(folder, "hublet"), 0o755)
        executable = (os.path.join(BUILD_DIR, "zivuzi") if server_script is None
                      else os.path.join(folder, "zivuzi"))
        env = sandbox.env()
        env.update({"NOTIFY_SOCKET": socket_path, "WATCHDOG_USEC": str(int(watchdog * 1e6)),
                    "STATE_DIRECTORY": self.state, "LOGS_DIRECTORY": self.logs})
        # systemd names the process the watchdog is for; a shell in between keeps the pid.
        self.program = Program(sandbox, "/bin/sh",
                               ["-c", 'WATCHDOG_PID=$$ exec "$0" --service', executable], env=env)

    def read(self):
        while self.reading:
            try:
                data = self.socket.recv(4096).decode()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data))

    def told(self):
        with self.lock:
            return [m for _, m in self.messages]

    def statuses(self):
        return [m[len("STATUS="):] for m in self.told() if m.startswith("STATUS=")]

    def wait_for_status(self, line, timeout=10, after=0):
        wait_for(lambda: line in self.statuses()[after:], timeout, f"STATUS={line}")

    @property
    def pid(self):
        return self.program.process.pid

    def log(self):
        path = os.path.join(self.logs, "zivuzi.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def servers(self):
        return [pid for pid in self.sandbox.pids("hublet") if parent_of(pid) == self.pid]

    def stop(self):
        if self.program.running():
            self.program.process.send_signal(signal.SIGTERM)
            self.program.wait(15)
        self.reading = False
        self.reader.join()
        self.socket.close()


def enable(sandbox):
    """What `systemctl enable` leaves: the wants link to the unit (here one in the sandbox)."""
    unit = os.path.join(sandbox.root, "kestrova-zivuzi.service")
    with open(unit, "w") as f:
        f.write("[Service]\nExecStart=/usr/bin/zivuzi --service\n")
    os.makedirs(os.path.dirname(ENABLED), exist_ok=True)
    os.symlink(unit, ENABLED)


def command(sandbox, *args, env=None):
    result = subprocess.run([os.path.join(BUILD_DIR, "zivuzi"), *args], env=env or sandbox.env(),
                            capture_output=True, text=True, timeout=20)
    return result.returncode, result.stdout.strip()


class ServiceRole(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.addCleanup(lambda: os.path.exists(ENABLED) and os.unlink(ENABLED))

    def test_it_tells_systemd_what_it_does_and_answers_the_shell_commands(self):
        service = Service(self.sandbox)
        self.addCleanup(service.stop)
        service.wait_for_status("Running")
        told = service.told()
        self.assertIn("READY=1", told)
        self.assertEqual(service.statuses()[0], "Starting...")
        # The keep-alives keep coming, from the supervision's waits, at a third of the period.
        count = told.count("WATCHDOG=1")
        wait_for(lambda: service.told().count("WATCHDOG=1") >= count + 3, 5, "keep-alives")
        # The service's folders, not the user's.
        self.assertTrue(os.path.exists(os.path.join(service.state, "config.json")))
        self.assertIn("hublet: listening", service.log())
        self.assertFalse(os.path.exists(self.sandbox.data_dir))
        self.assertEqual(os.stat(os.path.join(RUNTIME, "control")).st_mode & 0o777, 0o666)
        # Its log is for the service's group too; a user's own stays the user's.
        self.assertEqual(os.stat(os.path.join(service.logs, "zivuzi.log")).st_mode & 0o777, 0o640)

        self.assertEqual(command(self.sandbox, "--status"), (0, "Running"))
        [first] = service.servers()
        seen = len(service.statuses())
        self.assertEqual(command(self.sandbox, "--restart-server"),
                         (0, "The bridge server is restarting"))
        service.wait_for_status("Starting...", after=seen)
        service.wait_for_status("Running", after=seen + 1)
        [second] = wait_for(lambda: [p for p in service.servers() if p != first] or None, 10,
                            "the new server")
        self.assertNotIn(first, self.sandbox.pids("hublet"))
        self.assertIn("uid 0 asked to restart the server", service.log())
        self.assertIn("Restarting the server, as the user asked", service.log())
        # The supervision's own lines are in the journal too, from what runs on.
        self.assertRegex(service.program.stderr(),
                         r"^\d\d:\d\d:\d\d \[zivuzi-shell\] Kestrova Zivuzi \S+ .* started on ")
        self.assertIn("Restarting the server, as the user asked", service.program.stderr())

        # A server killed is started again by the service and told to the journal.
        os.kill(second, signal.SIGKILL)
        wait_for(lambda: [p for p in service.servers() if p != second], 10, "a server again")
        wait_for(lambda: "Server stopped: " in service.program.stderr(), 5, "the notice")

        service.program.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.program.wait(15), 0)
        self.assertIn("STOPPING=1", service.told())
        self.assertEqual(self.sandbox.pids("hublet"), [])
        self.assertFalse(os.path.exists(os.path.join(RUNTIME, "control")))
        self.assertEqual(command(self.sandbox, "--status"), (3, NOTHING_RUNS))
        self.assertEqual(command(self.sandbox, "--restart-server"), (3, NOTHING_RUNS))
        enable(self.sandbox)
        self.assertEqual(command(self.sandbox, "--status"), (3, "Stopped"))

    def test_a_server_that_cannot_start_reads_failed_with_its_reason(self):
        service = Service(self.sandbox, server_script="#!/bin/sh\necho broken >&2\nexit 3\n")
        self.addCleanup(service.stop)
        line = "Failed to start: the printer server stopped before it was ready (exit code 3)"
        service.wait_for_status(line)
        self.assertEqual(command(self.sandbox, "--status"), (3, line))

    def test_a_port_held_by_another_program_is_waited_for_and_then_told(self):
        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        other = http.server.HTTPServer(("127.0.0.1", 9876), Answer)
        serving = threading.Thread(target=other.serve_forever)
        serving.start()
        try:
            service = Service(self.sandbox)
            self.addCleanup(service.stop)
            # A program that announces a hand-over and then never ends its connection holds the
            # service up for a while only.
            hand_over = socket.socket(socket.AF_UNIX)
            self.addCleanup(hand_over.close)
            wait_for(lambda: hand_over.connect_ex(os.path.join(RUNTIME, "control")) == 0, 10,
                     "the control socket")
            hand_over.sendall(b'{"type":"hello","version":1}\n{"type":"hand-over"}\n')
            hand_over.settimeout(5)
            answers = b""
            while answers.count(b"\n") < 2:
                answers += hand_over.recv(4096)
            self.assertIn(b'"hand-over"', answers.split(b"\n")[1])
            # A few seconds would be a hand-over; this long, the status tells who has the port.
            service.wait_for_status("Failed to start: another program uses port 9876", 20)
            self.assertEqual(service.servers(), [])
            self.assertEqual(service.statuses()[0], "Starting...")
            # The journal and the windows are told, as a user's own tray tells its user.
            wait_for(lambda: "Server not started: Another program uses the printer server's port"
                     in service.program.stderr(), 5, "the notice of the held port")
        finally:
            other.shutdown()
            other.server_close()
            serving.join()
        seen = len(service.statuses())
        service.wait_for_status("Running", 10, after=seen)
        self.assertEqual(len(service.servers()), 1)
        self.assertIn("A user's own server is being handed over", service.log())
        # Waiting was no crash of the server: nothing ended, nothing was started again.
        self.assertNotIn("starting it again", service.log())


class OnADesktop(DesktopCase):
    """A user's desktop on a machine whose service the test enables."""

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: os.path.exists(ENABLED) and os.unlink(ENABLED))


class Window(OnADesktop):
    def setUp(self):
        super().setUp()
        self.service = Service(self.sandbox)
        self.addCleanup(self.service.stop)
        self.service.wait_for_status("Running")

    def start_tray(self):
        program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        return program, item

    def test_a_tray_shows_the_services_bridge_starts_no_server_and_quits_alone(self):
        [server] = self.service.servers()
        program, item = self.start_tray()
        wait_for(lambda: self.desktop.status(item) == "Running", 5, "Running in the window")
        self.assertIn("Running", self.desktop.item_property(item, "ToolTip"))
        self.assertEqual(self.sandbox.pids("hublet"), [server])
        self.assertFalse(os.path.exists(self.sandbox.log_path))

        # A server notice of the service's comes up in the window, and its status follows.
        os.kill(server, signal.SIGKILL)
        self.notifications.wait_for("Server stopped", 10)
        wait_for(lambda: len(self.service.servers()) == 1 and self.service.servers() != [server],
                 10, "the service's new server")
        wait_for(lambda: self.desktop.status(item) == "Running", 5, "Running again")

        # Restart Server asks the service, which may be asked by root.
        [before] = self.service.servers()
        self.desktop.click(item, "Restart Server")
        wait_for(lambda: self.service.servers() not in ([], [before]), 10, "the restarted server")
        self.assertIn("uid 0 asked to restart the server", self.service.log())

        self.desktop.click(item, "Check for Updates")
        answer = self.notifications.wait_for("Kestrova Zivuzi", 5)
        self.assertEqual(answer["body"], WINDOW_UPDATES)

        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(10), 0)
        self.assertTrue(port_open())
        self.assertEqual(len(self.service.servers()), 1)

    def test_when_the_enabled_service_stops_the_window_reads_stopped_and_starts_nothing(self):
        enable(self.sandbox)
        program, item = self.start_tray()
        wait_for(lambda: self.desktop.status(item) == "Running", 5, "Running in the window")
        self.service.stop()
        wait_for(lambda: self.desktop.status(item) == "Stopped", 3, "Stopped in the window")
        self.assertEqual(item_status(self.desktop, item), "NeedsAttention")
        # A second of looking: no server of its own.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertEqual(self.sandbox.pids("hublet"), [])
            time.sleep(0.05)
        self.assertTrue(program.running())
        # And when the service comes back, the window follows it again.
        self.service = Service(self.sandbox)
        self.addCleanup(self.service.stop)
        wait_for(lambda: self.desktop.status(item) == "Running", 10, "Running again")


class HandOver(OnADesktop):
    def test_a_users_own_server_goes_to_the_service_and_two_never_run(self):
        program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(item) == "Running", 10, "the user's own server")
        [own] = self.sandbox.pids("hublet")
        # The shell commands reach the user's own copy while no service runs.
        self.assertEqual(command(self.sandbox, "--status"), (0, "Running"))
        self.assertEqual(command(self.sandbox, "--restart-server"),
                         (0, "The bridge server is restarting"))
        [own] = wait_for(lambda: [p for p in self.sandbox.pids("hublet") if p != own] or None, 10,
                         "the user's restarted server")
        wait_for(lambda: self.desktop.status(item) == "Running", 10, "Running again")

        most = []
        watching = threading.Event()
        watching.set()

        def count_servers():
            while watching.is_set():
                found = self.sandbox.pids("hublet")
                # A task that a server starts of itself is no server of ours (the leak checker of
                # a sanitized build clones one while the server ends).
                servers = []
                for pid in found:
                    try:
                        if parent_of(pid) not in found:
                            servers.append(pid)
                    except OSError:
                        pass
                most.append(len(servers))
                time.sleep(0.005)

        counter = threading.Thread(target=count_servers)
        counter.start()
        try:
            service = Service(self.sandbox)
            self.addCleanup(service.stop)
            service.wait_for_status("Running", 15)
            wait_for(lambda: service.servers(), 5, "the service's server")
        finally:
            watching.clear()
            counter.join()
        self.assertLessEqual(max(most), 1, "two servers ran at once:\n" + self.sandbox.log() +
                             "\n" + service.log())
        self.assertNotIn(own, self.sandbox.pids("hublet"))
        self.assertTrue(program.running())
        self.assertIn("this copy ends its own server", self.sandbox.log())
        # Its answers were not the service's server's: it waited instead of failing.
        log = service.log()
        self.assertTrue("Another program answers on port 9876; the server starts once it has left"
                        in log or "A user's own server is being handed over" in log, log)
        self.assertNotIn("Failed to start", service.statuses())
        wait_for(lambda: self.desktop.status(item) == "Running", 5, "the window on the service")
        self.assertEqual(command(self.sandbox, "--status"), (0, "Running"))
        self.assertEqual(len(self.sandbox.pids("hublet")), 1)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
