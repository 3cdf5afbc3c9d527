"""Whole-program tests of symbolic links inside a share: a link whose target lies outside the
mapping it sits in is not followed (not served, not listed, not zipped, not written through); a
link that stays inside keeps working; a mapping with "follow links out of this folder" on keeps
the behaviour of a plain path. Each starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_links.py PATH-OF-marlox-server [unittest options]."""

import io
import os
import re
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import Answer, Client, soap_request, value  # noqa: E402
from marlox_harness import ServerTestCase, basic, config_text, main, md5, user_section  # noqa: E402

SERVER = None
READER = basic("reader", "read")
WRITER = basic("writer", "write")


def decode_chunked(data):
    out = b""
    while True:
        line, _, rest = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out
        out += rest[:size]
        data = rest[size + 2:]


def multipart(path, data):
    boundary = b"----links"
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n"
            + b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + boundary + b"--\r\n")
    head = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:3334", WRITER,
            "Content-Type: multipart/form-data; boundary=" + boundary.decode(), "Content-Length: %d" % len(body)]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class LinksTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-links-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        self.out = os.path.join(self.root, "out")
        os.makedirs(os.path.join(self.share, "sub"))
        os.makedirs(self.out)
        self.write("share/f.txt", b"inside")
        self.write("share/sub/g.txt", b"below")
        self.write("out/secret.txt", b"secret")
        os.symlink("/etc", os.path.join(self.share, "etc"))
        os.symlink("/etc/passwd", os.path.join(self.share, "passwd"))
        os.symlink("../out/secret.txt", os.path.join(self.share, "outfile"))
        os.symlink("../out", os.path.join(self.share, "outdir"))
        os.symlink("sub/g.txt", os.path.join(self.share, "in_rel"))
        os.symlink(os.path.join(self.share, "sub"), os.path.join(self.share, "in_abs"))
        # Beside a plain file of the same folder, which a walk opens the folder for.
        os.symlink("../f.txt", os.path.join(self.share, "sub", "up_in"))
        os.symlink("../../out/secret.txt", os.path.join(self.share, "sub", "up_out"))
        with open("/etc/passwd", "rb") as passwd:
            self.passwd = passwd.read()

    def write(self, relative, data):
        with open(os.path.join(self.root, relative), "wb") as out:
            out.write(data)

    def read(self, relative):
        with open(os.path.join(self.root, relative), "rb") as data:
            return data.read()

    def start(self, follow=False):
        mapping = {"path": "/Share", "real_path": self.share, "inherit": 0, "directory_access": True}
        reader = user_section("Reader", "reader", md5("read"), mappings=[mapping])
        writer = user_section("Writer", "writer", md5("write"), mappings=[dict(mapping, file_write=True)])
        if follow:
            for _, entries in (reader, writer):
                entries.append(("FSysMod_FollowLinks_1", "true"))
        return self.start_server(SERVER, config_text([reader, writer, ("HTTPListener", [("RedirectIfIGD", 0)])]))

    def client(self, run):
        client = Client(run)
        self.addCleanup(client.close)
        return client

    def get(self, run, path):
        return self.client(run).get(path, [READER])

    def names(self, run, path):
        """The names GetFolder gives the reader for path."""
        answer = Answer(self.client(run).exchange(soap_request("GetFolder", value("path", path), [READER])))
        self.assertEqual(answer.status, 200, answer.raw)
        return set(re.findall(r"<name[^>]*>([^<]*)</name>", answer.raw.decode("utf-8")))

    def zipped(self, run, *paths):
        body = "".join("<name>%s</name>" % path for path in paths).encode()
        client = self.client(run)
        client.send(b"POST /?action=download_zip HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n" + READER.encode()
                    + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        response = client.response()  # no length: the body runs to the end of the connection
        self.assertEqual(response.status, 200)
        raw = response.body
        archive = zipfile.ZipFile(io.BytesIO(decode_chunked(raw)))
        return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}

    def upload(self, run, path, data):
        client = self.client(run)
        return client.exchange(multipart(path, data))

    def test_links_leading_out_are_not_followed_links_inside_are(self):
        run = self.start()
        for path in ("/Share/passwd", "/Share/etc/passwd", "/Share/outfile", "/Share/outdir/secret.txt"):
            response = self.get(run, path)
            self.assertEqual(response.status, 404, path)
            self.assertNotIn(b"root:", response.body)
        self.assertEqual(self.get(run, "/Share/in_rel").body, b"below")
        self.assertEqual(self.get(run, "/Share/in_abs/g.txt").body, b"below")
        # A file served (and kept open by the workers) then replaced by a link leading out: the
        # next requests of its name are refused, whichever worker kept it.
        self.write("share/swap.txt", b"first")
        for _ in range(8):
            self.assertEqual(self.get(run, "/Share/swap.txt").body, b"first")
        os.remove(os.path.join(self.share, "swap.txt"))
        os.symlink("../out/secret.txt", os.path.join(self.share, "swap.txt"))
        for _ in range(8):
            self.assertEqual(self.get(run, "/Share/swap.txt").status, 404)

        names = self.names(run, "/Share")
        self.assertTrue({"f.txt", "sub", "in_rel", "in_abs"} <= names, names)
        self.assertFalse({"etc", "passwd", "outfile", "outdir"} & names, names)
        self.assertFalse(self.names(run, "/Share/etc") & {"passwd", "shadow", "hostname"})

        files = self.zipped(run, "/Share", "/Share/etc", "/Share/passwd", "/Share/outdir")
        self.assertEqual(files.get("Share/f.txt"), b"inside")
        self.assertEqual(files.get("Share/in_rel"), b"below")
        self.assertEqual(files.get("Share/in_abs/g.txt"), b"below")
        self.assertEqual(files.get("Share/sub/up_in"), b"inside")
        self.assertNotIn("Share/sub/up_out", files)
        self.assertFalse([name for name in files if "etc" in name or "passwd" in name or "out" in name], files)

    def test_an_upload_never_writes_through_a_link_out(self):
        run = self.start()
        for path in ("/Share/outfile", "/Share/outdir/new.txt", "/Share/outdir/secret.txt"):
            response = self.upload(run, path, b"written")
            self.assertNotEqual(response.status, 200, path)
        self.assertEqual(self.read("out/secret.txt"), b"secret")
        self.assertEqual(sorted(os.listdir(self.out)), ["secret.txt"])
        # A link that stays inside is written through: the file it names is replaced.
        self.assertEqual(self.upload(run, "/Share/in_rel", b"replaced").status, 200)
        self.assertEqual(self.read("share/sub/g.txt"), b"replaced")
        self.assertTrue(os.path.islink(os.path.join(self.share, "in_rel")))
        self.assertEqual(self.upload(run, "/Share/in_abs/new.txt", b"new").status, 200)
        self.assertEqual(self.read("share/sub/new.txt"), b"new")

    def test_the_follow_links_setting_keeps_the_plain_behaviour(self):
        run = self.start(follow=True)
        self.assertEqual(self.get(run, "/Share/passwd").body, self.passwd)
        self.assertEqual(self.get(run, "/Share/outfile").body, b"secret")
        self.assertTrue({"passwd", "outfile", "etc", "outdir"} <= self.names(run, "/Share"))
        files = self.zipped(run, "/Share/outdir")
        self.assertEqual(files.get("outdir/secret.txt"), b"secret")
        self.assertEqual(self.upload(run, "/Share/outfile", b"through").status, 200)
        self.assertEqual(self.read("out/secret.txt"), b"through")


if __name__ == "__main__":
    main(sys.modules[__name__])
