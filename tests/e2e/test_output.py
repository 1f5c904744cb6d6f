"""The server's output on its way into the log, with a server that prints progress without line
feeds: the program's memory stays bounded and the log keeps its end in bounded lines.

Usage: isolated.sh python3 test_output.py <build dir holding zivuzi and resources/> [sanitized]
With "sanitized" (AddressSanitizer keeps freed memory aside for a while), the peak memory is
printed but not held to the bound, and a tenth of the progress is enough for the log's checks.
"""

import os
import re
import shutil
import sys
import unittest

from zivuzi_e2e import Desktop, Program, Sandbox, file_tail, wait_for

BUILD_DIR = None
SANITIZED = False

LINE_BOUND = 64 * 1024           # the longest line the program hands to the log
PEAK_BOUND_KIB = 32 * 1024       # the program's peak resident memory
PATTERN = b"\r progress 42% "
PROGRESS_BYTES = 300_000_000     # not a multiple of the bound: the last piece is shorter
NORMAL_LINE = "hublet ready"
ROTATE_BYTES = 10 * 1024 * 1024
LOG_FILES = ("zivuzi.3.log", "zivuzi.2.log", "zivuzi.1.log", "zivuzi.log")
DAY_LINE = rb"^\d\d:\d\d:\d\d \[zivuzi-shell\] \d{4}-\d\d-\d\d \(UTC\)$"
START_LINE = rb"^\d\d:\d\d:\d\d \[zivuzi-shell\] Kestrova Zivuzi .* started on \d{4}-\d\d-\d\d \(UTC\)$"

# The stand-in server: the progress, a line feed that ends it, a normal line, then it waits.
SERVER = """#!/usr/bin/env python3
import sys, time
pattern = {pattern!r}
block = pattern * (1 << 16)
left = {size}
offset = 0
while left:
    piece = block[offset:offset + min(left, len(block) - len(pattern))]
    sys.stdout.buffer.write(piece)
    left -= len(piece)
    offset = (offset + len(piece)) % len(pattern)
sys.stdout.buffer.write(b"\\n{line}\\n")
sys.stdout.flush()
time.sleep(600)
"""


def progress_piece(start, length):
    """Bytes [start, start + length) of the progress the server writes."""
    offset = start % len(PATTERN)
    repeated = PATTERN * ((offset + length) // len(PATTERN) + 1)
    return repeated[offset:offset + length]


def peak_resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/<pid>/status")


class ProgressWithoutLineFeeds(unittest.TestCase):
    def test_memory_stays_bounded_and_the_log_keeps_the_end_whole(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.cleanup)
        install_dir = os.path.join(sandbox.root, "install")
        os.makedirs(install_dir)
        shutil.copy2(os.path.join(BUILD_DIR, "zivuzi"), install_dir)
        server = os.path.join(install_dir, "hublet")
        with open(server, "w") as f:
            f.write(SERVER.format(pattern=PATTERN, size=PROGRESS_BYTES, line=NORMAL_LINE))
        os.chmod(server, 0o755)
        desktop = Desktop()
        program = Program(sandbox, os.path.join(install_dir, "zivuzi"))
        self.addCleanup(program.kill)
        item = desktop.wait_for_item()
        # A bounded wait for the output to pass; the time it takes is not what is tested.
        wait_for(lambda: f" {NORMAL_LINE}\n" in file_tail(sandbox.log_path), 600,
                 "the normal line after the progress", interval=0.5)
        peak = peak_resident_kib(program.process.pid)
        print(f"\npeak resident memory of the program: {peak / 1024:.1f} MiB "
              f"(bound {PEAK_BOUND_KIB / 1024:.0f} MiB) after {PROGRESS_BYTES} bytes of progress",
              file=sys.stderr)
        if not SANITIZED:
            self.assertLess(peak, PEAK_BOUND_KIB)

        # The log: the progress cut into lines of the bound, each trimmed, then the normal line.
        # It is read while the server still runs, so the line of its end is not there yet. The
        # log is bounded (rotated at 10 MiB, three old files kept), so of 300 MB only the end is
        # kept: the last pieces, none missing, each whole, after the start line unless that went
        # with the oldest files, each file begun by a dated line.
        pieces = (PROGRESS_BYTES + LINE_BOUND - 1) // LINE_BOUND
        kept = [name for name in LOG_FILES if os.path.exists(os.path.join(sandbox.data_dir, name))]
        lines = []
        for name in kept:
            with open(os.path.join(sandbox.data_dir, name), "rb") as log:
                in_file = log.read().split(b"\n")[:-1]
            # Each file begins dated: the first with the start line, those that a rotation
            # began with the date.
            if name != kept[0] or not re.match(START_LINE, in_file[0]):
                self.assertRegex(in_file[0], DAY_LINE, name)
            del in_file[0]
            lines += in_file
        self.assertEqual(lines[-1][8:], f" {NORMAL_LINE}".encode())
        progress = lines[:-1]
        # The kept files follow on from each other without a gap, each old one full.
        self.assertEqual(kept, list(LOG_FILES[len(LOG_FILES) - len(kept):]))
        for name in kept[:-1]:
            self.assertGreaterEqual(os.path.getsize(os.path.join(sandbox.data_dir, name)),
                                    ROTATE_BYTES)
        if len(kept) < len(LOG_FILES):
            # No file has been dropped yet: every piece is there.
            self.assertEqual(len(progress), pieces)
        else:
            self.assertLessEqual(len(progress), pieces)
        logged = trimmed = 0
        first = pieces - len(progress)
        for k in range(first, pieces):
            line = progress[k - first]
            self.assertRegex(line[:9], rb"^\d\d:\d\d:\d\d $", f"piece {k + 1}")
            piece = progress_piece(k * LINE_BOUND,
                                   min(LINE_BOUND, PROGRESS_BYTES - k * LINE_BOUND))
            text = line[9:]
            if text != piece.strip():
                self.fail(f"piece {k + 1} is {text[:40]!r}... of {len(text)} bytes, "
                          f"expected {piece.strip()[:40]!r}... of {len(piece.strip())}")
            logged += len(text)
            trimmed += len(piece) - len(piece.strip())
        # Every kept line is exactly its piece of the progress, trimmed: nothing is lost from
        # them but the blanks at the ends of each piece.
        print(f"{pieces - first} of {pieces} progress lines kept in {len(kept)} files: "
              f"{logged} bytes logged + {trimmed} trimmed", file=sys.stderr)
        desktop.click(item, "Quit")
        self.assertEqual(program.wait(), 0)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and sys.argv[1] == "sanitized":
        SANITIZED = True
        PROGRESS_BYTES //= 10
        del sys.argv[1]
    unittest.main(verbosity=2)
