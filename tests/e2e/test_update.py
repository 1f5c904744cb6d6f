"""A whole update run against a local HTTPS release server.

Usage: isolated.sh python3 test_update.py <update build dir> <fixture dir> <port>
The program in the update build trusts the fixture's root and key and asks
https://localhost:<port>/functions/v1/zivuzi-update.
"""

import base64
import glob
import http.server
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from zivuzi_e2e import (Desktop, NotificationService, Program, Sandbox, item_pixmap, item_status,
                        tray_picture, wait_for)

BUILD_DIR = FIXTURE = PORT = None
ARROW = "\u2192"


class ReleaseServer:
    """Answers the release check with `manifest` (204 No Content while it is None, as the feed
    answers when no newer release exists) and serves `package` at /packages/setup. With `hold`
    (an Event), a feed that answers slowly: the release check is answered once it is set."""

    def __init__(self, manifest, package=b"", hold=None):
        self.manifest = manifest
        self.package = package
        self.hold = hold
        self.failing = False  # the release check answers 500 while set
        # Retry-After values: each release check takes the first and is answered 503 with it.
        self.busy = []
        self.requests = []
        self.check_times = []  # time.monotonic() of each release check's arrival
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/functions/v1/zivuzi-update":
                    server.check_times.append(time.monotonic())
                if url.path == "/functions/v1/zivuzi-update" and server.busy:
                    self.send_response(503)
                    self.send_header("Retry-After", server.busy.pop(0))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if url.path == "/functions/v1/zivuzi-update" and server.hold is not None:
                    server.hold.wait()
                if url.path == "/functions/v1/zivuzi-update" and server.failing:
                    self.send_error(500)
                    return
                if url.path == "/functions/v1/zivuzi-update" and server.manifest is None:
                    self.send_response(204)
                    self.end_headers()
                    return
                if url.path == "/functions/v1/zivuzi-update":
                    body, kind = json.dumps(server.manifest).encode(), "application/json"
                elif url.path == "/packages/setup":
                    body, kind = server.package, "application/octet-stream"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(FIXTURE, "server.pem"),
                                os.path.join(FIXTURE, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sign(path):
    """Signs as the release tool does: as release 1.5.0 for this platform."""
    subprocess.run(["minisign", "-S", "-s", os.path.join(FIXTURE, "zivuzi-test.key"), "-m", path,
                    "-x", path + ".minisig", "-t", "kestrova-zivuzi 1.5.0 linux-x86_64"],
                   check=True, capture_output=True, timeout=30)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def update_lines(log):
    """The update cycle's messages, without their time."""
    return [line[9:] for line in log.splitlines() if line[9:].startswith("[zivuzi-updater] ")]


class UpdateRun(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        # The installer: a script the launcher hands to the shell, its first bytes those of a
        # Windows executable, so the package counts as an NSIS installer.
        self.package = os.path.join(self.sandbox.root, "setup.exe")
        self.installer_ran = os.path.join(self.sandbox.root, "installer-ran.txt")
        with open(self.package, "w") as f:
            f.write("MZ=1\nprintf '%s\\n' \"$0\" \"$@\" > \"$ZIVUZI_E2E_INSTALLER_RAN.tmp\"\n"
                    "mv \"$ZIVUZI_E2E_INSTALLER_RAN.tmp\" \"$ZIVUZI_E2E_INSTALLER_RAN\"\n")
        self.signature = sign(self.package)

    def manifest(self, version):
        return {
            "version": version,
            "notes": "Test release",
            "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {
                "windows-x86_64": {"url": "https://localhost:1/never", "signature": "x"},
                "linux-x86_64": {"url": f"https://localhost:{PORT}/packages/setup",
                                 "signature": self.signature},
            },
        }

    def start(self, manifest, package=None, hold=None, busy=()):
        if package is None:
            with open(self.package, "rb") as f:
                package = f.read()
        server = ReleaseServer(manifest, package, hold)
        server.busy = list(busy)
        self.addCleanup(server.close)
        env = self.sandbox.env()
        env["ZIVUZI_E2E_INSTALLER_RAN"] = self.installer_ran
        program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"), env=env)
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        return server, program, item

    def test_no_newer_version(self):
        server, program, item = self.start(self.manifest("v1.4.0"))
        wait_for(lambda: len(update_lines(self.sandbox.log())) >= 2, 20, "the check's outcome")
        self.assertEqual(update_lines(self.sandbox.log()),
                         ["[zivuzi-updater] Checking for updates (v1.4.0)...",
                          "[zivuzi-updater] Up to date"])
        self.assertEqual(server.requests, ["/functions/v1/zivuzi-update?target=linux&arch=x86_64"
                                           "&current_version=1.4.0"])
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_a_newer_version_is_installed_after_the_go_ahead(self):
        server, program, item = self.start(self.manifest("v1.5.0"))
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 20, "the waiting message")
        self.assertFalse(os.path.exists(self.installer_ran))
        self.desktop.click(item, "Check for Updates")

        self.assertEqual(program.wait(timeout=20), 0)
        wait_for(lambda: os.path.exists(self.installer_ran), 10, "the installer to run")
        self.assertEqual(update_lines(self.sandbox.log()), [
            "[zivuzi-updater] Checking for updates (v1.4.0)...",
            f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0",
            waiting,
            "[zivuzi-updater] User triggered update, downloading and installing...",
        ])
        installers = glob.glob(os.path.join(self.sandbox.root, "tmp",
                                            "Kestrova Zivuzi-1.5.0-updater-*",
                                            "Kestrova Zivuzi-1.5.0-installer.exe"))
        self.assertEqual(len(installers), 1)
        with open(installers[0], "rb") as written, open(self.package, "rb") as served:
            self.assertEqual(written.read(), served.read())
        with open(self.installer_ran) as f:
            self.assertEqual(f.read().splitlines(), [installers[0], "/P", "/R", "/UPDATE", "/ARGS"])
        self.assertIn("/packages/setup", server.requests)
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, ".update-apply")))
        # Without a notification service on the bus it said so once, and nowhere else.
        self.assertRegex(program.stderr(), r"^\[zivuzi-shell\] Notifications are off: [^\n]*\n$")
        self.assertNotIn("otif", self.sandbox.log())
        # The program is gone, its server is left running for the installer to deal with.
        self.assertIn("hublet", self.sandbox.process_names())
        self.assertEqual(self.desktop.items(), [])

    def test_check_for_updates_checks_and_a_second_click_installs(self):
        server, program, item = self.start(None)
        checking = "[zivuzi-updater] Checking for updates (v1.4.0)..."
        up_to_date = "[zivuzi-updater] Up to date"
        wait_for(lambda: up_to_date in update_lines(self.sandbox.log()), 20, "Up to date")

        # A release comes out; the program learns of it only when the user asks.
        server.manifest = self.manifest("v1.5.0")
        self.desktop.click(item, "Check for Updates")
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 20, "the waiting message")
        self.assertEqual(update_lines(self.sandbox.log()), [
            checking, up_to_date, checking,
            f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0", waiting])
        check = "/functions/v1/zivuzi-update?target=linux&arch=x86_64&current_version=1.4.0"
        self.assertEqual(server.requests, [check, check])
        # The click that asked for the check is not its approval: nothing is downloaded, the
        # program runs on, and so it stays over several polls.
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.data_dir, ".update-apply")))
        with self.assertRaises(subprocess.TimeoutExpired):
            program.wait(timeout=5)
        self.assertEqual(server.requests, [check, check])
        self.assertFalse(os.path.exists(self.installer_ran))
        self.assertEqual(update_lines(self.sandbox.log())[-1], waiting)

        self.desktop.click(item, "Check for Updates")
        self.assertEqual(program.wait(timeout=20), 0)
        wait_for(lambda: os.path.exists(self.installer_ran), 10, "the installer to run")
        self.assertEqual(update_lines(self.sandbox.log())[5:], [
            "[zivuzi-updater] User triggered update, downloading and installing..."])
        self.assertEqual(server.requests, [check, check, "/packages/setup"])

    def test_a_release_whose_server_cannot_start_still_finds_its_update(self):
        # A copy of the program whose server ends at once, every time.
        install = os.path.join(self.sandbox.root, "install")
        os.makedirs(install)
        shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), install)
        with open(os.path.join(install, "hublet"), "w") as f:
            f.write("#!/bin/sh\necho 'hublet: broken release' >&2\nexit 1\n")
        os.chmod(os.path.join(install, "hublet"), 0o755)
        server = ReleaseServer(self.manifest("v1.5.0"), b"")
        self.addCleanup(server.close)
        env = self.sandbox.env()
        env["ZIVUZI_E2E_INSTALLER_RAN"] = self.installer_ran
        program = Program(self.sandbox, os.path.join(install, "zivuzi"), env=env)
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 30, "the waiting message")
        self.assertNotEqual(self.desktop.status(item), "Running")
        self.assertEqual(update_lines(self.sandbox.log()), [
            "[zivuzi-updater] Checking for updates (v1.4.0)...",
            f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0",
            waiting,
        ])
        # It waits for the go-ahead: nothing is downloaded or run on its own.
        time.sleep(5)
        self.assertEqual(len(server.requests), 1, server.requests)
        self.assertFalse(os.path.exists(self.installer_ran))
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_a_click_during_the_check_only_asks_and_a_later_click_installs(self):
        answer = threading.Event()  # the feed answers the check once this is set
        self.addCleanup(answer.set)
        server, program, item = self.start(self.manifest("v1.5.0"), hold=answer)
        check = "/functions/v1/zivuzi-update?target=linux&arch=x86_64&current_version=1.4.0"
        wait_for(lambda: check in server.requests, 30, "the check to reach the feed")
        # The check is under way (it deleted the trigger file before it asked): the user clicks.
        trigger = os.path.join(self.sandbox.data_dir, ".update-apply")
        self.desktop.click(item, "Check for Updates")
        wait_for(lambda: os.path.exists(trigger), 10, "the click's trigger file")
        answer.set()

        checking = "[zivuzi-updater] Checking for updates (v1.4.0)..."
        found = f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0"
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 20, "the waiting message")
        # That click asked for the check, it did not approve what the check found: over several
        # polls nothing is downloaded and the program runs on.
        with self.assertRaises(subprocess.TimeoutExpired):
            program.wait(timeout=5)
        self.assertEqual(update_lines(self.sandbox.log()), [checking, found, waiting])
        self.assertEqual(server.requests, [check])
        self.assertFalse(os.path.exists(self.installer_ran))
        self.assertFalse(os.path.exists(trigger))

        # A click after the waiting line is the go-ahead.
        self.desktop.click(item, "Check for Updates")
        self.assertEqual(program.wait(timeout=20), 0)
        wait_for(lambda: os.path.exists(self.installer_ran), 10, "the installer to run")
        self.assertEqual(update_lines(self.sandbox.log()), [
            checking, found, waiting,
            "[zivuzi-updater] User triggered update, downloading and installing..."])
        self.assertEqual(server.requests, [check, "/packages/setup"])


class Told(UpdateRun):
    """What the user is told, by a notification service on the bus, along the update's road."""

    def setUp(self):
        super().setUp()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)

    # The runs of the base class again would add nothing here.
    test_no_newer_version = None
    test_a_newer_version_is_installed_after_the_go_ahead = None
    test_check_for_updates_checks_and_a_second_click_installs = None
    test_a_click_during_the_check_only_asks_and_a_later_click_installs = None
    test_a_release_whose_server_cannot_start_still_finds_its_update = None

    def test_a_found_update_is_told_and_a_click_on_it_installs_it(self):
        server, program, item = self.start(self.manifest("v1.5.0"))
        found = self.notifications.wait_for("Update available", 30)
        self.assertEqual(found["body"], "Kestrova Zivuzi 1.5.0 is ready to install. Click here or "
                                        "choose \"Check for Updates\" to install it.")
        self.assertEqual(found["actions"], ["default", "Install"])
        # The tooltip names the update that waits.
        wait_for(lambda: "'Kestrova Zivuzi \u2013 Running \u2013 Update 1.5.0 ready'" in
                 self.desktop.item_property(item, "ToolTip"), 10, "the tooltip with the update")
        # So does the picture, with the update mark.
        wait_for(lambda: item_pixmap(self.desktop, item) ==
                 tray_picture(BUILD_DIR, "tray-outlined-update.png"), 10, "the update picture")
        self.assertEqual(item_status(self.desktop, item), "Active")
        self.assertFalse(os.path.exists(self.installer_ran))
        self.notifications.click(found)
        self.assertEqual(program.wait(timeout=20), 0)
        wait_for(lambda: os.path.exists(self.installer_ran), 10, "the installer to run")
        self.assertIn("[zivuzi-updater] User triggered update, downloading and installing...",
                      update_lines(self.sandbox.log()))
        self.assertEqual(self.notifications.titles(), ["Update available"])
        self.assertEqual(program.stderr(), "")

    def test_a_failed_update_is_told_and_the_old_version_runs_on(self):
        with open(self.package, "rb") as f:
            changed = bytearray(f.read())
        changed[-2] ^= 0x01  # after signing
        server, program, item = self.start(self.manifest("v1.5.0"), bytes(changed))
        self.notifications.wait_for("Update available", 30)
        self.desktop.click(item, "Check for Updates")
        failed = self.notifications.wait_for("Update failed", 30)
        self.assertEqual(failed["body"], "The update's signature does not match: it was not "
                                         "installed. Kestrova Zivuzi 1.4.0 keeps running.\n"
                                         "The signature verification failed")
        # It took the place of the notice of the found update.
        self.assertEqual(failed["replaces_id"], self.notifications.shown()[0]["id"])
        self.assertIn("[zivuzi-updater] Failed to install update: The signature verification failed",
                      update_lines(self.sandbox.log()))
        self.assertTrue(program.running())
        self.assertFalse(os.path.exists(self.installer_ran))
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_check_for_updates_is_answered_at_every_click(self):
        server, program, item = self.start(self.manifest("v1.4.0"))
        wait_for(lambda: "[zivuzi-updater] Up to date" in update_lines(self.sandbox.log()), 30,
                 "the first check")
        self.assertEqual(self.notifications.shown(), [], "a check nobody asked for is no news")

        def answers():
            return [n["body"] for n in self.notifications.shown()
                    if n["summary"] == "Kestrova Zivuzi"]

        self.desktop.click(item, "Check for Updates")
        wait_for(lambda: len(answers()) == 1, 30, "the answer")
        self.assertEqual(answers(), ["Kestrova Zivuzi 1.4.0 is up to date."])

        server.failing = True  # the release server fails from now on
        self.desktop.click(item, "Check for Updates")
        wait_for(lambda: len(answers()) == 2, 30, "the second answer")
        error = [line for line in update_lines(self.sandbox.log())
                 if line.startswith("[zivuzi-updater] Update check failed: ")][-1]
        self.assertEqual(answers()[1], "The update check failed; choose \"Check for Updates\" to "
                         "try again later.\n" +
                         error[len("[zivuzi-updater] Update check failed: "):])
        self.assertEqual(self.notifications.titles(), ["Kestrova Zivuzi"] * 2)
        # The second answer took the place of the first, and both name the program's entry.
        first, second = self.notifications.shown()
        self.assertEqual(first["replaces_id"], 0)
        self.assertEqual(second["replaces_id"], first["id"])
        self.assertEqual(second["id"], first["id"])
        self.assertEqual([first["desktop_entry"], second["desktop_entry"]],
                         ["com.kestrova.zivuzi"] * 2)
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)


def rollout_line(version, percent):
    return (f"[zivuzi-updater] v{version} is being rolled out to {percent} % of installations; "
            "this one's turn has not come")


class Rollout(UpdateRun):
    """A release rolled out to a share of the installations, and a feed that asks to wait."""

    # The runs of the base class again would add nothing here.
    test_no_newer_version = None
    test_a_newer_version_is_installed_after_the_go_ahead = None
    test_check_for_updates_checks_and_a_second_click_installs = None
    test_a_click_during_the_check_only_asks_and_a_later_click_installs = None
    test_a_release_whose_server_cannot_start_still_finds_its_update = None

    def rolled_out(self, version, percent):
        manifest = self.manifest(version)
        manifest["rollout"] = {"percent": percent}
        return manifest

    def test_a_paused_release_is_found_only_by_a_click(self):
        server, program, item = self.start(self.rolled_out("v1.5.0", 0))
        checking = "[zivuzi-updater] Checking for updates (v1.4.0)..."
        held_back = rollout_line("1.5.0", 0)
        wait_for(lambda: held_back in update_lines(self.sandbox.log()), 30, "the rollout line")
        self.assertEqual(update_lines(self.sandbox.log()), [checking, held_back])
        # The id that placed it is in the data folder; the feed never saw it.
        with open(os.path.join(self.sandbox.data_dir, "installation-id")) as f:
            installation_id = f.read().strip()
        self.assertRegex(installation_id, r"^[0-9a-f]{32}$")
        self.assertEqual(os.stat(os.path.join(self.sandbox.data_dir, "installation-id")).st_mode
                         & 0o777, 0o600)
        self.assertFalse(any(installation_id in r for r in server.requests), server.requests)

        self.desktop.click(item, "Check for Updates")
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 20, "the waiting message")
        self.assertEqual(update_lines(self.sandbox.log()), [
            checking, held_back, checking,
            f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0", waiting])
        self.assertFalse(os.path.exists(self.installer_ran))
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_a_release_at_100_percent_is_offered_as_any(self):
        server, program, item = self.start(self.rolled_out("v1.5.0", 100))
        waiting = "[zivuzi-updater] Waiting for user to trigger update..."
        wait_for(lambda: waiting in update_lines(self.sandbox.log()), 30, "the waiting message")
        self.assertEqual(update_lines(self.sandbox.log()), [
            "[zivuzi-updater] Checking for updates (v1.4.0)...",
            f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0", waiting])
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)

    def test_forty_installations_take_their_share(self):
        # A copy of the program whose server ends at once (its update cycle then starts at
        # once), run from 40 data folders: 40 installation ids against one feed.
        install = os.path.join(self.sandbox.root, "install")
        os.makedirs(install)
        shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), install)
        with open(os.path.join(install, "hublet"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(install, "hublet"), 0o755)
        server = ReleaseServer(self.rolled_out("v1.5.0", 25), b"")
        self.addCleanup(server.close)
        sandboxes = [Sandbox() for _ in range(40)]
        # Forty fixed ids, as the program writes them: forty freshly drawn ones would be offered
        # fewer than 5 or more than 15 times at 25 % about once in 23 runs (binomial), and the
        # test would fail by chance. These give 10.
        draw = random.Random(35)
        seeded = [f"{draw.getrandbits(128):032x}\n" for _ in sandboxes]
        for sandbox, written in zip(sandboxes, seeded):
            self.addCleanup(sandbox.cleanup)
            os.makedirs(sandbox.data_dir, mode=0o700)
            with open(os.path.join(sandbox.data_dir, "installation-id"), "w") as f:
                f.write(written)
        held_back = rollout_line("1.5.0", 25)
        found = f"[zivuzi-updater] Update available: v1.4.0 {ARROW} v1.5.0"
        failed = "[zivuzi-updater] Update check failed: "

        def outcomes(batch_size=20):
            """Each installation's automatic check: True when it was offered the release."""
            offered = []
            for start in range(0, len(sandboxes), batch_size):
                batch = sandboxes[start:start + batch_size]
                for sandbox in batch:
                    if os.path.exists(sandbox.log_path):
                        os.remove(sandbox.log_path)
                programs = [Program(s, os.path.join(install, "zivuzi")) for s in batch]
                try:
                    for sandbox in batch:
                        try:
                            lines = wait_for(lambda: [l for l in update_lines(sandbox.log())
                                                      if l in (held_back, found) or
                                                      l.startswith(failed)], 90,
                                             "the automatic check's outcome")
                        except AssertionError as e:
                            raise AssertionError(f"{e}; its log:\n{sandbox.log()[-2000:]}")
                        self.assertIn(lines[0], (held_back, found), sandbox.log()[-2000:])
                        offered.append(lines[0] == found)
                finally:
                    for program in programs:
                        program.kill()
            return offered

        offered = outcomes()
        ids = []
        for sandbox in sandboxes:
            with open(os.path.join(sandbox.data_dir, "installation-id")) as f:
                ids.append(f.read())
        self.assertEqual(len(set(ids)), 40)
        # Read as they were, not replaced as damaged.
        self.assertEqual(ids, seeded)
        self.assertTrue(5 <= sum(offered) <= 15, f"{sum(offered)} of 40 offered at 25 %")

        server.manifest = self.rolled_out("v1.5.0", 100)
        self.assertEqual(outcomes(), [True] * 40)
        # The same installations: their ids were kept.
        for sandbox, kept in zip(sandboxes, ids):
            with open(os.path.join(sandbox.data_dir, "installation-id")) as f:
                self.assertEqual(f.read(), kept)

    def test_a_busy_feed_is_asked_again_after_the_minute_it_asks_for(self):
        server, program, item = self.start(None, busy=["60"])
        checking = "[zivuzi-updater] Checking for updates (v1.4.0)..."
        told = ("[zivuzi-updater] The update feed is busy and asks to be asked again in "
                "1 minute; the next automatic check is in 1 minute")
        wait_for(lambda: told in update_lines(self.sandbox.log()), 30, "the feed's wait")
        self.assertEqual(update_lines(self.sandbox.log()), [
            checking,
            "[zivuzi-updater] Update check failed: Could not fetch a valid release JSON from the "
            "remote",
            told])
        # The one real wait of these tests: the program has no clock to turn forward.
        up_to_date = "[zivuzi-updater] Up to date"
        wait_for(lambda: up_to_date in update_lines(self.sandbox.log()), 120, "the next check")
        self.assertEqual(len(server.check_times), 2)
        waited = server.check_times[1] - server.check_times[0]
        self.assertGreaterEqual(waited, 59)
        self.assertLess(waited, 90)
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)


if __name__ == "__main__":
    BUILD_DIR, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    PORT = int(sys.argv[3])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
