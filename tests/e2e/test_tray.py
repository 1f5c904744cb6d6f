"""The program with its tray, its server, its menu actions and a second launch.

Usage: isolated.sh python3 test_tray.py <build dir holding zivuzi, hublet and resources/>
"""

import os
import re
import shutil
import signal
import socket
import sys
import time
import unittest

from zivuzi_e2e import (LOCAL_PAGE, Desktop, NotificationService, Program, Sandbox, TrayHost,
                        item_pixmap, item_status, parent_of, tray_picture, wait_for)

UNREACHABLE = ("The update server could not be reached; check the internet connection and choose "
               "\"Check for Updates\" again.")


def assert_plain_check_answer(test, body, log):
    """The answer to a check that could not reach the feed: what happened and what to do, then
    the log's error without the feed's query, cut between words."""
    first, detail = body.split("\n", 1)
    test.assertEqual(first, UNREACHABLE)
    logged = [line.split("Update check failed: ", 1)[1] for line in log.splitlines()
              if "[zivuzi-updater] Update check failed: " in line][-1]
    test.assertNotIn("?target=", detail)
    test.assertTrue(re.sub(r"\?[^)\s]*", "", logged).startswith(detail.rstrip("\u2026")),
                    (detail, logged))

BUILD_DIR = None
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

MENU = [
    ("Kestrova Zivuzi", False, "standard"),
    ("Starting...", False, "standard"),
    ("", True, "separator"),
    ("Open Zivuzi", True, "standard"),
    ("Open Dashboard", True, "standard"),
    ("Show Log", True, "standard"),
    ("", True, "separator"),
    ("Restart Server", True, "standard"),
    ("Check for Updates", True, "standard"),
    ("Start at Sign-in", True, "standard"),
    ("", True, "separator"),
    ("Quit", True, "standard"),
]


def port_open(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def server_pid(sandbox):
    return next(pid for pid in sandbox.processes()
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "hublet")


class WithServer(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)
        self.program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(self.program.kill)

    def test_a_whole_run_from_start_to_quit(self):
        item = self.desktop.wait_for_item()
        self.assertIn("'Kestrova Zivuzi'", self.desktop.item_property(item, "Title"))
        self.assertIn("(32, 32, [byte", self.desktop.item_property(item, "IconPixmap"))
        menu = [(p["label"], p["enabled"], p["type"]) for _, p in self.desktop.menu(item)]
        # The status may already have moved on (see SlowServer for "Starting..." itself).
        self.assertIn(menu[1][0], ("Starting...", "Running"))
        self.assertEqual(menu[:1] + menu[2:], MENU[:1] + MENU[2:])

        wait_for(lambda: self.desktop.status(item) == "Running", 15, "Running")
        self.assertTrue(port_open(9876))
        # The panel's tray took the item; who started the program from a terminal is told too.
        self.desktop.tray_host.wait_for_registration(item)
        wait_for(lambda: "Running: http://localhost:9876\n" in self.program.stdout(), 5,
                 "the Running line")

        # --version and --help answer and end, beside the running copy too: no hand-over, no
        # second server.
        server = server_pid(self.sandbox)
        version = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"), ["--version"])
        self.assertEqual(version.wait(), 0)
        self.assertEqual(version.stdout(), "Kestrova Zivuzi 1.4.0 (linux-x86_64, unknown)\n")
        usage = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"), ["--help"])
        self.assertEqual(usage.wait(), 0)
        self.assertTrue(usage.stdout().startswith(
            "Usage: zivuzi [--help | --version | --status | --restart-server | --service]\n"))
        self.assertIn(f"Log: {self.sandbox.log_path}\n", usage.stdout())
        self.assertEqual(self.sandbox.opened(), [])
        self.assertEqual(self.sandbox.pids("hublet"), [server])
        # The tooltip follows the status: (icon name, pixmaps, title, text).
        self.assertEqual(self.desktop.item_property(item, "ToolTip"),
                         "(<('', @a(iiay) [], 'Kestrova Zivuzi \u2013 Running', '')>,)")

        self.desktop.click(item, "Open Zivuzi")
        self.desktop.click(item, "Open Dashboard")
        wait_for(lambda: len(self.sandbox.opened()) == 2, 5, "two opened addresses")
        # Each address is opened by a process of its own; they may write their line in any order.
        local, dashboard = sorted(self.sandbox.opened(), key=lambda a: a != LOCAL_PAGE)
        self.assertEqual(local, LOCAL_PAGE)
        self.assertTrue(dashboard.startswith("https://"), dashboard)

        # A second launch, with arguments, hands over and ends; the first opens the local page.
        second = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"), ["--minimized", "x y"])
        self.assertEqual(second.wait(), 0)
        self.assertEqual(second.stdout(), "Kestrova Zivuzi is already running for this user: the "
                                          "running copy opens http://localhost:9876.\n")
        wait_for(lambda: len(self.sandbox.opened()) == 3, 5, "the hand-over")
        self.assertEqual(self.sandbox.opened()[2], LOCAL_PAGE)
        self.assertEqual(self.desktop.items(), [item])

        # Check for Updates checks at once, after the first check has ended (the release host
        # cannot be reached from here), and its click is no approval: the check deleted the
        # trigger file the click wrote.
        def updater_lines():
            return [line[9:] for line in self.sandbox.log().splitlines()
                    if line[9:].startswith("[zivuzi-updater] ")]
        wait_for(lambda: len(updater_lines()) >= 2, 20, "the first check's outcome")
        self.desktop.click(item, "Check for Updates")
        wait_for(lambda: len(updater_lines()) >= 4, 20, "the second check's outcome")
        self.assertEqual(updater_lines()[2], "[zivuzi-updater] Checking for updates (v1.4.0)...")
        self.assertEqual(updater_lines()[3][:39], updater_lines()[1][:39])
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, ".update-apply")))
        # The check was asked for, so its outcome is told: the host cannot be reached.
        answer = self.notifications.wait_for("Kestrova Zivuzi", 30)
        assert_plain_check_answer(self, answer["body"], self.sandbox.log())

        log = self.sandbox.log()
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d hublet development server starting$")
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d \[stderr\] hublet: listening on "
                              r"http://localhost:9876$")
        self.assertIn("hublet", self.sandbox.process_names())

        self.desktop.click(item, "Quit")
        self.assertEqual(self.program.wait(), 0)
        # The server is asked to stop and stops by itself; the system may take a moment to tear it
        # down (long under AddressSanitizer, whose shadow memory is large), and only then is its
        # port closed. Its orderly end is in the log before the program has ended.
        wait_for(lambda: not port_open(9876) and not self.sandbox.processes(), 10,
                 "the server to be gone")
        tail = [line[9:] for line in self.sandbox.log().splitlines()][-2:]
        self.assertEqual(tail, ["hublet: stopped", "[terminated] code=Some(0) signal=None"])
        # The record of the running server is gone with it: a later start finds nothing to end.
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, ".server-record")))
        self.assertEqual(self.desktop.items(), [])
        self.assertNotIn("Server stopped", self.notifications.titles(), "Quit is no news")


class MenuEntries(unittest.TestCase):
    """Restart Server, Show Log and Start at Sign-in, on an installation with the package's
    start-at-sign-in entry in the system's folder."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        package_entry = self.sandbox.autostart_entry(system=True)
        os.makedirs(os.path.dirname(package_entry))
        shutil.copy2(os.path.join(SOURCE_DIR, "packaging", "linux", "autostart.desktop"),
                     package_entry)
        self.desktop = Desktop()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)
        self.program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(self.program.kill)
        self.item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(self.item) == "Running", 15, "Running")

    def servers(self):
        # The program's own children only: the leak checker of a sanitized build clones a task of
        # an ending server, under that server's name.
        return [p for p in self.sandbox.pids("hublet") if parent_of(p) == self.program.process.pid]

    def test_restart_server_starts_a_new_server_at_once_without_a_notice(self):
        for restart in range(2):
            [old] = self.servers()
            self.desktop.click(self.item, "Restart Server")
            new = wait_for(lambda: [p for p in self.servers() if p != old], 15, "a new server")[0]
            wait_for(lambda: self.desktop.status(self.item) == "Running", 15, "Running again")
            self.assertEqual(self.servers(), [new], "the old one is gone")
        lines = [line[9:] for line in self.sandbox.log().splitlines()
                 if line[9:].startswith("[zivuzi-shell] ")][1:]
        asked = "[zivuzi-shell] Restarting the server, as the user asked"
        again = "[zivuzi-shell] Starting the server again"
        self.assertEqual(lines, [asked, again, asked, again])
        # The old servers were asked to stop and did so in their own way, not killed.
        self.assertEqual(self.sandbox.log().count("[terminated] code=Some(0) signal=None"), 2)
        # No end to tell of: no notification, and the back-off never counted one.
        time.sleep(1)
        self.assertEqual(self.notifications.shown(), [])
        self.assertNotIn("The server ended", self.sandbox.log())

    def test_show_log_hands_the_logs_address_to_the_opener(self):
        self.desktop.click(self.item, "Show Log")
        wait_for(lambda: self.sandbox.opened(), 5, "the opener")
        self.assertEqual(self.sandbox.opened(), ["file://" + self.sandbox.log_path])

    def test_start_at_sign_in_follows_the_users_override_of_the_packages_entry(self):
        entry = self.desktop.menu(self.item)[9][1]
        self.assertEqual((entry["label"], entry["toggle-type"], entry["toggle-state"]),
                         ("Start at Sign-in", "checkmark", 1))
        user_entry = self.sandbox.autostart_entry()
        self.desktop.click(self.item, "Start at Sign-in")
        wait_for(lambda: os.path.exists(user_entry), 5, "the user's entry")
        with open(user_entry) as f:
            self.assertIn("\nHidden=true\n", f.read())
        self.assertEqual(self.desktop.check_mark(self.item, "Start at Sign-in"), 0)
        self.desktop.click(self.item, "Start at Sign-in")
        wait_for(lambda: not os.path.exists(user_entry), 5, "the user's entry to go")
        self.assertEqual(self.desktop.check_mark(self.item, "Start at Sign-in"), 1)
        # Turned off in the desktop's own start-up settings while the program runs: the next
        # opening of the menu shows it.
        with open(user_entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Kestrova Zivuzi\nExec=zivuzi\n"
                    "X-GNOME-Autostart-enabled=false\n")
        self.assertEqual(self.desktop.check_mark(self.item, "Start at Sign-in"), 0)
        os.remove(user_entry)
        self.assertEqual(self.desktop.check_mark(self.item, "Start at Sign-in"), 1)
        with open(os.path.join(SOURCE_DIR, "packaging", "linux", "autostart.desktop")) as f:
            package = f.read()
        with open(self.sandbox.autostart_entry(system=True)) as f:
            self.assertEqual(f.read(), package, "the package's entry is never touched")
        self.assertEqual(self.notifications.shown(), [])


class NoTrayHost(unittest.TestCase):
    """A session without a tray host (GNOME's default session has none): the program says why no
    icon shows and what to install, and the icon comes once a tray host does."""

    def test_the_program_says_what_is_missing_and_shows_its_icon_once_a_host_comes(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        desktop = Desktop(tray_host=False)
        program = Program(sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(program.kill)
        item = desktop.wait_for_item()
        wait_for(lambda: "No tray icon can be shown" in program.stderr(), 10, "the warning")
        self.assertIn("[zivuzi-shell] No tray icon can be shown: this desktop session has no tray "
                      "host", program.stderr())
        self.assertIn("(package gnome-shell-extension-appindicator)", program.stderr())
        # The program runs as usual meanwhile.
        wait_for(lambda: desktop.status(item) == "Running", 15, "Running")

        TrayHost.ensure(True).wait_for_registration(item)
        wait_for(lambda: "A tray host is running now" in program.stderr(), 5, "the all-clear")
        self.assertEqual(program.stderr().count("No tray icon can be shown"), 1)
        desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)


class ServerEnds(unittest.TestCase):
    """A server that ends by itself after "Running": a notification says so, with its exit code
    or signal, the log keeps its "[terminated]" line, and the server is started again."""

    # Runs the real server until the test says stop, then ends it and ends with exit code 3.
    # (A command started with & reads /dev/null unless told otherwise: the server keeps ours.)
    WRAPPER = ("#!/bin/sh\n"
               "exec 3<&0\n"
               "\"$ZIVUZI_E2E_REAL_SERVER\" <&3 &\n"
               "server=$!\n"
               "while [ ! -e \"$ZIVUZI_E2E_STOP\" ]; do sleep 0.1; done\n"
               "rm -f \"$ZIVUZI_E2E_STOP\"\n"
               "kill -TERM $server\n"
               "wait $server\n"
               "exit 3\n")

    def test_the_user_is_told_and_the_server_runs_again(self):
        cases = [
            ("killed", False, lambda s: os.kill(server_pid(s), signal.SIGKILL), "signal 9",
             "code=None signal=Some(9)"),
            ("asked to end", False, lambda s: os.kill(server_pid(s), signal.SIGTERM), "exit code 0",
             "code=Some(0) signal=None"),
            ("ends on its own", True, lambda s: open(os.path.join(s.root, "stop"), "w").close(),
             "exit code 3", "code=Some(3) signal=None"),
        ]
        for name, wrapped, end_server, told, logged in cases:
            with self.subTest(name):
                sandbox = Sandbox()
                notifications = NotificationService(sandbox)
                try:
                    self.run_until_stopped(sandbox, notifications, wrapped, end_server, told,
                                           logged)
                finally:
                    # Before the next case, which needs the port and the service's name again.
                    notifications.stop()
                    sandbox.cleanup()

    def run_until_stopped(self, sandbox, notifications, wrapped, end_server, told, logged):
        executable = os.path.join(BUILD_DIR, "zivuzi")
        env = sandbox.env()
        if wrapped:
            install_dir = os.path.join(sandbox.root, "install")
            os.makedirs(install_dir)
            shutil.copy2(executable, install_dir)
            with open(os.path.join(install_dir, "hublet"), "w") as f:
                f.write(self.WRAPPER)
            os.chmod(os.path.join(install_dir, "hublet"), 0o755)
            executable = os.path.join(install_dir, "zivuzi")
            env["ZIVUZI_E2E_REAL_SERVER"] = os.path.join(BUILD_DIR, "hublet")
            env["ZIVUZI_E2E_STOP"] = os.path.join(sandbox.root, "stop")
        desktop = Desktop()
        program = Program(sandbox, executable, env=env)
        self.addCleanup(program.kill)
        item = desktop.wait_for_item()
        wait_for(lambda: desktop.status(item) == "Running", 15, "Running")
        end_server(sandbox)
        stopped = notifications.wait_for("Server stopped")
        self.assertEqual(stopped["body"], f"The printer server ended ({told}). Kestrova Zivuzi is "
                                          "starting it again.")
        wait_for(lambda: sandbox.log().count("hublet development server starting") == 2, 10,
                 "the server's second start")
        wait_for(lambda: desktop.status(item) == "Running", 15, "Running again")
        self.assertEqual(stopped["app_name"], "Kestrova Zivuzi")
        self.assertEqual((stopped["image"]["width"], stopped["image"]["height"]), (32, 32))
        self.assertRegex(sandbox.log(), rf"(?m)^\d\d:\d\d:\d\d \[terminated\] {re.escape(logged)}$")
        self.assertRegex(sandbox.log(), rf"(?m)^\d\d:\d\d:\d\d \[zivuzi-shell\] The server ended "
                                        rf"\({re.escape(logged)}\); starting it again at once$")
        self.assertNotIn("otif", sandbox.log())
        desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        self.assertEqual(notifications.titles(), ["Server stopped"])
        self.assertEqual(program.stderr(), "")


class WithoutServer(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        # An installation without the server beside the program.
        self.install_dir = os.path.join(self.sandbox.root, "install")
        os.makedirs(self.install_dir)
        shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), self.install_dir)
        shutil.copytree(os.path.join(BUILD_DIR, "resources"),
                        os.path.join(self.install_dir, "resources"))
        self.server = os.path.join(self.install_dir, "hublet")  # where it is looked for
        self.desktop = Desktop()

    def test_the_status_shows_failed_to_start_and_quit_still_ends_cleanly(self):
        notifications = NotificationService(self.sandbox)
        self.addCleanup(notifications.stop)
        program = Program(self.sandbox, os.path.join(self.install_dir, "zivuzi"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(item) == "Failed to start", 5, "Failed to start")
        self.assertEqual(notifications.wait_for("Server not started")["body"],
                         f"The printer server could not be started; Kestrova Zivuzi keeps "
                         f"trying.\n{self.server}: No such file or directory\nIts log: "
                         f"{self.sandbox.log_path}")
        self.assertIn("'Kestrova Zivuzi \u2013 Failed to start'",
                      self.desktop.item_property(item, "ToolTip"))
        self.assertTrue(program.stderr().startswith(
            f"[zivuzi-shell] Failed to spawn sidecar: {self.server}: No such file or directory\n"))
        self.desktop.click(item, "Open Zivuzi")
        wait_for(lambda: self.sandbox.opened() == [LOCAL_PAGE], 5, "the local page")
        # A release whose server cannot start can still be replaced: the update cycle runs, and
        # Check for Updates is answered by a check (the release host cannot be reached here).
        self.desktop.click(item, "Check for Updates")
        answer = notifications.wait_for("Kestrova Zivuzi", 30)
        assert_plain_check_answer(self, answer["body"], self.sandbox.log())
        self.assertIn("[zivuzi-updater] Checking for updates (v1.4.0)...", self.sandbox.log())
        self.assertIn(f"[zivuzi-shell] The server could not be started: {self.server}: No such "
                      "file or directory; starting it again at once", self.sandbox.log())
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        self.assertEqual(notifications.titles().count("Server not started"), 2,
                         "one more notice while the server stays down, no more")

    def test_without_a_notification_service_it_says_so_once_and_runs_as_before(self):
        program = Program(self.sandbox, os.path.join(self.install_dir, "zivuzi"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(item) == "Failed to start", 5, "Failed to start")
        wait_for(lambda: "Notifications are off" in program.stderr(), 10, "the notice line")
        lines = program.stderr().splitlines()
        spawn_failed = f"[zivuzi-shell] Failed to spawn sidecar: {self.server}: No such file or directory"
        self.assertEqual(lines[0], spawn_failed)
        notice_lines = [line for line in lines if line != spawn_failed]
        self.assertEqual(len(notice_lines), 1, lines)
        self.assertRegex(notice_lines[0], r"^\[zivuzi-shell\] Notifications are off: .*"
                                          r"org\.freedesktop\.Notifications")
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_without_a_tray_image_the_window_icon_is_shown(self):
        shutil.rmtree(os.path.join(self.install_dir, "resources"))
        program = Program(self.sandbox, os.path.join(self.install_dir, "zivuzi"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        self.assertIn("(32, 32, [byte", self.desktop.item_property(item, "IconPixmap"))
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)


class IconShowsTheState(unittest.TestCase):
    """The picture in the panel tells how the server is: a server that ends at once makes the item
    ask for attention with the attention picture, and the failure stays on show through the
    retries; once a start answers, the item is Active with the plain picture."""

    # Ends at once until the test puts the go-ahead file in place, then runs the real server.
    WRAPPER = ("#!/bin/sh\n"
               "[ -e \"$ZIVUZI_E2E_GO\" ] && exec \"$ZIVUZI_E2E_REAL_SERVER\"\n"
               "echo 'hublet: not today' >&2\n"
               "exit 1\n")

    def test_a_failing_server_needs_attention_until_it_runs(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        executable = sandbox.install(BUILD_DIR, self.WRAPPER)
        env = sandbox.env()
        env["ZIVUZI_E2E_REAL_SERVER"] = os.path.join(BUILD_DIR, "hublet")
        env["ZIVUZI_E2E_GO"] = os.path.join(sandbox.root, "go")
        desktop = Desktop()
        program = Program(sandbox, executable, env=env)
        self.addCleanup(program.kill)
        item = desktop.wait_for_item()

        attention = tray_picture(BUILD_DIR, "tray-outlined-attention.png")
        wait_for(lambda: item_status(desktop, item) == "NeedsAttention", 15, "NeedsAttention")
        self.assertEqual(item_pixmap(desktop, item), attention)
        self.assertEqual(item_pixmap(desktop, item, "AttentionIconPixmap"), attention)
        self.assertIn("<''>", desktop.item_property(item, "IconName"))
        # The server is tried again and again meanwhile; every look at the tray reads the failure.
        samples = 0
        deadline = time.monotonic() + 20
        while sandbox.log().count("hublet: not today") < 4 and time.monotonic() < deadline:
            self.assertEqual(desktop.status(item), "Failed to start")
            self.assertEqual(item_status(desktop, item), "NeedsAttention")
            samples += 1
        self.assertGreaterEqual(sandbox.log().count("hublet: not today"), 4, "the retries")
        self.assertIn("'Kestrova Zivuzi \u2013 Failed to start'",
                      desktop.item_property(item, "ToolTip"))
        print(f"  {samples} looks at the tray during the retries", file=sys.stderr)

        open(env["ZIVUZI_E2E_GO"], "w").close()
        # The next retry comes after a delay that has doubled with each failure: seconds.
        wait_for(lambda: desktop.status(item) == "Running", 30, "Running")
        wait_for(lambda: item_status(desktop, item) == "Active", 5, "Active")
        self.assertEqual(item_pixmap(desktop, item), tray_picture(BUILD_DIR, "tray-outlined.png"))
        self.assertNotEqual(attention, tray_picture(BUILD_DIR, "tray-outlined.png"))
        desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        wait_for(lambda: sandbox.processes() == [], 5, "no process left")


class SlowServer(unittest.TestCase):
    """A server that prints a line and never listens: the status stays at "Starting..."."""

    def test_the_status_reads_starting_until_the_server_answers(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        executable = sandbox.install(
            BUILD_DIR, "#!/bin/sh\necho \"slow server on $PORT\"\nexec sleep 600\n")
        desktop = Desktop()
        program = Program(sandbox, executable)
        self.addCleanup(program.kill)
        item = desktop.wait_for_item()
        wait_for(lambda: "slow server on 9876" in sandbox.log(), 10, "the server's first line")
        menu = [(p["label"], p["enabled"], p["type"]) for _, p in desktop.menu(item)]
        self.assertEqual(menu, MENU)
        # The picture says so too, without asking for attention.
        self.assertEqual(item_status(desktop, item), "Active")
        self.assertEqual(item_pixmap(desktop, item), tray_picture(BUILD_DIR, "tray-outlined-starting.png"))
        self.assertIn("sleep", sandbox.process_names())
        desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        # The server is reaped before Quit returns; its watcher sees that and ends a moment later.
        wait_for(lambda: sandbox.processes() == [], 5, "no process left")


class PoliteEnd(unittest.TestCase):
    """A service manager's stop, a log-out or Ctrl-C: the server goes with the program."""

    def test_a_termination_signal_ends_the_server_and_then_the_program(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                sandbox = Sandbox()
                notifications = NotificationService(sandbox)
                try:
                    self.end_by(sig, sandbox, notifications)
                finally:
                    # Before the next case, which needs the port and the service's name again.
                    notifications.stop()
                    sandbox.cleanup()

    def end_by(self, sig, sandbox, notifications):
        desktop = Desktop()
        program = Program(sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        item = desktop.wait_for_item()
        wait_for(lambda: desktop.status(item) == "Running", 15, "Running")
        self.assertIn("hublet", sandbox.process_names())

        program.process.send_signal(sig)
        # The program ends by the same signal once it has cleaned up, so that its parent sees
        # why it ended (a shell reports 128 + the signal's number).
        self.assertEqual(program.wait(), -sig)
        # The server was killed before the program ended; its end takes a moment.
        wait_for(lambda: sandbox.processes() == [], 5, "no process left")
        self.assertFalse(port_open(9876))
        self.assertEqual(desktop.items(), [])
        self.assertEqual(program.stderr(), "")
        self.assertEqual(notifications.titles(), [], "the program's own end is no news")
        # The server was asked to stop and did so in its own way.
        self.assertIn("hublet: stopped", sandbox.log())
        self.assertIn("[terminated] code=Some(0) signal=None", sandbox.log())

class WithoutBus(unittest.TestCase):
    def test_start_up_fails_with_the_setup_message(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        env = sandbox.env()
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(sandbox.root, "no-bus")
        program = Program(sandbox, os.path.join(BUILD_DIR, "zivuzi"), env=env)
        self.addCleanup(program.kill)
        self.assertEqual(program.wait(), 1)
        self.assertTrue(program.stderr().startswith("Failed to setup app: "), program.stderr())
        self.assertEqual(sandbox.processes(), [])


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
