"""Whole-program tests of the application's defences against hostile clients: the Host and
Origin checks of the administration and of uploads, the throttling of failed sign-ins, upload
modes and left-over temporary files, the headers of user files, ZIP walks over folder cycles and
".." names, and the checks of settings, user fields and saves. Each starts the real server under
unshare -n (RedirectIfIGD=0). Usage: test_hardening_app.py PATH-OF-marlox-server [unittest options]."""

import fcntl
import io
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import (  # noqa: E402
    Answer, Client, completefileinfo, envelope, result_of, serversettings, userinfo, users_of, value)
from marlox_harness import basic, md5, ServerTestCase, config_text, main, user_section  # noqa: E402

SERVER = None
TEMPORARY_PREFIX = ".marlox-upload-"


def multipart_body(boundary, filename, data):
    return (b"--" + boundary + b"\r\n"
            + b'Content-Disposition: form-data; name="file"; filename="' + filename + b'"\r\n'
            + b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + boundary + b"--\r\n")


def upload_request(path, data, headers=(), host="127.0.0.1:3334"):
    boundary = b"----hardening"
    body = multipart_body(boundary, os.path.basename(path).encode(), data)
    lines = ["POST %s HTTP/1.1" % path] + (["Host: " + host] if host else []) + list(headers) + [
        "Content-Type: multipart/form-data; boundary=" + boundary.decode(), "Content-Length: %d" % len(body)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def soap_with_host(operation, children="", host="127.0.0.1:3334", headers=()):
    body = envelope(operation, children)
    lines = ["POST / HTTP/1.1", "Host: " + host, "Content-Type: text/xml; charset=utf-8", 'SOAPAction: ""',
             "Content-Length: %d" % len(body)] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def decode_chunked(data):
    out = b""
    while True:
        line, _, rest = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out
        out += rest[:size]
        data = rest[size + 2:]


class HardeningTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-hard-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        self.write("file.txt", b"shared file")
        self.write("page.html", b"<script>parent.location='x'</script>")
        self.write("sub/deep.txt", b"deep")

    def write(self, relative, data):
        with open(os.path.join(self.share, relative), "wb") as out:
            out.write(data)

    def read(self, relative):
        with open(os.path.join(self.share, relative), "rb") as data:
            return data.read()

    def guest(self, **mapping):
        entry = {"path": "/Share", "real_path": self.share, "inherit": 0, "directory_access": True,
                 "file_write": True}
        entry.update(mapping)
        return user_section("Guest", "", mappings=[entry])

    def start(self, sections=(), listener=(), run=None):
        if run is None:
            sections = list(sections) + [("HTTPListener", [("RedirectIfIGD", 0)] + list(listener))]
            return self.start_server(SERVER, config_text(sections))
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())
        return run

    def stop(self, run):
        self.assertEqual(run.stop(), 0, run.output()[-3000:])

    def client(self, run, source="127.0.0.1", cookie=None):
        client = Client(run, source, cookie=cookie)
        self.addCleanup(client.close)
        return client

    def exchange(self, run, raw, source="127.0.0.1"):
        """One request on a new connection, closed after the answer; the answer."""
        client = Client(run, source)
        try:
            return client.exchange(raw)
        finally:
            client.close()

    def get(self, run, target, headers=(), source="127.0.0.1", host="127.0.0.1:3334"):
        lines = ["GET %s HTTP/1.1" % target, "Host: " + host] + list(headers)
        return self.exchange(run, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), source)

    def soap(self, run, operation, children="", host="127.0.0.1:3334", headers=()):
        response = self.exchange(run, soap_with_host(operation, children, host, headers))
        return Answer(response) if response.body else response


class OriginTest(HardeningTest):
    def test_rebinding_host_is_refused_for_administration_but_not_for_browsing(self):
        run = self.start([self.guest()], [("ServerNames", "home.example.net nas.lan")])
        before = run.read_config()
        for host in ("evil.example:3334", "127.0.0.1.evil.example:3334", "localhost.evil.example"):
            with self.subTest(host=host):
                self.assertEqual(self.get(run, "/?action=admin", host=host).status, 403)
                # The campaign's attack: map the host's "/" for the anonymous user, then save.
                answer = self.soap(run, "AddFileSystemModification", value("userid", 0) + value("path", "/")
                                   + completefileinfo("//", [1] * 11 + [0] * 4, 0), host=host)
                self.assertEqual(answer.status, 403)
                self.assertEqual(self.soap(run, "SaveSettings", host=host).status, 403)
                self.assertEqual(self.soap(run, "AddUser", host=host).status, 403)
                # Browsing and downloads keep any Host.
                download = self.get(run, "/Share/file.txt", host=host)
                self.assertEqual((download.status, download.body), (200, b"shared file"))
                listing = self.soap(run, "GetFileListing", value("path", "/Share"), host=host)
                self.assertEqual(listing.status, 200)
        # Nothing was added, and the server's own names still administer.
        users = users_of(self.soap(run, "ListUsers"))
        self.assertEqual([u["displayname"] for u in users], ["Guest"])
        for host in ("127.0.0.1:3334", "localhost:3334", "[::1]:3334", os.uname().nodename + ":3334",
                     "home.example.net:3334", "NAS.lan"):
            with self.subTest(host=host):
                self.assertEqual(self.get(run, "/?action=admin", host=host).status, 200)
        self.assertEqual(self.get(run, "/?action=admin", ["Origin: http://localhost:3334"],
                                  host="localhost:3334").status, 200)
        self.assertEqual(self.get(run, "/?action=admin", ["Origin: http://evil.example"]).status, 403)
        # Neither the live tree nor config.ini changed: the host's files stay out of reach.
        self.assertEqual(self.get(run, "/etc/hostname").status, 404)
        self.assertEqual(run.read_config(), before)
        self.stop(run)

    def test_foreign_origin_upload_is_refused_and_own_pages_upload(self):
        run = self.start([self.guest()])
        refused = [
            (["Origin: http://evil.example"], "127.0.0.1:3334"),
            (["Origin: null"], "127.0.0.1:3334"),                     # a sandboxed page
            (["Origin: http://127.0.0.1:3335"], "127.0.0.1:3334"),    # another port
            ([], "evil.example:3334"),                                # rebinding, no Origin
        ]
        for headers, host in refused:
            with self.subTest(headers=headers, host=host):
                answer = self.exchange(run, upload_request("/Share/x.txt", b"attack", headers, host))
                self.assertEqual(answer.status, 403)
                self.assertEqual(answer.headers.get("connection"), "close")
                self.assertFalse(os.path.exists(os.path.join(self.share, "x.txt")))
        answer = self.exchange(run, upload_request("/Share/x.txt", b"mine", ["Origin: http://127.0.0.1:3334"]))
        self.assertEqual(answer.status, 200)
        self.assertEqual(self.read("x.txt"), b"mine")
        answer = self.exchange(run, upload_request("/Share/y.txt", b"tool"))  # no Origin: a program
        self.assertEqual(answer.status, 200)
        self.assertEqual(self.read("y.txt"), b"tool")
        self.stop(run)


class SignInThrottleTest(HardeningTest):
    def test_failed_sign_ins_are_throttled_per_client(self):
        ann = user_section("Ann", "ann", md5("right"), mappings=[
            {"path": "/", "real_path": "", "inherit": 1},
            {"path": "/Mine", "real_path": self.share, "inherit": 0, "directory_access": True}])
        run = self.start([ann])

        def attempt(password, source="127.0.0.1"):
            return self.get(run, "/Mine/file.txt", [basic("ann", password)], source)

        # A flood of wrong passwords from one address, bounded in count and time: only five
        # are looked at before the address has to wait.
        checked = 0
        first_refusal = None
        deadline = time.monotonic() + 5
        for i in range(300):
            if time.monotonic() > deadline:
                break
            answer = attempt("guess%d" % i)
            if answer.status == 429:
                first_refusal = first_refusal or answer
            else:
                self.assertEqual(answer.status, 404)
                checked += 1
        self.assertIsNotNone(first_refusal)
        self.assertEqual(first_refusal.headers.get("connection"), "close")
        self.assertGreaterEqual(int(first_refusal.headers["retry-after"]), 1)
        # Waits grow: each further failure after a wait doubles it (bounded: a few rounds; on a
        # loaded machine the flood above may have made only the free failures).
        for i in range(12):
            answer = attempt("again%d" % i)
            if answer.status == 429 and int(answer.headers["retry-after"]) >= 4:
                break
            if answer.status == 429:
                time.sleep(int(answer.headers["retry-after"]) + 0.1)
            else:
                checked += 1
        self.assertEqual(answer.status, 429)
        wait = int(answer.headers["retry-after"])
        self.assertGreaterEqual(wait, 4)
        self.assertLessEqual(checked, 10)
        # While the address waits even the right password is not looked at ...
        self.assertEqual(attempt("right").status, 429)
        # ... another client signs in at once, and the waiting address still browses without
        # credentials and can sign out.
        other = attempt("right", source="127.0.0.2")
        self.assertEqual((other.status, other.body), (200, b"shared file"))
        self.assertNotEqual(self.get(run, "/Mine/file.txt").status, 429)
        self.assertNotEqual(self.get(run, "/?action=check_connection", [basic("signout", "signout")]).status, 429)
        # After the wait the right password works again.
        time.sleep(wait + 1)
        answer = attempt("right")
        self.assertEqual((answer.status, answer.body), (200, b"shared file"))
        self.stop(run)


class UploadTest(HardeningTest):
    def test_replaced_setuid_file_gets_a_plain_mode(self):
        run = self.start([self.guest()])
        cases = [("suid.sh", 0o6755, 0o755), ("sticky.txt", 0o1644, 0o644), ("plain.txt", 0o640, 0o640)]
        for name, before, after in cases:
            with self.subTest(name=name):
                path = os.path.join(self.share, name)
                self.write(name, b"old")
                os.chmod(path, before)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), before)
                answer = self.exchange(run, upload_request("/Share/" + name, b"new content"))
                self.assertEqual(answer.status, 200)
                self.assertEqual(self.read(name), b"new content")
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), after)
        self.stop(run)

    def test_temporary_files_left_by_a_killed_upload_are_removed(self):
        run = self.start([self.guest()])
        # An upload cut off by kill -9: its temporary file stays behind.
        client = self.client(run)
        request = upload_request("/Share/big.bin", b"x" * 200000)
        client.sock.sendall(request[:100000])
        deadline = time.monotonic() + 10
        left = []
        while not left and time.monotonic() < deadline:
            left = [n for n in os.listdir(self.share) if n.startswith(TEMPORARY_PREFIX)]
            time.sleep(0.05)
        self.assertEqual(len(left), 1, os.listdir(self.share))
        run.send(signal.SIGKILL)
        run.wait()
        self.assertTrue(os.path.exists(os.path.join(self.share, left[0])))
        # At the next start, the mapped folder loses it at once, and so does a fresh one no upload
        # holds; one whose lock is held (an upload of another process under way), other names and
        # an unmapped subfolder are left alone.
        fresh = TEMPORARY_PREFIX + "00000000000000ff"
        held = TEMPORARY_PREFIX + "00000000000000cc"
        below = os.path.join("sub", TEMPORARY_PREFIX + "00000000000000ee")
        below_fresh = os.path.join("sub", TEMPORARY_PREFIX + "00000000000000dd")
        for name in (fresh, held, below, below_fresh, "note.txt"):
            self.write(name, b"t")
        two_days_ago = time.time() - 2 * 86400
        for name in (below, "note.txt"):
            os.utime(os.path.join(self.share, name), (two_days_ago, two_days_ago))
        with open(os.path.join(self.share, held), "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            self.start(run=run)
            for name in (left[0], fresh):
                self.assertFalse(os.path.exists(os.path.join(self.share, name)), name)
            for name in (held, below, below_fresh, "note.txt"):
                self.assertTrue(os.path.exists(os.path.join(self.share, name)), name)
        # An upload into the subfolder removes the stale one there (the fresh one may belong to
        # an upload that has just begun).
        self.assertEqual(self.exchange(run, upload_request("/Share/sub/new.txt", b"n")).status, 200)
        self.assertFalse(os.path.exists(os.path.join(self.share, below)))
        self.assertTrue(os.path.exists(os.path.join(self.share, below_fresh)))
        self.assertEqual(self.read("sub/new.txt"), b"n")
        self.stop(run)

    def test_a_configuration_save_cut_off_leaves_nothing_after_the_next_start(self):
        run = self.start([self.guest()])
        # A save cut off by kill -9 leaves config.ini.tmp (every digest in it) beside config.ini;
        # so may the writing of a generated key.
        leftovers = ["config.ini.tmp", "marlox-key.pem.tmp", "marlox-cert.pem.tmp"]
        run.send(signal.SIGKILL)
        run.wait()
        for name in leftovers:
            with open(run.path(name), "wb") as out:
                out.write(b"[General]\r\n")
        config = run.read_config()
        self.start(run=run)
        for name in leftovers:
            self.assertFalse(os.path.exists(run.path(name)), name)
        self.assertEqual(run.read_config(), config)
        self.stop(run)


class HeadersTest(HardeningTest):
    def test_user_files_are_sandboxed_and_server_pages_have_their_policy(self):
        run = self.start([self.guest()])
        for target in ("/Share/page.html", "/Share/file.txt"):
            with self.subTest(target=target):
                answer = self.get(run, target)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers.get("x-content-type-options"), "nosniff")
                self.assertEqual(answer.headers.get("content-security-policy"), "sandbox")
                self.assertNotIn("x-frame-options", answer.headers)
                self.assertEqual(answer.headers.get("referrer-policy"), "same-origin")
        # The pages, their files, the sign-in and sign-out pages and refusals: scripts only from
        # the server's files, never framed, the path kept from other sites.
        for target, status in (("/?action=admin", 200), ("/?action=browse", 200), ("/mx-style.css", 200),
                               ("/mx-browse.js", 200), ("/?action=signout", 401), ("/?action=signin", 401),
                               ("/?action=nothing", 404)):
            with self.subTest(target=target):
                answer = self.get(run, target)
                self.assertEqual(answer.status, status, target)
                policy = [d.strip() for d in answer.headers.get("content-security-policy", "").split(";")]
                self.assertIn("script-src 'self'", policy)
                self.assertIn("style-src 'self'", policy)
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("object-src 'none'", policy)
                self.assertNotIn("unsafe-inline", answer.headers["content-security-policy"])
                self.assertNotIn("unsafe-eval", answer.headers["content-security-policy"])
                self.assertEqual(answer.headers.get("x-frame-options"), "DENY")
                self.assertEqual(answer.headers.get("referrer-policy"), "same-origin")
        self.stop(run)


class ZipTest(HardeningTest):
    def zip_of(self, run, names):
        body = "".join("<name>%s</name>" % n for n in names).encode()
        client = self.client(run)
        client.sock.settimeout(15)
        client.sock.sendall(b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                            % len(body) + body)
        data = bytearray()
        deadline = time.monotonic() + 15
        while len(data) < 50 * 1024 * 1024 and time.monotonic() < deadline:
            chunk = client.sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        self.assertLess(len(data), 50 * 1024 * 1024, "the archive does not end")
        head, _, chunked = bytes(data).partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        return zipfile.ZipFile(io.BytesIO(decode_chunked(chunked)))

    def test_folder_linked_to_itself_ends(self):
        os.symlink(".", os.path.join(self.share, "loop1"))
        os.symlink(".", os.path.join(self.share, "loop2"))
        os.symlink("..", os.path.join(self.share, "sub", "up"))
        run = self.start([self.guest()])
        archive = self.zip_of(run, ["/Share"])
        self.assertEqual(sorted(archive.namelist()),
                         ["Share/", "Share/file.txt", "Share/page.html", "Share/sub/", "Share/sub/deep.txt"])
        self.assertIsNone(archive.testzip())
        self.stop(run)

    def test_entry_names_never_climb(self):
        run = self.start([self.guest()])
        archive = self.zip_of(run, ["/Share/sub/..", "/Share/sub/../file.txt", "/Share/./sub/"])
        names = archive.namelist()
        # (Python's reader shows folders with a final "/".)
        self.assertEqual(sorted(names), sorted(["Share/", "Share/file.txt", "Share/page.html", "Share/sub/",
                                                "Share/sub/deep.txt", "file.txt", "sub/", "sub/deep.txt"]))
        for name in names:
            elements = name.rstrip("/").split("/")
            self.assertFalse(name.startswith("/") or ".." in elements or "" in elements, name)
        self.stop(run)


class SettingsTest(HardeningTest):
    def settings_port(self, run):
        answer = self.soap(run, "GetServerSettings")
        return int(answer.element.find("adminPort").text)

    def test_bad_port_and_unreadable_values_get_faults(self):
        run = self.start([self.guest()])
        for port in (-1, 0, 65536, 69536):
            with self.subTest(port=port):
                answer = self.soap(run, "SetServerSettings", serversettings(port))
                self.assertEqual(answer.status, 500)
                self.assertTrue(answer.is_fault())
                self.assertEqual(self.settings_port(run), 3334)
        self.assertEqual(self.soap(run, "SetServerSettings", serversettings(3334, password="p" * 9000)).status, 500)

        client = self.client(run)
        users_of(client.call("ListUsers"))
        bob = result_of(client.call("AddUser"), "AddUser")
        refused = [
            userinfo("D" * 9000, 0, "bob", "pw"),  # the campaign's long display name
            userinfo("Bob", 0, "", "pw"),          # a named user without a user name
            userinfo("Bob", 0, "signout", "pw"),   # the sign-out route's name
            userinfo("Bo\"b", 0, "bob", "pw"),
        ]
        for info in refused:
            with self.subTest(info=info[:200]):
                answer = client.call("ModifyUser", value("userid", bob) + info)
                self.assertEqual(answer.status, 500)
                self.assertTrue(answer.is_fault())
                # The fault ends the connection; the session (with its working copy) goes on.
                client = self.client(run, cookie=client.cookie)
        self.assertEqual(result_of(client.call("ModifyUser", value("userid", bob) + userinfo("Bob", 0, "bob", "pw")),
                                   "ModifyUser"), 0)
        # A host path without its second slash is relative: refused.
        answer = client.call("AddFileSystemModification", value("userid", bob) + value("path", "/T")
                             + completefileinfo("/tmp/x", [0] * 15, 1))
        self.assertEqual(answer.status, 500)
        client = self.client(run, cookie=client.cookie)
        self.assertEqual(result_of(client.call("AddFileSystemModification", value("userid", bob) + value("path", "/T")
                                               + completefileinfo("//" + self.share, [0] * 15, 1)),
                                   "AddFileSystemModification"), 0)
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        self.stop(run)
        # Everything saved reads back at the next start.
        self.start(run=run)
        users = users_of(self.soap(run, "ListUsers"))
        self.assertEqual(sorted((u["displayname"], u["username"]) for u in users), [("Bob", "bob"), ("Guest", "")])
        download = self.get(run, "/T/file.txt", [basic("bob", "pw")])
        self.assertEqual((download.status, download.body), (200, b"shared file"))
        self.stop(run)

    def test_concurrent_saves_all_write_and_a_failed_write_is_a_fault(self):
        run = self.start([self.guest()])
        results = []

        def save():
            try:
                client = Client(run)
                try:
                    results.append(result_of(client.call("SaveSettings"), "SaveSettings"))
                finally:
                    client.close()
            except Exception as error:  # reported below
                results.append(repr(error))

        threads = [threading.Thread(target=save) for _ in range(40)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(results, [0] * 40)
        self.assertIn("[USER=Guest]", run.read_config().decode("utf-8-sig"))
        self.assertFalse(os.path.exists(run.path("config.ini.tmp")))
        # A config.ini that cannot be replaced (a folder stands in its place): a fault.
        saved = run.read_config()
        os.remove(run.path("config.ini"))
        os.makedirs(run.path("config.ini", "inside"))
        answer = self.soap(run, "SaveSettings")
        self.assertEqual(answer.status, 500)
        self.assertTrue(answer.is_fault())
        shutil.rmtree(run.path("config.ini"))
        run.write_config(saved)
        self.assertEqual(result_of(self.soap(run, "SaveSettings"), "SaveSettings"), 0)
        self.stop(run)


if __name__ == "__main__":
    main(sys.modules[__name__])
