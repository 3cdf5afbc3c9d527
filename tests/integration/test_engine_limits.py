"""Whole-program tests of the engine's limits: time limits on idle, slow and stalled
connections, connections per client and in all under a low descriptor limit, the session
table's bound under a flood, named pipes in a shared folder, and SOAP clients that do not read
their answers. The real marlox-server runs under unshare -n; the limits are shortened through
the environment (MARLOX_HEAD_TIMEOUT and its neighbours).
Usage: test_engine_limits.py PATH-OF-marlox-server [unittest options]."""

import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, ServerTestCase, config_text, main, read_to_end, user_section  # noqa: E402
from admin_soap import soap_request, value  # noqa: E402

SERVER = None
SMALL = b"small file\n"
BIG_SIZE = 64 << 20

SHORT_LIMITS = {"MARLOX_HEAD_TIMEOUT": "2", "MARLOX_KEEPALIVE_TIMEOUT": "3", "MARLOX_PROGRESS_TIMEOUT": "2"}


class LimitedServer(MarloxServer):
    """The server started with a descriptor limit (soft and hard, or soft only)."""

    def __init__(self, *args, nofile=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.nofile = nofile

    def command(self):
        command = super().command()
        if self.nofile is None:
            return command
        return ["prlimit", "--nofile=%s" % self.nofile, "--"] + command


def count_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise EOFError("closed before an answer: %r" % data)
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def seconds_until_closed(sock, limit):
    """Seconds until the server ended the connection, reading (and dropping) what comes; None
    when it stayed open for limit seconds."""
    start = time.monotonic()
    sock.settimeout(0.2)
    while time.monotonic() - start < limit:
        try:
            if not sock.recv(65536):
                return time.monotonic() - start
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - start
    return None


class EngineTest(ServerTestCase):
    env = {}
    nofile = None

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-limits-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(self.share)
        with open(os.path.join(self.share, "small.txt"), "wb") as out:
            out.write(SMALL)
        with open(os.path.join(self.share, "big.bin"), "wb") as out:
            out.truncate(BIG_SIZE)  # sparse: no disk needed

    def start(self, env=None, nofile=None):
        sections = [
            user_section("Guest", "", mappings=[
                {"path": "/Pub", "real_path": self.share, "inherit": 0, "directory_access": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)]),
        ]
        return self.start_server(SERVER, config_text(sections), server_class=LimitedServer,
                                 env=dict(self.env, **(env or {})), nofile=nofile)

    def connect(self, run, source="127.0.0.1", rcvbuf=None, timeout=10.0):
        sock = run.socket_in_netns()
        self.addCleanup(sock.close)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", 3334))
        return sock

    def get(self, run, target, source="127.0.0.1", timeout=10.0):
        """(status line, body) of a GET on a new connection that asks to be closed."""
        sock = self.connect(run, source, timeout=timeout)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
        data = read_to_end(sock, timeout)
        self.assertIsNotNone(data, "no answer to %s within %s s" % (target, timeout))
        head, _, body = data.partition(b"\r\n\r\n")
        return head.split(b"\r\n")[0].decode("latin-1"), body


class TimeLimitTest(EngineTest):
    env = SHORT_LIMITS

    def test_idle_and_half_sent_heads_are_closed_at_the_head_limit(self):
        run = self.start()
        start = time.monotonic()
        idle = self.connect(run)
        half = self.connect(run)
        half.sendall(b"GET /Pub/small.txt HTTP/1.1\r\nHo")
        for sock in (idle, half):
            self.assertIsNotNone(seconds_until_closed(sock, 10), "still open after 10 s")
            self.assertGreater(time.monotonic() - start, 1.5)  # not before the limit (2 s)

    def test_a_head_sent_one_byte_at_a_time_is_closed_although_bytes_keep_coming(self):
        run = self.start()
        sock = self.connect(run)
        head = b"GET /Pub/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
        start = time.monotonic()
        closed = None
        for byte in head:  # one byte every 0.25 s: progress all the time, never a whole head
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                closed = time.monotonic() - start
                break
            if seconds_until_closed(sock, 0.25) is not None:
                closed = time.monotonic() - start
                break
        self.assertIsNotNone(closed, "the slow head was never cut")
        self.assertLess(closed, 8.0)

    def test_keep_alive_connection_closes_after_its_idle_limit_and_not_before(self):
        run = self.start()
        sock = self.connect(run)
        # Requests one second apart keep it open past every limit.
        for _ in range(5):
            sock.sendall(b"GET /Pub/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head, rest = read_head(sock)
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            while len(rest) < len(SMALL):
                rest += sock.recv(65536)
            self.assertEqual(rest, SMALL)
            time.sleep(1.0)
        took = seconds_until_closed(sock, 10)
        self.assertIsNotNone(took, "an idle keep-alive connection stayed open")
        self.assertGreater(took, 1.5)  # the keep-alive limit (3 s), not the head limit (2 s)

    def test_a_slow_but_progressing_body_is_never_cut(self):
        run = self.start()
        sock = self.connect(run)
        request = soap_request("ListUsers")
        head_end = request.index(b"\r\n\r\n") + 4
        sock.sendall(request[:head_end])
        body = request[head_end:]
        pieces = 8
        step = (len(body) + pieces - 1) // pieces
        start = time.monotonic()
        for at in range(0, len(body), step):  # 8 pieces, 0.9 s apart: longer than any limit in all
            time.sleep(0.9)
            sock.sendall(body[at:at + step])
        self.assertGreater(time.monotonic() - start, 6.0)
        answer, rest = read_head(sock)
        self.assertTrue(answer.startswith("HTTP/1.1 200"), answer)

    def test_a_stalled_body_ends_the_connection(self):
        run = self.start()
        sock = self.connect(run)
        request = soap_request("ListUsers")
        sock.sendall(request[:len(request) - 40])
        took = seconds_until_closed(sock, 10)
        self.assertIsNotNone(took, "a stalled body kept its connection")

    def test_a_download_to_a_client_that_stops_reading_ends_and_frees_its_descriptors(self):
        run = self.start()
        time.sleep(0.5)  # the probe of wait_for_port is gone
        before = count_fds(run.pid)
        sock = self.connect(run, rcvbuf=4096)
        sock.sendall(b"GET /Pub/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        head, _ = read_head(sock)
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertGreater(count_fds(run.pid), before)
        time.sleep(5.0)  # the send waits: past the progress limit (2 s) and a tick
        self.assertEqual(count_fds(run.pid), before, "the stalled download still holds its descriptors")
        got = read_to_end(sock)
        self.assertIsNotNone(got)
        self.assertLess(len(got), BIG_SIZE)


class AdmissionTest(EngineTest):
    def test_connections_per_client_address_are_capped(self):
        run = self.start(env={"MARLOX_MAX_PER_CLIENT": "5"})
        held = [self.connect(run, "127.0.0.2") for _ in range(5)]
        for sock in held:  # each of the five is served
            sock.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertTrue(read_head(sock)[0].startswith("HTTP/1.1 200"))
        status, _ = self.get(run, "/?action=check_connection", source="127.0.0.2")
        self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
        status, body = self.get(run, "/Pub/small.txt", source="127.0.0.3")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", SMALL))
        held[0].close()
        deadline = time.monotonic() + 10
        while True:  # the end of one makes room for another from the same address
            status, _ = self.get(run, "/?action=check_connection", source="127.0.0.2")
            if status == "HTTP/1.1 200 OK" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_full_server_under_a_low_descriptor_limit_still_answers_the_administrator(self):
        run = self.start(nofile="256:256")
        held, refused = [], 0
        for n in range(300):  # 300 idle connections from 10 addresses
            sock = self.connect(run, "127.0.0.%d" % (2 + n % 10))
            held.append(sock)
        time.sleep(1.0)
        for sock in held:  # the refused ones got a 503 and the end
            sock.settimeout(0.05)
            try:
                data = sock.recv(4096)
            except socket.timeout:
                continue
            if data.startswith(b"HTTP/1.1 503"):
                refused += 1
        self.assertGreater(refused, 150)
        status, body = self.get(run, "/?action=check_connection")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"Connection OK"))
        status, _ = self.get(run, "/?action=check_connection", source="127.0.0.20")
        self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
        self.assertLess(count_fds(run.pid), 256)

    def test_the_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        run = self.start(nofile="256:4096")
        with open("/proc/%d/limits" % run.pid) as limits:
            line = next(line for line in limits if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["4096", "4096"])


class SessionFloodTest(EngineTest):
    def flood(self, run, count, limit=90.0):
        deadline = time.monotonic() + limit
        for _ in range(count):
            self.assertLess(time.monotonic(), deadline, "the flood took too long")
            sock = run.socket_in_netns()
            try:
                sock.settimeout(10)
                sock.connect(("127.0.0.1", 3334))
                sock.sendall(b"GET /?action=check_connection HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    piece = sock.recv(4096)
                    if not piece:
                        break
                    data += piece
                self.assertIn(b"Set-Cookie: session=", data)
            finally:
                sock.close()

    def test_memory_stays_flat_under_a_flood_of_cookie_less_connections(self):
        # In an AddressSanitizer build freed memory waits in a quarantine: none here, so that the
        # RSS shows what the server keeps.
        asan = os.environ.get("ASAN_OPTIONS", "")
        run = self.start(env={"MARLOX_MAX_SESSIONS": "500",
                              "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0"})
        self.flood(run, 4000)  # warm-up: the table reaches its bound, allocator pools grow
        warm = rss_kib(run.pid)
        self.flood(run, 32000, limit=180.0)
        grown = rss_kib(run.pid) - warm
        print("RSS %d KiB after the warm-up, %+d KiB after 32 000 more connections" % (warm, grown))
        # A bounded table keeps the RSS where it was: +52 KiB seen in the release build, which grew
        # by 4.7 MiB without the bound. The sanitizers' allocators move in larger steps: in the
        # AddressSanitizer build -0.7 to +1.3 MiB, and once exactly +2 MiB (which failed a limit
        # of 2 MiB), against about 6 MiB without the bound; ThreadSanitizer's own records of the
        # churn vary more (+0.4 to +2.4 MiB seen with the bound over 16 000 connections, some
        # 29 MiB without it).
        with open("/proc/%d/maps" % run.pid) as maps:
            mapped = maps.read()
        limit = 12288 if "libtsan" in mapped else 4096 if "libasan" in mapped else 2048
        self.assertLess(grown, limit, "RSS grew by %d KiB" % grown)


class NamedPipeTest(EngineTest):
    def test_a_named_pipe_in_a_share_blocks_nothing(self):
        os.mkfifo(os.path.join(self.share, "pipe"))
        run = self.start()
        results = []

        def fetch():
            results.append(self.get(run, "/Pub/pipe", timeout=10))

        threads = [threading.Thread(target=fetch) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        self.assertEqual([status for status, _ in results], ["HTTP/1.1 404 Not Found"] * 8)
        self.assertEqual(self.get(run, "/Pub/small.txt"), ("HTTP/1.1 200 OK", SMALL))
        # The folder's listing and its archive leave the pipe out and finish.
        sock = self.connect(run)
        sock.sendall(soap_request("GetFileListing", value("path", "/Pub"), ["Connection: close"]))
        data = read_to_end(sock, 10)
        self.assertIsNotNone(data)
        self.assertIn(b"small.txt", data)
        self.assertNotIn(b">pipe<", data)
        sock = self.connect(run, timeout=30)
        body = b"<name>/Pub</name>"
        sock.sendall(b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(body), body))
        data = read_to_end(sock, 30)
        self.assertIsNotNone(data, "the archive never ended")
        self.assertIn(b"Pub/small.txt", data)
        self.assertNotIn(b"Pub/pipe", data)


class SlowSoapReaderTest(EngineTest):
    env = {"MARLOX_PROGRESS_TIMEOUT": "3"}

    def test_soap_clients_that_never_read_a_large_answer_freeze_nothing(self):
        folder = os.path.join(self.root, "many")
        os.makedirs(folder)
        for n in range(30000):
            open(os.path.join(folder, "%05d-" % n + "n" * 120), "wb").close()
        run = self.start()
        request = soap_request("GetSystemFileListing", value("path", "/" + folder))
        whole = self.connect(run, timeout=180)
        began = time.monotonic()
        whole.sendall(soap_request("GetSystemFileListing", value("path", "/" + folder), ["Connection: close"]))
        answer = read_to_end(whole, 180)  # sanitizer builds take long for this answer
        self.assertIsNotNone(answer)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        self.assertIn(b"29999-", answer)
        self.assertGreater(len(answer), 5 << 20)  # more than the socket buffers hold
        print("one listing answer: %d bytes in %.1f s" % (len(answer), time.monotonic() - began))
        time.sleep(0.5)
        before = count_fds(run.pid)
        readers = []
        for _ in range(4):  # as many as the engine has workers
            sock = self.connect(run, rcvbuf=4096)
            sock.sendall(request)
            readers.append(sock)
        time.sleep(1.0)
        # Four answers are made (CPU time, long in a sanitizer build); a worker held by a client
        # that does not read would hold it until that client reads, which these never do.
        status, body = self.get(run, "/?action=check_connection", timeout=180)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"Connection OK"))
        # The stalled answers end with the progress limit (3 s): their connections are closed.
        deadline = time.monotonic() + 60
        while count_fds(run.pid) > before and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(count_fds(run.pid), before)


if __name__ == "__main__":
    main(sys.modules[__name__])
