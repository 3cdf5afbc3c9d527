"""Whole-program test: an answer after which the server ends the connection carries
"Connection: close", and only such an answer does.

Usage: test_connection_close.py PATH-OF-marlox-server
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, config_text, user_section  # noqa: E402

SERVER = None


class Connection:
    def __init__(self, run):
        self.sock = run.socket_in_netns()
        self.sock.settimeout(10.0)
        self.sock.connect(("127.0.0.1", 3334))
        self.buffer = b""

    def close(self):
        self.sock.close()

    def exchange(self, request):
        """Sends request; returns (head lines, body) of the answer (Content-Length framed)."""
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed before an answer")
            self.buffer += data
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        lines = head[:-4].decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
        while len(self.buffer) < length:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("closed within the body")
            self.buffer += data
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return lines, body

    def ends(self):
        """True when the server ends the connection without sending anything more."""
        self.sock.settimeout(5.0)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False


class ConnectionCloseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="marlox-close-")
        with open(os.path.join(cls.files, "a.txt"), "wb") as out:
            out.write(b"0123456789")
        sections = [
            user_section("Guest", "", mappings=[
                {"path": "/Files", "real_path": cls.files, "inherit": 0, "directory_access": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)]),
        ]
        cls.run_ = MarloxServer(SERVER, config=config_text(sections))
        cls.run_.start()
        if not cls.run_.wait_ready() or not cls.run_.wait_for_port():
            raise RuntimeError("server did not start:\n" + cls.run_.output())

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()
        cls.run_.cleanup()

    def test_answers_announce_the_close(self):
        # (request line, extra header lines, expected Connection header or None, connection ends)
        cases = [
            ("GET /Files/a.txt HTTP/1.1", "", None, False),
            ("GET /Files/a.txt HTTP/1.1", "Connection: close\r\n", "close", True),
            ("GET /Files/a.txt HTTP/1.1", "Connection: keep-alive\r\n", None, False),
            # Only the exact value "close" ends the connection.
            ("GET /Files/a.txt HTTP/1.1", "Connection: Close\r\n", None, False),
            ("GET /Files/a.txt HTTP/1.0", "", "close", True),
            ("GET /Files/a.txt HTTP/1.0", "Connection: keep-alive\r\n", "close", True),
            ("GET /Files/missing.txt HTTP/1.1", "Connection: close\r\n", "close", True),
            ("GET /?action=check_connection HTTP/1.1", "Connection: close\r\n", "close", True),
            ("GET /?action=check_connection HTTP/1.1", "", None, False),
        ]
        for line, extra, expected, ends in cases:
            with self.subTest(line=line, extra=extra):
                c = Connection(self.run_)
                try:
                    lines, body = c.exchange(("%s\r\nHost: t\r\n%s\r\n" % (line, extra)).encode())
                    values = [l.partition(":")[2].strip() for l in lines[1:]
                              if l.partition(":")[0].lower() == "connection"]
                    self.assertEqual(values, [expected] if expected else [])
                    if "a.txt" in line:
                        self.assertEqual(body, b"0123456789")
                    if ends:
                        self.assertTrue(c.ends(), "the connection stays open")
                    else:
                        # The connection serves a further request.
                        lines, body = c.exchange(b"GET /Files/a.txt HTTP/1.1\r\nHost: t\r\n\r\n")
                        self.assertTrue(lines[0].startswith("HTTP/1.1 200"))
                        self.assertEqual(body, b"0123456789")
                finally:
                    c.close()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
