"""A user's tray as a window onto the service, as root, as a member of the service's group and
as another user: Restart Server is the service's restart command for root and the member and
greyed out for the other; Show Log opens the service's log for whoever may read it and tells the
others where it is and who may read it.

Run by window-rights.sh, as the user, on a session bus of the user's own:
  python3 test_window_rights.py BUILD_DIR root|member|other SERVICE_PID SERVICE_LOG
"""

import os
import sys
import unittest

from zivuzi_e2e import Desktop, NotificationService, Program, Sandbox, wait_for

BUILD_DIR = ROLE = SERVICE_PID = SERVICE_LOG = None
# Who may read the log, as a user who cannot is told: a member sees the file itself, which only
# its owner reads; another user sees only the folder, which lets the group in.
READERS = {
    "member": "root",
    "other": "root (and members of the group kestrova-zivuzi, where the log itself lets them)",
}


def service_servers(sandbox):
    """The service's servers: processes named hublet whose parent is the service (another
    user's, so only what /proc/PID/stat tells every user)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                name, rest = f.read().split(" (", 1)[1].rsplit(") ", 1)
        except OSError:
            continue
        fields = rest.split()
        if name == "hublet" and fields[0] != "Z" and int(fields[1]) == SERVICE_PID:
            found.append(int(pid))
    return found


class Window(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)
        self.desktop = Desktop()
        self.notifications = NotificationService(self.sandbox)
        self.addCleanup(self.notifications.stop)
        self.program = Program(self.sandbox, os.path.join(BUILD_DIR, "zivuzi"))
        self.addCleanup(self.program.kill)
        self.item = self.desktop.wait_for_item()
        wait_for(lambda: self.desktop.status(self.item) == "Running", 10, "Running in the window")

    def entry(self, label):
        return next(p for _, p in self.desktop.open_menu(self.item) if p["label"] == label)

    def test_restart_server_and_show_log_follow_the_users_rights(self):
        may_command = ROLE in ("root", "member")
        # The window learns the user's rights from the service's hello.
        wait_for(lambda: self.entry("Restart Server")["enabled"] == may_command, 5,
                 f"Restart Server {'enabled' if may_command else 'greyed out'}")
        [before] = service_servers(self.sandbox)
        if may_command:
            self.desktop.click(self.item, "Restart Server")
            wait_for(lambda: service_servers(self.sandbox) not in ([], [before]), 15,
                     "the service's restarted server")
            wait_for(lambda: self.desktop.status(self.item) == "Running", 15, "Running again")
        self.assertEqual(len(service_servers(self.sandbox)), 1)
        self.assertEqual(self.sandbox.pids("hublet"), [], "a window starts no server")

        # Show Log: the operating system says whether this user may read the service's log.
        self.desktop.click(self.item, "Show Log")
        if os.access(SERVICE_LOG, os.R_OK):
            try:
                wait_for(lambda: self.sandbox.opened(), 5, "the opener")
            except AssertionError:
                raise AssertionError(f"nothing opened; told: {self.notifications.shown()}")
            self.assertEqual(self.sandbox.opened(), ["file://" + SERVICE_LOG])
        else:
            told = self.notifications.wait_for("The service's log", 5)
            self.assertEqual(told["body"],
                             f"The service keeps its log in {SERVICE_LOG}; {READERS[ROLE]} may "
                             "read it.")
            self.assertEqual(self.sandbox.opened(), [])

        self.desktop.click(self.item, "Quit")
        self.assertEqual(self.program.wait(10), 0)
        self.assertEqual(len(service_servers(self.sandbox)), 1, "the service's server runs on")


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    ROLE = sys.argv.pop(1)
    SERVICE_PID = int(sys.argv.pop(1))
    SERVICE_LOG = sys.argv.pop(1)
    unittest.main(verbosity=2)
