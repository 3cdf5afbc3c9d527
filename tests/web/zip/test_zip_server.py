"""Whole-program tests of the ZIP download: the real marlox-server under unshare -n, curl and a
raw socket as clients, archives checked with Python's zipfile, unzip and 7z.
Usage: test_zip_server.py PATH-OF-marlox-server [unittest options]."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "integration"))
from marlox_harness import ServerTestCase, config_text, main, user_section  # noqa: E402

SERVER = None
A_JPG = bytes(range(256)) * 3000 + b"a"
B_JPG = b"b" * 524289


def request(body, target="/?action=download_zip"):
    data = body.encode("utf-8")
    return (("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (target, len(data))).encode()
            + data)


def decode_chunked(data):
    """(chunk sizes, body, ended) of a chunked body."""
    sizes, body, at = [], b"", 0
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return sizes, body, False
        size = int(data[at:line_end], 16)
        if size == 0:
            return sizes, body, data[line_end:] == b"\r\n\r\n"
        sizes.append(size)
        body += data[line_end + 2:line_end + 2 + size]
        at = line_end + 2 + size + 2


def count_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_fd_count(pid, still=0.5, limit=10):
    """The descriptor count of pid once it has not changed for still seconds (at most limit)."""
    deadline = time.monotonic() + limit
    count, since = count_fds(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = count_fds(pid)
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            break
    return count


def mappings_of(pid, text):
    with open("/proc/%d/maps" % pid) as maps:
        return sum(1 for line in maps if text in line)


class ZipServerTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-zip-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        self.write("Photos/2008/a.jpg", A_JPG)
        self.write("Photos/2008/sub/b.jpg", B_JPG)
        self.write("Photos/2008/.hidden", b"never archived")
        self.write("readme.txt", b"read me\n")
        self.write("big.bin", os.urandom(1 << 20) * 48)
        sections = [
            user_section("Guest", "", mappings=[
                {"path": "/Pub", "real_path": self.share, "inherit": 0, "directory_access": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)]),
        ]
        self.run_ = self.start_server(SERVER, config_text(sections))

    def write(self, relative, data):
        path = os.path.join(self.share, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)

    def exchange(self, body):
        """Head and raw body of the answer, read to the end of the connection."""
        sock = self.run_.connect(timeout=30)
        sock.sendall(request(body))
        data = b""
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                break
            data += piece
        sock.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), rest

    def test_named_folder_and_file_walk_order_and_skipped_name(self):
        head, raw = self.exchange("<names><name>/Pub/Photos/2008</name><name>/Nope/x.txt</name>"
                                  "<name>/Pub/readme.txt</name></names>")
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Connection: close", lines)
        self.assertIn("Content-Type: application/x-zip-compressed", lines)
        self.assertIn("Transfer-Encoding: chunked", lines)
        self.assertFalse(any(line.startswith("Content-Length") for line in lines))
        sizes, body, ended = decode_chunked(raw)
        self.assertTrue(ended)
        archive = os.path.join(self.root, "out.zip")
        with open(archive, "wb") as out:
            out.write(body)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual([i.filename for i in z.infolist()],
                             ["2008/", "2008/a.jpg", "2008/sub/", "2008/sub/b.jpg", "readme.txt"])
            self.assertEqual(z.read("2008/a.jpg"), A_JPG)
            self.assertEqual(z.read("2008/sub/b.jpg"), B_JPG)
            self.assertEqual(z.read("readme.txt"), b"read me\n")
            self.assertEqual(z.getinfo("2008/").external_attr & 0xFFFF00FF, 0x41800010)
        # a.jpg (768001 bytes) and b.jpg (524289 bytes): two slices each, of at most 524288 bytes.
        pairs = list(zip(sizes, sizes[1:]))
        self.assertIn((524288, 768001 - 524288), pairs)
        self.assertIn((524288, 1), pairs)
        self.assertLessEqual(max(sizes), 524288)
        for tool in (["unzip", "-tq", archive], ["7z", "t", "-bd", archive]):
            result = subprocess.run(tool, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_curl_download_of_the_whole_share(self):
        body = os.path.join(self.root, "body.xml")
        with open(body, "w") as out:
            out.write("<name>/Pub</name>")
        archive = os.path.join(self.root, "pub.zip")
        result = self.run_.run_in_netns(
            ["curl", "-sS", "-o", archive, "--data-binary", "@" + body,
             "http://127.0.0.1:3334/?action=download_zip"], timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(archive) as z:
            self.assertIsNone(z.testzip())
            names = [i.filename for i in z.infolist()]
            self.assertEqual(names[0], "Pub/")
            self.assertNotIn("Pub/Photos/2008/.hidden", names)
            with open(os.path.join(self.share, "big.bin"), "rb") as big:
                self.assertEqual(z.read("Pub/big.bin"), big.read())
        for tool in (["unzip", "-tq", archive], ["7z", "t", "-bd", archive]):
            result = subprocess.run(tool, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_request_without_body_gets_no_answer(self):
        head, raw = self.exchange("")
        self.assertEqual((head, raw), ("", b""))

    def test_body_without_names_gives_the_empty_archive(self):
        head, raw = self.exchange("no names here <name></name> <name>a<b</name>")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"))
        self.assertEqual(raw, b"16\r\nPK\x05\x06" + b"\x00" * 18 + b"\r\n0\r\n\r\n")

    def test_client_leaving_mid_archive_leaks_nothing(self):
        pid = self.run_.pid
        # One exchange first, so that lazily made descriptors of the server exist already. The
        # client sees the end of that answer before the server has closed its socket: the count
        # is taken once it has held still for half a second.
        self.exchange("<none/>")
        fds_before = settled_fd_count(pid)
        for _ in range(3):
            sock = self.run_.connect(timeout=30)
            sock.sendall(request("<name>/Pub/big.bin</name>"))
            self.assertTrue(sock.recv(65536))
            sock.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (count_fds(pid) != fds_before or mappings_of(pid, "big.bin")):
            time.sleep(0.05)
        self.assertEqual(count_fds(pid), fds_before)
        self.assertEqual(mappings_of(pid, "big.bin"), 0)
        # The server still answers.
        head, raw = self.exchange("<none/>")
        self.assertTrue(head.startswith("HTTP/1.1 200 OK"))


if __name__ == "__main__":
    main(sys.modules[__name__])
