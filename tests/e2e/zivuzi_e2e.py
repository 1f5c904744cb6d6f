"""Running the real program and driving its tray over D-Bus the way a desktop's tray host does.

Each test process runs in a private network namespace with a session bus of its own (see
isolated.sh), so port 9876 and the bus belong to the test alone.
"""

import atexit
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import uuid
import zlib

LOCAL_PAGE = "http://localhost:9876"


def wait_for(condition, timeout, what, interval=0.05):
    """Polls `condition` until it gives something true, for at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def gdbus(*args, check=True):
    result = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True,
                            text=True, timeout=10)
    if check and result.returncode != 0:
        raise AssertionError(f"gdbus {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def file_tail(path, size=8192):
    """The last `size` bytes of a file as text; empty when it cannot be read."""
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def end_service(process):
    """Ends a desktop service of the tests the way it expects: its input closes. Killed if it
    lingers."""
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()



def parent_of(pid):
    """The parent's pid of a live process; None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None

class TrayHost:
    """A panel's tray on the test's bus (org.kde.StatusNotifierWatcher): items register with it.
    One per test process; desktops share it."""

    running = None

    def __init__(self):
        self.process = subprocess.Popen([os.environ["ZIVUZI_TRAY_HOST"]], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, bufsize=0)
        self.pending = b""
        if self.next_line(10) != "ready":
            self.stop()
            raise AssertionError("the tray host did not start")

    def next_line(self, timeout):
        """Its next line of output, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def wait_for_registration(self, item, timeout=10):
        """Until `item` has registered (earlier items' registrations are passed over)."""
        deadline = time.monotonic() + timeout
        while (line := self.next_line(max(0, deadline - time.monotonic()))) is not None:
            if line == f"registered {item}":
                return
        raise AssertionError(f"{item} did not register with the tray host")

    def stop(self):
        end_service(self.process)

    @classmethod
    def ensure(cls, wanted):
        if wanted and cls.running is None:
            cls.running = TrayHost()
        elif not wanted and cls.running is not None:
            cls.running.stop()
            cls.running = None
        return cls.running


atexit.register(lambda: TrayHost.ensure(False))


class Desktop:
    """The tray host's side: finds status notifier items and reads and clicks their menus. The
    session has a tray host unless `tray_host` is False."""

    def __init__(self, tray_host=True):
        self.tray_host = TrayHost.ensure(tray_host)

    def items(self):
        names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.ListNames")
        return sorted(re.findall(r"'(org\.kde\.StatusNotifierItem-[^']+)'", names))

    def wait_for_item(self, timeout=10):
        return wait_for(lambda: (self.items() or [None])[0], timeout, "the tray item")

    def item_property(self, item, name):
        return gdbus("--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)

    def menu(self, item):
        """The menu entries as (id, props) pairs, props holding label, enabled, type and, for a
        check item, toggle-type and toggle-state."""
        menu_path = re.search(r"objectpath '([^']+)'", self.item_property(item, "Menu")).group(1)
        layout = gdbus("--dest", item, "--object-path", menu_path, "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        entries = []
        for entry_id, props in re.findall(r"<\((\d+), \{([^}]*)\}", layout):
            label = re.search(r"'label': <'([^']*)'>", props)
            enabled = re.search(r"'enabled': <(true|false)>", props)
            kind = re.search(r"'type': <'([^']*)'>", props)
            toggle_type = re.search(r"'toggle-type': <'([^']*)'>", props)
            toggle_state = re.search(r"'toggle-state': <(-?\d+)>", props)
            entries.append((int(entry_id), {
                "label": label.group(1) if label else "",
                "enabled": enabled is None or enabled.group(1) == "true",
                "type": kind.group(1) if kind else "standard",
                "toggle-type": toggle_type.group(1) if toggle_type else "",
                "toggle-state": int(toggle_state.group(1)) if toggle_state else None,
            }))
        return entries

    def open_menu(self, item):
        """What a host does when the user opens the menu: AboutToShow for the root, then the
        layout. Returns the entries."""
        gdbus("--dest", item, "--object-path", "/MenuBar", "--method",
              "com.canonical.dbusmenu.AboutToShow", "0")
        return self.menu(item)

    def check_mark(self, item, label):
        """The toggle-state of the entry with this label, as the open menu shows it."""
        return next(p["toggle-state"] for _, p in self.open_menu(item) if p["label"] == label)

    def labels(self, item):
        return [props["label"] for _, props in self.menu(item)]

    def status(self, item):
        return self.labels(item)[1]

    def click(self, item, label):
        """Chooses the entry with this label, as a click in the open menu does."""
        entry_id = next(i for i, props in self.menu(item) if props["label"] == label)
        gdbus("--dest", item, "--object-path", "/MenuBar", "--method",
              "com.canonical.dbusmenu.Event", str(entry_id), "'clicked'", "<''>", "uint32 0")


class Sandbox:
    """A home, data and runtime directory, a temporary folder and an xdg-open recorder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zivuzi-e2e-")
        self.mark = uuid.uuid4().hex
        for sub in ("home", "data", "run", "tmp", "bin", "cwd", "etc"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700)
        self.opened_log = os.path.join(self.root, "opened.txt")
        recorder = os.path.join(self.root, "bin", "xdg-open")
        with open(recorder, "w") as f:
            # Each call appends its arguments, one line per call, joined by a tab.
            f.write("#!/bin/sh\n"
                    "IFS=$(printf '\\t'); printf '%s\\n' \"$*\" >> \"$ZIVUZI_E2E_OPENED\"\n")
        os.chmod(recorder, 0o755)

    def install(self, build_dir, server_script=None):
        """An installation of our own in the sandbox, as a package lays it out: the program and
        its pictures, and beside them the development server or `server_script` in its place.
        Returns the program's path."""
        folder = os.path.join(self.root, "install")
        os.makedirs(folder)
        shutil.copy2(os.path.join(build_dir, "zivuzi"), folder)
        shutil.copytree(os.path.join(build_dir, "resources"), os.path.join(folder, "resources"))
        if server_script is None:
            shutil.copy2(os.path.join(build_dir, "hublet"), folder)
        else:
            with open(os.path.join(folder, "hublet"), "w") as f:
                f.write(server_script)
            os.chmod(os.path.join(folder, "hublet"), 0o755)
        return os.path.join(folder, "zivuzi")

    @property
    def data_dir(self):
        return os.path.join(self.root, "data", "com.kestrova.zivuzi")

    @property
    def log_path(self):
        return os.path.join(self.data_dir, "zivuzi.log")

    def env(self):
        env = dict(os.environ)
        env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            # The start at sign-in: the user's folder and the system's, both the sandbox's.
            "XDG_CONFIG_HOME": os.path.join(self.root, "home", ".config"),
            "XDG_CONFIG_DIRS": os.path.join(self.root, "etc", "xdg"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "PATH": os.path.join(self.root, "bin") + os.pathsep + env.get("PATH", ""),
            "ZIVUZI_E2E_OPENED": self.opened_log,
            "ZIVUZI_E2E_MARK": self.mark,
        })
        env.pop("DISPLAY", None)
        return env

    def opened(self):
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as f:
            return f.read().splitlines()

    def autostart_entry(self, system=False):
        """The path of the start-at-sign-in entry: the user's, or the system's (the package's)."""
        folder = (os.path.join(self.root, "etc", "xdg") if system
                  else os.path.join(self.root, "home", ".config"))
        return os.path.join(folder, "autostart", "com.kestrova.zivuzi.desktop")

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def processes(self):
        """Pids of live processes started from this sandbox (they carry its mark)."""
        found = []
        needle = f"ZIVUZI_E2E_MARK={self.mark}".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if needle not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                found.append(int(pid))
            except OSError:
                pass
        return found

    def pids(self, name):
        """Pids of this sandbox's live processes whose executable is named `name`, in order."""
        found = []
        for pid in self.processes():
            try:
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == name:
                    found.append(pid)
            except OSError:
                pass
        return sorted(found)

    def process_names(self):
        names = []
        for pid in self.processes():
            try:
                names.append(os.path.basename(os.readlink(f"/proc/{pid}/exe")))
            except OSError:
                pass
        return sorted(names)

    def cleanup(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One run of the zivuzi executable in a sandbox."""

    def __init__(self, sandbox, executable, args=(), env=None):
        self.sandbox = sandbox
        self.stdout_path = os.path.join(sandbox.root, f"stdout-{uuid.uuid4().hex}.txt")
        self.stderr_path = os.path.join(sandbox.root, f"stderr-{uuid.uuid4().hex}.txt")
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen([executable, *args], env=env or sandbox.env(),
                                            cwd=os.path.join(sandbox.root, "cwd"),
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def wait(self, timeout=10):
        return self.process.wait(timeout=timeout)

    def running(self):
        return self.process.poll() is None

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path) as f:
            return f.read()

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


class NotificationService:
    """The desktop's notification service on the test's bus: a real D-Bus service
    (org.freedesktop.Notifications) that records every message it is asked to show, and clicks
    them when the test says so."""

    def __init__(self, sandbox, markup=False):
        recorder = os.environ["ZIVUZI_NOTIFICATION_RECORDER"]
        self.record = os.path.join(sandbox.root, f"notifications-{uuid.uuid4().hex}.jsonl")
        self.process = subprocess.Popen([recorder, self.record] + (["--markup"] if markup else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        if not ready or self.process.stdout.readline() != "ready\n":
            self.stop()
            raise AssertionError("the notification service did not start")

    def shown(self):
        """Every message shown so far, in order, as dicts (id, summary, body, actions, ...)."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def titles(self):
        return [n["summary"] for n in self.shown()]

    def wait_for(self, title, timeout=15):
        """The first message with this title, once it has been shown."""
        return wait_for(lambda: next((n for n in self.shown() if n["summary"] == title), None),
                        timeout, f'the notification "{title}"')

    def click(self, notification):
        """The user clicks the message."""
        self.process.stdin.write(f"click {notification['id']}\n")
        self.process.stdin.flush()

    def stop(self):
        end_service(self.process)


def tray_picture(build_dir, name):
    """resources/icons/NAME of the build in BUILD_DIR as the item carries it: 32-bit ARGB in
    network order. Reads the pictures scripts/make-icons writes (8-bit RGBA, rows unfiltered)."""
    with open(os.path.join(build_dir, "resources", "icons", name), "rb") as f:
        data = f.read()
    at, idat, width = 8, b"", 0
    while at < len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if tag == b"IHDR":
            width = struct.unpack(">I", body[:4])[0]
        elif tag == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    argb = bytearray()
    for row in range(len(raw) // stride):
        line = raw[row * stride:(row + 1) * stride]
        assert line[0] == 0, f"{name}: a filtered row"
        for i in range(1, stride, 4):
            argb += bytes([line[i + 3], line[i], line[i + 1], line[i + 2]])
    return bytes(argb)


def item_pixmap(desktop, item, name="IconPixmap"):
    """The pixels of the item's first pixmap of property NAME."""
    found = re.search(r"\[byte ([^\]]*)\]", desktop.item_property(item, name))
    return bytes(int(b, 16) for b in found.group(1).split(", ")) if found else b""


def item_status(desktop, item):
    """The item's Status: Active, or NeedsAttention."""
    return re.search(r"<'([^']*)'>", desktop.item_property(item, "Status")).group(1)


class DesktopCase(unittest.TestCase):
    """A test on a user's desktop: a sandbox, a tray host and a notification service."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)
