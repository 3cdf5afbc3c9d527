"""Whole-program tests of the systemd service: the notify datagrams on a test NOTIFY_SOCKET, the
unit that --install writes (checked by systemd-analyze verify), the service account (created
with useradd inside a private mount namespace whose /etc is a copy, so the real system is never
touched), and the refusals of --install.
Usage: test_service.py PATH-OF-marlox-server [unittest options]."""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, listener_config, main  # noqa: E402

SERVER = None
ADMIN = "http://localhost:3334/?action=admin"


class NotifySocket:
    """The datagram socket systemd would listen on (NOTIFY_SOCKET)."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=15.0):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class ServiceTest(unittest.TestCase):
    def server(self, *args, **kwargs):
        run = MarloxServer(SERVER, args=args, **kwargs)
        self.addCleanup(run.cleanup)
        return run

    def install(self, *args):
        """Runs --install with the arguments; returns (run, exit code, unit text or None)."""
        run = self.server("-i", *args)
        code = run.run()
        unit = run.path("units", "marlox-server.service")
        text = None
        if os.path.exists(unit):
            with open(unit) as data:
                text = data.read()
        return run, code, text

    def notify_socket(self, folder):
        notify = NotifySocket(folder)
        self.addCleanup(notify.close)
        return notify

    # -- states ------------------------------------------------------------------------------
    def test_notify_datagrams_in_order_and_ready_only_once_the_listener_accepts(self):
        installed, code, unit = self.install("-u", "nobody")
        self.assertEqual(code, 0, installed.output())
        self.assertIsNotNone(unit, installed.output())
        run = self.server("-s", config=listener_config())
        notify = self.notify_socket(run.workdir)
        run.env.update({"MARLOX_UNIT_DIR": installed.path("units"), "NOTIFY_SOCKET": notify.path})
        run.start()
        self.assertEqual(notify.next(), "STATUS=Starting", run.output())
        ready = notify.next()
        self.assertEqual(ready, "READY=1\nSTATUS=Listening on port 3334; administration on this machine: " + ADMIN,
                         run.output())
        # READY=1 came after the listener took its port: a client gets in at once.
        run.connect(timeout=2.0).close()
        self.assertTrue(run.wait_ready(), run.output())
        run.send(15)
        self.assertEqual(notify.next(), "STOPPING=1\nSTATUS=Stopping: writing config.ini and closing the connections")
        self.assertEqual(notify.next(), "STATUS=Stopped")
        self.assertEqual(run.wait(), 0, run.output())
        self.assertIsNone(notify.next(timeout=0.5))
        self.assertTrue(os.path.exists(run.path("config.ini")))
        # The service's console (the journal) names the addresses as a console run does.
        self.assertIn("Administration, on this machine only: " + ADMIN + "\n", run.output())

    def test_a_service_that_cannot_listen_never_says_ready(self):
        installed, code, _ = self.install("-u", "nobody")
        self.assertEqual(code, 0, installed.output())
        # Another program holds port 3334 in the server's namespace (it ends by itself).
        holder = ("python3 -c 'import socket,time;s=socket.socket();s.bind((\"0.0.0.0\",3334));s.listen();"
                  "time.sleep(20)' & for i in $(seq 50); do ss -Hltn 'sport = :3334' | grep -q . && break; "
                  "sleep 0.1; done; true")
        run = self.server("-s", config=listener_config(), netns_setup=holder)
        notify = self.notify_socket(run.workdir)
        run.env.update({"MARLOX_UNIT_DIR": installed.path("units"), "NOTIFY_SOCKET": notify.path})
        run.start()
        states = []
        for _ in range(3):
            states.append(notify.next())
        self.assertEqual(states, ["STATUS=Starting",
                                  "STATUS=Cannot listen on port 3334 (in use by another program?); stopping",
                                  "STATUS=Stopped"], run.output())
        self.assertEqual(run.wait(), 0, run.output())
        self.assertIsNone(notify.next(timeout=0.5))

    # -- the unit ----------------------------------------------------------------------------
    def test_the_unit_is_accepted_by_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze is missing (bash scripts/deps.sh --test installs it)")
        # An ordinary system account ("nobody" would draw systemd's warning that it is shared).
        group = subprocess.run(["id", "-gn", "daemon"], capture_output=True, text=True).stdout.strip()
        run, code, unit = self.install("-u", "daemon", "-w", "/srv/Family Photos", "-w", "/home/ann/Music")
        self.assertEqual(code, 0)
        self.assertEqual(run.output(), "")
        lines = unit.splitlines()
        for line in ("ExecStart=%s -s" % os.path.realpath(SERVER), "Type=notify", "User=daemon", "Group=" + group,
                     "WorkingDirectory=/var/lib/marlox-server", "StateDirectory=marlox-server",
                     "SyslogIdentifier=DravoFTP", "NoNewPrivileges=yes", "ProtectSystem=strict",
                     "ProtectHome=read-only", "PrivateTmp=yes", "ReadWritePaths=-/srv -/mnt -/media",
                     'ReadWritePaths="-/srv/Family Photos"', "ReadWritePaths=-/home/ann/Music"):
            self.assertIn(line, lines)
        result = subprocess.run([analyze, "verify", run.path("units", "marlox-server.service")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Complaints about other units of the machine are not ours; none may name this one.
        self.assertNotIn("marlox-server.service", result.stdout + result.stderr)

    def test_install_refuses_root_unknown_accounts_and_relative_folders(self):
        cases = [
            (["-u", "root"], "The service does not run as root (root): name an unprivileged account with --user.\n"),
            (["-u", "no-such-account-4711"],
             "The account no-such-account-4711 does not exist: the service is not installed.\n"),
            (["-u", "nobody", "-w", "relative/folder"],
             "Not an absolute folder path: relative/folder: the service is not installed.\n"),
        ]
        for args, message in cases:
            run, code, unit = self.install(*args)
            self.assertEqual(code, 0, args)  # --install ends with 0 whatever its result
            self.assertEqual(run.output(), message, args)
            self.assertIsNone(unit, args)

    def test_a_failed_account_creation_installs_nothing(self):
        # The harness's useradd refuses, as a real one does without the right to write /etc.
        self.assertRaises(KeyError, pwd.getpwnam, "marlox-server")
        run, code, unit = self.install()
        self.assertEqual(code, 0)
        self.assertEqual(run.output(), "useradd refused by the test harness\n"
                                       "The system account marlox-server could not be created (useradd failed): "
                                       "the service is not installed.\n")
        self.assertIsNone(unit)

    def test_install_creates_the_system_account_once(self):
        """useradd runs inside a private mount namespace whose /etc is a copy of the real one."""
        with open("/etc/passwd", "rb") as data:
            real_passwd = data.read()
        work = tempfile.mkdtemp(prefix="marlox-account-")
        self.addCleanup(shutil.rmtree, work, True)
        for folder in ("etc", "log", "units"):
            os.mkdir(os.path.join(work, folder))
        script = ('set -e; mount --make-rprivate /; cp -a /etc/. "$W/etc/"; '
                  'mount --bind "$W/etc" /etc; mount --bind "$W/log" /var/log; '
                  '"$S" -i; "$S" -i')
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
        env.update({"W": work, "S": os.path.realpath(SERVER), "LANG": "C",
                    "MARLOX_UNIT_DIR": os.path.join(work, "units")})
        result = subprocess.run(["unshare", "-m", "-n", "sh", "-c", script], cwd=work, env=env,
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        with open(os.path.join(work, "etc", "passwd")) as data:
            entries = [line.split(":") for line in data.read().splitlines() if line.startswith("marlox-server:")]
        self.assertEqual(len(entries), 1, entries)  # the second --install found it
        _, _, uid, gid, comment, home, shell = entries[0]
        self.assertTrue(0 < int(uid) < 1000, uid)  # a system account, never root
        self.assertEqual((comment, home, shell), ("Marlox Server", "/var/lib/marlox-server", "/usr/sbin/nologin"))
        with open(os.path.join(work, "etc", "group")) as data:
            groups = [line.split(":") for line in data.read().splitlines() if line.startswith("marlox-server:")]
        self.assertEqual(len(groups), 1)
        self.assertEqual(groups[0][2], gid)
        with open(os.path.join(work, "units", "marlox-server.service")) as data:
            lines = data.read().splitlines()
        self.assertIn("User=marlox-server", lines)
        self.assertIn("Group=marlox-server", lines)
        # The real system is untouched.
        with open("/etc/passwd", "rb") as data:
            self.assertEqual(data.read(), real_passwd)
        with self.assertRaises(KeyError):
            pwd.getpwnam("marlox-server")


if __name__ == "__main__":
    main(sys.modules[__name__])
