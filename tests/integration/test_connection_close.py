"""Whole-program test: an answer after which the server ends the connection carries
"Connection: close", and only such an answer does.

Usage: test_connection_close.py PATH-OF-marlox-server
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import HttpClient, MarloxServer, config_text, main, user_section  # noqa: E402

SERVER = None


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
                c = HttpClient(self.run_, source=None)
                try:
                    answer = c.exchange(("%s\r\nHost: t\r\n%s\r\n" % (line, extra)).encode())
                    lines = answer.head[:-4].decode("latin-1").split("\r\n")
                    values = [l.partition(":")[2].strip() for l in lines[1:]
                              if l.partition(":")[0].lower() == "connection"]
                    self.assertEqual(values, [expected] if expected else [])
                    if "a.txt" in line:
                        self.assertEqual(answer.body, b"0123456789")
                    if ends:
                        self.assertTrue(c.closed(5.0), "the connection stays open")
                    else:
                        # The connection serves a further request.
                        answer = c.exchange(b"GET /Files/a.txt HTTP/1.1\r\nHost: t\r\n\r\n")
                        self.assertTrue(answer.head.startswith(b"HTTP/1.1 200"))
                        self.assertEqual(answer.body, b"0123456789")
                finally:
                    c.close()


if __name__ == "__main__":
    main(sys.modules[__name__])
