"""Whole-program test harness for marlox-server.

Starts the real executable in a temporary working folder, inside a private network namespace
(``unshare -n``, with ``lo`` brought up, so port 3334 and any multicast stay inside it), with
a given config.ini and language folder; captures its standard output; stops it with a signal
and returns its exit code. Clients reach the server through ``socket_in_netns`` or
``run_in_netns`` (commands such as curl run inside the same namespace).

Only the Python 3 standard library is used.
"""

import base64
import ctypes
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BOM = b"\xef\xbb\xbf"
# The exit status of a suite that skipped a test; CTest reports it as skipped
# (SKIP_RETURN_CODE of marlox_program_test), never as passed.
SKIPPED = 77
CLONE_NEWNET = 0x40000000


def sanitizer_build():
    """The sanitizer of the build that runs this test: "", "address" or "thread". A heavy workload
    runs whole in the release build and smaller under a sanitizer, which is several times slower."""
    return os.environ.get("MARLOX_BUILD_SANITIZE", "")


def quote_value(value):
    """The written form of a string value: double quotes, inner quotes escaped, and one extra
    space before the closing quote when the value ends with a backslash (and spaces)."""
    text = value.replace('"', '\\"')
    if value.rstrip(" ").endswith("\\"):
        text += " "
    return '"' + text + '"'


def config_text(sections):
    """config.ini bytes as the server writes them: byte-order mark, CR LF line ends.

    ``sections`` is a list of (name, entries) pairs or a dict; entries is a list of (key, value)
    pairs or a dict. An int value is written as key=value, a str value as key= "value".
    The "General" section comes first, as the server writes it, unless given explicitly."""
    items = list(sections.items()) if isinstance(sections, dict) else list(sections)
    if not any(name == "General" for name, _ in items):
        items.insert(0, ("General", []))
    lines = []
    for name, entries in items:
        lines.append("[%s]" % name)
        pairs = entries.items() if isinstance(entries, dict) else entries
        for key, value in pairs:
            if isinstance(value, bool) or not isinstance(value, int):
                lines.append("%s= %s" % (key, quote_value(str(value))))
            else:
                lines.append("%s=%d" % (key, value))
    return BOM + "".join(line + "\r\n" for line in lines).encode("utf-8")


def listener_config(redirect_if_igd=0, **keys):
    """A config.ini with the HTTP listener section; RedirectIfIGD=0 by default so that no UPnP
    discovery is ever attempted. Extra keys go into [HTTPListener]."""
    entries = [("RedirectIfIGD", redirect_if_igd)] + list(keys.items())
    return config_text([("HTTPListener", entries)])


def md5(text):
    """The Password value of a user: the MD5 of the password in upper-case hexadecimal."""
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


def password_digest_matches(stored, password):
    """True when stored, a config.ini password text in the server's salted form
    (pbkdf2-sha256$ITERATIONS$SALT$HASH), is the digest of password."""
    parts = stored.split("$")
    if len(parts) != 4 or parts[0] != "pbkdf2-sha256":
        return False
    derived = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(parts[2]), int(parts[1]))
    return derived.hex() == parts[3]


def stored_password(config_text_, section):
    """The Password value of config.ini's section (text), or None."""
    match = re.search(r"\[%s\]\r\n(?:[^\[][^\r]*\r\n)*?Password= \"([^\"]*)\"" % re.escape(section), config_text_)
    return match.group(1) if match else None


def basic(user, password):
    """The header line of HTTP Basic authentication."""
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def user_section(display_name, user_name, password_md5="", admin=0, mappings=()):
    """One ("USER=" + display name, entries) pair. ``mappings`` is a list of dicts with the keys
    path, real_path and optionally file_type, inherit, directory_access, file_write, rights (more
    right names allowed explicitly) and delete_without_trash."""
    entries = [("DisplayName", display_name), ("UserName", user_name), ("Password", password_md5)]
    if admin:
        entries.append(("AdminRight", admin))
    for n, mapping in enumerate(mappings, start=1):
        entries.append(("FSysMod_Path_%d" % n, mapping["path"]))
        entries.append(("FSysMod_FileType_%d" % n, mapping.get("file_type", 1)))
        entries.append(("FSysMod_RealPath_path_%d" % n, mapping.get("real_path", "")))
        if mapping.get("inherit", 2) != 2:
            entries.append(("FSysMod_RealPath_inherit_%d" % n, mapping["inherit"]))
        if mapping.get("directory_access"):
            entries.append(("FSysMod_Rights_directory_access_bool_%d" % n, "true"))
        if mapping.get("file_write"):
            entries.append(("FSysMod_Rights_file_write_bool_%d" % n, "true"))
        for name in mapping.get("rights", ()):
            entries.append(("FSysMod_Rights_%s_bool_%d" % (name, n), "true"))
        if mapping.get("delete_without_trash"):
            entries.append(("FSysMod_DeleteWithoutTrash_%d" % n, "true"))
    return ("USER=" + display_name, entries)


# The browser the page tests drive, and the folder of their scripts and npm packages.
CHROMIUM = os.environ.get("MARLOX_CHROMIUM", "/usr/bin/chromium")
PAGES_TESTS = os.path.join(os.environ.get("MARLOX_SOURCE_DIR", os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))), "tests", "pages")


def browser_missing():
    """Why the page tests cannot drive a browser here, or None. The test command installs every
    piece, so a suite that gets a reason fails with it instead of skipping."""
    if shutil.which("node") is None:
        return "node is not installed (scripts/deps.sh --test installs nodejs)"
    version = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout
    if int(version.lstrip("v").split(".")[0] or 0) < 20:
        return "node %s is older than 20, which Playwright needs" % version.strip()
    if not os.access(CHROMIUM, os.X_OK):
        return "%s is not installed (scripts/deps.sh --test installs chromium)" % CHROMIUM
    for package in ("playwright-core", "axe-core"):
        if not os.path.isdir(os.path.join(PAGES_TESTS, "node_modules", package)):
            return "tests/pages/node_modules/%s is missing (scripts/deps.sh --test runs npm ci there)" % package
    return None


FINGERPRINT_LINE = re.compile(r"HTTPS certificate SHA-256 fingerprint: [0-9A-F]{2}(:[0-9A-F]{2}){31}\n")


def without_fingerprint(output):
    """The server's output without the one start line that gives the HTTPS certificate's
    fingerprint (a new certificate, so new digits, in every test folder)."""
    return FINGERPRINT_LINE.sub("", output, count=1)


def listening_lines(port=3334, lan=(), external=""):
    """What the server prints once it listens: the port, the administration address, one line
    per local network address and the internet address when known."""
    suffix = "/" if port == 80 else ":%d/" % port
    admin = "http://localhost%s?action=admin" % suffix
    lines = ["Marlox Server 0.4 is listening on port %d." % port,
             "Administration, on this machine only: " + admin]
    lines += ["Address for your local network: http://%s%s" % (address, suffix) for address in lan]
    if external:
        lines.append("Address from the internet: http://%s%s" % (external, suffix))
    return "".join(line + "\n" for line in lines)


# The session cookie as the server sets it (over TLS with "; Secure" after it).
COOKIE_LINE = re.compile(rb"\r\nSet-Cookie: session=([0-9a-f]{40}); Path=/; HttpOnly; SameSite=Lax(?:; Secure)?\r\n")


class Response:
    """One HTTP answer: the status code, the head as sent (status line to the empty line), the
    headers by lower-case name, and the body."""

    def __init__(self, status, head, headers, body):
        self.status, self.head, self.headers, self.body = status, head, headers, body

    def cookie(self):
        """The session the answer sets, or None."""
        match = COOKIE_LINE.search(self.head)
        return match.group(1).decode() if match else None


class HttpClient:
    """A raw HTTP client on one connection to the server (keep-alive, exact bytes), from a given
    loopback source address, inside the server's network namespace. ``host`` is the Host header
    of ``get``. Tests that need bytes the client would not send use ``send`` and ``sock``."""

    def __init__(self, run, source="127.0.0.1", port=3334, timeout=10.0, host="127.0.0.1:3334"):
        self.sock = run.socket_in_netns()
        self.sock.settimeout(timeout)
        self.timeout = timeout
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.host = host
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def head(self):
        """The head of the next answer: (status, head bytes, headers); nothing of a body is read
        (for HEAD and 304 answers, or before a body read by hand)."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        lines = head[:-4].split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, text = line.partition(b":")
            headers[name.decode().lower()] = text.strip().decode("latin-1")
        return int(lines[0].split()[1]), head, headers

    def response(self):
        """The next answer; its body is Content-Length bytes, or what comes until the server
        ends the connection when the answer has no length."""
        status, head, headers = self.head()
        if status == 204:
            body = b""  # never a body, whatever the headers
        elif "content-length" in headers:
            length = int(headers["content-length"])
            while len(self.buffer) < length:
                self._fill()
            body, self.buffer = self.buffer[:length], self.buffer[length:]
        else:
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            body, self.buffer = self.buffer, b""
        return Response(status, head, headers, body)

    def exchange(self, request):
        """Sends the request bytes and returns the answer."""
        self.send(request)
        return self.response()

    def get(self, target, headers=(), method="GET"):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + self.host] + list(headers)
        return self.exchange(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def closed(self, timeout=10.0):
        """True when the server ends the connection (end of stream or reset) without sending
        another byte; False when a byte comes or the connection stays open for timeout."""
        if self.buffer:
            return False
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(self.timeout)

    def nothing_more(self, wait=0.3):
        """True when no further byte arrives within wait on a connection that stays open."""
        if self.buffer:
            return False
        self.sock.settimeout(wait)
        try:
            self.sock.recv(1)  # a byte, or the end of the connection
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(self.timeout)


def read_to_end(sock, limit=30.0):
    """Bytes until the server ends the connection (None when it did not within limit)."""
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                return data
            data += piece
    except ConnectionResetError:
        return data
    except socket.timeout:
        return None


def _signal_mask(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    return 0


class MarloxServer:
    """One run of marlox-server in a temporary working folder.

    server: path of the executable. args: command-line arguments. config: bytes or str for
    config.ini (None: no file). language_dir: a folder copied as language/ (None: none).
    env: extra environment variables. The temporary folder is removed by cleanup() (or at the
    end of a with block) unless keep=True."""

    def __init__(self, server, args=(), config=None, language_dir=None, env=None, keep=False,
                 netns_setup="", mount_namespace=False):
        self.server = os.path.realpath(server)
        self.args = list(args)
        # Shell commands run inside the new namespace before the server (as root), for
        # example to add a dummy interface with a local network address.
        self.netns_setup = netns_setup
        # A mount namespace of its own too (unshare -m): mounts made by netns_setup (a tmpfs)
        # are seen only by the server; the test reads them through /proc/PID/root.
        self.mount_namespace = mount_namespace
        self.workdir = tempfile.mkdtemp(prefix="marlox-it-")
        self.keep = keep
        self.process = None
        self.returncode = None
        self._output_file = tempfile.TemporaryFile()
        if config is not None:
            self.write_config(config)
        if language_dir is not None:
            shutil.copytree(language_dir, os.path.join(self.workdir, "language"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        # English reports unless a test asks otherwise; no tracing; no service manager.
        self.env.update({"LANG": "C", "MARLOX_TRACE": "0"})
        # No desktop either (no tray icon) unless a test gives a display.
        for name in ("NOTIFY_SOCKET", "INVOCATION_ID", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        # The home trash (deleted files) goes into the temporary folder, never into the account's
        # own: each server has its own, and no test touches the real one.
        os.makedirs(self.path("data"))
        self.env["XDG_DATA_HOME"] = self.path("data")
        # systemd units go into the temporary folder, never into /etc/systemd/system.
        os.makedirs(self.path("units"))
        self.env.setdefault("MARLOX_UNIT_DIR", self.path("units"))
        # --install never creates an account on the real system: the useradd found first in
        # PATH refuses.
        self.guard = tempfile.mkdtemp(prefix="marlox-guard-")
        with open(os.path.join(self.guard, "useradd"), "w") as guard:
            guard.write("#!/bin/sh\necho 'useradd refused by the test harness' >&2\nexit 1\n")
        os.chmod(os.path.join(self.guard, "useradd"), 0o755)
        if env:
            self.env.update(env)
        self.env["PATH"] = self.guard + os.pathsep + self.env.get("PATH", os.defpath)

    # -- files of the working folder -------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.workdir, *parts)

    def write_config(self, content):
        data = content.encode("utf-8") if isinstance(content, str) else content
        with open(self.path("config.ini"), "wb") as out:
            out.write(data)

    def read_config(self):
        with open(self.path("config.ini"), "rb") as data:
            return data.read()

    # -- process ---------------------------------------------------------------------------
    def command(self):
        unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-r", "-n"]
        if self.mount_namespace:
            unshare.append("-m")
        # unshare and sh both exec: the process started is the server itself.
        setup = "ip link set lo up && " + (self.netns_setup + " && " if self.netns_setup else "")
        return unshare + ["sh", "-c", setup + 'exec "$0" "$@"', self.server] + self.args

    def start(self):
        self.process = subprocess.Popen(
            self.command(), cwd=self.workdir, env=self.env, stdin=subprocess.DEVNULL,
            stdout=self._output_file, stderr=subprocess.STDOUT)
        return self

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_ready(self, timeout=10.0):
        """Waits until the server process (not unshare or sh any more) handles SIGTERM and
        ignores SIGINT, so that signals sent afterwards meet its own handlers. Returns False
        when it ended or the time ran out."""
        deadline = time.monotonic() + timeout
        term = 1 << (signal.SIGTERM - 1)
        interrupt = 1 << (signal.SIGINT - 1)
        while time.monotonic() < deadline:
            if not self.running():
                return False
            try:
                exe = os.readlink("/proc/%d/exe" % self.pid)
                if exe == self.server and _signal_mask(self.pid, "SigCgt") & term \
                        and _signal_mask(self.pid, "SigIgn") & interrupt:
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def send(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def wait(self, timeout=20.0):
        """Waits for the end; returns the exit code (a signal gives -signal), None on time-out."""
        try:
            self.returncode = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        """Sends sig and returns the exit code; kills the server if it does not end in time
        (and returns None)."""
        self.send(sig)
        code = self.wait(timeout)
        if code is None:
            self.process.kill()
            self.process.wait()
        return code

    def run(self, timeout=20.0):
        """Runs to its own end (for one-shot command lines); returns the exit code, None when
        it had to be killed."""
        self.start()
        code = self.wait(timeout)
        if code is None:
            self.process.kill()
            self.process.wait()
        return code

    def output(self):
        # The server writes through the same open file (so the same file offset): a seek here
        # would move its next write back over what it wrote. pread leaves the offset alone.
        fd = self._output_file.fileno()
        data = b""
        while True:
            chunk = os.pread(fd, 1 << 16, len(data))
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", errors="replace")

    def wait_for_output(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if not self.running():
                return text in self.output()
            time.sleep(0.02)
        return False

    # -- clients inside the server's network namespace -----------------------------------
    def netns_path(self):
        return "/proc/%d/ns/net" % self.pid

    def socket_in_netns(self, family=socket.AF_INET, kind=socket.SOCK_STREAM):
        """A socket created inside the server's network namespace (it stays there)."""
        result = {}

        def make():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                fd = os.open(self.netns_path(), os.O_RDONLY)
                try:
                    if libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns failed")
                finally:
                    os.close(fd)
                result["socket"] = socket.socket(family, kind)
            except Exception as error:  # reported in the calling thread
                result["error"] = error

        # setns changes only the calling thread, which ends right after.
        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["socket"]

    def connect(self, port=3334, timeout=5.0):
        sock = self.socket_in_netns()
        sock.settimeout(timeout)
        try:
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            raise
        return sock

    def wait_for_port(self, port=3334, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.running():
            try:
                self.connect(port, timeout=1.0).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def run_in_netns(self, argv, timeout=30.0, **kwargs):
        """Runs a client command (curl, unzip, ...) inside the server's network namespace."""
        return subprocess.run(["nsenter", "--net=" + self.netns_path()] + list(argv),
                              timeout=timeout, capture_output=True, **kwargs)

    # -- end -------------------------------------------------------------------------------
    def cleanup(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        self._output_file.close()
        shutil.rmtree(self.guard, ignore_errors=True)
        if not self.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False


# What a sanitizer or UndefinedBehaviorSanitizer writes when it finds something.
SANITIZER_REPORTS = ("Sanitizer", "runtime error")


class ServerTestCase(unittest.TestCase):
    """Tests that run the server: ``start_server`` starts it under ``unshare -n`` in a
    temporary folder and waits for its port; at the end of the test the server is stopped and
    must end with 0, and no sanitizer may have reported anything."""

    def start_server(self, server, config, server_class=MarloxServer, **kwargs):
        run = server_class(server, config=config, **kwargs)
        self.addCleanup(run.cleanup)
        self.addCleanup(self.stop_cleanly, run)
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())
        return run

    def stop_cleanly(self, run):
        """Stops the server with SIGTERM (when it still runs): its exit code must be 0 and its
        output free of sanitizer reports."""
        code = run.stop()
        output = run.output()
        self.assertEqual(code, 0, output[-4000:])
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, output)

def main(module):
    """Runs a suite's tests: ``suite.py PATH-OF-marlox-server [unittest options]``. The path
    becomes ``module.SERVER``. Exits with 1 when a test failed, with SKIPPED when one was skipped
    or none ran, and with 0 only when every test ran and passed."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH-OF-marlox-server [unittest options]" % os.path.basename(sys.argv[0]))
    module.SERVER = os.path.realpath(sys.argv.pop(1))
    result = unittest.main(module="__main__", exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped or result.testsRun == 0:
        print("%d skipped of %d: the suite did not run whole" % (len(result.skipped), result.testsRun))
        sys.exit(SKIPPED)
    sys.exit(0)
