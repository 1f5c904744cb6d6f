"""The log over a long run, with the real program and a stand-in server: bounded on disk by its
rotation, begun by the start line, followed when someone moves it away, and each of its files
begun by a dated line.

Usage: isolated.sh python3 test_log.py <build dir holding zivuzi and resources/>
"""

import os
import re
import shutil
import sys
import unittest

from zivuzi_e2e import Desktop, Program, Sandbox, file_tail, wait_for

BUILD_DIR = None

MIB = 1024 * 1024
ROTATE_BYTES = 10 * MIB
TIMED = re.compile(r"^\d\d:\d\d:\d\d ")
START = re.compile(r"^\d\d:\d\d:\d\d \[zivuzi-shell\] Kestrova Zivuzi 1\.4\.0 \(linux-x86_64, "
                   r"\w+\) started on \d{4}-\d\d-\d\d \(UTC\)$")
DAY = re.compile(r"^\d\d:\d\d:\d\d \[zivuzi-shell\] \d{4}-\d\d-\d\d \(UTC\)$")
CHECKING = "[zivuzi-updater] Checking for updates (v1.4.0)..."
CHECK_FAILED = "[zivuzi-updater] Update check failed: "

# The stand-in server: answers the status probe, and prints what the test asks for through files
# in its folder: "go-N" asks for chunk N of numbered lines (then "chunk N done"), "tick" for a
# numbered line every 20 ms until "stop" exists.
SERVER = r"""#!/usr/bin/env python3
import http.server, os, sys, threading, time
here = os.path.dirname(os.path.abspath(__file__))

class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{{}}")
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Status)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("stand-in ready", flush=True)
chunk, number = 1, 0
while True:
    if os.path.exists(os.path.join(here, f"go-{{chunk}}")):
        out = []
        for _ in range({lines}):
            out.append(f"srv {{number:07d}} ".ljust({width}, "x") + "\n")
            number += 1
        sys.stdout.write("".join(out))
        print(f"chunk {{chunk}} done", flush=True)
        chunk += 1
    elif os.path.exists(os.path.join(here, "tick")) and not os.path.exists(os.path.join(here, "stop")):
        print(f"tick {{number}}", flush=True)
        number += 1
        time.sleep(0.02)
    else:
        time.sleep(0.02)
"""

CHUNKS = 10
CHUNK_LINES = 24_000
TEXT_WIDTH = 100  # each server line in the log: 9 + 100 + 1 bytes; 240 000 of them, 25.2 MiB


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8").split("\n")[:-1]


class Base(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.install_dir = os.path.join(self.sandbox.root, "install")
        os.makedirs(self.install_dir)
        shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), self.install_dir)
        server = os.path.join(self.install_dir, "hublet")
        with open(server, "w") as f:
            f.write(SERVER.format(lines=CHUNK_LINES, width=TEXT_WIDTH))
        os.chmod(server, 0o755)
        self.desktop = Desktop()
        self.program = Program(self.sandbox, os.path.join(self.install_dir, "zivuzi"))
        self.addCleanup(self.program.kill)
        self.item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(self.item) == "Running", 20, "Running")

    def path(self, name):
        return os.path.join(self.sandbox.data_dir, name)

    def ask(self, name):
        open(os.path.join(self.install_dir, name), "w").close()

    def failed_checks(self, names):
        return sum(file_tail(self.path(name), 1 << 16).count(CHECK_FAILED) for name in names)

    def check_now(self, names=("zivuzi.log", "zivuzi.1.log", "zivuzi.2.log")):
        """Check for Updates, and the bounded wait for its outcome's line in the log."""
        before = self.failed_checks(names)
        self.desktop.click(self.item, "Check for Updates")
        wait_for(lambda: self.failed_checks(names) > before, 30, "the check's outcome")

    def quit(self):
        self.desktop.click(self.item, "Quit")
        self.assertEqual(self.program.wait(), 0)


class Rotation(Base):
    def test_25_mib_of_server_lines_and_update_checks_between_them_end_in_three_whole_files(self):
        # The first check's outcome, so that every later one is answered by a check of its own.
        wait_for(lambda: CHECK_FAILED in self.sandbox.log(), 30, "the first check's outcome")
        for chunk in range(1, CHUNKS + 1):
            self.ask(f"go-{chunk}")
            wait_for(lambda: f" chunk {chunk} done\n" in file_tail(self.path("zivuzi.log")) +
                     file_tail(self.path("zivuzi.1.log")), 120, f"chunk {chunk}")
            # The update cycle writes between the server's lines, rotations included.
            self.check_now()
        self.quit()

        names = sorted(n for n in os.listdir(self.sandbox.data_dir) if n.endswith(".log"))
        self.assertEqual(names, ["zivuzi.1.log", "zivuzi.2.log", "zivuzi.log"])
        files = [lines_of(self.path(n)) for n in ("zivuzi.2.log", "zivuzi.1.log", "zivuzi.log")]
        for name in ("zivuzi.2.log", "zivuzi.1.log"):
            # Rotated at the first line boundary past the limit.
            self.assertGreaterEqual(os.path.getsize(self.path(name)), ROTATE_BYTES)
            self.assertLess(os.path.getsize(self.path(name)), ROTATE_BYTES + 200)
        everything = [line for lines in files for line in lines]
        self.assertRegex(everything[0], START)
        # The files the rotations began read on their own: the date comes first.
        for name, lines in zip(("zivuzi.1.log", "zivuzi.log"), files[1:]):
            self.assertRegex(lines[0], DAY, name)
        for line in everything:
            self.assertRegex(line, TIMED)
        texts = [line[9:] for line in everything]
        server = [t for t in texts if t.startswith("srv ")]
        expected = [f"srv {n:07d} ".ljust(TEXT_WIDTH, "x") for n in range(CHUNKS * CHUNK_LINES)]
        self.assertEqual(len(server), len(expected))
        self.assertTrue(server == expected, "server lines lost, cut, repeated or out of order")
        self.assertEqual([t for t in texts if t.startswith("chunk ")],
                         [f"chunk {c} done" for c in range(1, CHUNKS + 1)])
        # Every check has both its lines, and checks went into each of the three files.
        checking = [t for t in texts if t == CHECKING]
        failed = [t for t in texts if t.startswith(CHECK_FAILED)]
        self.assertEqual(len(checking), len(failed))
        self.assertGreaterEqual(len(checking), CHUNKS + 1)
        for lines in files:
            self.assertTrue(any(CHECK_FAILED in line for line in lines))
        known = ("srv ", "chunk ", "stand-in ready", "[zivuzi-updater] ", "[zivuzi-shell] ",
                 "[terminated] ")
        self.assertEqual([t for t in texts if not t.startswith(known)], [])


class MovedAway(Base):
    def test_after_a_move_both_writers_go_on_in_a_new_log(self):
        wait_for(lambda: CHECK_FAILED in self.sandbox.log(), 30, "the first check's outcome")
        self.ask("tick")
        wait_for(lambda: " tick 20\n" in self.sandbox.log(), 20, "the first ticks")
        moved = self.path("moved.log")
        os.rename(self.path("zivuzi.log"), moved)
        # The update cycle's next line goes to the log's name at once; the server's follow it.
        self.check_now(("zivuzi.log",))
        new_lines = lambda: lines_of(self.path("zivuzi.log"))
        checked = max(i for i, line in enumerate(new_lines()) if CHECK_FAILED in line)
        wait_for(lambda: any(" tick " in line for line in new_lines()[checked:]), 10,
                 "a tick after the check in the new log")
        self.ask("stop")
        self.quit()

        before, after = lines_of(moved), lines_of(self.path("zivuzi.log"))
        # The new file reads on its own: the date comes first.
        self.assertRegex(after[0], DAY)
        self.assertTrue(any(line.endswith(CHECKING) for line in after))
        self.assertTrue(any(CHECK_FAILED in line for line in after))
        ticks = [int(line[14:]) for line in before + after if line[9:].startswith("tick ")]
        self.assertEqual(ticks, list(range(ticks[0], ticks[0] + len(ticks))))
        self.assertGreater(len([line for line in after if line[9:].startswith("tick ")]), 0)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
