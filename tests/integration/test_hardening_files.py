"""Whole-program tests of what the server lets into and out of its shares: names checked where
they enter (uploads, new folders, moves and renames) and names already on the disk that no
listing or archive could carry, left out so that the rest of the folder stays listable. Each
starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_hardening_files.py PATH-OF-marlox-server [unittest options]."""

import io
import os
import shutil
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import Answer, Client, soap_request, value  # noqa: E402
from marlox_harness import MarloxServer, ServerTestCase, config_text, main, user_section  # noqa: E402

SERVER = None
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]


def multipart_upload(path, data):
    boundary = b"----names"
    body = (b"--" + boundary + b"\r\n"
            + b'Content-Disposition: form-data; name="file"; filename="f"\r\n'
            + b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + boundary + b"--\r\n")
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            "Content-Length: %d\r\n\r\n" % (path, boundary.decode(), len(body)))
    return head.encode("latin-1") + body


def decode_chunked(data):
    out = b""
    while True:
        line, _, rest = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out
        out += rest[:size]
        data = rest[size + 2:]


# Names (as bytes, percent-encoded in the URL) that never enter: each is refused with 400 and
# a sentence that names the fault.
BAD_NAMES = [
    (b"evil\x01.txt", "control character"),
    (b"cr\r.txt", "control character"),
    (b"lf\n.txt", "control character"),
    (b"tab\t.txt", "control character"),
    (b"del\x7f.txt", "control character"),
    (b"nel\xc2\x85.txt", "control character"),
    (b"back\\slash.txt", "\\"),
    (b"\xc0\xae", "UTF-8"),
    (b"latin\xe9.txt", "UTF-8"),
    (b"\xed\xa0\x80.txt", "UTF-8"),
]


class FilesTestCase(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-files-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        self.write(b"good.txt", b"good")
        self.write(b"sub/deep.txt", b"deep")

    def write(self, relative, data):
        with open(os.path.join(os.fsencode(self.share), relative), "wb") as out:
            out.write(data)

    def start(self):
        guest = user_section("Guest", "", mappings=[{"path": "/Share", "real_path": self.share, "inherit": 0,
                                                     "directory_access": True, "rights": ALL}])
        config = config_text([guest, ("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})
        return self.run_

    def client(self):
        client = Client(self.run_)
        self.addCleanup(client.close)
        return client

    def ask(self, method, path, headers=()):
        return self.client().get(path, list(headers), method)

    def get_folder(self, path):
        """The entries GetFolder gives, after checking that the answer is well-formed XML."""
        response = self.client().exchange(soap_request("GetFolder", value("path", path)))
        self.assertEqual(response.status, 200, response.body)
        answer = Answer(response)  # parses the whole answer: invalid XML fails here
        folder = answer.element
        self.assertEqual(folder.find("found").text, "1", response.body)
        return sorted(entry.find("name").text for entry in folder.findall("entries"))

    def zip_names(self, path):
        body = ("<name>%s</name>" % path).encode()
        client = self.client()
        client.send(b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Length: %d\r\n\r\n"
                    % len(body) + body)
        response = client.response()
        self.assertEqual(response.status, 200)
        archive = zipfile.ZipFile(io.BytesIO(decode_chunked(response.body)))
        self.assertIsNone(archive.testzip())
        return sorted(archive.namelist())


class NamesTest(FilesTestCase):
    def test_bad_names_are_refused_where_they_enter(self):
        self.start()
        for name, fault in BAD_NAMES:
            quoted = "/Share/" + urllib.parse.quote(name)
            with self.subTest(name=name):
                response = self.client().exchange(multipart_upload(quoted, b"data"))
                self.assertEqual(response.status, 400, response.body)
                self.assertIn(fault, response.body.decode())
                response = self.ask("MKCOL", quoted + "/")
                self.assertEqual(response.status, 400, response.body)
                self.assertIn(fault, response.body.decode())
                for method in ("MOVE", "COPY"):
                    response = self.ask(method, "/Share/good.txt",
                                        ["Destination: http://127.0.0.1:3334" + quoted])
                    self.assertEqual(response.status, 400, (method, response.body))
                    self.assertIn(fault, response.body.decode())
        # Nothing of them reached the disk; the good file is where it was.
        self.assertEqual(sorted(os.listdir(self.share)), ["good.txt", "sub"])
        # A plain name still enters, also one with letters beyond ASCII.
        for name in ("plain.txt", "\u00e9t\u00e9 \u20ac.txt"):
            response = self.client().exchange(multipart_upload("/Share/" + urllib.parse.quote(name), b"ok"))
            self.assertEqual(response.status, 200, response.body)
        self.assertEqual(self.ask("MKCOL", "/Share/New%20folder/").status, 201)
        self.assertIn(b"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", os.listdir(os.fsencode(self.share)))
        self.stop_cleanly(self.run_)

    def test_bad_names_on_disk_are_left_out_of_listings_and_archives(self):
        # Names made by another program: none of them breaks the folder for everyone.
        for name, _ in BAD_NAMES:
            if b"\\" not in name:
                self.write(name, b"bad")
        self.write(b"sub/x\x01y", b"bad")
        self.write(b"back\\slash.txt", b"a plain character on the disk")
        self.start()
        self.assertEqual(self.get_folder("/Share"), ["back\\slash.txt", "good.txt", "sub"])
        self.assertEqual(self.get_folder("/Share/sub"), ["deep.txt"])
        self.assertEqual(self.zip_names("/Share"),
                         ["Share/", "Share/back\\slash.txt", "Share/good.txt", "Share/sub/", "Share/sub/deep.txt"])
        # The other files still download; the bad names are not reachable by a listing, but they
        # stay on the disk untouched.
        self.assertEqual(self.ask("GET", "/Share/good.txt").body, b"good")
        self.assertEqual(len(os.listdir(self.share)), len(BAD_NAMES) + 2)
        self.stop_cleanly(self.run_)


class OwnFilesTest(FilesTestCase):
    """A share of the server's working folder, as when the server is started by hand in a home
    folder that its owner shares."""

    OWN = ["config.ini", "marlox-cert.pem", "marlox-key.pem", "sharelinks.ini", "sharelinks.ini.audit"]

    def start_in_shared_folder(self):
        run = MarloxServer(SERVER)
        self.addCleanup(run.cleanup)
        os.makedirs(run.path("docs"))
        with open(run.path("docs", "note.txt"), "w") as out:
            out.write("note")
        # Other names for the configuration: a hard link and a link inside the share.
        guest = user_section("Guest", "", mappings=[{"path": "/Work", "real_path": run.workdir, "inherit": 0,
                                                     "directory_access": True, "rights": ALL}])
        run.write_config(config_text([guest, ("HTTPListener", [("RedirectIfIGD", 0)])]))
        os.link(run.path("config.ini"), run.path("docs", "hard.ini"))
        os.symlink("../config.ini", run.path("docs", "soft.ini"))
        # The share links' store and its audit (the visitors' addresses), as a server that made
        # links leaves them.
        with open(run.path("sharelinks.ini"), "wb") as out:
            out.write(b"\xef\xbb\xbf[General]\r\n")
        with open(run.path("sharelinks.ini.audit"), "wb") as out:
            out.write(b"")
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())
        self.run_ = run
        for name in self.OWN:
            self.assertTrue(os.path.exists(run.path(name)), name)
        return run

    def assert_refused(self):
        for path in ["/Work/" + name for name in self.OWN] + ["/Work/docs/hard.ini", "/Work/docs/soft.ini"]:
            with self.subTest(path=path):
                self.assertEqual(self.ask("GET", path).status, 404)
                self.assertEqual(self.ask("GET", path, ["Range: bytes=0-10"]).status, 404)
        listed = self.get_folder("/Work")
        self.assertIn("docs", listed)
        for name in self.OWN:
            self.assertNotIn(name, listed)
        self.assertEqual(self.get_folder("/Work/docs"), ["note.txt"])
        names = self.zip_names("/Work/docs")
        self.assertEqual(names, ["docs/", "docs/note.txt"])
        self.assertEqual(self.ask("GET", "/Work/docs/note.txt").body, b"note")

    def test_the_servers_own_files_are_never_served_through_a_share(self):
        run = self.start_in_shared_folder()
        self.assert_refused()
        # Copied, moved or deleted, they would leave the server's hands: refused as missing.
        for method in ("COPY", "MOVE"):
            response = self.ask(method, "/Work/config.ini", ["Destination: http://127.0.0.1:3334/Work/docs/c.ini"])
            self.assertEqual(response.status, 404, (method, response.body))
        self.assertEqual(self.ask("DELETE", "/Work/marlox-key.pem").status, 404)
        # A copy of a folder that holds one leaves it out; the folder that holds them all stays.
        self.assertEqual(self.ask("DELETE", "/Work/docs/soft.ini").status, 204)
        self.assertIn(self.ask("COPY", "/Work/docs", ["Destination: http://127.0.0.1:3334/Work/copy"]).status,
                      (201, 204))
        self.assertEqual(sorted(os.listdir(run.path("copy"))), ["note.txt"])
        for path in ("/", "/Work"):
            self.assertIn(self.ask("DELETE", path).status, (403, 404))
        for name in self.OWN:
            self.assertTrue(os.path.exists(run.path(name)), name)
        # The configuration written again (a new file under the same name) is refused all the same.
        inode = os.stat(run.path("config.ini")).st_ino
        self.stop_cleanly(run)
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())
        self.assertNotEqual(os.stat(run.path("config.ini")).st_ino, inode)
        self.assertEqual(self.ask("GET", "/Work/config.ini").status, 404)
        self.stop_cleanly(run)


if __name__ == "__main__":
    main(sys.modules[__name__])
