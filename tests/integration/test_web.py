"""Whole-program tests of the web application: sessions and cookies, sign-in, downloads, page
templates, administration access, uploads and the listener's settings, against the real server
under unshare -n. Usage: test_web.py PATH-OF-marlox-server [unittest options].

The server is copied into a temporary program folder whose "Server Pages" folder holds the test's
own pages, so the pages tree and the templates are known bytes."""

import hashlib
import os
import re
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (basic, md5, BOM, HttpClient, MarloxServer, ServerTestCase, config_text, listening_lines, main, user_section,  # noqa: E402
                            password_digest_matches, stored_password, without_fingerprint)

SERVER = None
PROGRAM_DIR = None

PAGES = {
    "DuvoZeradidiro.html": b"<admin>[server_ip_port]|[server_ip_port]</admin>",
    "DozaVorarav.html": b"<browse>[server_ip_port]</browse>",
    "mxserver.wsdl": b"<service location=\"http://[location]/\"/>[server_ip_port]",
    "page.css": b"body { color: red }\n",
}


def setUpModule():
    global PROGRAM_DIR
    PROGRAM_DIR = tempfile.mkdtemp(prefix="marlox-prog-")
    shutil.copy2(SERVER, os.path.join(PROGRAM_DIR, "marlox-server"))
    pages = os.path.join(PROGRAM_DIR, "Server Pages")
    os.mkdir(pages)
    for name, data in PAGES.items():
        with open(os.path.join(pages, name), "wb") as out:
            out.write(data)


def tearDownModule():
    shutil.rmtree(PROGRAM_DIR, ignore_errors=True)


def multipart(boundary, parts):
    """parts: list of (name, filename or None, data)."""
    out = b""
    for name, filename, data in parts:
        out += b"--" + boundary + b"\r\n"
        if filename is None:
            out += b'Content-Disposition: form-data; name="%s"\r\n\r\n' % name
        else:
            out += b'Content-Disposition: form-data; name="%s"; filename="%s"\r\n' % (name, filename)
            out += b"Content-Type: application/octet-stream\r\n\r\n"
        out += data + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


def upload_head(path, body_length, boundary, auth):
    return ("POST %s HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            "Content-Length: %d\r\n\r\n" % (path, auth, boundary.decode(), body_length)).encode()


class WebTest(ServerTestCase):
    USERS_PASSWORD = "pass"

    def make_tree(self):
        self.root = tempfile.mkdtemp(prefix="marlox-share-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        os.makedirs(os.path.join(self.root, "public"))
        self.write(os.path.join(self.root, "secret.txt"), b"SECRET")
        self.write(os.path.join(self.share, "file.bin"), bytes(range(256)) * 40)
        self.write(os.path.join(self.share, "a b%.txt"), b"space and percent")
        self.write(os.path.join(self.share, "a+b.txt"), b"plus")
        self.write(os.path.join(self.share, "page.html"), b"<p>hi</p>")
        self.write(os.path.join(self.share, "sub", "deep.txt"), b"deep")
        self.write(os.path.join(self.share, "keep.txt"), b"old content")
        self.write(os.path.join(self.root, "public", "hello.txt"), b"hello to all")

    @staticmethod
    def write(path, data):
        with open(path, "wb") as out:
            out.write(data)

    @staticmethod
    def read(path):
        with open(path, "rb") as data:
            return data.read()

    def users(self, default_user=False):
        sections = [
            user_section("Ann", "ann", md5(self.USERS_PASSWORD), admin=1, mappings=[
                {"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True,
                 "file_write": True}]),
            user_section("Bob", "bob", md5("bobpw"), mappings=[
                {"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True}]),
        ]
        if default_user:
            sections.append(user_section("Guest", "", "", mappings=[
                {"path": "/Pub", "real_path": os.path.join(self.root, "public"), "inherit": 0,
                 "directory_access": True}]))
        return sections

    def start(self, listener=(), default_user=False, users=True):
        self.make_tree()
        sections = (self.users(default_user) if users else []) + [
            ("HTTPListener", [("RedirectIfIGD", 0)] + list(listener))]
        return self.start_server(os.path.join(PROGRAM_DIR, "marlox-server"), config_text(sections))

    def client(self, run, source="127.0.0.1"):
        client = HttpClient(run, source, host="localhost:3334")
        self.addCleanup(client.close)
        return client

    def curl(self, run, *args, **kwargs):
        result = run.run_in_netns(["curl", "-s", "-S", "--max-time", "60"] + list(args), cwd=self.root, **kwargs)
        return result


class SessionTest(WebTest):
    def test_check_connection_exact_answer_and_cookie(self):
        run = self.start()
        client = self.client(run)
        client.send(b"GET /?action=check_connection HTTP/1.1\r\nHost: x\r\n\r\n")
        response = client.response()
        self.assertRegex(response.head + response.body,
                         rb"^HTTP/1\.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                         rb"Set-Cookie: session=[0-9a-f]{40}; Path=/; HttpOnly; SameSite=Lax\r\n"
                         rb"Content-Security-Policy: [^\r]+\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"
                         rb"\r\nConnection OK$")

    def test_cookie_sent_back_keeps_the_session_in_the_current_and_the_older_form(self):
        run = self.start()
        first = self.client(run).get("/?action=check_connection").cookie()
        self.assertIsNotNone(first)
        # A new connection finds the session by its cookie, as browsers send it back today, and as
        # they sent back the older server's cookie (" path=/" part of the value).
        for cookie in ("session=%s" % first, "a=b; session=%s; c=d" % first, "session=%s path=/" % first,
                       "a=b; session=%s \tpath=/" % first):
            kept = self.client(run).get("/?action=check_connection", ["Cookie: " + cookie])
            self.assertEqual(kept.cookie(), first, cookie)
        for cookie in ("xsession=%s" % first, "session=%sx" % first, "session=%s" % ("0" * 40)):
            response = self.client(run).get("/?action=check_connection", ["Cookie: " + cookie])
            self.assertIsNotNone(response.cookie())
            self.assertNotEqual(response.cookie(), first, cookie)

    def test_session_stays_on_the_connection_without_cookie(self):
        run = self.start()
        client = self.client(run)
        first = client.get("/?action=check_connection").cookie()
        self.assertEqual(client.get("/?action=check_connection").cookie(), first)
        # A different connection without cookie gets its own session.
        self.assertNotEqual(self.client(run).get("/?action=check_connection").cookie(), first)

    def test_routing_of_unknown_actions_and_methods(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        self.assertEqual(client.get("/?action=Admin").status, 404)
        self.assertEqual(client.get("/?action=nothing").status, 404)
        # A method no route serves: 501, and the connection goes on (it is the same client).
        for method in ("TRACE", "CONNECT", "PATCH", "SEARCH"):
            response = client.get("/Folder/file.bin", [auth], method=method)
            self.assertEqual((response.status, response.body), (501, b""), method)
            self.assertNotIn("connection", response.headers, method)
        # A Content-Length body is skipped: the next request on the connection is answered.
        response = client.exchange(b"PATCH /Folder/new.bin HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n"
                                   b"Content-Length: 5\r\n\r\nGET /")
        self.assertEqual(response.status, 501)
        self.assertEqual(client.get("/?action=check_connection").body, b"Connection OK")
        # An action wins over the method.
        self.assertEqual(client.get("/?action=check_connection", method="DELETE").body, b"Connection OK")
        # An action wins over a SOAPAction header, whatever the method.
        response = client.get("/?action=check_connection", ["SOAPAction: \"x\""], method="POST")
        self.assertEqual((response.status, response.body), (200, b"Connection OK"))
        # Encoded separators in the query are decoded before it is split.
        self.assertEqual(client.get("/?x=1%26action%3Dcheck_connection").body, b"Connection OK")
        # A body of another framing is not read: the connection ends after the 501.
        response = client.exchange(b"PATCH /Folder/new.bin HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n")
        self.assertEqual((response.status, response.headers.get("connection")), (501, "close"))
        self.assertTrue(client.closed())


class DownloadTest(WebTest):
    def test_download_bytes_and_content_type(self):
        run = self.start()
        result = self.curl(run, "-u", "ann:pass", "-D", "-", "-o", os.path.join(self.root, "out"),
                           "http://127.0.0.1:3334/Folder/file.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"HTTP/1.1 200 OK\r\n", result.stdout)
        self.assertIn(b"Content-Type: application/octet-stream\r\n", result.stdout)
        self.assertEqual(self.read(os.path.join(self.root, "out")), bytes(range(256)) * 40)
        client = self.client(run)
        page = client.get("/Folder/page.html", [basic("ann", "pass")])
        self.assertEqual((page.status, page.headers["content-type"], page.body), (200, "text/html", b"<p>hi</p>"))
        self.assertEqual(client.get("/Folder/sub/deep.txt", [basic("bob", "bobpw")]).body, b"deep")

    def test_percent_encoded_names(self):
        run = self.start()
        client = self.client(run)
        response = client.get("/Folder/a%20b%25.txt", [basic("ann", "pass")])
        self.assertEqual((response.status, response.body), (200, b"space and percent"))
        # "+" is a space only in a query string: in a path it is itself.
        response = client.get("/%46older/a+b.txt", [basic("ann", "pass")])
        self.assertEqual((response.status, response.body), (200, b"plus"))
        response = client.get("/Folder/a%2Bb.txt", [basic("ann", "pass")])
        self.assertEqual((response.status, response.body), (200, b"plus"))
        self.assertEqual(client.get("/Folder/a+b%25.txt", [basic("ann", "pass")]).status, 404)

    def test_folders_redirect_to_the_browsing_page_at_the_folder(self):
        run = self.start()
        os.makedirs(os.path.join(self.share, "My Dir+%", "\u00e9t\u00e9"))
        client = self.client(run)
        for target, location in (("/", "/?action=browse"), ("/Folder", "/?action=browse#/Folder/"),
                                 ("/Folder/", "/?action=browse#/Folder/"), ("/Folder/sub", "/?action=browse#/Folder/sub/"),
                                 ("/Folder/sub/", "/?action=browse#/Folder/sub/"),
                                 ("/Folder/My%20Dir%2B%25/%C3%A9t%C3%A9",
                                  "/?action=browse#/Folder/My%20Dir%2B%25/%C3%A9t%C3%A9/"),
                                 ("/%46older/My%20Dir%2b%25", "/?action=browse#/Folder/My%20Dir%2B%25/")):
            response = client.get(target, [basic("ann", "pass")])
            self.assertEqual(response.status, 301, target)
            self.assertEqual(response.headers["location"], location, target)
            self.assertEqual(response.body, b"")

    def test_not_found(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        for target in ("/Folder/missing.txt", "/Other/file.bin", "/Folder/file.bin/x", "/Folder/sub/none/x"):
            response = client.get(target, [auth])
            self.assertEqual(response.status, 404, target)
        # Without credentials and without a default user only the pages are there.
        self.assertEqual(client.get("/Folder/file.bin").status, 404)

    def test_hostile_paths_never_leave_the_mapped_folder(self):
        run = self.start()
        auth = basic("ann", "pass")
        hostile = ["/Folder/../secret.txt", "/Folder/../../secret.txt", "/Folder/%2e%2e/secret.txt",
                   "/Folder/..%2fsecret.txt", "/Folder/sub/../../secret.txt", "/Folder/%2e%2e%2f%2e%2e%2fsecret.txt",
                   "/Folder/..\\secret.txt", "/Folder/%00/../secret.txt", "/Folder/file.bin%00.txt",
                   "/../" + self.root + "/secret.txt", "/Folder/" + "../" * 20 + "etc/passwd",
                   "/Folder//..//..//secret.txt", "/Folder/./../secret.txt"]
        for target in hostile:
            client = self.client(run)
            try:
                response = client.get(target, [auth])
            except EOFError:
                continue  # a refused request head
            self.assertNotEqual(response.status, 200, target)
            self.assertNotIn(b"SECRET", response.body, target)
            self.assertNotIn(b"root:", response.body, target)

    def test_keep_alive_serves_two_downloads(self):
        run = self.start()
        client = self.client(run)
        auth = basic("ann", "pass")
        first = client.get("/Folder/file.bin", [auth])
        second = client.get("/Folder/sub/deep.txt", [auth])
        self.assertEqual((first.status, first.body), (200, bytes(range(256)) * 40))
        self.assertEqual((second.status, second.body), (200, b"deep"))
        # Pipelined: both heads in one send.
        client.send(b"GET /Folder/keep.txt HTTP/1.1\r\n%s\r\n\r\nGET /Folder/sub/deep.txt HTTP/1.1\r\n%s\r\n\r\n"
                    % (auth.encode(), auth.encode()))
        self.assertEqual(client.response().body, b"old content")
        self.assertEqual(client.response().body, b"deep")

    def test_server_pages_without_credentials(self):
        run = self.start()
        client = self.client(run)
        response = client.get("/page.css")
        self.assertEqual((response.status, response.headers["content-type"], response.body),
                         (200, "text/css", PAGES["page.css"]))
        # The plain file is sent as it is, typed by its extension.
        wsdl = client.get("/mxserver.wsdl")
        self.assertEqual((wsdl.status, wsdl.headers["content-type"], wsdl.body),
                         (200, "text/xml", PAGES["mxserver.wsdl"]))
        # A signed-in user whose tree lacks the path gets the page too.
        self.assertEqual(client.get("/page.css", [basic("ann", "pass")]).body, PAGES["page.css"])
        self.assertEqual(client.get("/", []).status, 301)

    def test_large_sparse_file(self):
        run = self.start()
        size = 3 << 30
        path = os.path.join(self.share, "big.bin")
        markers = {0: os.urandom(4096), (2 << 30) - 2048: os.urandom(4096), size - 4096: os.urandom(4096)}
        with open(path, "wb") as out:
            out.truncate(size)
            for offset, data in markers.items():
                out.seek(offset)
                out.write(data)
        client = self.client(run)
        client.sock.settimeout(60)
        client.get("/Folder/keep.txt", [basic("ann", "pass")])  # signed in and warm
        client.send(b"GET /Folder/big.bin HTTP/1.1\r\n%s\r\n\r\n" % basic("ann", "pass").encode())
        while b"\r\n\r\n" not in client.buffer:
            client._fill()
        head, _, rest = client.buffer.partition(b"\r\n\r\n")
        client.buffer = b""
        self.assertIn(b"\r\nContent-Length: %d\r\n" % size, head + b"\r\n")
        received = 0
        nonzero = 0
        matched = {offset: b"" for offset in markers}
        deadline = time.monotonic() + 120
        block = rest
        while True:
            start = received
            if received + len(block) > size:  # the start of a later answer
                block, client.buffer = block[:size - received], block[size - received:]
            received += len(block)
            nonzero += len(block) - block.count(0)
            for offset, data in markers.items():
                lo, hi = max(offset, start), min(offset + len(data), received)
                if lo < hi:
                    matched[offset] += block[lo - start:hi - start]
            if received >= size or time.monotonic() > deadline:
                break
            block = client.sock.recv(4 << 20)
            if not block:
                break
        self.assertEqual(received, size)
        for offset, data in markers.items():
            self.assertEqual(matched[offset], data, offset)
        self.assertEqual(nonzero, sum(len(d) - d.count(0) for d in markers.values()))
        # The connection carries on.
        self.assertEqual(client.get("/Folder/sub/deep.txt", [basic("ann", "pass")]).body, b"deep")


class SignInTest(WebTest):
    def test_browse_without_default_user_is_401(self):
        run = self.start()
        client = self.client(run)
        response = client.get("/?action=browse")
        self.assertEqual(response.status, 401)
        self.assertEqual(response.headers["www-authenticate"], 'Basic realm="Marlox Server"')
        self.assertEqual(client.get("/?action=browse", [basic("ann", "wrong")]).status, 401)
        page = client.get("/?action=browse", [basic("bob", "bobpw")])
        self.assertEqual((page.status, page.body), (200, b"<browse>localhost:3334</browse>"))

    def test_wrong_password_is_served_as_the_default_user(self):
        run = self.start(default_user=True)
        client = self.client(run)
        for auth in ([basic("ann", "wrong")], [basic("nobody", "x")], []):
            response = client.get("/Pub/hello.txt", auth)
            self.assertEqual((response.status, response.body), (200, b"hello to all"), auth)
            self.assertEqual(client.get("/Folder/file.bin", auth).status, 404, auth)
            self.assertEqual(client.get("/?action=browse", auth).status, 200, auth)
        self.assertEqual(client.get("/Folder/keep.txt", [basic("ann", "pass")]).body, b"old content")


class AdminAccessTest(WebTest):
    def admin(self, run, source, auth=()):
        return self.client(run, source).get("/?action=admin", list(auth))

    def test_local_connection_required_by_default(self):
        run = self.start()
        page = self.admin(run, "127.0.0.1")
        self.assertEqual(page.status, 200)
        self.assertEqual(page.body, b"<admin>localhost:3334|localhost:3334</admin>")
        self.assertEqual(int(page.headers["content-length"]), len(page.body))
        self.assertEqual(self.admin(run, "127.0.0.2").status, 401)
        self.assertEqual(self.admin(run, "127.0.0.2", [basic("ann", "pass")]).status, 401)

    def test_http_auth_from_anywhere(self):
        run = self.start(listener=[("AdminRequireHttpAuth", 1), ("AdminRequireLocalConnection", 0)])
        self.assertEqual(self.admin(run, "127.0.0.1", [basic("ann", "pass")]).status, 200)
        self.assertEqual(self.admin(run, "127.0.0.1", [basic("bob", "bobpw")]).status, 401)
        self.assertEqual(self.admin(run, "127.0.0.1", [basic("ann", "wrong")]).status, 401)
        self.assertEqual(self.admin(run, "127.0.0.1").status, 401)
        # From another machine only over HTTPS (test_https.py): plain HTTP is refused before any
        # password is asked for, with the reason.
        for auth in ([basic("ann", "pass")], [basic("bob", "bobpw")], []):
            refused = self.admin(run, "127.0.0.2", auth)
            self.assertEqual(refused.status, 403, auth)
            self.assertIn(b"only over HTTPS", refused.body)
            self.assertNotIn("www-authenticate", refused.headers)

    def test_http_auth_and_local_connection(self):
        run = self.start(listener=[("AdminRequireHttpAuth", 1)])
        self.assertEqual(self.admin(run, "127.0.0.1", [basic("ann", "pass")]).status, 200)
        self.assertEqual(self.admin(run, "127.0.0.1", [basic("bob", "bobpw")]).status, 401)
        self.assertEqual(self.admin(run, "127.0.0.2", [basic("ann", "pass")]).status, 401)

    def test_no_local_requirement_no_auth_still_needs_an_administrator_from_elsewhere(self):
        # A configuration file that holds the combination the settings now refuse.
        run = self.start(listener=[("AdminRequireLocalConnection", 0)])
        self.assertEqual(self.admin(run, "127.0.0.1").status, 200)
        self.assertEqual(self.admin(run, "127.0.0.2").status, 403)

    def test_no_user_falls_back_to_local_administration(self):
        run = self.start(listener=[("AdminRequireHttpAuth", 1), ("AdminRequireLocalConnection", 0)], users=False)
        self.assertEqual(self.admin(run, "127.0.0.1").status, 200)
        self.assertEqual(self.admin(run, "127.0.0.2").status, 401)  # local only again
        self.assertEqual(run.stop(), 0)
        self.assertEqual(run.read_config(), BOM + b"[General]\r\n[HTTPListener]\r\nRedirectIfIGD=0\r\n")

    def test_refused_request_keeps_the_connection(self):
        run = self.start()
        client = self.client(run, "127.0.0.2")
        self.assertEqual(client.get("/?action=admin").status, 401)
        self.assertEqual(client.get("/?action=check_connection").status, 200)


class TemplateTest(WebTest):
    def test_wsdl_location_is_written_literally(self):
        run = self.start()
        client = self.client(run)
        client.send(b"GET /?action=wsdl HTTP/1.1\r\nHost: a$&b\\1:3334\r\n\r\n")
        response = client.response()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["content-type"], "text/html")
        self.assertEqual(response.body, b"<service location=\"http://a$&b\\1:3334/\"/>[server_ip_port]")

    def test_without_host_header_the_local_address(self):
        run = self.start()
        client = self.client(run)
        client.send(b"GET /?action=wsdl HTTP/1.1\r\n\r\n")
        self.assertEqual(client.response().body, b"<service location=\"http://127.0.0.1:3334/\"/>[server_ip_port]")

    def test_missing_page_is_404_and_the_connection_goes_on(self):
        run = self.start()
        page = os.path.join(PROGRAM_DIR, "Server Pages", "mxserver.wsdl")
        os.rename(page, page + ".away")
        self.addCleanup(os.rename, page + ".away", page)
        client = self.client(run)
        self.assertEqual(client.get("/?action=wsdl").status, 404)
        self.assertEqual(client.get("/?action=check_connection").status, 200)


class UploadTest(WebTest):
    def auth(self, user="ann", password="pass"):
        return basic(user, password)

    def no_temporary_files(self):
        return [name for name in os.listdir(self.share) if name.startswith(".marlox-upload-")]

    def test_file_part_after_a_plain_field(self):
        run = self.start()
        data = os.urandom(100000) + b"\r\n--B\r\n--" + os.urandom(10)
        body = multipart(b"XyZ", [(b"note", None, b"some text"), (b"file", b"up.bin", data)])
        client = self.client(run)
        client.send(upload_head("/Folder/up.bin", len(body), b"XyZ", self.auth()) + body)
        response = client.response()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers["connection"], "close")
        self.assertEqual(self.read(os.path.join(self.share, "up.bin")), data)
        self.assertEqual(self.no_temporary_files(), [])

    def test_boundary_split_across_sends(self):
        run = self.start()
        boundary = b"----splitboundary"
        data = os.urandom(9000)
        body = multipart(boundary, [(b"file", b"keep.txt", data)])
        message = upload_head("/Folder/keep.txt", len(body), boundary, self.auth()) + body
        # Cut inside the closing delimiter, and once more inside the part header.
        closing = message.rindex(b"\r\n--" + boundary)
        cuts = [len(message) - len(body) + 30, closing + 7, closing + 12]
        client = self.client(run)
        last = 0
        for cut in cuts + [len(message)]:
            client.send(message[last:cut])
            time.sleep(0.2)
            last = cut
        self.assertEqual(client.response().status, 200)
        self.assertEqual(self.read(os.path.join(self.share, "keep.txt")), data)

    def test_without_file_write_403_and_the_connection_ends(self):
        run = self.start()
        body = multipart(b"B", [(b"file", b"keep.txt", b"new")])
        for path, auth in (("/Folder/keep.txt", self.auth("bob", "bobpw")), ("/Folder/keep.txt", ""),
                           ("/Folder/nothing/new.txt", self.auth()), ("/Folder/sub", self.auth()),
                           ("/Folder/..", self.auth()), ("/Other/x.txt", self.auth())):
            client = self.client(run)
            head = upload_head(path, len(body), b"B", auth).replace(b"\r\n\r\n\r\n", b"\r\n\r\n")
            client.send(head.replace(b"\r\n\r\nContent", b"\r\nContent") + body)
            response = client.response()
            self.assertEqual((response.status, response.headers.get("connection"), response.body),
                             (403, "close", b""), path)
            self.assertTrue(client.closed(), path)
        self.assertEqual(self.read(os.path.join(self.share, "keep.txt")), b"old content")
        self.assertFalse(os.path.exists(os.path.join(self.share, "nothing")))

    def test_aborted_upload_keeps_the_old_file(self):
        run = self.start()
        data = os.urandom(50000)
        body = multipart(b"B", [(b"file", b"keep.txt", data)])
        client = self.client(run)
        client.send(upload_head("/Folder/keep.txt", len(body), b"B", self.auth()) + body[:30000])
        time.sleep(0.3)
        client.close()
        # And a body that ends without its closing delimiter.
        cut = body[:body.rindex(b"\r\n--B")] + b"\r\n"
        other = self.client(run)
        other.send(upload_head("/Folder/keep.txt", len(cut), b"B", self.auth()) + cut)
        self.assertTrue(other.closed())
        deadline = time.monotonic() + 10
        while self.no_temporary_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.no_temporary_files(), [])
        self.assertEqual(self.read(os.path.join(self.share, "keep.txt")), b"old content")

    def test_body_announced_beyond_4_gib_is_counted_in_64_bits(self):
        run = self.start()
        data = os.urandom(1000)
        body = multipart(b"B", [(b"file", b"big.bin", data)])
        announced = (1 << 32) + len(body)  # cut to 32 bits, the body would be complete already
        client = self.client(run)
        client.send(upload_head("/Folder/big.bin", announced, b"B", self.auth()) + body)
        # The rest of the announced body is still awaited: no answer yet, and the file is renamed
        # into place only once the whole body is in (cut to 32 bits, both would have come).
        client.sock.settimeout(1.0)
        with self.assertRaises(socket.timeout):
            client.sock.recv(1)
        self.assertFalse(os.path.exists(os.path.join(self.share, "big.bin")))
        self.assertEqual(len(self.no_temporary_files()), 1)

    def test_upload_beyond_2_gib(self):
        run = self.start()
        block = os.urandom(1 << 20)
        blocks = 2049  # 2 GiB + 1 MiB of file data
        head_part = b'--B\r\nContent-Disposition: form-data; name="file"; filename="huge"\r\n' \
                    b"Content-Type: application/octet-stream\r\n\r\n"
        tail = b"\r\n--B--\r\n"
        length = len(head_part) + blocks * len(block) + len(tail)
        client = self.client(run)
        client.sock.settimeout(120)
        client.send(upload_head("/Folder/huge.bin", length, b"B", self.auth()) + head_part)
        expected = hashlib.sha256()
        for _ in range(blocks):
            client.send(block)
            expected.update(block)
        client.send(tail)
        self.assertEqual(client.response().status, 200)
        received = hashlib.sha256()
        with open(os.path.join(self.share, "huge.bin"), "rb") as data:
            for chunk in iter(lambda: data.read(1 << 22), b""):
                received.update(chunk)
        self.assertEqual(os.path.getsize(os.path.join(self.share, "huge.bin")), blocks * len(block))
        self.assertEqual(received.hexdigest(), expected.hexdigest())

    def test_upload_creates_a_new_file_with_curl(self):
        run = self.start()
        data = os.urandom(3 << 20)
        self.write(os.path.join(self.root, "x"), data)
        result = self.curl(run, "-u", "ann:pass", "-H", "Expect:", "-F", "file=@x",
                           "http://127.0.0.1:3334/Folder/sub/created.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read(os.path.join(self.share, "sub", "created.bin")), data)
        self.assertEqual(os.stat(os.path.join(self.share, "sub", "created.bin")).st_mode & 0o777, 0o644)
        self.assertEqual(self.no_temporary_files(), [])


class RequestBodyTest(WebTest):
    """Chunked bodies and 100-continue with real clients."""
    auth = UploadTest.auth
    no_temporary_files = UploadTest.no_temporary_files

    def test_chunked_upload_from_curl_standard_input(self):
        run = self.start()
        # Bytes that look like framing inside the data: a chunk size line, a delimiter's start.
        data = os.urandom(300000) + b"\r\n0\r\n\r\n--XyQ\r\n" + os.urandom(5000)
        body = multipart(b"XyZ", [(b"note", None, b"text"), (b"file", b"piped.bin", data)])
        result = self.curl(run, "-u", "ann:pass", "-X", "POST", "-T", "-", "-v", "-o", "/dev/null",
                           "-H", "Content-Type: multipart/form-data; boundary=XyZ",
                           "http://127.0.0.1:3334/Folder/sub/piped.bin", input=body)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"> Transfer-Encoding: chunked", result.stderr)
        self.assertIn(b"< HTTP/1.1 200 OK", result.stderr)
        self.assertEqual(self.read(os.path.join(self.share, "sub", "piped.bin")), data)
        self.assertEqual(self.no_temporary_files(), [])

    def test_large_curl_upload_hears_100_continue_at_once(self):
        run = self.start()
        data = os.urandom(3 << 20)
        self.write(os.path.join(self.root, "x"), data)
        # curl asks for 100-continue above 1 MiB and waits a second for it before sending anyway.
        result = self.curl(run, "-u", "ann:pass", "-v", "-F", "file=@x", "-o", "/dev/null",
                           "http://127.0.0.1:3334/Folder/large.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"> Expect: 100-continue", result.stderr)
        self.assertIn(b"< HTTP/1.1 100 Continue", result.stderr)
        self.assertEqual(self.read(os.path.join(self.share, "large.bin")), data)
        # A refused upload is answered at once, without the body, and ends the connection.
        result = self.curl(run, "-u", "bob:bobpw", "-v", "-F", "file=@x", "-o", "/dev/null",
                           "http://127.0.0.1:3334/Folder/keep.txt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"100 Continue", result.stderr)
        self.assertIn(b"< HTTP/1.1 403 Forbidden", result.stderr)
        self.assertEqual(self.read(os.path.join(self.share, "keep.txt")), b"old content")

    def test_chunked_body_then_a_pipelined_request(self):
        run = self.start()
        auth = self.auth()
        data = os.urandom(20000)
        body = multipart(b"B", [(b"file", b"pipe.bin", data)])
        chunked = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(body[i:i + 7000]), body[i:i + 7000])
                           for i in range(0, len(body), 7000)) + b"0\r\nX-Trailer: 1\r\n\r\n"
        head = ("POST /Folder/pipe.bin HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n"
                "Content-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n" % auth).encode()
        follow = ("GET /Folder/keep.txt HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n\r\n" % auth).encode()
        client = self.client(run)
        client.send(head + chunked + follow)
        response = client.response()
        self.assertEqual((response.status, response.headers["connection"]), (200, "close"))
        self.assertTrue(client.closed())
        self.assertEqual(self.read(os.path.join(self.share, "pipe.bin")), data)
        # A chunked body nobody reads (a download's) is never taken for the next request: the
        # request hidden in it is not answered, and neither is anything after the body.
        hidden = b"GET /Folder/sub/deep.txt HTTP/1.1\r\nHost: localhost:3334\r\n\r\n"
        download = ("GET /Folder/keep.txt HTTP/1.1\r\nHost: localhost:3334\r\n%s\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n" % auth).encode()
        client = self.client(run)
        client.send(download + b"%x\r\n%s\r\n0\r\n\r\n" % (len(hidden), hidden) + follow)
        response = client.response()
        self.assertEqual((response.status, response.body, response.headers["connection"]),
                         (200, b"old content", "close"))
        self.assertTrue(client.closed())
        # A broken framing gets 400 and the connection ends.
        client = self.client(run)
        client.send(head + b"5\nhello\r\n0\r\n\r\n" + follow)
        response = client.response()
        self.assertEqual((response.status, response.headers["connection"]), (400, "close"))
        self.assertTrue(client.closed())
        self.assertFalse(os.path.exists(os.path.join(self.share, "pipe.bin.x")))
        self.assertEqual(self.no_temporary_files(), [])


class ConfigurationTest(WebTest):
    def test_two_users_with_nested_mappings_written_back_identically(self):
        self.make_tree()
        nested = os.path.join(self.share, "sub")

        def node(n, path, real, inherit, access=None, access_mode=None, write=None, write_mode=None):
            entries = [("FSysMod_Path_%d" % n, path), ("FSysMod_FileType_%d" % n, 1),
                       ("FSysMod_RealPath_path_%d" % n, real)]
            if inherit != 2:
                entries.append(("FSysMod_RealPath_inherit_%d" % n, inherit))
            if access:
                entries.append(("FSysMod_Rights_directory_access_bool_%d" % n, "true"))
            if access_mode is not None:
                entries.append(("FSysMod_Rights_directory_access_inherit_%d" % n, access_mode))
            if write:
                entries.append(("FSysMod_Rights_file_write_bool_%d" % n, "true"))
            if write_mode is not None:
                entries.append(("FSysMod_Rights_file_write_inherit_%d" % n, write_mode))
            return entries

        root = node(1, "/", "", 1, access=True, access_mode=0, write_mode=0)
        ann = [("DisplayName", "Ann"), ("UserName", "ann"), ("Password", md5("pass")), ("AdminRight", 1)] + root + \
            node(2, "/Folder", self.share, 0, access=True, write=True) + \
            node(3, "/Folder/Inner", nested, 0, access=True, access_mode=0, write_mode=0)
        bob = [("DisplayName", "Bob"), ("UserName", "bob"), ("Password", md5("bobpw"))] + root + \
            node(2, "/Music", self.share, 0, access=True)
        text = config_text([("USER=Ann", ann), ("USER=Bob", bob),
                            ("HTTPListener", [("AdminRequireHttpAuth", 1), ("AdminRequireLocalConnection", 0),
                                              ("RedirectIfIGD", 0)])])
        run = MarloxServer(os.path.join(PROGRAM_DIR, "marlox-server"), config=text)
        self.addCleanup(run.cleanup)
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())
        client = self.client(run)
        self.assertEqual(client.get("/Folder/Inner/deep.txt", [basic("ann", "pass")]).body, b"deep")
        self.assertEqual(client.get("/Music/keep.txt", [basic("bob", "bobpw")]).body, b"old content")
        self.assertEqual(run.stop(), 0)
        # The start line with the HTTPS certificate's fingerprint, then the addresses to open.
        self.assertRegex(run.output(), r"\AHTTPS certificate SHA-256 fingerprint: [0-9A-F]{2}(:[0-9A-F]{2}){31}\n")
        self.assertEqual(without_fingerprint(run.output()), listening_lines())
        # Written back as read, but for the two passwords that signed in: their older MD5 digests
        # were replaced by the salted form (test_old_md5_digests_sign_in_and_are_replaced).
        written = run.read_config().decode()
        for section, password in (("USER=Ann", "pass"), ("USER=Bob", "bobpw")):
            self.assertTrue(password_digest_matches(stored_password(written, section), password), section)
            written = written.replace(stored_password(written, section), md5(password))
        self.assertEqual(written, text.decode())

    def test_old_md5_digests_sign_in_and_are_replaced(self):
        self.make_tree()
        users = [user_section("Ann", "ann", md5("pass"), admin=1, mappings=[
                     {"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True}]),
                 user_section("Bob", "bob", md5("bobpw"), mappings=[
                     {"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True}])]
        text = config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        run = MarloxServer(os.path.join(PROGRAM_DIR, "marlox-server"), config=text)
        self.addCleanup(run.cleanup)
        run.start()
        self.assertTrue(run.wait_for_port(), run.output())
        client = self.client(run)
        # A wrong password neither signs in nor changes the digest.
        self.assertEqual(client.get("/Folder/file.bin", [basic("ann", "wrong")]).status, 404)  # served as nobody
        self.assertEqual(client.get("/Folder/file.bin", [basic("ann", "pass")]).status, 200)
        # The file is written again at the next tick, without waiting for a save or the stop.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "pbkdf2" not in run.read_config().decode("utf-8-sig"):
            time.sleep(0.2)
        written = run.read_config().decode("utf-8-sig")
        self.assertTrue(password_digest_matches(stored_password(written, "USER=Ann"), "pass"), written)
        # Bob has not signed in: his digest stays as it was read (upper case).
        self.assertEqual(stored_password(written, "USER=Bob"), md5("bobpw"))
        # The new form signs in (again, and after a restart), the old password only.
        self.assertEqual(self.client(run).get("/Folder/file.bin", [basic("ann", "pass")]).status, 200)
        self.assertEqual(run.stop(), 0)
        again = MarloxServer(os.path.join(PROGRAM_DIR, "marlox-server"), config=run.read_config())
        self.addCleanup(again.cleanup)
        again.start()
        self.assertTrue(again.wait_for_port(), again.output())
        self.assertEqual(self.client(again).get("/Folder/file.bin", [basic("ann", "pass")]).status, 200)
        self.assertEqual(self.client(again).get("/Folder/file.bin", [basic("ann", md5("pass"))]).status, 404)
        self.assertEqual(self.client(again).get("/Folder/file.bin", [basic("bob", "bobpw")]).status, 200)
        self.assertEqual(again.stop(), 0)

    def test_named_account_without_a_password_cannot_sign_in(self):
        self.make_tree()
        mapping = [{"path": "/Folder", "real_path": self.share, "inherit": 0, "directory_access": True}]
        text = config_text([user_section("Ann", "ann", md5("pass"), admin=1, mappings=mapping),
                            user_section("Nopw", "nopw", "", mappings=mapping),
                            ("HTTPListener", [("RedirectIfIGD", 0)])])
        run = MarloxServer(os.path.join(PROGRAM_DIR, "marlox-server"), config=text)
        self.addCleanup(run.cleanup)
        run.start()
        self.assertTrue(run.wait_for_port(), run.output())
        for password in ("", "anything", "pass"):
            response = self.client(run).get("/Folder/file.bin", [basic("nopw", password)])
            self.assertEqual(response.status, 404, password)  # served as nobody: no guest here
        self.assertEqual(self.client(run).get("/Folder/file.bin", [basic("ann", "pass")]).status, 200)
        self.assertEqual(run.stop(), 0)

    def test_admin_password_is_stored_as_a_digest(self):
        run = self.start(listener=[("admin_password", "hunter2")])
        self.assertEqual(run.stop(), 0)
        saved = run.read_config()
        self.assertNotIn(b"hunter2", saved)
        match = re.search(rb'\r\nadmin_password= "(pbkdf2-sha256\$(\d+)\$([0-9a-f]{32})\$([0-9a-f]{64}))"\r\n', saved)
        self.assertIsNotNone(match, saved)
        iterations, salt, digest = int(match.group(2)), bytes.fromhex(match.group(3).decode()), match.group(4)
        self.assertEqual(hashlib.pbkdf2_hmac("sha256", b"hunter2", salt, iterations).hex().encode(), digest)
        # A stored digest is loaded and written back as it is.
        again = MarloxServer(os.path.join(PROGRAM_DIR, "marlox-server"), config=saved)
        self.addCleanup(again.cleanup)
        again.start()
        self.assertTrue(again.wait_ready(), again.output())
        self.assertEqual(again.stop(), 0)
        self.assertEqual(again.read_config(), saved)


class ReadmeTest(WebTest):
    def test_curl_download_and_upload_through_localhost(self):
        run = self.start()
        self.write(os.path.join(self.root, "x"), b"uploaded by curl\n")
        result = self.curl(run, "-u", "ann:pass", "http://localhost:3334/Folder/file.bin")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, bytes(range(256)) * 40)
        result = self.curl(run, "-u", "ann:pass", "-F", "file=@x", "http://localhost:3334/Folder/x")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read(os.path.join(self.share, "x")), b"uploaded by curl\n")


if __name__ == "__main__":
    main(sys.modules[__name__])
