"""Whole-program test of the memory a server spends on clients that ask for much and never read:
a folder of 200 000 files visible to the guest, 64 connections that ask for its GetFolder listing
and 64 that ask for its ZIP archive, none of them reading, then leaving. The server must serve
another client at once while they wait, survive their leaving, and give the memory of the burst
back to the system once they are gone; the archives' walks share one listing of the folder. The
resident sizes (before, while they wait, at the peak, after) are printed. Runs whole in the
release build, smaller under a sanitizer (which adds its own memory and time). Starts the real
server under unshare -n (RedirectIfIGD=0).
Usage: test_memory_bound.py PATH-OF-marlox-server [unittest options]."""

import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import Answer, Client, envelope, soap_request, value  # noqa: E402
from marlox_harness import (  # noqa: E402
    HttpClient, Response, ServerTestCase, config_text, main, sanitizer_build, user_section)

SERVER = None
SANITIZED = sanitizer_build() != ""
FILES = 20000 if SANITIZED else 200000
CLIENTS = 16 if SANITIZED else 64
# The archives alone, in the release build: their walks share one listing of the folder, and
# each holds its central directory so far and its buffers (a sanitizer's own memory, shadow and
# quarantine, is not the server's: there only the return after the burst counts).
ARCHIVES_BOUND_KIB = 400 * 1024
# Another client's download while the others wait.
LATENCY_BOUND_S = 1.0
TIME_BUDGET_S = 240


def rss_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class MemoryBoundTest(ServerTestCase):
    def setUp(self):
        self.started = time.monotonic()
        self.root = tempfile.mkdtemp(prefix="marlox-memory-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.big = os.path.join(self.root, "big")
        os.makedirs(self.big)
        for n in range(FILES):
            # Empty files: the listing's and the archive's cost is in the names, not the bytes.
            os.close(os.open(os.path.join(self.big, "file-with-a-longer-name-%06d.txt" % n), os.O_CREAT | os.O_WRONLY))
        with open(os.path.join(self.root, "small.txt"), "wb") as out:
            out.write(b"small")

    def non_reading(self, run, request):
        """A connection whose receive buffer is small, that sends request and never reads."""
        sock = run.socket_in_netns()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", 3334))
        sock.sendall(request)
        self.addCleanup(sock.close)
        return sock

    def timed_get(self, run, path, timeout=10.0):
        """The time a download of path takes, and its answer (None when it took over timeout)."""
        client = HttpClient(run, timeout=timeout)
        try:
            start = time.monotonic()
            try:
                response = client.get(path)
            except socket.timeout:
                return timeout, None
            return time.monotonic() - start, response
        finally:
            client.close()

    def burst(self, run, requests):
        """CLIENTS connections for each request, none reading; the RSS while they wait (settled),
        the peak, the worst latency of another client's download meanwhile, and the RSS a few
        seconds after they left."""
        pid = run.pid
        clients = [self.non_reading(run, request) for _ in range(CLIENTS) for request in requests]
        peak = 0
        latencies = []
        deadline = time.monotonic() + (60 if SANITIZED else 30)
        settled = 0
        last = -1
        while time.monotonic() < deadline and settled < 5:
            time.sleep(0.5)
            now = rss_kib(pid)
            peak = max(peak, now, rss_kib(pid, "VmHWM"))
            settled = settled + 1 if abs(now - last) < 1024 else 0
            last = now
            elapsed, response = self.timed_get(run, "/Share/small.txt")
            if response is not None:
                self.assertEqual(response.body, b"small")
            latencies.append(elapsed)
        during = rss_kib(pid)
        for sock in clients:
            sock.close()
        # The connections go as their sends fail; the timer then returns the memory.
        after = rss_kib(pid)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and after > self.before + 64 * 1024:
            time.sleep(0.5)
            after = rss_kib(pid)
        return during, peak, max(latencies), after

    def test_clients_that_never_read_then_leave(self):
        mapping = {"path": "/Share", "real_path": self.root, "inherit": 0, "directory_access": True}
        config = config_text([user_section("Guest", "", mappings=[mapping]), ("HTTPListener", [("RedirectIfIGD", 0)])])
        run = self.start_server(SERVER, config)
        elapsed, response = self.timed_get(run, "/Share/small.txt")
        self.assertEqual(response.body, b"small")
        self.before = rss_kib(run.pid)
        listing = soap_request("GetFolder", value("path", "/Share/big"))
        zip_body = b"<name>/Share/big</name>"
        archive = (b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Length: %d\r\n\r\n"
                   % len(zip_body) + zip_body)
        for name, requests in (("archives", [archive]), ("listings and archives", [listing, archive])):
            with self.subTest(name):
                during, peak, latency, after = self.burst(run, requests)
                print("%s, files %d, %d clients each: RSS before %d KiB, while they wait %d KiB (peak %d KiB), "
                      "after %d KiB; another client's download: worst %.3f s"
                      % (name, FILES, CLIENTS, self.before, during, peak, after, latency))
                if name == "archives":
                    # The walks share one listing and the archives go out as the sockets drain.
                    if not SANITIZED:
                        self.assertLess(peak, ARCHIVES_BOUND_KIB)
                    self.assertLess(latency, LATENCY_BOUND_S * (5 if SANITIZED else 1))
                # The memory of the burst goes back to the system. A sanitizer's allocator keeps
                # freed memory in its quarantine and answers no trim: there only the release
                # build's allocator is judged.
                if not SANITIZED:
                    self.assertLess(after, self.before + 64 * 1024)
                self.assertTrue(run.running(), run.output()[-3000:])
        self.stop_cleanly(run)
        self.assertLess(time.monotonic() - self.started, TIME_BUDGET_S)


def chunked_exchange(client, request):
    """Sends request on the harness client and reads a chunked answer: its body decoded."""
    client.send(request)
    status, head, headers = client.head()
    body = b""
    while True:
        while b"\r\n" not in client.buffer:
            client._fill()
        line, _, client.buffer = client.buffer.partition(b"\r\n")
        size = int(line, 16)
        while len(client.buffer) < size + 2:
            client._fill()
        assert client.buffer[size:size + 2] == b"\r\n", "a chunk does not end with CR LF"
        body += client.buffer[:size]
        client.buffer = client.buffer[size + 2:]
        if size == 0:
            return Response(status, head, headers, body)


class StreamedListingTest(ServerTestCase):
    """A large folder's GetFolder answer goes out as its client reads it (chunked; HTTP/1.0:
    until the connection ends) with the same entries, markup and escaping as a whole answer; a
    small folder's answer keeps its length."""

    COUNT = 5000

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-streamed-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.big = os.path.join(self.root, "big")
        self.small = os.path.join(self.root, "small")
        os.makedirs(self.big)
        os.makedirs(self.small)
        self.expected = {}
        for n in range(self.COUNT):
            name = "n%04d%s.txt" % (n, " & <b>" if n % 1000 == 7 else "")
            with open(os.path.join(self.big, name), "wb") as out:
                out.write(b"x" * (n % 7))
            self.expected[name] = n % 7
        for n in range(3):
            open(os.path.join(self.small, "s%d" % n), "wb").close()

    def entries(self, answer):
        folder = answer.element
        self.assertEqual(folder.find("found").text, "1", answer.raw[:500])
        return {e.find("name").text: int(e.find("size").text) for e in folder.findall("entries")}

    def test_a_large_listing_is_streamed_with_every_entry(self):
        mapping = {"path": "/Share", "real_path": self.root, "inherit": 0, "directory_access": True}
        config = config_text([user_section("Guest", "", mappings=[mapping]), ("HTTPListener", [("RedirectIfIGD", 0)])])
        run = self.start_server(SERVER, config)
        client = Client(run)
        self.addCleanup(client.close)
        # Twice on one connection: it goes on after a streamed answer.
        for _ in range(2):
            response = chunked_exchange(client, soap_request("GetFolder", value("path", "/Share/big")))
            self.assertEqual(response.status, 200)
            self.assertEqual(response.headers.get("transfer-encoding"), "chunked")
            self.assertNotIn("content-length", response.headers)
            self.assertIn("set-cookie", response.headers)
            self.assertEqual(self.entries(Answer(response)), self.expected)
        small = client.exchange(soap_request("GetFolder", value("path", "/Share/small")))
        self.assertIn("content-length", small.headers)
        self.assertEqual(sorted(self.entries(Answer(small))), ["s0", "s1", "s2"])
        # HTTP/1.0: no chunks; the answer ends with the connection.
        body = envelope("GetFolder", value("path", "/Share/big"))
        old = HttpClient(run)
        self.addCleanup(old.close)
        response = old.exchange(b"POST / HTTP/1.0\r\nHost: 127.0.0.1:3334\r\nContent-Type: text/xml\r\n"
                                b"SOAPAction: \"\"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(response.status, 200)
        self.assertNotIn("transfer-encoding", response.headers)
        self.assertEqual(response.headers.get("connection"), "close")
        self.assertEqual(self.entries(Answer(response)), self.expected)
        self.stop_cleanly(run)


if __name__ == "__main__":
    main(sys.modules[__name__])
