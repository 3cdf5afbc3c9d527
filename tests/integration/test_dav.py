"""Whole-program tests of WebDAV: litmus (the WebDAV server test suite) over HTTP and over HTTPS,
and the answers of OPTIONS, PROPFIND and PUT that litmus does not look at: what the access
policy hides or refuses, the finite depth, the entity tag shared with GET, a folder of 5 000
files streamed, PUT's framings and a PUT cut short. Each test starts the real server under
unshare -n (RedirectIfIGD=0). Usage: test_dav.py PATH-OF-marlox-server [unittest options]."""

import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (CHROMIUM, PAGES_TESTS, HttpClient, ServerTestCase, basic,  # noqa: E402
                            browser_missing, config_text, main, md5, sanitizer_build, user_section)

SERVER = None
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
READ = ["file_read", "file_show", "directory_list"]
DAV = "{DAV:}"
SUMMARY = re.compile(r"<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed\.")


class DavTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-dav-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        self.hidden = os.path.join(self.root, "hidden")
        for folder in (self.share, os.path.join(self.share, "sub"), self.hidden):
            os.makedirs(folder)
        self.write("share/a.txt", b"file a")
        self.write("share/.DS_Store", b"finder")
        self.write("share/._a.txt", b"apple double")
        self.write("hidden/secret.txt", b"not shown")

    def write(self, relative, data):
        with open(os.path.join(self.root, relative), "wb") as out:
            out.write(data)

    def read(self, relative):
        with open(os.path.join(self.root, relative), "rb") as data:
            return data.read()

    def start(self, general=()):
        share = {"path": "/Files", "real_path": self.share, "inherit": 0, "directory_access": True}
        hidden = {"path": "/Hidden", "real_path": self.hidden, "inherit": 0, "directory_access": True}
        users = [
            user_section("Ann", "ann", md5("ann"), mappings=[dict(share, rights=ALL), dict(hidden, rights=ALL)]),
            # Bob reads /Files; in /Hidden he may read files but not be shown them, nor list it.
            user_section("Bob", "bob", md5("bob"), mappings=[dict(share, rights=READ),
                                                              dict(hidden, rights=["file_read"])]),
        ]
        for right in ("file_show", "directory_list"):
            users[1][1].extend([("FSysMod_Rights_%s_bool_2" % right, "false"), ("FSysMod_Rights_%s_inherit_2" % right, 0)])
        config = config_text([("General", list(general))] + users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})
        return self.run_

    def curl(self, *args, who="ann", scheme="http"):
        argv = ["curl", "-s", "-k", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60"]
        if who:
            argv += ["-u", "%s:%s" % (who, who)]
        result = self.run_.run_in_netns(argv + list(args), timeout=90)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def url(self, path, scheme="http"):
        return "%s://127.0.0.1:3334%s" % (scheme, urllib.parse.quote(path))

    def propfind(self, path, depth="1", body=None, who="ann"):
        args = ["-X", "PROPFIND", self.url(path)]
        if depth is not None:
            args += ["-H", "Depth: " + depth]
        if body is not None:
            args += ["-H", "Content-Type: application/xml", "--data-binary", body]
        return self.curl(*args, who=who)

    def responses(self, body):
        """{href: {property tag: element}} of the properties found (200) of a multistatus."""
        tree = ET.fromstring(body)
        self.assertEqual(tree.tag, DAV + "multistatus")
        out = {}
        for response in tree.findall(DAV + "response"):
            href = urllib.parse.unquote(response.find(DAV + "href").text)
            found = {}
            for propstat in response.findall(DAV + "propstat"):
                if propstat.find(DAV + "status").text == "HTTP/1.1 200 OK":
                    for prop in propstat.find(DAV + "prop"):
                        found[prop.tag] = prop
            out[href] = found
        return out

    # -- litmus ------------------------------------------------------------------------------
    def litmus(self, scheme):
        self.start()
        work = tempfile.mkdtemp(prefix="litmus-", dir=self.root)
        result = self.run_.run_in_netns(
            ["env", "TESTS=basic copymove props http locks", "litmus", self.url("/Files/", scheme), "ann", "ann"],
            timeout=600, cwd=work)
        output = result.stdout.decode("utf-8", "replace")
        print(output)
        summaries = {m.group(1): m.groups()[1:] for m in SUMMARY.finditer(output)}
        self.assertEqual(sorted(summaries), ["basic", "copymove", "http", "locks", "props"], output)
        for suite, (run, passed, failed) in summaries.items():
            self.assertEqual(failed, "0", suite + "\n" + output)
            self.assertEqual(run, passed, suite + "\n" + output)
        # litmus sends no "Expect: 100-continue" over TLS; nothing else may be skipped.
        skipped = re.findall(r"SKIPPED.*", output)
        self.assertEqual(skipped, ["SKIPPED (skipping for SSL server)"] if scheme == "https" else [], output)
        self.assertEqual(result.returncode, 0, output)
        # Every warning litmus gives is looked at: there is none.
        self.assertNotIn("WARNING", output)

    def test_litmus_over_http(self):
        self.litmus("http")

    def test_litmus_over_https(self):
        self.litmus("https")

    # -- OPTIONS and PROPFIND ----------------------------------------------------------------
    def test_options_says_dav_without_sign_in(self):
        self.start()
        for target in ("/", "/Files/a.txt"):
            client = HttpClient(self.run_)
            self.addCleanup(client.close)
            answer = client.get(target, [], "OPTIONS")
            self.assertEqual(answer.status, 200, target)
            self.assertEqual(answer.headers["dav"], "1, 2")
            self.assertEqual(answer.headers["ms-author-via"], "DAV")
            allowed = [m.strip() for m in answer.headers["allow"].split(",")]
            for method in ("PROPFIND", "PROPPATCH", "PUT", "DELETE", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK"):
                self.assertIn(method, allowed)

    def test_propfind_lists_what_the_user_may_see(self):
        self.start()
        code, body = self.propfind("/", depth="1")
        self.assertEqual(code, 207, body)
        listed = self.responses(body)
        self.assertEqual(sorted(listed), ["/", "/Files/", "/Hidden/"])
        code, body = self.propfind("/Files/")
        self.assertEqual(code, 207, body)
        listed = self.responses(body)
        # Dot files (a Mac's ._ and .DS_Store among them) are not listed.
        self.assertEqual(sorted(listed), ["/Files/", "/Files/a.txt", "/Files/sub/"])
        a = listed["/Files/a.txt"]
        self.assertEqual(a[DAV + "getcontentlength"].text, "6")
        self.assertEqual(a[DAV + "displayname"].text, "a.txt")
        self.assertIsNone(a[DAV + "resourcetype"].find(DAV + "collection"))
        self.assertIsNotNone(listed["/Files/sub/"][DAV + "resourcetype"].find(DAV + "collection"))
        # The entity tag is GET's.
        client = HttpClient(self.run_)
        self.addCleanup(client.close)
        got = client.get("/Files/a.txt", [basic("ann", "ann")])
        self.assertEqual(got.status, 200)
        self.assertEqual(a[DAV + "getetag"].text, got.headers["etag"])
        self.assertEqual(a[DAV + "getlastmodified"].text, got.headers["last-modified"])
        # Bob may not list /Hidden, and is not shown its file even when he names it.
        code, body = self.propfind("/Hidden/", who="bob")
        self.assertEqual(code, 403, body)
        code, body = self.propfind("/Hidden/secret.txt", depth="0", who="bob")
        self.assertEqual(code, 404, body)
        code, body = self.propfind("/Hidden/secret.txt", depth="0", who="ann")
        self.assertEqual(code, 207, body)

    def test_propfind_refusals(self):
        self.start()
        for depth in ("infinity", None):
            code, body = self.propfind("/Files/", depth=depth)
            self.assertEqual(code, 403, body)
            self.assertIsNotNone(ET.fromstring(body).find(DAV + "propfind-finite-depth"), body)
        code, body = self.propfind("/Files/", depth="2")
        self.assertEqual(code, 400, body)
        code, body = self.propfind("/Files/", body="<propfind xmlns='DAV:'><prop>")
        self.assertEqual(code, 400, body)
        code, body = self.propfind("/Files/missing", depth="0")
        self.assertEqual(code, 404, body)
        # Without credentials the client is asked for them.
        code, body = self.propfind("/Files/", who=None)
        self.assertEqual(code, 401, body)

    def test_propfind_quota_and_named_properties(self):
        self.start()
        code, body = self.propfind("/Files/", depth="0", body=(
            "<D:propfind xmlns:D='DAV:'><D:prop><D:quota-available-bytes/><D:quota-used-bytes/>"
            "<D:getetag/><x:nothing xmlns:x='urn:x'/></D:prop></D:propfind>"))
        self.assertEqual(code, 207, body)
        tree = ET.fromstring(body)
        space = os.statvfs(self.share)
        found = self.responses(body)["/Files/"]
        available = int(found[DAV + "quota-available-bytes"].text)
        self.assertLessEqual(abs(available - space.f_bavail * space.f_frsize), 64 << 20)
        self.assertGreater(int(found[DAV + "quota-used-bytes"].text), 0)
        missing = [p.tag for s in tree.iter(DAV + "propstat") if "404" in s.find(DAV + "status").text
                   for p in s.find(DAV + "prop")]
        # A folder has no entity tag.
        self.assertEqual(sorted(missing), [DAV + "getetag", "{urn:x}nothing"])

    def test_propfind_of_a_large_folder_is_streamed(self):
        count = 5000 if not sanitizer_build() else 500
        big = os.path.join(self.share, "big")
        os.makedirs(big)
        for n in range(count):
            with open(os.path.join(big, "photo %05d & <x>.jpg" % n), "wb") as out:
                out.write(b"x" * (n % 7))
        self.start()
        client = HttpClient(self.run_, timeout=60)
        self.addCleanup(client.close)
        client.send(("PROPFIND /Files/big/ HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nDepth: 1\r\n%s\r\n"
                     "Content-Length: 0\r\n\r\n" % basic("ann", "ann")).encode())
        status, head, headers = client.head()
        self.assertEqual(status, 207)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        body = b""
        chunks = 0
        while True:
            while b"\r\n" not in client.buffer:
                client._fill()
            line, _, client.buffer = client.buffer.partition(b"\r\n")
            size = int(line, 16)
            while len(client.buffer) < size + 2:
                client._fill()
            body += client.buffer[:size]
            client.buffer = client.buffer[size + 2:]
            if size == 0:
                break
            chunks += 1
        # Slices (of about 256 KiB), not one block; and the connection goes on.
        self.assertGreaterEqual(chunks, max(2, len(body) // (512 * 1024)), len(body))
        listed = self.responses(body)
        self.assertEqual(len(listed), count + 1)
        self.assertEqual(listed["/Files/big/photo 00012 & <x>.jpg"][DAV + "getcontentlength"].text, "5")
        again = client.get("/Files/a.txt", [basic("ann", "ann")])
        self.assertEqual(again.body, b"file a")

    # -- The browsing page's "Connect as a drive" -----------------------------------------------
    def test_connect_as_a_drive_dialog(self):
        missing = browser_missing()
        self.assertIsNone(missing, missing)
        self.start()
        plan = {"base": "http://127.0.0.1:3334", "chromium": CHROMIUM,
                "credentials": {"username": "ann", "password": "ann"}, "folder": "/Files/"}
        result = self.run_.run_in_netns(["node", os.path.join(PAGES_TESTS, "drive_dialog.js"), json.dumps(plan)],
                                        timeout=180, cwd=PAGES_TESTS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = json.loads(result.stdout.decode())
        en, fr = seen["en"], seen["fr"]
        self.assertEqual(en["addresses"], {
            "drive-web": "http://127.0.0.1:3334/", "drive-windows": "https://127.0.0.1:3334/",
            "drive-mac": "http://127.0.0.1:3334/", "drive-gnome": "dav://127.0.0.1:3334/",
            "drive-kde": "webdav://127.0.0.1:3334/", "drive-davfs": "sudo mount -t davfs http://127.0.0.1:3334/ /mnt/marlox"})
        self.assertEqual(fr["addresses"], en["addresses"])
        self.assertEqual(en["sections"], ["Windows", "macOS", "Linux", "Phones and tablets"])
        self.assertEqual(fr["sections"], ["Windows", "macOS", "Linux", "Téléphones et tablettes"])
        self.assertEqual((en["button"], fr["button"]), ("Connect as a drive", "Connecter comme un lecteur"))
        # The copy button puts its address on the clipboard.
        self.assertEqual(en["clipboard"], "https://127.0.0.1:3334/")
        self.assertEqual((en["status"], fr["status"]), ("Address copied.", "Adresse copiée."))
        for what in (en, fr):
            self.assertIn("FileSizeLimitInBytes", what["text"])
            self.assertIn("HTTPS", what["text"])
            self.assertEqual(what["axe"], [])
            self.assertEqual(what["consoleErrors"], [])
            self.assertTrue(what["closedByEscape"] and what["closedByButton"])

    # -- PROPPATCH ---------------------------------------------------------------------------
    def proppatch(self, path, inner, who="ann"):
        body = ("<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' xmlns:W='urn:schemas-microsoft-com:' "
                "xmlns:Z='urn:z'>%s</D:propertyupdate>" % inner)
        code, answer = self.curl("-X", "PROPPATCH", "-H", "Content-Type: application/xml", "--data-binary", body,
                                 self.url(path), who=who)
        statuses = {}
        if code == 207:
            for propstat in ET.fromstring(answer).iter(DAV + "propstat"):
                for prop in propstat.find(DAV + "prop"):
                    statuses[prop.tag] = propstat.find(DAV + "status").text.split()[1]
        return code, statuses

    def test_proppatch_keeps_properties_and_windows_times(self):
        self.start()
        code, statuses = self.proppatch("/Files/a.txt", (
            "<D:set><D:prop><W:Win32LastModifiedTime>Sun, 09 Sep 2001 01:46:40 GMT</W:Win32LastModifiedTime>"
            "<W:Win32FileAttributes>00000020</W:Win32FileAttributes><Z:color>red &amp; blue</Z:color>"
            "</D:prop></D:set>"))
        self.assertEqual(code, 207)
        self.assertEqual(set(statuses.values()), {"200"}, statuses)
        self.assertEqual(os.stat(os.path.join(self.share, "a.txt")).st_mtime, 1000000000)
        code, body = self.propfind("/Files/a.txt", depth="0", body=(
            "<D:propfind xmlns:D='DAV:'><D:prop><D:getlastmodified/><z:color xmlns:z='urn:z'/>"
            "<w:Win32FileAttributes xmlns:w='urn:schemas-microsoft-com:'/></D:prop></D:propfind>"))
        found = self.responses(body)["/Files/a.txt"]
        self.assertEqual(found[DAV + "getlastmodified"].text, "Sun, 09 Sep 2001 01:46:40 GMT")
        self.assertEqual(found["{urn:z}color"].text, "red & blue")
        self.assertEqual(found["{urn:schemas-microsoft-com:}Win32FileAttributes"].text, "00000020")
        # A live property cannot be set: nothing of the request is done.
        code, statuses = self.proppatch("/Files/a.txt", (
            "<D:set><D:prop><Z:color>green</Z:color><D:getetag>x</D:getetag></D:prop></D:set>"))
        self.assertEqual((code, statuses), (207, {"{urn:z}color": "424", DAV + "getetag": "403"}))
        # Bob may only read: refused, nothing changed; the folder's own properties too.
        for path in ("/Files/a.txt", "/Files/sub/"):
            code, _ = self.proppatch(path, "<D:set><D:prop><Z:color>bob</Z:color></D:prop></D:set>", who="bob")
            self.assertEqual(code, 403, path)
        code, body = self.propfind("/Files/a.txt", depth="0", body=(
            "<D:propfind xmlns:D='DAV:'><D:prop><z:color xmlns:z='urn:z'/></D:prop></D:propfind>"))
        self.assertEqual(self.responses(body)["/Files/a.txt"]["{urn:z}color"].text, "red & blue")
        # A PUT over the file replaces its content, not its properties.
        self.assertEqual(self.put("/Files/a.txt", b"new content")[0], 204)
        self.assertEqual(self.read("share/a.txt"), b"new content")
        # A copy keeps them (COPY duplicates the dead properties), a move too.
        code, _ = self.curl("-X", "COPY", "-H", "Destination: " + self.url("/Files/sub/copy.txt"),
                            self.url("/Files/a.txt"))
        self.assertEqual(code, 201)
        code, _ = self.curl("-X", "MOVE", "-H", "Destination: " + self.url("/Files/moved.txt"),
                            self.url("/Files/sub/copy.txt"))
        self.assertEqual(code, 201)
        code, body = self.propfind("/Files/moved.txt", depth="0", body=(
            "<D:propfind xmlns:D='DAV:'><D:prop><z:color xmlns:z='urn:z'/></D:prop></D:propfind>"))
        self.assertEqual(self.responses(body)["/Files/moved.txt"]["{urn:z}color"].text, "red & blue")
        # Removed, it is gone; a folder keeps properties as a file does.
        code, statuses = self.proppatch("/Files/a.txt", "<D:remove><D:prop><Z:color/></D:prop></D:remove>")
        self.assertEqual((code, statuses), (207, {"{urn:z}color": "200"}))
        # Kept with the file: the two Win32 properties are left.
        kept = [n for n in os.listxattr(os.path.join(self.share, "a.txt")) if n.startswith("user.dav.")]
        self.assertEqual(len(kept), 2, kept)
        code, statuses = self.proppatch("/Files/sub/", "<D:set><D:prop><Z:color>folder</Z:color></D:prop></D:set>")
        self.assertEqual((code, statuses), (207, {"{urn:z}color": "200"}))
        code, body = self.propfind("/Files/", depth="1", body="<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>")
        self.assertEqual(self.responses(body)["/Files/sub/"]["{urn:z}color"].text, "folder")
        code, _ = self.proppatch("/Files/missing.txt", "<D:set><D:prop><Z:color>x</Z:color></D:prop></D:set>")
        self.assertEqual(code, 404)
        code, _ = self.proppatch("/Files/a.txt", "<D:set><D:prop></D:prop></D:set>")
        self.assertEqual(code, 400)

    # -- PUT ---------------------------------------------------------------------------------
    def put(self, path, data, headers=(), who="ann"):
        args = ["-X", "PUT", "--data-binary", "@-", self.url(path)]
        for header in headers:
            args += ["-H", header]
        argv = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60", "-u", "%s:%s" % (who, who)]
        result = self.run_.run_in_netns(argv + args, timeout=90, input=data)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def test_put_creates_replaces_and_refuses(self):
        self.start()
        self.assertEqual(self.put("/Files/new.txt", b"one")[0], 201)
        self.assertEqual(self.read("share/new.txt"), b"one")
        self.assertEqual(self.put("/Files/new.txt", b"second")[0], 204)
        self.assertEqual(self.read("share/new.txt"), b"second")
        # Chunked, the way a Mac sends it, and after 100 Continue.
        data = os.urandom(300000)
        code, _ = self.put("/Files/sub/finder.bin", data, ["Transfer-Encoding: chunked",
                                                            "X-Expected-Entity-Length: %d" % len(data)])
        self.assertEqual(code, 201)
        self.assertEqual(self.read("share/sub/finder.bin"), data)
        code, _ = self.put("/Files/sub/continue.bin", data, ["Expect: 100-continue"])
        self.assertEqual(code, 201)
        self.assertEqual(self.read("share/sub/continue.bin"), data)
        refusals = [
            ("/Files/x.txt", ["Content-Range: bytes 0-2/3"], "ann", 400),
            ("/Files/missing/x.txt", [], "ann", 409),
            ("/Files/a.txt/x.txt", [], "ann", 409),
            ("/Files/sub", [], "ann", 405),
            ("/Files/bob.txt", [], "bob", 403),
            ("/Files/a.txt", [], "bob", 403),
            ("/", [], "ann", 405),
            ("/top.txt", [], "ann", 403),
        ]
        for path, headers, who, expected in refusals:
            code, body = self.put(path, b"abc", headers, who=who)
            self.assertEqual(code, expected, (path, who, body))
        self.assertEqual(self.read("share/a.txt"), b"file a")
        self.assertFalse(os.path.exists(os.path.join(self.share, "bob.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.share, "x.txt")))
        self.assertEqual(self.leftovers(), [])

    def test_mac_metadata_refused_by_default(self):
        self.start()
        refused = [("PUT", "/Files/._a.txt", []), ("PUT", "/Files/sub/.DS_Store", []), ("MKCOL", "/Files/._dir", []),
                   ("MOVE", "/Files/a.txt", ["-H", "Destination: " + self.url("/Files/._b.txt")]),
                   ("COPY", "/Files/a.txt", ["-H", "Destination: " + self.url("/Files/sub/._a.txt")])]
        for method, path, extra in refused:
            code, body = self.curl("-X", method, "--data-binary", "x" if method == "PUT" else "", *extra, self.url(path))
            self.assertEqual(code, 403, (method, path, body))
            self.assertIn(b"AllowMacMetadata", body)
        self.assertEqual(self.read("share/._a.txt"), b"apple double")
        self.assertFalse(os.path.exists(os.path.join(self.share, "sub", ".DS_Store")))
        self.assertFalse(os.path.exists(os.path.join(self.share, "._dir")))
        self.assertEqual(self.read("share/a.txt"), b"file a")
        # A name that merely begins with "._" of something else, or holds .DS_Store, is a name.
        self.assertEqual(self.put("/Files/x._y", b"1")[0], 201)
        self.assertEqual(self.put("/Files/.DS_Store.txt", b"1")[0], 201)

    def test_mac_metadata_allowed_by_the_setting_stays_out_of_listings(self):
        self.start(general=[("AllowMacMetadata", 1)])
        self.assertEqual(self.put("/Files/sub/._photo.jpg", b"fork")[0], 201)
        self.assertEqual(self.put("/Files/sub/.DS_Store", b"view")[0], 201)
        self.assertEqual(self.read("share/sub/._photo.jpg"), b"fork")
        code, body = self.propfind("/Files/sub/")
        self.assertEqual(sorted(self.responses(body)), ["/Files/sub/"])
        zip_path = os.path.join(self.root, "files.zip")
        code, archive = self.curl(self.url("/") + "?action=download_zip&folder=/Files")
        self.assertEqual(code, 200)
        with open(zip_path, "wb") as out:
            out.write(archive)
        names = zipfile.ZipFile(zip_path).namelist()
        self.assertIn("Files/a.txt", names)
        self.assertEqual([n for n in names if os.path.basename(n.rstrip("/")).startswith(".")], [])

    def leftovers(self):
        found = []
        for folder, _, files in os.walk(self.share):
            found += [os.path.join(folder, f) for f in files if f.startswith(".marlox-upload-")]
        return found

    def test_a_cut_put_leaves_no_half_file(self):
        self.start()
        for path, relative, before in (("/Files/cut.bin", "share/cut.bin", None),
                                       ("/Files/a.txt", "share/a.txt", b"file a")):
            client = HttpClient(self.run_)
            client.send(("PUT %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nContent-Length: 1000000\r\n\r\n"
                         % (path, basic("ann", "ann"))).encode() + b"y" * 400000)
            time.sleep(0.3)
            client.sock.shutdown(socket.SHUT_RDWR)
            client.close()
            deadline = time.time() + 10
            while self.leftovers() and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.leftovers(), [])
            if before is None:
                self.assertFalse(os.path.exists(os.path.join(self.root, relative)))
            else:
                self.assertEqual(self.read(relative), before)


if __name__ == "__main__":
    main(sys.modules[__name__])
