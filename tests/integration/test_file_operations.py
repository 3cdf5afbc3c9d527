"""Whole-program tests of the file operations on an item's URL (MKCOL, DELETE, MOVE, COPY) and of
the trash (the deleted items listed, restored, emptied): the status codes of each operation, the
rights they need, Overwrite F, links inside a share acted on as links, a move across two file
systems (a tmpfs mounted in the server's own mount namespace), the .trashinfo files, and a
download that survives the delete of its file. Each starts the real server under unshare -n
(RedirectIfIGD=0). Usage: test_file_operations.py PATH-OF-marlox-server [unittest options]."""

import json
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import HttpClient, ServerTestCase, basic, config_text, main, md5, user_section  # noqa: E402

SERVER = None
ANN = basic("ann", "ann")      # every right on /A and /B
BOB = basic("bob", "bob")      # reads /A
ROOT = basic("root", "root")   # the administrator
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
READ = ["file_read", "file_show", "directory_list"]


class FileOperationsTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-fileops-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.a = os.path.join(self.root, "a")
        self.b = os.path.join(self.root, "b")
        self.data = os.path.join(self.root, "data")
        for folder in (self.a, self.b, os.path.join(self.a, "Sub", "Deep")):
            os.makedirs(folder, exist_ok=True)
        self.write("a/f.txt", b"file f")
        self.write("a/g.txt", b"file g")
        self.write("a/Sub/s.txt", b"in sub")
        self.write("a/Sub/Deep/d.txt", b"deep")
        os.symlink("/etc", os.path.join(self.a, "etc"))
        self.etc = sorted(os.listdir("/etc"))

    def write(self, relative, data):
        with open(os.path.join(self.root, relative), "wb") as out:
            out.write(data)

    def read(self, relative):
        with open(os.path.join(self.root, relative), "rb") as data:
            return data.read()

    def start(self, tmpfs_b=False, without_trash=False, general=()):
        a = {"path": "/A", "real_path": self.a, "inherit": 0, "directory_access": True}
        b = {"path": "/B", "real_path": self.b, "inherit": 0, "directory_access": True,
             "delete_without_trash": without_trash}
        users = [
            user_section("Ann", "ann", md5("ann"), mappings=[dict(a, rights=ALL), dict(b, rights=ALL)]),
            user_section("Bob", "bob", md5("bob"), mappings=[dict(a, rights=READ)]),
            user_section("Admin", "root", md5("root"), admin=1, mappings=[dict(a, rights=ALL)]),
        ]
        config = config_text([("General", list(general))] + users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        setup = ""
        if tmpfs_b:
            setup = "mount -t tmpfs -o size=64m tmpfs " + self.b
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": self.data, "HOME": self.root},
                                      netns_setup=setup, mount_namespace=tmpfs_b)
        return self.run_

    def seen(self, path):
        """A path as the server sees it (inside its mount namespace)."""
        return "/proc/%d/root%s" % (self.run_.pid, path)

    def client(self):
        client = HttpClient(self.run_)
        self.addCleanup(client.close)
        return client

    def ask(self, method, path, who=ANN, headers=()):
        response = self.client().get(urllib.parse.quote(path, safe="/?&="), [who] + list(headers), method)
        return response

    def dest(self, path, overwrite=None):
        headers = ["Destination: http://127.0.0.1:3334" + urllib.parse.quote(path)]
        if overwrite is not None:
            headers.append("Overwrite: " + overwrite)
        return headers

    def trash_items(self, who=ANN):
        response = self.ask("GET", "/?action=trash", who)
        self.assertEqual(response.status, 200, response.body)
        self.assertIn("application/json", response.headers["content-type"])
        answer = json.loads(response.body)
        # Only the administrator sees everyone's items and may empty the trash: the pages offer it on this.
        self.assertEqual(answer["admin"], who == ROOT)
        self.assertEqual(sorted(answer), ["admin", "items"])
        return answer["items"]

    def home_trash(self, *parts):
        return os.path.join(self.data, "Trash", *parts)

    def test_make_folder(self):
        self.start()
        self.assertEqual(self.ask("MKCOL", "/A/New/").status, 201)
        self.assertIn("MOVE", self.ask("MKCOL", "/A/New/").headers["allow"])
        self.assertTrue(os.path.isdir(os.path.join(self.a, "New")))
        for path, who, status in [
                ("/A/New/", ANN, 405),         # exists
                ("/A/f.txt", ANN, 405),        # a file is there
                ("/A/Missing/x/", ANN, 409),   # no parent
                ("/A/Other/", BOB, 403),       # no directory_create
                ("/A/" + "x" * 256 + "/", ANN, 400),
                ("/A/.Trash-0/", ANN, 400),    # a trash's name
                ("/A/etc/new/", ANN, 409),     # below a link leading out: no such folder
                ("/Other/", ANN, 403)]:        # the tree's own top: no real folder
            response = self.ask("MKCOL", path, who)
            self.assertEqual(response.status, status, (path, response.body))
            self.assertTrue(response.body, path)  # a sentence says why
        self.assertFalse(os.path.exists("/etc/new"))

    def test_delete_into_the_trash_and_restore(self):
        self.start()
        for path, who, status in [("/A/nothing.txt", ANN, 404), ("/A/f.txt", BOB, 403), ("/A", ANN, 403),
                                  ("/A/", ANN, 403)]:
            self.assertEqual(self.ask("DELETE", path, who).status, status, path)
        # A foreign page cannot make the browser delete.
        response = self.ask("DELETE", "/A/f.txt", ANN, ["Origin: http://evil.example"])
        self.assertEqual(response.status, 403)
        self.assertTrue(os.path.exists(os.path.join(self.a, "f.txt")))

        self.assertEqual(self.ask("GET", "/A/f.txt").body, b"file f")
        self.assertEqual(self.ask("DELETE", "/A/f.txt").status, 204)
        self.assertEqual(self.ask("GET", "/A/f.txt").status, 404)
        self.assertEqual(self.ask("DELETE", "/A/Sub/").status, 204)
        self.assertFalse(os.path.exists(os.path.join(self.a, "f.txt")))
        self.assertEqual(self.read("data/Trash/files/f.txt"), b"file f")
        self.assertEqual(self.read("data/Trash/files/Sub/Deep/d.txt"), b"deep")
        info = self.read("data/Trash/info/f.txt.trashinfo").decode()
        lines = info.splitlines()
        self.assertEqual(lines[0], "[Trash Info]")
        self.assertIn("Path=" + urllib.parse.quote(os.path.join(self.a, "f.txt")), lines)
        date = [line for line in lines if line.startswith("DeletionDate=")][0][len("DeletionDate="):]
        deleted = time.mktime(time.strptime(date, "%Y-%m-%dT%H:%M:%S"))
        self.assertLess(abs(deleted - time.time()), 120)
        self.assertIn("X-Marlox-DeletedBy=ann", lines)

        # The same name again gets a name of its own in the trash.
        self.write("a/f.txt", b"second f")
        self.assertEqual(self.ask("DELETE", "/A/f.txt").status, 204)
        self.assertEqual(self.read("data/Trash/files/f.txt.2"), b"second f")

        items = self.trash_items()
        by_path = {}
        for item in items:
            by_path.setdefault(item["path"], []).append(item)
        self.assertEqual(sorted(by_path), ["/A/Sub", "/A/f.txt"])
        self.assertEqual(len(by_path["/A/f.txt"]), 2)
        sub = by_path["/A/Sub"][0]
        self.assertEqual((sub["name"], sub["folder"], sub["by"]), ("Sub", True, "ann"))
        first = [item for item in by_path["/A/f.txt"] if item["size"] == len(b"file f")][0]
        self.assertEqual((first["folder"], first["by"]), (False, "ann"))
        self.assertLess(abs(first["deleted"] - time.time()), 120)
        # Bob deleted nothing; the administrator sees everyone's.
        self.assertEqual(self.trash_items(BOB), [])
        self.assertEqual(len(self.trash_items(ROOT)), 3)

        restore = "/?action=trash_restore&id=" + first["id"]
        self.assertEqual(self.ask("POST", restore, BOB).status, 403)
        self.assertEqual(self.ask("POST", restore, ANN, ["Origin: http://evil.example"]).status, 403)
        response = self.ask("POST", restore)
        self.assertEqual(response.status, 201, response.body)
        self.assertEqual(json.loads(response.body), {"path": "/A/f.txt"})
        self.assertEqual(self.read("a/f.txt"), b"file f")
        self.assertFalse(os.path.exists(self.home_trash("info", "f.txt.trashinfo")))
        self.assertEqual(self.ask("POST", restore).status, 404)
        # The name is taken now: the second one comes back beside it.
        second = [item for item in self.trash_items() if item["path"] == "/A/f.txt"][0]
        response = self.ask("POST", "/?action=trash_restore&id=" + second["id"])
        self.assertEqual(json.loads(response.body), {"path": "/A/f (restored).txt"})
        self.assertEqual(self.read("a/f (restored).txt"), b"second f")
        self.assertEqual(self.ask("POST", "/?action=trash_restore&id=00").status, 404)

        self.assertEqual(self.ask("POST", "/?action=trash_empty", ANN).status, 403)
        self.assertEqual(self.ask("POST", "/?action=trash_empty", ROOT).status, 204)
        self.assertEqual(self.trash_items(ROOT), [])
        self.assertEqual(os.listdir(self.home_trash("files")), [])

    def make_trash(self, *items):
        os.makedirs(self.home_trash("files"), exist_ok=True)
        os.makedirs(self.home_trash("info"), exist_ok=True)
        now = time.time()
        for name, age_days, by in items:
            self.write("data/Trash/files/" + name, b"x")
            date = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now - age_days * 86400))
            text = "[Trash Info]\nPath=%s\nDeletionDate=%s\n" % (urllib.parse.quote(os.path.join(self.a, name)), date)
            if by:
                text += "X-Marlox-DeletedBy=%s\nX-Marlox-Path=/A/%s\n" % (by, name)
            self.write("data/Trash/info/%s.trashinfo" % name, text.encode())

    def test_expiry(self):
        # Items deleted through the server go for good after TrashDays (30 by default); the
        # host's own items (no deleter recorded) and recent ones stay.
        self.make_trash(("old.txt", 40, "ann"), ("recent.txt", 1, "ann"), ("host.txt", 40, None))
        self.start()
        deadline = time.time() + 10
        while os.path.exists(self.home_trash("files", "old.txt")) and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(self.home_trash("files", "old.txt")))
        self.assertFalse(os.path.exists(self.home_trash("info", "old.txt.trashinfo")))
        self.assertEqual(sorted(os.listdir(self.home_trash("files"))), ["host.txt", "recent.txt"])
        self.assertEqual([item["path"] for item in self.trash_items()], ["/A/recent.txt"])

    def test_expiry_setting(self):
        # TrashDays=0 keeps every item; TrashDays=5 expires an item of 6 days, not one of 4.
        self.make_trash(("six.txt", 6, "ann"), ("four.txt", 4, "ann"))
        self.start(general=[("TrashDays", 0)])
        time.sleep(2.5)  # the first ticks have passed
        self.assertEqual(sorted(os.listdir(self.home_trash("files"))), ["four.txt", "six.txt"])
        self.start(general=[("TrashDays", 5)])
        deadline = time.time() + 10
        while os.path.exists(self.home_trash("files", "six.txt")) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(sorted(os.listdir(self.home_trash("files"))), ["four.txt"])

    def test_links_are_acted_on_as_links(self):
        self.start()
        self.assertEqual(self.ask("COPY", "/A/etc", headers=self.dest("/A/etc2")).status, 201)
        self.assertEqual(os.readlink(os.path.join(self.a, "etc2")), "/etc")
        self.assertEqual(self.ask("MOVE", "/A/etc2", headers=self.dest("/A/Sub/etc3")).status, 201)
        self.assertEqual(os.readlink(os.path.join(self.a, "Sub", "etc3")), "/etc")
        self.assertEqual(self.ask("DELETE", "/A/etc").status, 204)
        self.assertEqual(os.readlink(self.home_trash("files", "etc")), "/etc")
        # Below the link: nothing to reach.
        self.assertEqual(self.ask("DELETE", "/A/Sub/etc3/hostname").status, 404)
        self.assertEqual(self.ask("MOVE", "/A/Sub/etc3/hostname", headers=self.dest("/A/h")).status, 404)
        self.assertEqual(sorted(os.listdir("/etc")), self.etc)

    def test_move_and_copy(self):
        self.start()
        cases = [
            # (method, source, destination, overwrite, who, status)
            ("MOVE", "/A/f.txt", "/A/g.txt", "F", ANN, 412),
            ("MOVE", "/A/f.txt", "/A/Missing/f.txt", None, ANN, 409),
            ("MOVE", "/A/Sub", "/A/Sub/Deep/Sub", None, ANN, 409),
            ("MOVE", "/A/f.txt", "/A/f.txt", None, ANN, 403),
            ("MOVE", "/A/f.txt", "/A/h.txt", None, BOB, 403),
            ("MOVE", "/A", "/B/A", None, ANN, 403),          # a mapped folder
            ("MOVE", "/A/f.txt", "/A", None, ANN, 403),       # onto a mapped folder
            ("MOVE", "/A/nothing", "/A/x", None, ANN, 404),
            ("COPY", "/A/f.txt", "/A/g.txt", "F", ANN, 412),
            ("COPY", "/A/f.txt", "/A/..", None, ANN, 400),
        ]
        for method, source, target, overwrite, who, status in cases:
            response = self.ask(method, source, who, self.dest(target, overwrite))
            self.assertEqual(response.status, status, (method, source, target, response.body))
            self.assertTrue(response.body)
        response = self.ask("MOVE", "/A/f.txt", ANN, ["Destination: http://elsewhere.example/A/h.txt"])
        self.assertEqual(response.status, 502)
        self.assertEqual(self.ask("MOVE", "/A/f.txt", ANN).status, 400)  # no Destination
        self.assertEqual(self.read("a/f.txt"), b"file f")

        # Rename (an absolute path as the destination), replace, and folders.
        response = self.ask("MOVE", "/A/f.txt", ANN, ["Destination: /A/h%20h.txt"])
        self.assertEqual(response.status, 201, response.body)
        self.assertEqual(self.read("a/h h.txt"), b"file f")
        self.assertEqual(self.ask("GET", "/A/f.txt").status, 404)
        self.assertEqual(self.ask("GET", "/A/h h.txt").body, b"file f")
        self.assertEqual(self.ask("MOVE", "/A/h h.txt", headers=self.dest("/A/g.txt", "T")).status, 204)
        self.assertEqual(self.read("a/g.txt"), b"file f")
        self.assertFalse(os.path.exists(os.path.join(self.a, "h h.txt")))
        self.assertEqual(self.ask("COPY", "/A/Sub", headers=self.dest("/A/Copy")).status, 201)
        self.assertEqual(self.read("a/Copy/Deep/d.txt"), b"deep")
        self.assertEqual(self.ask("COPY", "/A/Sub", headers=self.dest("/A/Shallow") + ["Depth: 0"]).status, 201)
        self.assertEqual(os.listdir(os.path.join(self.a, "Shallow")), [])
        self.assertEqual(self.ask("COPY", "/A/g.txt", BOB, self.dest("/A/x.txt")).status, 403)
        # A folder replaced by a move goes into the trash.
        self.assertEqual(self.ask("MOVE", "/A/Copy", headers=self.dest("/A/Sub")).status, 204)
        self.assertEqual(self.read("data/Trash/files/Sub/s.txt"), b"in sub")
        self.assertEqual(self.read("a/Sub/Deep/d.txt"), b"deep")
        self.assertFalse(os.path.exists(os.path.join(self.a, "Copy")))
        self.assertFalse([name for name in os.listdir(self.a) if name.startswith(".marlox-")])

    def test_across_file_systems(self):
        self.start(tmpfs_b=True)
        big = os.urandom(3 << 20)
        self.write("a/big.bin", big)
        self.assertEqual(self.ask("MOVE", "/A/big.bin", headers=self.dest("/B/big.bin")).status, 201)
        with open(self.seen(os.path.join(self.b, "big.bin")), "rb") as moved:
            self.assertEqual(moved.read(), big)
        self.assertFalse(os.path.exists(os.path.join(self.a, "big.bin")))
        self.assertEqual(self.ask("MOVE", "/A/Sub", headers=self.dest("/B/Sub")).status, 201)
        self.assertTrue(os.path.isfile(self.seen(os.path.join(self.b, "Sub", "Deep", "d.txt"))))
        self.assertFalse(os.path.exists(os.path.join(self.a, "Sub")))
        self.assertFalse([name for name in os.listdir(self.seen(self.b)) if name.startswith(".marlox-")])
        # The tmpfs is not the data home's disk: its own trash at its top, the account's only.
        self.assertEqual(self.ask("DELETE", "/B/big.bin").status, 204)
        topdir = self.seen(os.path.join(self.b, ".Trash-%d" % os.getuid()))
        self.assertEqual(os.stat(topdir).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.isfile(os.path.join(topdir, "files", "big.bin")))
        self.assertTrue(os.path.isfile(os.path.join(topdir, "info", "big.bin.trashinfo")))
        # Never listed, fetched or changed through the share.
        self.assertEqual(self.ask("GET", "/B/.Trash-%d/files/big.bin" % os.getuid()).status, 404)
        self.assertEqual(self.ask("DELETE", "/B/.Trash-%d" % os.getuid()).status, 404)
        client = self.client()
        body = b"<name>/B</name>"
        client.send(b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n" + ANN.encode()
                    + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        response = client.response()
        self.assertEqual(response.status, 200)
        self.assertIn(b"Sub/Deep/d.txt", response.body)  # the archive's names are stored plainly
        self.assertNotIn(b".Trash", response.body)
        items = self.trash_items()
        self.assertEqual([item["path"] for item in items], ["/B/big.bin"])
        response = self.ask("POST", "/?action=trash_restore&id=" + items[0]["id"])
        self.assertEqual(response.status, 201, response.body)
        self.assertEqual(os.path.getsize(self.seen(os.path.join(self.b, "big.bin"))), len(big))

    def test_no_trash_possible(self):
        # The top of the tmpfs holds a file where its trash would be: no trash can be made, 507,
        # unless the mapping deletes without one.
        for without_trash, status in ((False, 507), (True, 204)):
            with self.subTest(without_trash=without_trash):
                self.start(tmpfs_b=True, without_trash=without_trash)
                os.makedirs(self.seen(os.path.join(self.b, "x", "y")))
                with open(self.seen(os.path.join(self.b, ".Trash-%d" % os.getuid())), "wb"):
                    pass
                response = self.ask("DELETE", "/B/x")
                self.assertEqual(response.status, status, response.body)
                self.assertEqual(os.path.exists(self.seen(os.path.join(self.b, "x"))), not without_trash)
                if not without_trash:
                    self.assertIn(b"trash", response.body)

    def test_large_folder_deleted_in_one_step(self):
        # A folder of 100 000 files goes into the trash by one rename: its size plays no part.
        many = os.path.join(self.a, "Many")
        os.makedirs(many)
        for n in range(100000):
            os.close(os.open(os.path.join(many, "%06d" % n), os.O_CREAT | os.O_WRONLY, 0o644))
        self.start()
        began = time.monotonic()
        response = self.ask("DELETE", "/A/Many/")
        took = time.monotonic() - began
        self.assertEqual(response.status, 204, response.body)
        print("DELETE of a folder of 100000 files: %.3f s" % took)
        self.assertFalse(os.path.exists(many))
        self.assertEqual(len(os.listdir(self.home_trash("files", "Many"))), 100000)

    def test_download_survives_delete(self):
        self.start()
        big = os.urandom(32 << 20)
        self.write("a/large.bin", big)
        downloader = self.client()
        downloader.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        downloader.send(("GET /A/large.bin HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n\r\n" % ANN).encode())
        status, _, headers = downloader.head()
        self.assertEqual(status, 200)
        self.assertEqual(self.ask("DELETE", "/A/large.bin").status, 204)
        self.assertFalse(os.path.exists(os.path.join(self.a, "large.bin")))
        length = int(headers["content-length"])
        while len(downloader.buffer) < length:
            downloader._fill()
        self.assertEqual(downloader.buffer[:length], big)


if __name__ == "__main__":
    main(sys.modules[__name__])
