"""Whole-program test of the rights that decide since all eleven are stored: file_read for
downloads (and the ZIP download), directory_list and file_show for listings, file_create for new
uploads, file_write for replacing, for a named user and the guest. The real server under unshare
-n loads a config.ini holding the later rights' keys as the server writes them.
Usage: test_rights_decisions.py PATH-OF-marlox-server [unittest options]."""

import io
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
from admin_soap import Client, value  # noqa: E402
from marlox_harness import ServerTestCase, basic, config_text, main, md5  # noqa: E402

SERVER = None

FILES = ["photos/p.jpg", "photos/sub/q.jpg", "hidden/h.txt", "hidden/inner/i.txt", "inbox/old.txt",
         "closed/c.txt", "pub/g.txt"]


def node(n, path, real, **rights):
    """A mapped folder; rights maps a right's name to (allowed, mode), written as the server
    writes a right of the later nine (both keys)."""
    keys = [("FSysMod_Path_%d" % n, path), ("FSysMod_FileType_%d" % n, 1), ("FSysMod_RealPath_path_%d" % n, real),
            ("FSysMod_RealPath_inherit_%d" % n, 0), ("FSysMod_Rights_directory_access_bool_%d" % n, "true"),
            ("FSysMod_Rights_directory_access_inherit_%d" % n, 1)]
    for name, (allowed, mode) in rights.items():
        keys.append(("FSysMod_Rights_%s_bool_%d" % (name, n), "true" if allowed else "false"))
        keys.append(("FSysMod_Rights_%s_inherit_%d" % (name, n), mode))
    return keys


class RightsDecisionsTest(ServerTestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="marlox-rights-")
        self.addCleanup(shutil.rmtree, self.base, True)
        for name in FILES:
            os.makedirs(os.path.dirname(self.real(name)), exist_ok=True)
            with open(self.real(name), "wb") as out:
                out.write(name.encode())
        r = self.real
        users = [
            ("USER=Ann", [("DisplayName", "Ann"), ("UserName", "ann"), ("Password", md5("pass"))]
             + node(1, "/Photos", r("photos"), file_read=(False, 0))
             + node(2, "/Hidden", r("hidden"), file_show=(False, 0))
             + node(3, "/Inbox", r("inbox"), file_create=(True, 0))
             + node(4, "/Closed", r("closed"), directory_list=(False, 2))),
            ("USER=Guest", [("DisplayName", "Guest"), ("UserName", ""), ("Password", "")]
             + node(1, "/Pub", r("pub"), file_read=(False, 0), file_write=(True, 0))),
        ]
        self.run_ = self.start_server(SERVER, config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])]))

    def real(self, name):
        return os.path.join(self.base, name)

    def curl(self, who, *args):
        command = ["curl", "-s", "-S", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}"]
        if who:
            command += ["-u", who]
        result = self.run_.run_in_netns(command + list(args), cwd=self.base)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def test_downloads_decide_file_read(self):
        self.assertEqual(self.curl("ann:pass", "http://127.0.0.1:3334/Photos/p.jpg"),
                         (403, b"downloading this file is not allowed (file_read)"))
        self.assertEqual(self.curl("ann:pass", "http://127.0.0.1:3334/Photos/sub/q.jpg")[0], 403)  # inherited
        self.assertEqual(self.curl("ann:pass", "-I", "http://127.0.0.1:3334/Photos/p.jpg")[0], 403)
        # A folder where nothing may be read still leads to the browsing page.
        self.assertEqual(self.curl("ann:pass", "http://127.0.0.1:3334/Photos/sub/")[0], 301)
        self.assertEqual(self.curl("ann:pass", "http://127.0.0.1:3334/Hidden/h.txt"), (200, b"hidden/h.txt"))
        self.assertEqual(self.curl("", "http://127.0.0.1:3334/Pub/g.txt")[0], 403)

    def get_folder(self, path, auth):
        client = Client(self.run_)
        self.addCleanup(client.close)
        answer = client.call("GetFolder", value("path", path), headers=[basic(*auth)] if auth else [])
        self.assertEqual(answer.status, 200, answer.raw)
        found = [int(e.text) for e in answer.element.iter() if e.tag.endswith("found")]
        entries = [e.find("name").text for e in answer.element.iter() if e.tag.endswith("entries")]
        return found[0], entries

    def test_listings_decide_directory_list_and_file_show(self):
        ann = ("ann", "pass")
        self.assertEqual(self.get_folder("/Hidden", ann), (1, ["inner"]))
        self.assertEqual(self.get_folder("/Hidden/inner", ann), (1, []))
        self.assertEqual(self.get_folder("/Closed", ann), (0, []))
        self.assertEqual(self.get_folder("/Photos", ann), (1, ["p.jpg", "sub"]))
        self.assertEqual(self.get_folder("/", ann), (1, ["Closed", "Hidden", "Inbox", "Photos"]))

    def zip_names(self, who, *paths):
        body = "".join("<name>%s</name>" % p for p in paths)
        code, data = self.curl(who, "--data-binary", body, "http://127.0.0.1:3334/?action=download_zip")
        self.assertEqual(code, 200)
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return sorted(info.filename for info in archive.infolist())

    def test_zip_leaves_out_what_may_not_be_read_listed_or_shown(self):
        self.assertEqual(self.zip_names("ann:pass", "/Photos"), ["Photos/", "Photos/sub/"])
        self.assertEqual(self.zip_names("ann:pass", "/Hidden"), ["Hidden/", "Hidden/inner/"])
        self.assertEqual(self.zip_names("ann:pass", "/Closed", "/Inbox"), ["Inbox/", "Inbox/old.txt"])

    def upload(self, who, path):
        with open(self.real("upload.bin"), "wb") as out:
            out.write(b"uploaded")
        return self.curl(who, "-H", "Expect:", "-F", "file=@upload.bin", "http://127.0.0.1:3334" + path)[0]

    def test_uploads_decide_file_create_and_file_write(self):
        self.assertEqual(self.upload("ann:pass", "/Inbox/new.txt"), 200)
        with open(self.real("inbox/new.txt"), "rb") as new:
            self.assertEqual(new.read(), b"uploaded")
        self.assertEqual(self.upload("ann:pass", "/Inbox/old.txt"), 403)
        with open(self.real("inbox/old.txt"), "rb") as old:
            self.assertEqual(old.read(), b"inbox/old.txt")
        self.assertEqual(self.upload("ann:pass", "/Photos/new.jpg"), 403)
        # The guest may write where it may not read.
        self.assertEqual(self.upload("", "/Pub/up.txt"), 200)
        self.assertTrue(os.path.exists(self.real("pub/up.txt")))


if __name__ == "__main__":
    main(sys.modules[__name__])
