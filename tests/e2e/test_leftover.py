"""A program that is killed: its server goes with it, and a server left behind anyway is ended by
the next start, which never runs a second one beside it.

Usage: isolated.sh python3 test_leftover.py <build dir holding zivuzi, zivuzi-watch, hublet,
resources/ and test-helpers/>
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from zivuzi_e2e import Desktop, Program, Sandbox, wait_for

BUILD_DIR = None
STARTING = "hublet development server starting"
ENDED = "[zivuzi-shell] Ended a server left running by an earlier run: process "


def alive(pid):
    """Whether `pid` runs (a zombie does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        # An installation of our own, so that the server's path is known.
        self.install = os.path.join(self.sandbox.root, "install")
        os.makedirs(self.install)
        for name in ("zivuzi", "zivuzi-watch", "hublet"):
            shutil.copy2(os.path.join(BUILD_DIR, name), self.install)
        shutil.copytree(os.path.join(BUILD_DIR, "resources"),
                        os.path.join(self.install, "resources"))
        self.hublet = os.path.join(self.install, "hublet")

    def pids(self, name):
        return self.sandbox.pids(name)

    def start(self, streams_closed=False, without_pidfds=None):
        program = Program(self.sandbox, os.path.join(self.install, "zivuzi"))
        if without_pidfds:
            # The same program once more, on a system whose pidfd_open fails with that error.
            program.kill()
            program.process = subprocess.Popen(
                [os.path.join(BUILD_DIR, "test-helpers", "without_pidfds"), without_pidfds,
                 os.path.join(self.install, "zivuzi")],
                env=self.sandbox.env(), cwd=os.path.join(self.sandbox.root, "cwd"))
        if streams_closed:
            # The same program once more, started with standard input, output and error closed.
            program.kill()
            program.process = subprocess.Popen(
                ["/bin/sh", "-c", 'exec "$0" <&- >&- 2>&-', os.path.join(self.install, "zivuzi")],
                env=self.sandbox.env(), cwd=os.path.join(self.sandbox.root, "cwd"))
        self.addCleanup(program.kill)
        item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(item) == "Running", 20, "Running")
        return program, item

    def kill(self, program):
        program.process.kill()
        program.process.wait()
        wait_for(lambda: self.desktop.items() == [], 10, "the tray item to go")

    def quit(self, program, item):
        self.desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)
        wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")

    def test_a_killed_program_takes_its_server_along(self):
        program, _ = self.start()
        [old] = self.pids("hublet")
        self.kill(program)
        wait_for(lambda: not alive(old), 10, "the server to end with its program")
        wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")

        program, item = self.start()
        [new] = self.pids("hublet")
        self.assertNotEqual(new, old)
        log = self.sandbox.log()
        self.assertEqual(len(re.findall(STARTING, log)), 2)
        self.assertNotIn(ENDED, log, "there was no leftover to end")
        self.quit(program, item)

    def test_the_watcher_is_a_program_of_its_own_and_binds_without_standard_streams(self):
        for streams_closed in (False, True):
            with self.subTest(streams_closed=streams_closed):
                program, _ = self.start(streams_closed)
                [server] = self.pids("hublet")
                # One zivuzi, and the watcher under its own name, holding what it needs only.
                self.assertEqual(self.pids("zivuzi"), [program.process.pid])
                [watcher] = self.pids("zivuzi-watch")
                with open(f"/proc/{watcher}/comm") as f:
                    self.assertEqual(f.read(), "zivuzi-watch\n")
                fds = {fd: os.readlink(f"/proc/{watcher}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{watcher}/fd")}
                self.assertEqual(sorted(fds), ["0", "1", "2", "3", "4"])
                self.assertEqual([fds[s] for s in "012"], ["/dev/null"] * 3)
                self.assertEqual(fds["4"], "anon_inode:[pidfd]")
                with open(f"/proc/{watcher}/fdinfo/4") as f:
                    self.assertIn(f"Pid:\t{server}\n", f.read())
                self.kill(program)
                wait_for(lambda: not alive(server), 10, "the server to end with its program")
                wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")
                self.assertNotIn(ENDED, self.sandbox.log())

    def test_without_a_watcher_the_server_still_runs_and_a_later_start_ends_it(self):
        # A server that does not stop at the end of its input, which the program's death brings.
        os.environ["HUBLET_IGNORE_INPUT_END"] = "1"
        self.addCleanup(os.environ.pop, "HUBLET_IGNORE_INPUT_END")
        for case in ("no watcher program", "ENOSYS", "EPERM"):
            with self.subTest(case):
                if case == "no watcher program":
                    os.rename(os.path.join(self.install, "zivuzi-watch"),
                              os.path.join(self.sandbox.root, "zivuzi-watch"))
                    program, _ = self.start()
                else:
                    program, _ = self.start(without_pidfds=case)
                [old] = self.pids("hublet")
                self.assertEqual(self.pids("zivuzi-watch"), [])
                self.kill(program)
                time.sleep(0.5)
                self.assertTrue(alive(old), "an unbound server runs on")
                if case == "no watcher program":
                    os.rename(os.path.join(self.sandbox.root, "zivuzi-watch"),
                              os.path.join(self.install, "zivuzi-watch"))
                # The next start ends it; without pidfds too, by the check through /proc.
                program, item = self.start(
                    without_pidfds=None if case == "no watcher program" else case)
                self.assertFalse(alive(old))
                self.assertEqual(len(self.pids("hublet")), 1)
                self.assertEqual(len(re.findall(re.escape(f"{ENDED}{old}, "), self.sandbox.log())),
                                 1)
                self.quit(program, item)

    def test_a_leftover_server_is_ended_before_the_new_one_starts(self):
        # A server that does not stop when its input ends (the program's request to stop, and
        # what the program's death brings about): only such a one outlives a killed program.
        os.environ["HUBLET_IGNORE_INPUT_END"] = "1"
        self.addCleanup(os.environ.pop, "HUBLET_IGNORE_INPUT_END")
        program, _ = self.start()
        [old] = self.pids("hublet")
        # What binds the server to the program is gone first (as if it had been killed too):
        # the server is left behind.
        [watcher] = self.pids("zivuzi-watch")
        os.kill(watcher, signal.SIGKILL)
        wait_for(lambda: not alive(watcher), 10, "the watcher to end")
        self.kill(program)
        time.sleep(0.5)
        self.assertTrue(alive(old), "the leftover should still run for this test")
        self.assertEqual(self.pids("hublet"), [old])

        program, item = self.start()
        self.assertFalse(alive(old))
        [new] = self.pids("hublet")
        self.assertNotEqual(new, old)
        lines = self.sandbox.log().splitlines()
        ended = [i for i, line in enumerate(lines) if ENDED in line]
        self.assertEqual(len(ended), 1, lines)
        self.assertTrue(lines[ended[0]].endswith(f"{ENDED}{old}, {self.hublet}"), lines[ended[0]])
        # The new server's lines follow the leftover's end: it is the one that runs and answers.
        starts = [i for i, line in enumerate(lines) if line.endswith(STARTING)]
        self.assertEqual(len(starts), 2)
        self.assertLess(starts[0], ended[0])
        self.assertLess(ended[0], starts[1])
        self.quit(program, item)

    def test_a_recorded_id_that_now_belongs_to_another_process_is_left_alone(self):
        stranger = subprocess.Popen(["sleep", "600"])
        self.addCleanup(stranger.wait)
        self.addCleanup(stranger.kill)
        real = start_time(stranger.pid)
        record = os.path.join(self.sandbox.data_dir, ".server-record")
        os.makedirs(self.sandbox.data_dir, exist_ok=True)
        for what, started in (("another start time", real + 1), ("another program", real)):
            with self.subTest(what):
                with open(record, "w") as f:
                    f.write(f"pid={stranger.pid}\nstart_time={started}\nexecutable={self.hublet}\n")
                program, item = self.start()
                self.assertTrue(alive(stranger.pid))
                self.assertEqual(len(self.pids("hublet")), 1)
                self.assertNotIn(ENDED, self.sandbox.log())
                self.quit(program, item)

    def test_the_servers_own_child_ends_with_it(self):
        # A server that starts a process of its own, then becomes the real server. What the
        # server starts belongs to it: at Quit, and when the program is killed, it goes too.
        with open(self.hublet, "w") as f:
            f.write("#!/bin/sh\nsleep 600 &\necho \"child=$!\"\n"
                    f"exec {os.path.join(BUILD_DIR, 'hublet')}\n")
        os.chmod(self.hublet, 0o755)
        for end in ("Quit", "SIGKILL"):
            with self.subTest(end):
                program, item = self.start()
                child = int(re.search(r"child=(\d+)", self.sandbox.log()).group(1))
                [server] = self.pids("hublet")
                if end == "Quit":
                    self.desktop.click(item, "Quit")
                    self.assertEqual(program.wait(), 0)
                else:
                    self.kill(program)
                wait_for(lambda: not alive(server), 10, "the server to end")
                wait_for(lambda: not alive(child), 5, "the server's own child to end")
                wait_for(lambda: self.sandbox.processes() == [], 10, "no process left")
                os.remove(self.sandbox.log_path)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
