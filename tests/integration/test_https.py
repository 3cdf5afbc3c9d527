"""Whole-program test of HTTPS on the listener's own port: the generated certificate, plain and
TLS clients side by side, transfers with curl, the protocol policy, the SOAP client over
https, abrupt resets during handshakes, the redirect setting and a certificate renewed on disk.

Usage: test_https.py PATH-OF-marlox-server
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import CHROMIUM, PAGES_TESTS, MarloxServer, ServerTestCase, browser_missing, config_text, main, user_section  # noqa: E402

SERVER = None
CLIENT_PYTHON = os.environ.get("MARLOX_SOAP_CLIENT_PYTHON", "/usr/bin/python3")
PASSWORD = "pass"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_head(sock, buffer=b""):
    """Reads one answer (Content-Length framed); returns (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise EOFError("closed before an answer")
        buffer += data
    end = buffer.index(b"\r\n\r\n") + 4
    head, buffer = buffer[:end], buffer[end:]
    lines = head[:-4].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(buffer) < length:
        data = sock.recv(65536)
        if not data:
            raise EOFError("closed within the body")
        buffer += data
    return int(lines[0].split()[1]), headers, buffer[:length], buffer[length:]


def openssl_fingerprint(certificate):
    out = subprocess.run(["openssl", "x509", "-in", certificate, "-noout", "-fingerprint", "-sha256"],
                         capture_output=True, check=True).stdout.decode()
    return out.strip().split("=", 1)[1]


def listener_section(config):
    """The [HTTPListener] section of config.ini bytes, as text."""
    text = config.decode("utf-8-sig")
    start = text.index("[HTTPListener]")
    end = text.find("\r\n[", start)
    return text[start:] if end < 0 else text[start:end + 2]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def accept_backlog(pid, port=3334):
    """Connections waiting in the accept queue of the server's listening socket: the receive
    queue of its LISTEN line in the process's /proc/PID/net/tcp."""
    with open("/proc/%d/net/tcp" % pid) as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[1].endswith(":%04X" % port):
                return int(fields[4].split(":")[1], 16)
    return 0


class HttpsTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-https-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        with open(os.path.join(self.share, "small.txt"), "wb") as out:
            out.write(b"small file over tls\n")
        with open(os.path.join(self.share, "sub", "deep.bin"), "wb") as out:
            out.write(os.urandom(300000))
        with open(os.path.join(self.share, "medium.bin"), "wb") as out:
            out.write(os.urandom(3 * 1024 * 1024 + 17))

    def config(self, listener=()):
        sections = [
            user_section("Ann", "ann", md5(PASSWORD), admin=1, mappings=[
                {"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True,
                 "file_write": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)] + list(listener)),
        ]
        return config_text(sections)

    def start(self, listener=(), env=None):
        config = self.config(listener)
        run = self.start_server(SERVER, config, env=env)
        self.assertTrue(run.wait_for_output("SHA-256 fingerprint: "), run.output())
        run.config_written = config
        return run

    def cert(self, run):
        return run.path("marlox-cert.pem")

    def tls_context(self, run):
        context = ssl.create_default_context(cafile=self.cert(run))
        return context

    def tls_connect(self, run, context=None, server_name="localhost", source=None):
        sock = run.socket_in_netns()
        sock.settimeout(10.0)
        if source:
            sock.bind((source, 0))
        sock.connect(("127.0.0.1" if not source else source, 3334))
        return (context or self.tls_context(run)).wrap_socket(sock, server_hostname=server_name)

    def curl(self, run, *args, timeout=120, **kwargs):
        return run.run_in_netns(["curl", "-s", "-S", "--max-time", str(timeout), "--cacert", self.cert(run)] +
                                list(args), timeout=timeout + 30, cwd=self.root, **kwargs)

    # -- certificate ------------------------------------------------------------------------

    def test_generated_certificate_key_mode_fingerprint_and_untouched_config(self):
        run = self.start()
        fingerprint = openssl_fingerprint(self.cert(run))
        self.assertIn("HTTPS certificate SHA-256 fingerprint: " + fingerprint, run.output())
        self.assertEqual(stat.S_IMODE(os.stat(run.path("marlox-key.pem")).st_mode), 0o600)
        text = subprocess.run(["openssl", "x509", "-in", self.cert(run), "-noout", "-text"], capture_output=True,
                              check=True).stdout.decode()
        self.assertIn("prime256v1", text)
        self.assertIn("DNS:localhost", text)
        self.assertIn("IP Address:127.0.0.1", text)
        self.assertIn("DNS:" + socket.gethostname(), text)
        # The server's certificate is the file's (the fingerprint of what a client receives).
        with self.tls_connect(run) as tls:
            der = tls.getpeercert(binary_form=True)
            self.assertEqual(tls.version(), "TLSv1.3")
            self.assertEqual(tls.selected_alpn_protocol(), None)
        self.assertEqual(":".join("%02X" % b for b in hashlib.sha256(der).digest()), fingerprint)
        self.assertEqual(run.stop(), 0, run.output())
        # Nothing written into config.ini for the absent keys: the section is byte-identical, and
        # a file the server wrote itself stays byte-identical through a start with HTTPS.
        self.assertEqual(listener_section(run.read_config()), listener_section(run.config_written))
        written = run.read_config()
        # A second start keeps the certificate.
        again = MarloxServer(SERVER, config=written)
        self.addCleanup(again.cleanup)
        shutil.copy(self.cert(run), again.path("marlox-cert.pem"))
        shutil.copy(run.path("marlox-key.pem"), again.path("marlox-key.pem"))
        again.start()
        self.assertTrue(again.wait_for_output("SHA-256 fingerprint: "), again.output())
        self.assertIn("SHA-256 fingerprint: " + fingerprint, again.output())
        self.assertEqual(again.stop(), 0, again.output())
        self.assertEqual(again.read_config(), written)

    def validity(self, path):
        """The certificate's notBefore and notAfter, in seconds since the epoch."""
        text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-startdate", "-enddate"],
                              capture_output=True, check=True).stdout.decode()
        dates = dict(line.split("=", 1) for line in text.splitlines())
        return ssl.cert_time_to_seconds(dates["notBefore"]), ssl.cert_time_to_seconds(dates["notAfter"])

    def test_generated_certificate_lasts_397_days_and_is_renewed_at_start_when_due(self):
        day = 86400
        run = self.start()
        begins, ends = self.validity(self.cert(run))
        self.assertEqual(ends - begins, 397 * day)
        self.assertLessEqual(begins, time.time())
        self.assertEqual(run.stop(), 0, run.output())
        # Certificates left by an earlier start: one expiring in 20 days and one valid for 826
        # days (an older version's) are made again; one with 100 days left is kept. Each names
        # what the server's namespace has (the host name, localhost and the loopback address),
        # so that only the dates decide.
        for days, due in ((20, True), (826, True), (100, False)):
            again = MarloxServer(SERVER, config=self.config())
            self.addCleanup(again.cleanup)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", again.path("marlox-key.pem"), "-out", again.path("marlox-cert.pem"),
                            "-days", str(days), "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=DNS:localhost,DNS:%s,IP:127.0.0.1" % socket.gethostname()],
                           capture_output=True, check=True)
            old = openssl_fingerprint(again.path("marlox-cert.pem"))
            again.start()
            self.assertTrue(again.wait_for_output("SHA-256 fingerprint: "), again.output())
            now = openssl_fingerprint(again.path("marlox-cert.pem"))
            self.assertIn("SHA-256 fingerprint: " + now, again.output())
            self.assertEqual(now != old, due, days)
            self.assertEqual("HTTPS certificate renewed" in again.output(), due, again.output())
            begins, ends = self.validity(again.path("marlox-cert.pem"))
            self.assertEqual(ends - begins, 397 * day if due else days * day, days)
            if due:
                self.assertEqual(stat.S_IMODE(os.stat(again.path("marlox-key.pem")).st_mode), 0o600)
            self.assertEqual(again.stop(), 0, again.output())

    def test_policy_alpn_and_old_protocols_refused(self):
        run = self.start()
        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(version=version):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(self.cert(run))
                # The client allows the old protocol (its own default would refuse it first).
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
                context.minimum_version = ssl.TLSVersion.TLSv1
                context.maximum_version = version
                with self.assertRaises(ssl.SSLError) as refused:
                    self.tls_connect(run, context).close()
                self.assertIn("PROTOCOL_VERSION", str(refused.exception).upper().replace(" ", "_"))
        # The same client allowed TLS 1.2 gets it, with an AEAD suite and forward secrecy.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.cert(run))
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_alpn_protocols(["h2", "http/1.1"])
        with self.tls_connect(run, context) as tls:
            self.assertEqual(tls.version(), "TLSv1.2")
            self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
            name = tls.cipher()[0]
            self.assertTrue(name.startswith("ECDHE-") and ("GCM" in name or "CHACHA20" in name), name)
        # A TLS 1.2 client offering only non-forward-secret suites is refused.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(self.cert(run))
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-GCM-SHA256:AES256-SHA")
        with self.assertRaises(ssl.SSLError):
            self.tls_connect(run, context).close()
        # Resumption with a ticket.
        context = self.tls_context(run)
        with self.tls_connect(run, context) as tls:
            tls.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(read_head(tls)[0], 200)
            session = tls.session
        self.assertIsNotNone(session)
        sock = run.socket_in_netns()
        sock.settimeout(10)
        sock.connect(("127.0.0.1", 3334))
        with context.wrap_socket(sock, server_hostname="localhost", session=session) as tls:
            self.assertTrue(tls.session_reused)

    # -- both protocols on one port ---------------------------------------------------------

    def test_plain_and_tls_clients_at_once(self):
        run = self.start()
        auth = "Authorization: Basic " + __import__("base64").b64encode(b"ann:" + PASSWORD.encode()).decode()
        expected = open(os.path.join(self.share, "medium.bin"), "rb").read()
        errors = []

        def client(secure, rounds):
            try:
                if secure:
                    sock = self.tls_connect(run)
                else:
                    sock = run.socket_in_netns()
                    sock.settimeout(10)
                    sock.connect(("127.0.0.1", 3334))
                rest = b""
                with sock:
                    for i in range(rounds):
                        path = "/Folder/medium.bin" if i % 2 else "/Folder/small.txt"
                        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n\r\n" % (path, auth)).encode())
                        status, _, body, rest = read_head(sock, rest)
                        want = expected if i % 2 else b"small file over tls\n"
                        if status != 200 or body != want:
                            errors.append((secure, i, status, len(body)))
            except Exception as error:  # reported by the main thread
                errors.append((secure, repr(error)))

        threads = [threading.Thread(target=client, args=(n % 2 == 0, 6)) for n in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertFalse(any(thread.is_alive() for thread in threads))
        self.assertEqual(errors, [])

    # -- curl -------------------------------------------------------------------------------

    def test_curl_download_upload_and_zip(self):
        run = self.start()
        url = "https://localhost:3334"
        user = ["-u", "ann:" + PASSWORD]
        out = os.path.join(self.root, "got.bin")
        result = self.curl(run, *user, "-o", out, url + "/Folder/medium.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sha256_file(out), sha256_file(os.path.join(self.share, "medium.bin")))
        # 100 MiB upload, checked by its SHA-256 on disk.
        big = os.path.join(self.root, "big.bin")
        with open(big, "wb") as data:
            for _ in range(100):
                data.write(os.urandom(1 << 20))
        result = self.curl(run, *user, "-o", "/dev/null", "-w", "%{http_code}", "-F",
                           "file=@%s;filename=up.bin" % big, url + "/Folder/up.bin", timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"200")
        self.assertEqual(sha256_file(os.path.join(self.share, "up.bin")), sha256_file(big))
        # The same file with chunked framing, from curl's standard input.
        with open(big, "rb") as data:
            body = (b'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="c"\r\n'
                    b"Content-Type: application/octet-stream\r\n\r\n" + data.read() + b"\r\n--XyZ--\r\n")
        result = self.curl(run, *user, "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-T", "-",
                           "-H", "Content-Type: multipart/form-data; boundary=XyZ", url + "/Folder/chunked.bin",
                           timeout=300, input=body)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"200")
        self.assertEqual(sha256_file(os.path.join(self.share, "chunked.bin")), sha256_file(big))
        # The ZIP of a folder, tested by unzip.
        archive = os.path.join(self.root, "folder.zip")
        result = self.curl(run, *user, "-o", archive, "--data-binary", "<name>/Folder/sub</name><name>/Folder/small.txt</name>",
                           url + "/?action=download_zip")
        self.assertEqual(result.returncode, 0, result.stderr)
        test = subprocess.run(["unzip", "-t", archive], capture_output=True)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        self.assertIn(b"sub/deep.bin", test.stdout)
        self.assertIn(b"small.txt", test.stdout)
        listing = subprocess.run(["unzip", "-p", archive, "sub/deep.bin"], capture_output=True)
        self.assertEqual(listing.stdout, open(os.path.join(self.share, "sub", "deep.bin"), "rb").read())

    def test_ranges_over_tls(self):
        run = self.start()
        sock = self.tls_connect(run)
        self.addCleanup(sock.close)
        with open(os.path.join(self.share, "medium.bin"), "rb") as data:
            content = data.read()
        auth = "Authorization: Basic YW5uOnBhc3M="  # ann:pass
        size = len(content)
        # Ranges whose bytes come from past the first file block and across block boundaries.
        for asked, first, last in (("0-0", 0, 0), ("131000-263000", 131000, 263000),
                                  ("-100", size - 100, size - 1), ("%d-" % (size - 5), size - 5, size - 1)):
            sock.sendall(("GET /Folder/medium.bin HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n"
                          "Range: bytes=%s\r\n\r\n" % (auth, asked)).encode())
            status, headers, body, rest = read_head(sock)
            self.assertEqual(status, 206, asked)
            self.assertEqual(headers["content-range"], "bytes %d-%d/%d" % (first, last, size), asked)
            self.assertEqual(body, content[first:last + 1], asked)
            self.assertEqual(rest, b"", asked)

    def test_a_stalled_handshake_is_closed_by_the_head_time_limit(self):
        run = self.start(env={"MARLOX_HEAD_TIMEOUT": "2"})
        sock = run.socket_in_netns()
        self.addCleanup(sock.close)
        sock.settimeout(15)
        sock.connect(("127.0.0.1", 3334))
        # The first bytes of a handshake record, and then nothing.
        sock.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00]))
        started = time.monotonic()
        try:
            data = sock.recv(4096)
        except ConnectionResetError:
            data = b""
        waited = time.monotonic() - started
        self.assertEqual(data, b"")
        self.assertGreater(waited, 1.0)
        self.assertLess(waited, 10.0)
        # The server still serves TLS.
        other = self.tls_connect(run)
        self.addCleanup(other.close)
        other.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_head(other)[0], 200)

    def test_plain_and_tls_clients_whose_first_bytes_come_late_are_served(self):
        run = self.start()
        # The listener holds a new connection back until its first bytes arrive, or for about a
        # second: these speak only after that, so the first receive of each has to wait.
        plain, secure = run.socket_in_netns(), run.socket_in_netns()
        for sock in (plain, secure):
            self.addCleanup(sock.close)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", 3334))
        time.sleep(2.5)
        tls = self.tls_context(run).wrap_socket(secure, server_hostname="localhost")
        self.addCleanup(tls.close)
        for sock in (plain, tls):
            sock.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_head(sock)[0], 200)

    def test_chromium_browses_over_https_with_the_certificate_trusted(self):
        missing = browser_missing()
        self.assertIsNone(missing, missing)  # a missing browser fails this suite
        run = self.start()
        # The base64 SHA-256 of the certificate's public key: the one key this profile trusts.
        key = subprocess.run(["openssl", "x509", "-in", self.cert(run), "-noout", "-pubkey"],
                             capture_output=True, check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                             capture_output=True, check=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        plan = {"base": "https://localhost:3334", "chromium": CHROMIUM, "spki": spki,
                "credentials": {"username": "ann", "password": PASSWORD}, "folder": "/Folder/"}
        result = run.run_in_netns(["node", os.path.join(PAGES_TESTS, "https_browse.js"), json.dumps(plan)],
                                  timeout=120, cwd=PAGES_TESTS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = json.loads(result.stdout.decode())
        self.assertIn(seen["protocol"], ("TLS 1.3", "TLS 1.2"), seen)
        self.assertEqual(sorted(seen["names"]), ["medium.bin", "small.txt", "sub"], seen)
        self.assertEqual(seen["consoleErrors"], [], seen)
        self.assertTrue(seen["url"].startswith("https://localhost:3334/"), seen)

    # -- SOAP over https --------------------------------------------------------------------

    def test_soap_client_over_https_from_the_wsdl(self):
        run = self.start()
        script = (
            "import json, sys\n"
            "from suds.client import Client\n"
            "client = Client('https://localhost:3334/?action=wsdl', cache=None)\n"
            "location = client.wsdl.services[0].ports[0].location\n"
            "settings = client.service.GetHttpsSettings()\n"
            "set_result = client.service.SetHttpsSettings(1)\n"
            "after = client.service.GetHttpsSettings()\n"
            "print(json.dumps({'location': location, 'fingerprint': settings.fingerprint,\n"
            "  'before': settings.redirectToHttps, 'set': set_result, 'after': after.redirectToHttps}))\n")
        env = dict(os.environ, SSL_CERT_FILE=self.cert(run))
        result = run.run_in_netns([CLIENT_PYTHON, "-c", script], timeout=120, env=env)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + run.output())
        seen = json.loads(result.stdout)
        self.assertEqual(seen["location"], "https://localhost:3334/")
        self.assertEqual(seen["fingerprint"], openssl_fingerprint(self.cert(run)))
        self.assertEqual((seen["before"], seen["set"], seen["after"]), (0, 0, 1))

    # -- failures end only their connection ----------------------------------------------------

    def test_resets_and_garbage_during_handshakes_leak_nothing(self):
        run = self.start()
        # Settle: the first connections may allocate lazily.
        with self.tls_connect(run) as tls:
            tls.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_head(tls)[0], 200)
        time.sleep(0.5)
        before = fd_count(run.pid)
        linger = struct.pack("ii", 1, 0)
        deadline = time.monotonic() + 240
        done = 0
        for i in range(1000):
            if time.monotonic() > deadline:
                break
            sock = run.socket_in_netns()
            sock.settimeout(5)
            sock.connect(("127.0.0.1", 3334))
            if i % 3 == 2:
                # Garbage after the record type: the handshake fails and the server alerts.
                sock.sendall(b"\x16\x03\x01\x00\x05GET /")
                try:
                    sock.recv(100)
                except OSError:
                    pass
            else:
                # A real ClientHello; for every second one the server's answer is read first, so
                # that the reset meets a handshake that is half done.
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                engine = self.tls_context(run).wrap_bio(incoming, outgoing, server_hostname="localhost")
                try:
                    engine.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                sock.sendall(outgoing.read())
                if i % 3 == 1:
                    try:
                        sock.recv(4096)
                    except OSError:
                        pass
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            sock.close()
            done += 1
        self.assertEqual(done, 1000)
        # Every connection goes; the server still serves both protocols. The count can drop back
        # while the last connection still waits in the accept queue (a reset connection is
        # accepted all the same), so the queue has to be empty too, at two looks in a row.
        deadline = time.monotonic() + 20
        settled = 0
        while settled < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
            settled = settled + 1 if accept_backlog(run.pid) == 0 and fd_count(run.pid) <= before else 0
        self.assertEqual(accept_backlog(run.pid), 0)
        self.assertEqual(fd_count(run.pid), before)
        with self.tls_connect(run) as tls:
            tls.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_head(tls)[0], 200)
        plain = run.connect()
        plain.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_head(plain)[0], 200)
        plain.close()
        # The exit reports no leak (sanitizer builds) and a clean shutdown.
        self.assertEqual(run.stop(), 0, run.output())
        self.assertNotIn("LeakSanitizer", run.output())

    def test_plain_http_inside_a_tls_connection_ends_only_that_connection(self):
        run = self.start()
        other = self.tls_connect(run)
        self.addCleanup(other.close)
        sock = self.tls_connect(run)
        self.addCleanup(sock.close)
        # After the handshake, a request in clear text on the encrypted connection.
        underlying = socket.socket(fileno=os.dup(sock.fileno()))
        underlying.settimeout(5)
        underlying.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        closed = False
        try:
            while True:
                chunk = underlying.recv(4096)
                if not chunk:
                    closed = True
                    break
                data += chunk
        except ConnectionResetError:
            closed = True
        except TimeoutError:
            pass
        underlying.close()
        # The server ends the connection (after its session ticket and an alert), never
        # answering in clear.
        self.assertTrue(closed, data[:40])
        self.assertNotIn(b"HTTP/1.1", data)
        # The other TLS connection goes on.
        other.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_head(other)[0], 200)

    def test_session_cookie_is_secure_over_tls_and_http_only_everywhere(self):
        run = self.start()
        request = b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n"
        with self.tls_connect(run) as tls:
            tls.sendall(request)
            _, secure, _, _ = read_head(tls)
        plain = run.connect()
        plain.sendall(request)
        _, clear, _, _ = read_head(plain)
        plain.close()
        self.assertRegex(secure["set-cookie"], r"^session=[0-9a-f]{40}; Path=/; HttpOnly; SameSite=Lax; Secure$")
        self.assertRegex(clear["set-cookie"], r"^session=[0-9a-f]{40}; Path=/; HttpOnly; SameSite=Lax$")

    def test_administration_from_elsewhere_needs_https_and_an_administrator(self):
        from admin_soap import soap_request
        from marlox_harness import basic
        run = self.start(listener=[("AdminRequireLocalConnection", 0), ("AdminRequireHttpAuth", 1),
                                   ("admin_password", "hunter2")])
        added = run.run_in_netns(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"])
        self.assertEqual(added.returncode, 0, added.stderr)

        def list_users(auth, tls=True):
            request = soap_request("ListUsers", "", auth)
            if tls:
                with self.tls_connect(run, source="10.77.0.1") as sock:
                    sock.sendall(request)
                    status, _, body, _ = read_head(sock)
            else:
                sock = run.socket_in_netns()
                sock.settimeout(10)
                sock.bind(("10.77.0.1", 0))
                sock.connect(("10.77.0.1", 3334))
                sock.sendall(request)
                status, _, body, _ = read_head(sock)
                sock.close()
            return status, body

        for auth, status in (([basic("ann", PASSWORD)], 200), ([basic("admin", "hunter2")], 200),
                             ([basic("", "hunter2")], 200), ([basic("ann", "hunter2")], 200),
                             ([basic("ann", "wrong")], 401), ([basic("admin", "hunter3")], 401), ([], 401)):
            with self.subTest(auth=auth):
                answer, body = list_users(auth)
                self.assertEqual(answer, status, body)
                self.assertEqual(b"<username" in body, status == 200, body)
                # In clear, the same credentials are refused, with the reason and without a prompt.
                answer, body = list_users(auth, tls=False)
                self.assertEqual(answer, 403)
                self.assertIn(b"only over HTTPS", body)

    # -- the redirect setting ---------------------------------------------------------------

    def test_redirect_to_https_for_other_addresses_and_hsts(self):
        for setting in (0, 1):
            with self.subTest(setting=setting):
                run = self.start(listener=[("RedirectToHttps", setting)] if setting else [])
                added = run.run_in_netns(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"])
                self.assertEqual(added.returncode, 0, added.stderr)
                request = b"GET /Folder/small.txt?x=%41 HTTP/1.1\r\nHost: box.example:3334\r\n\r\n"
                # From another address.
                sock = run.socket_in_netns()
                sock.settimeout(10)
                sock.bind(("10.77.0.1", 0))
                sock.connect(("10.77.0.1", 3334))
                sock.sendall(request)
                status, headers, _, _ = read_head(sock)
                sock.close()
                if setting:
                    self.assertEqual(status, 307)
                    self.assertEqual(headers["location"], "https://box.example:3334/Folder/small.txt?x=%41")
                else:
                    self.assertNotEqual(status, 307)
                    self.assertNotIn("location", headers)
                # From 127.0.0.1: never redirected.
                local = run.connect()
                local.sendall(request)
                self.assertNotEqual(read_head(local)[0], 307)
                local.close()
                # HSTS on TLS answers only with the setting on.
                with self.tls_connect(run, source="10.77.0.1", server_name="localhost") as tls:
                    tls.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
                    status, headers, body, _ = read_head(tls)
                self.assertEqual((status, body), (200, b"Connection OK"))
                if setting:
                    self.assertEqual(headers.get("strict-transport-security"), "max-age=86400")
                else:
                    self.assertNotIn("strict-transport-security", headers)
                self.assertEqual(run.stop(), 0, run.output())
                # The setting is kept as it was given; absent stays absent.
                self.assertEqual(listener_section(run.read_config()), listener_section(run.config_written))

    # -- certificate files named in the configuration, renewed on disk ------------------------

    def test_configured_certificate_is_reloaded_when_changed(self):
        first = os.path.join(self.root, "first")
        second = os.path.join(self.root, "second")
        for folder in (first, second):
            os.makedirs(folder)
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", os.path.join(folder, "key.pem"), "-out",
                            os.path.join(folder, "cert.pem"), "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost"], capture_output=True, check=True)
        live = os.path.join(self.root, "live")
        shutil.copytree(first, live)
        run = self.start(listener=[("CertificateFile", os.path.join(live, "cert.pem")),
                                   ("PrivateKeyFile", os.path.join(live, "key.pem"))])
        self.assertFalse(os.path.exists(self.cert(run)))
        first_print = openssl_fingerprint(os.path.join(first, "cert.pem"))
        self.assertIn("SHA-256 fingerprint: " + first_print, run.output())

        def served():
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with self.tls_connect(run, context) as tls:
                der = tls.getpeercert(binary_form=True)
            return ":".join("%02X" % b for b in hashlib.sha256(der).digest())

        self.assertEqual(served(), first_print)
        # The first check runs at the first tick after the start; the files change after it, so
        # that the periodic check (once a minute) is the one that sees them.
        time.sleep(3)
        # Renewed: key first, then the certificate, each replaced by a rename.
        for name in ("key.pem", "cert.pem"):
            shutil.copy(os.path.join(second, name), os.path.join(live, name + ".new"))
            os.rename(os.path.join(live, name + ".new"), os.path.join(live, name))
        second_print = openssl_fingerprint(os.path.join(second, "cert.pem"))
        deadline = time.monotonic() + 150
        while served() != second_print and time.monotonic() < deadline:
            time.sleep(1)
        self.assertEqual(served(), second_print)
        self.assertIn("reloaded, SHA-256 fingerprint: " + second_print, run.output())
        self.assertEqual(run.stop(), 0, run.output())
        self.assertEqual(listener_section(run.read_config()), listener_section(run.config_written))


if __name__ == "__main__":
    main(sys.modules[__name__])
