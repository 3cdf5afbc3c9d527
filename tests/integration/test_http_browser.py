"""Whole-program tests of what browsers, download managers and media players expect of the web
server: byte ranges, HEAD, validators and 304, the sign-in and sign-out routes, folder links,
the first run, the ZIP archive asked for by a plain form, the refused upload; with a raw Python
client (exact bytes), curl and unzip, and headless Chromium seeking in a media element.
Usage: test_http_browser.py PATH-OF-marlox-server [unittest options]."""

import json
import os
import struct
import sys
import time
import wave
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_web  # noqa: E402
from marlox_harness import CHROMIUM, PAGES_TESTS, browser_missing, main  # noqa: E402
from test_web import PAGES, WebTest, basic, multipart, upload_head  # noqa: E402

FILE_BYTES = bytes(range(256)) * 40  # /Folder/file.bin of the shared tree, 10240 bytes
SIZE = len(FILE_BYTES)


def setUpModule():
    test_web.setUpModule()


def tearDownModule():
    test_web.tearDownModule()


class RangeTest(WebTest):
    def validators(self, client):
        response = client.get("/Folder/file.bin", [basic("ann", "pass")])
        self.assertEqual(response.status, 200)
        return response.headers["etag"], response.headers["last-modified"]

    def test_table_of_ranges_byte_for_byte(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        etag, modified = self.validators(client)
        self.assertRegex(etag, r'^"[0-9a-f]+-[0-9a-f]+\.[0-9a-f]+-[0-9a-f]+"$')
        self.assertEqual(modified, time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                 time.gmtime(os.stat(os.path.join(self.share, "file.bin")).st_mtime)))
        # (headers, status, first, last) with first/last the bytes expected (None: the whole file);
        # a 416 expects no bytes.
        cases = [
            (["Range: bytes=0-0"], 206, 0, 0),
            (["Range: bytes=%d-%d" % (SIZE - 1, SIZE - 1)], 206, SIZE - 1, SIZE - 1),
            (["Range: bytes=-1"], 206, SIZE - 1, SIZE - 1),
            (["Range: bytes=-%d" % (SIZE * 3)], 206, 0, SIZE - 1),  # suffix longer than the file
            (["Range: bytes=1000-"], 206, 1000, SIZE - 1),
            (["Range: bytes=300-%d" % (SIZE * 5)], 206, 300, SIZE - 1),  # end past the end
            (["Range: bytes=256-511"], 206, 256, 511),
            (["Range: bytes=%d-" % SIZE], 416, None, None),  # start past the end
            (["Range: bytes=%d-%d" % (SIZE + 10, SIZE + 20)], 416, None, None),
            (["Range: bytes=-0"], 416, None, None),
            (["Range: bytes=5-1"], 200, None, None),  # malformed ranges: ignored
            (["Range: bytes=abc"], 200, None, None),
            (["Range: bytes="], 200, None, None),
            (["Range: pages=0-1"], 200, None, None),
            (["Range: bytes=0-1,100-101"], 200, None, None),  # several ranges: the whole file
            (["Range: bytes=0-1,%d-" % (SIZE + 1)], 206, 0, 1),  # only one inside the file
            (["Range: bytes=10-20", "If-Range: " + etag], 206, 10, 20),
            (["Range: bytes=10-20", "If-Range: " + modified], 206, 10, 20),
            (["Range: bytes=10-20", 'If-Range: "not-this-one"'], 200, None, None),
            (["Range: bytes=10-20", "If-Range: W/" + etag], 200, None, None),
            (["Range: bytes=10-20", "If-Range: Thu, 01 Jan 1970 00:00:00 GMT"], 200, None, None),
        ]
        for headers, status, first, last in cases:
            response = client.get("/Folder/file.bin", [auth] + headers)
            self.assertEqual(response.status, status, headers)
            self.assertEqual(response.headers.get("etag"), etag, headers)
            if status == 206:
                self.assertEqual(response.body, FILE_BYTES[first:last + 1], headers)
                self.assertEqual(response.headers["content-range"], "bytes %d-%d/%d" % (first, last, SIZE), headers)
                self.assertEqual(response.headers["accept-ranges"], "bytes", headers)
                self.assertEqual(response.headers["content-type"], "application/octet-stream", headers)
            elif status == 416:
                self.assertEqual(response.body, b"", headers)
                self.assertEqual(response.headers["content-range"], "bytes */%d" % SIZE, headers)
            else:
                self.assertEqual(response.body, FILE_BYTES, headers)
                self.assertNotIn("content-range", response.headers, headers)
                self.assertEqual(response.headers["accept-ranges"], "bytes", headers)
        # Every answer kept the connection.
        self.assertEqual(client.get("/Folder/sub/deep.txt", [auth]).body, b"deep")

    def test_curl_resumes_and_fetches_ranges(self):
        run = self.start()
        out = os.path.join(self.root, "part")
        with open(out, "wb") as part:
            part.write(FILE_BYTES[:3000])
        result = self.curl(run, "-u", "ann:pass", "-C", "-", "-o", out, "http://127.0.0.1:3334/Folder/file.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read(out), FILE_BYTES)
        result = self.curl(run, "-u", "ann:pass", "-r", "100-199", "-D", os.path.join(self.root, "h"),
                           "http://127.0.0.1:3334/Folder/file.bin")
        self.assertEqual(result.stdout, FILE_BYTES[100:200])
        self.assertIn(b"HTTP/1.1 206 Partial Content\r\n", self.read(os.path.join(self.root, "h")))

    def test_range_across_4_gib_of_a_6_gib_sparse_file(self):
        run = self.start()
        size = 6 << 30
        path = os.path.join(self.share, "huge.bin")
        mark = 4 << 30
        marker = os.urandom(64)
        tail = os.urandom(16)
        with open(path, "wb") as out:
            out.truncate(size)
            out.seek(mark - 32)
            out.write(marker)
            out.seek(size - 16)
            out.write(tail)
        self.addCleanup(os.remove, path)
        client = self.client(run)
        auth = basic("ann", "pass")
        response = client.get("/Folder/huge.bin", [auth, "Range: bytes=%d-%d" % (mark - 32, mark + 31)])
        self.assertEqual(response.status, 206)
        self.assertEqual(response.headers["content-range"], "bytes %d-%d/%d" % (mark - 32, mark + 31, size))
        self.assertEqual(response.body, marker)
        response = client.get("/Folder/huge.bin", [auth, "Range: bytes=-16"])
        self.assertEqual((response.status, response.body), (206, tail))
        client.send(b"HEAD /Folder/huge.bin HTTP/1.1\r\n%s\r\n\r\n" % auth.encode())
        status, _, headers = client.head()
        self.assertEqual((status, headers["content-length"]), (200, str(size)))
        result = self.curl(run, "-u", "ann:pass", "-r", "%d-%d" % (mark - 32, mark + 31),
                           "http://127.0.0.1:3334/Folder/huge.bin")
        self.assertEqual(result.stdout, marker)


class HeadAndValidatorTest(WebTest):
    def head_and_get(self, client, target, headers=()):
        client.send(("HEAD %s HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n" %
                     (target, "".join(h + "\r\n" for h in headers))).encode())
        status, head, _ = client.head()
        self.assertTrue(client.nothing_more(), target)  # no body after the head
        full = client.get(target, list(headers))
        return status, head, full

    def test_head_is_the_get_without_body(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        for target, headers, status in (("/Folder/file.bin", [auth], 200), ("/Folder/sub", [auth], 301),
                                        ("/page.css", [], 200), ("/Folder/missing", [auth], 404),
                                        ("/?action=browse", [auth], 200), ("/?action=browse", [], 401),
                                        ("/?action=check_connection", [], 200)):
            head_status, head, full = self.head_and_get(client, target, headers)
            self.assertEqual(head_status, status, target)
            self.assertEqual(head, full.head, target)  # same status line and header lines
            self.assertEqual(full.status, status, target)
        # The connection served every one of them.
        self.assertEqual(client.get("/Folder/sub/deep.txt", [auth]).body, b"deep")

    def test_curl_head(self):
        run = self.start()
        result = self.curl(run, "-I", "-u", "ann:pass", "http://127.0.0.1:3334/Folder/file.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"HTTP/1.1 200 OK\r\n", result.stdout)
        self.assertIn(b"Content-Length: %d\r\n" % SIZE, result.stdout)
        self.assertIn(b"Accept-Ranges: bytes\r\n", result.stdout)

    def test_304_for_both_validators(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        first = client.get("/Folder/file.bin", [auth])
        etag, modified = first.headers["etag"], first.headers["last-modified"]
        self.assertNotIn("cache-control", first.headers)
        for headers, expected in (([f"If-None-Match: {etag}"], 304), ([f'If-None-Match: "x", W/{etag}'], 304),
                                  (["If-None-Match: *"], 304), (['If-None-Match: "x"'], 200),
                                  ([f"If-Modified-Since: {modified}"], 304),
                                  (["If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT"], 304),
                                  (["If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"], 200),
                                  (["If-Modified-Since: not a date"], 200),
                                  # If-None-Match decides alone when both are there
                                  (['If-None-Match: "x"', f"If-Modified-Since: {modified}"], 200),
                                  ([f"If-None-Match: {etag}", "Range: bytes=0-3"], 304)):
            client.send(("GET /Folder/file.bin HTTP/1.1\r\n%s\r\n%s\r\n\r\n" % (auth, "\r\n".join(headers))).encode())
            if expected == 304:
                status, head, answer = client.head()
                self.assertEqual(status, 304, headers)
                self.assertEqual((answer["etag"], answer["last-modified"]), (etag, modified), headers)
                self.assertNotIn("content-length", answer, headers)
                self.assertTrue(client.nothing_more(), headers)
            else:
                response = client.response()
                self.assertEqual((response.status, response.body), (200, FILE_BYTES), headers)
        # A change of the file changes its tag: the old one no longer matches.
        time.sleep(0.01)
        self.write(os.path.join(self.share, "file.bin"), FILE_BYTES[::-1])
        changed = client.get("/Folder/file.bin", [auth, "If-None-Match: " + etag])
        self.assertEqual((changed.status, changed.body), (200, FILE_BYTES[::-1]))
        self.assertNotEqual(changed.headers["etag"], etag)

    def test_pages_and_templates_are_revalidated(self):
        run = self.start()
        client = self.client(run)
        page = client.get("/page.css")
        self.assertEqual((page.status, page.headers["cache-control"]), (200, "no-cache"))
        client.send(b"GET /page.css HTTP/1.1\r\nIf-None-Match: %s\r\n\r\n" % page.headers["etag"].encode())
        status, _, headers = client.head()
        self.assertEqual((status, headers["cache-control"]), (304, "no-cache"))
        template = client.get("/?action=browse", [basic("ann", "pass")])
        self.assertEqual((template.status, template.headers["cache-control"]), (200, "no-cache"))
        # The same page file through a user's tree is a page too.
        self.assertEqual(client.get("/page.css", [basic("ann", "pass")]).headers["cache-control"], "no-cache")


class SignInTest(WebTest):
    def test_sign_in_route_with_a_guest_present(self):
        run = self.start(default_user=True)
        client = self.client(run)
        for auth in ([], [basic("ann", "wrong")], [basic("nobody", "x")], [basic("", "")]):
            response = client.get("/?action=signin", auth)
            self.assertEqual(response.status, 401, auth)
            self.assertEqual(response.headers["www-authenticate"], 'Basic realm="Marlox Server"', auth)
            self.assertEqual(response.headers["content-type"], "text/html", auth)
            self.assertIn(b"Sign in", response.body, auth)
            self.assertEqual(int(response.headers["content-length"]), len(response.body))
        for query, location in (("", "/?action=browse"), ("&path=/Folder/sub", "/?action=browse#/Folder/sub"),
                                ("&path=%2FFolder%2FMy%20Dir", "/?action=browse#/Folder/My%20Dir"),
                                ("&path=Folder", "/?action=browse"),
                                ("&path=/a%0d%0aX-Injected:%201", "/?action=browse#/a%0D%0AX-Injected%3A%201")):
            response = client.get("/?action=signin" + query, [basic("ann", "pass")])
            self.assertEqual((response.status, response.headers["location"]), (303, location), query)
            self.assertNotIn("x-injected", response.headers)
        # The guest still gets its files without credentials.
        self.assertEqual(client.get("/Pub/hello.txt").body, b"hello to all")

    def test_sign_out_route(self):
        run = self.start(default_user=True)
        client = self.client(run)
        signed_out = client.get("/?action=signout", [basic("signout", "signout")])
        self.assertEqual((signed_out.status, signed_out.headers["content-type"]), (200, "text/html"))
        self.assertIn(b"You are signed out", signed_out.body)
        for auth in ([], [basic("ann", "pass")]):
            response = client.get("/?action=signout", auth)
            self.assertEqual(response.status, 401, auth)
            self.assertIn("Basic", response.headers["www-authenticate"])
            # The body signs out by itself when a browser shows it, by a script of the pages.
            self.assertIn(b'<script src="/mx-signout.js"></script>', response.body)
            self.assertNotIn(b"<script>", response.body)

    def test_sign_out_ends_the_sessions_sign_in_and_the_sign_in_route_resumes_it(self):
        run = self.start(default_user=True)
        ann = basic("ann", "pass")
        browser = self.client(run)
        self.assertEqual(browser.get("/Folder/file.bin", [ann]).body, FILE_BYTES)
        cookie = ["Cookie: session=" + browser.get("/?action=check_connection").cookie()]
        self.assertEqual(browser.get("/?action=signout", [basic("signout", "signout")] + cookie).status, 200)
        # The old header no longer opens ann's files on that session: on the same connection, on
        # another one with the cookie, with or without the cookie line on the first.
        elsewhere = self.client(run)
        for client, lines in ((browser, [ann]), (browser, [ann] + cookie), (elsewhere, [ann] + cookie)):
            response = client.get("/Folder/file.bin", lines)
            self.assertEqual(response.status, 404, lines)
            self.assertNotEqual(response.body, FILE_BYTES)
            # Served as the guest; the credentials were not even checked (nothing counted).
            self.assertEqual(client.get("/Pub/hello.txt", lines).body, b"hello to all")
            self.assertEqual(client.get("/?action=signin", [basic("ann", "wrong")] + cookie).status, 401)
        # A client without the session (a script, curl) still signs in with the header alone.
        self.assertEqual(self.client(run).get("/Folder/file.bin", [ann]).body, FILE_BYTES)
        # The sign-in route takes the credentials again for the session, then its pages do.
        response = browser.get("/?action=signin", [ann] + cookie)
        self.assertEqual((response.status, response.headers["location"]), (303, "/?action=browse"))
        self.assertEqual(elsewhere.get("/Folder/file.bin", [ann] + cookie).body, FILE_BYTES)

    def test_first_run_routing_of_the_root(self):
        run = self.start(users=False)
        local = self.client(run).get("/")
        self.assertEqual((local.status, local.headers["location"]), (303, "/?action=admin#setup"))
        remote = self.client(run, "127.0.0.2").get("/")
        self.assertEqual(remote.status, 401)
        self.assertIn(b"No account is set up yet", remote.body)
        # Other paths are served as before: the pages are there.
        self.assertEqual(self.client(run, "127.0.0.2").get("/page.css").body, PAGES["page.css"])


class FormZipTest(WebTest):
    def unzip(self, run, path):
        test = run.run_in_netns(["unzip", "-t", path])
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        with zipfile.ZipFile(path) as archive:
            return sorted(archive.namelist())

    def test_form_post_and_get_give_named_archives(self):
        run = self.start()
        os.makedirs(os.path.join(self.share, "\u00e9t\u00e9 2008"))
        self.write(os.path.join(self.share, "\u00e9t\u00e9 2008", "x.txt"), b"x")
        out = os.path.join(self.root, "a.zip")
        heads = os.path.join(self.root, "heads")
        cases = [
            # (curl arguments, disposition, names)
            (["--data", "folder=%2FFolder&item=keep.txt&item=sub&item=..&item=sub%2F..%2F..",
              "http://127.0.0.1:3334/?action=download_zip"],
             'attachment; filename="Folder.zip"; filename*=UTF-8\'\'Folder.zip',
             ["keep.txt", "sub/", "sub/deep.txt"]),
            (["http://127.0.0.1:3334/?action=download_zip&folder=/Folder/sub"],
             'attachment; filename="sub.zip"; filename*=UTF-8\'\'sub.zip', ["sub/", "sub/deep.txt"]),
            (["--data-urlencode", "folder=/Folder/\u00e9t\u00e9 2008", "http://127.0.0.1:3334/?action=download_zip"],
             'attachment; filename="__t__ 2008.zip"; filename*=UTF-8\'\'%C3%A9t%C3%A9%202008.zip',
             ["\u00e9t\u00e9 2008/", "\u00e9t\u00e9 2008/x.txt"]),
        ]
        for args, disposition, names in cases:
            result = self.curl(run, "-u", "ann:pass", "-D", heads, "-o", out, *args)
            self.assertEqual(result.returncode, 0, result.stderr)
            head = self.read(heads).decode("latin-1")
            self.assertIn("HTTP/1.1 200 OK\r\n", head)
            self.assertIn("Content-Type: application/zip\r\n", head)
            self.assertIn("Transfer-Encoding: chunked\r\n", head)
            self.assertIn("Content-Disposition: " + disposition.encode("utf-8").decode("latin-1") + "\r\n", head)
            self.assertEqual(self.unzip(run, out), names, args)
        # curl saves under the name the answer gives.
        saved = os.path.join(self.root, "saved")
        os.mkdir(saved)
        result = run.run_in_netns(["curl", "-s", "-S", "-u", "ann:pass", "-O", "-J",
                                   "http://127.0.0.1:3334/?action=download_zip&folder=/Folder/sub"], cwd=saved)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(saved), ["sub.zip"])

    def test_form_without_user_is_challenged_and_xml_post_is_unchanged(self):
        run = self.start()
        client = self.client(run)
        response = client.get("/?action=download_zip&folder=/Folder")
        self.assertEqual(response.status, 401)
        form = b"folder=%2FFolder&item=keep.txt"
        client.send(b"POST /?action=download_zip HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (len(form), form))
        self.assertEqual(client.response().status, 401)
        self.assertEqual(client.get("/?action=check_connection").body, b"Connection OK")  # read in step
        body = b"<names><name>/Folder/keep.txt</name></names>"
        client = self.client(run)
        client.send(b"POST /?action=download_zip HTTP/1.1\r\nHost: x\r\n%s\r\nContent-Type: text/xml\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (basic("ann", "pass").encode(), len(body), body))
        xml = client.response()
        self.assertRegex(xml.head, rb"^HTTP/1\.1 200 OK\r\nConnection: close\r\nContent-Type: application/x-zip-compressed"
                                   rb"\r\nTransfer-Encoding: chunked\r\nSet-Cookie: session=[0-9a-f]{40}; Path=/; HttpOnly; SameSite=Lax\r\n"
                                   rb"Content-Security-Policy: [^\r]+\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n\r\n$")
        # The chunked body, taken apart: one local header, the data, the descriptor, the
        # central directory and the end record.
        data, rest = b"", xml.body
        while True:
            size_text, _, rest = rest.partition(b"\r\n")
            size = int(size_text, 16)
            if size == 0:
                break
            data, rest = data + rest[:size], rest[size + 2:]
        self.assertEqual(data[:4], b"PK\x03\x04")
        self.assertIn(b"old content", data)
        self.assertEqual(struct.unpack("<H", data[-12:-10])[0], 1)  # one entry in the end record


class UploadRefusalTest(WebTest):
    def test_curl_sees_403_for_an_upload_without_write_right(self):
        run = self.start()
        self.write(os.path.join(self.root, "x"), os.urandom(3 << 20))
        result = self.curl(run, "-u", "bob:bobpw", "-H", "Expect:", "-F", "file=@x", "-o", "/dev/null",
                           "-w", "%{http_code}", "http://127.0.0.1:3334/Folder/new.bin")
        self.assertEqual(result.stdout, b"403", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.share, "new.bin")))
        body = multipart(b"B", [(b"file", b"k", b"small")])
        client = self.client(run)
        client.send(upload_head("/Folder/keep.txt", len(body), b"B", basic("bob", "bobpw")) + body)
        response = client.response()
        self.assertEqual((response.status, response.headers["connection"]), (403, "close"))
        self.assertTrue(client.closed())
        self.assertEqual(self.read(os.path.join(self.share, "keep.txt")), b"old content")



class MediaSeekTest(WebTest):
    def test_chromium_seeks_in_a_media_element(self):
        missing = browser_missing()
        self.assertIsNone(missing, missing)  # a missing browser fails this suite
        run = self.start()
        # Ten seconds of 8 kHz mono PCM: small, and a format every Chromium build plays.
        path = os.path.join(self.share, "tone.wav")
        with wave.open(path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(1)
            out.setframerate(8000)
            out.writeframes(bytes((128 + (40 if (i // 20) % 2 else -40)) for i in range(80000)))
        plan = {"base": "http://127.0.0.1:3334", "chromium": CHROMIUM, "url": "/Folder/tone.wav",
                "credentials": {"username": "ann", "password": "pass"}, "seekTo": 7.5}
        result = run.run_in_netns(["node", os.path.join(PAGES_TESTS, "media_seek.js"), json.dumps(plan)],
                                  timeout=120, cwd=PAGES_TESTS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        seen = json.loads(result.stdout.decode())
        self.assertEqual(seen.get("error"), None, seen)
        self.assertAlmostEqual(seen["currentTime"], 7.5, delta=0.2)
        self.assertGreater(seen["seekableEnd"], 9.5, seen)
        partial = [r for r in seen["responses"] if r["status"] == 206]
        self.assertTrue(partial, seen)
        self.assertTrue(all(r["contentRange"].startswith("bytes ") for r in partial), seen)


if __name__ == "__main__":
    main(test_web)
