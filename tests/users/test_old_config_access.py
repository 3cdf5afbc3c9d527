"""Whole-program test: a config.ini written before all eleven rights were stored (only
directory_access and file_write, or neither) gives every user the access it always gave. The
default user, named users, nested mappings, a mapped file and a root mapped onto a real folder are
loaded by the real server under unshare -n; downloads, the browse page's listings (GetFolder,
GetFileListing), a ZIP download and uploads are checked against what the server has always
answered for such a file (the expectations were checked against a build from before the rights
were stored). Usage: test_old_config_access.py PATH-OF-marlox-server [unittest options]."""

import io
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
from admin_soap import Client, listing_of, value  # noqa: E402
from marlox_harness import ServerTestCase, basic, config_text, main, md5  # noqa: E402

SERVER = None

FILES = {
    "public/hello.txt": b"hello",
    "public/sub/deep.txt": b"deep",
    "drop/in.txt": b"in the drop box",
    "music/a.mp3": b"a",
    "music/Live/l.mp3": b"live",
    "music/locked/x.txt": b"locked",
    "docs/readme.txt": b"readme",
    "share/f.txt": b"f",
    "share/sub/g.txt": b"g",
    "carol/c.txt": b"c",
    "carol/in/d.txt": b"d",
}


def node(n, path, real="", file_type=1, inherit=None, access=None, write=None):
    """The keys of one node as the server wrote them: access and write are (allowed, mode) or None
    (no key of that right)."""
    keys = [("FSysMod_Path_%d" % n, path), ("FSysMod_FileType_%d" % n, file_type),
            ("FSysMod_RealPath_path_%d" % n, real)]
    if inherit is not None:
        keys.append(("FSysMod_RealPath_inherit_%d" % n, inherit))
    for name, right in (("directory_access", access), ("file_write", write)):
        if right is None:
            continue
        allowed, mode = right
        if allowed:
            keys.append(("FSysMod_Rights_%s_bool_%d" % (name, n), "true"))
        if mode != 2:
            keys.append(("FSysMod_Rights_%s_inherit_%d" % (name, n), mode))
    return keys


class OldConfigAccessTest(ServerTestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="marlox-old-config-")
        self.addCleanup(shutil.rmtree, self.base, True)
        for name, data in FILES.items():
            path = self.real(name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
        r = self.real
        users = [
            ("USER=Everyone", [("DisplayName", "Everyone"), ("UserName", ""), ("Password", "")]
             + node(1, "/", inherit=1, access=(True, 0), write=(False, 0))
             + node(2, "/Public", r("public"), inherit=0, access=(True, 1), write=(False, 1))
             + node(3, "/Drop", r("drop"), inherit=0, access=(True, 1), write=(True, 0))),
            ("USER=Ann", [("DisplayName", "Ann"), ("UserName", "ann"), ("Password", md5("pass"))]
             + node(1, "/", access=(True, 0), write=(False, 0))
             + node(2, "/Music", r("music"), inherit=0, access=(True, 2), write=(True, 0))
             + node(3, "/Music/Live", inherit=1, access=(True, 1), write=(False, 1))
             + node(4, "/Music/Locked", r("music/locked"), inherit=0, access=(False, 0), write=(False, 0))
             + node(5, "/Docs/readme.txt", r("docs/readme.txt"), file_type=0, inherit=0)),
            # No key of either right anywhere: directory_access reads as denied.
            ("USER=Bob", [("DisplayName", "Bob"), ("UserName", "bob"), ("Password", md5("bobpw"))]
             + node(1, "/Share", r("share"), inherit=0)
             + node(2, "/Open", r("share"), inherit=0, access=(True, 2))),
            ("USER=Carol", [("DisplayName", "Carol"), ("UserName", "carol"), ("Password", md5("carolpw"))]
             + node(1, "/", r("carol"), inherit=0, access=(True, 0), write=(True, 0))),
        ]
        self.run_ = self.start_server(SERVER, config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])]))

    def real(self, name):
        return os.path.join(self.base, name)

    AUTH = {"guest": None, "ann": ("ann", "pass"), "bob": ("bob", "bobpw"), "carol": ("carol", "carolpw")}

    def curl(self, who, *args):
        auth = self.AUTH[who]
        command = ["curl", "-s", "-S", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}"]
        if auth:
            command += ["-u", "%s:%s" % auth]
        result = self.run_.run_in_netns(command + list(args), cwd=self.base)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def headers(self, who):
        auth = self.AUTH[who]
        return [basic(*auth)] if auth else []

    def test_downloads(self):
        cases = [
            ("guest", "/Public/hello.txt", 200, b"hello"),
            ("guest", "/Public/sub/deep.txt", 200, b"deep"),
            ("guest", "/Drop/in.txt", 200, b"in the drop box"),
            ("guest", "/Music/a.mp3", 404, None),
            ("guest", "/Public/sub/", 301, None),
            ("ann", "/Music/a.mp3", 200, b"a"),
            ("ann", "/Music/Live/l.mp3", 200, b"live"),
            ("ann", "/Music/locked/x.txt", 200, b"locked"),
            ("ann", "/Music/Locked/x.txt", 404, None),
            ("ann", "/Docs/readme.txt", 200, b"readme"),
            ("ann", "/Public/hello.txt", 404, None),
            ("bob", "/Share/f.txt", 404, None),
            ("bob", "/Open/f.txt", 200, b"f"),
            ("bob", "/Open/sub/g.txt", 200, b"g"),
            ("carol", "/c.txt", 200, b"c"),
            ("carol", "/in/d.txt", 200, b"d"),
        ]
        for who, path, status, body in cases:
            code, got = self.curl(who, "http://127.0.0.1:3334" + path)
            self.assertEqual(code, status, (who, path))
            if body is not None:
                self.assertEqual(got, body, (who, path))

    def get_folder(self, who, path):
        client = Client(self.run_)
        self.addCleanup(client.close)
        answer = client.call("GetFolder", value("path", path), headers=self.headers(who))
        self.assertEqual(answer.status, 200, answer.raw)
        fields = {}
        names = []
        for item in answer.element.iter():
            tag = item.tag.rsplit("}", 1)[-1]
            if tag in ("found", "canRead", "canWrite", "canCreateFolder", "canDelete"):
                fields[tag] = int(item.text)
            elif tag == "name":
                names.append(item.text or "")
        plain = Client(self.run_)
        self.addCleanup(plain.close)
        listed = [name for name, _ in listing_of(plain.call("GetFileListing", value("path", path),
                                                            headers=self.headers(who)))]
        return fields, names, listed

    def test_listings(self):
        cases = [
            ("guest", "/", (1, 1, 0), ["Drop", "Public"]),
            ("guest", "/Public", (1, 1, 0), ["hello.txt", "sub"]),
            ("guest", "/Drop", (1, 1, 1), ["in.txt"]),
            ("guest", "/Nowhere", (0, 0, 0), []),
            ("ann", "/", (1, 1, 0), ["Docs", "Music"]),
            ("ann", "/Music", (1, 1, 1), ["Live", "Locked", "a.mp3", "locked"]),
            ("ann", "/Music/Live", (1, 1, 1), ["l.mp3"]),
            ("ann", "/Music/Locked", (1, 0, 0), ["x.txt"]),
            # A folder made only to hold a mapped file has no host folder: it does not resolve.
            ("ann", "/Docs", (0, 0, 0), []),
            ("bob", "/", (1, 1, 0), ["Open", "Share"]),
            ("bob", "/Share", (1, 0, 0), ["f.txt", "sub"]),
            ("bob", "/Open/sub", (1, 1, 0), ["g.txt"]),
            ("carol", "/", (1, 1, 1), ["c.txt", "in"]),
        ]
        for who, path, (found, can_read, can_write), names in cases:
            fields, got, listed = self.get_folder(who, path)
            self.assertEqual((fields["found"], fields["canRead"], fields["canWrite"], fields["canCreateFolder"],
                              fields["canDelete"]), (found, can_read, can_write, 0, 0), (who, path))
            # The answer's own user and display names come first.
            self.assertEqual(got[-len(names):] if names else [], names, (who, path, got))
            self.assertEqual(listed, names, (who, path))

    def zip_names(self, who, *paths):
        body = "".join("<name>%s</name>" % p for p in paths)
        code, data = self.curl(who, "--data-binary", body, "http://127.0.0.1:3334/?action=download_zip")
        self.assertEqual(code, 200)
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return sorted(info.filename for info in archive.infolist())

    def test_zip_downloads(self):
        self.assertEqual(self.zip_names("guest", "/Public"), ["Public/", "Public/hello.txt", "Public/sub/",
                                                              "Public/sub/deep.txt"])
        self.assertEqual(self.zip_names("ann", "/Music"),
                         ["Music/", "Music/Live/", "Music/Live/l.mp3", "Music/Locked/", "Music/Locked/x.txt",
                          "Music/a.mp3", "Music/locked/", "Music/locked/x.txt"])
        self.assertEqual(self.zip_names("bob", "/Share", "/Open/sub"),
                         ["Share/", "Share/f.txt", "sub/", "sub/g.txt"])

    def upload(self, who, path, data):
        source = self.real("upload.bin")
        with open(source, "wb") as out:
            out.write(data)
        code, _ = self.curl(who, "-H", "Expect:", "-F", "file=@upload.bin", "http://127.0.0.1:3334" + path)
        return code

    def test_uploads(self):
        cases = [
            ("guest", "/Drop/new.txt", "drop/new.txt", True),
            ("guest", "/Drop/in.txt", "drop/in.txt", True),
            ("guest", "/Public/new.txt", "public/new.txt", False),
            ("guest", "/Public/hello.txt", "public/hello.txt", False),
            ("ann", "/Music/new.mp3", "music/new.mp3", True),
            ("ann", "/Music/a.mp3", "music/a.mp3", True),
            ("ann", "/Music/Live/new.mp3", "music/Live/new.mp3", True),
            ("ann", "/Music/locked/new.txt", "music/locked/new.txt", True),
            ("ann", "/Music/Locked/new.txt", "music/locked/new2.txt", False),
            ("ann", "/Music/Locked/x.txt", "music/locked/x.txt", False),
            ("ann", "/Docs/new.txt", "docs/new.txt", False),
            ("bob", "/Open/new.txt", "share/new.txt", False),
            ("bob", "/Share/f.txt", "share/f.txt", False),
            ("carol", "/new.txt", "carol/new.txt", True),
            ("carol", "/in/d.txt", "carol/in/d.txt", True),
        ]
        for n, (who, path, real, accepted) in enumerate(cases):
            data = b"upload %d" % n
            before = None
            if os.path.exists(self.real(real)):
                with open(self.real(real), "rb") as old:
                    before = old.read()
            code = self.upload(who, path, data)
            self.assertEqual(code, 200 if accepted else 403, (who, path))
            after = None
            if os.path.exists(self.real(real)):
                with open(self.real(real), "rb") as new:
                    after = new.read()
            self.assertEqual(after, data if accepted else before, (who, path))


if __name__ == "__main__":
    main(sys.modules[__name__])
