"""Whole-program tests of the resumable uploads (tus 1.0.0 and the IETF draft, whose curl script
is draft_upload.sh): tus-js-client in Node through a proxy
that cuts its connections, one connection and four in parallel (concatenation); kill -9 of the
server in the middle of a 1 GiB append and the resume from the offset the disk holds; the rights
over creation and append; another account and the guest; concurrent appends; checksums; the
limits (413, 507 on a tmpfs of the server's own mount namespace) and the expiry of idle uploads.
Each starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_resumable.py PATH-OF-marlox-server [unittest options]."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (CHROMIUM, HttpClient, MarloxServer, PAGES_TESTS, Response, ServerTestCase, basic, config_text,  # noqa: E402
                            main, md5, sanitizer_build, user_section)

SERVER = None
ANN = basic("ann", "ann")
BOB = basic("bob", "bob")
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
READ = ["file_read", "file_show", "directory_list"]
MIB = 1 << 20
SANITIZED = sanitizer_build() != ""
TUS = "Tus-Resumable: 1.0.0"
OCTETS = "Content-Type: application/offset+octet-stream"


def metadata(name):
    return "Upload-Metadata: filename " + base64.b64encode(name.encode()).decode()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        while True:
            block = data.read(4 * MIB)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def header(response, name):
    return response.headers.get(name.lower())


def make_source(path, size):
    """size bytes that repeat nowhere at a block boundary (a misplaced block changes the hash)."""
    with open(path, "wb") as out:
        seed = os.urandom(MIB)
        written = 0
        block = 0
        while written < size:
            piece = hashlib.sha256(block.to_bytes(8, "little")).digest() + seed
            piece = piece[:min(len(piece), size - written)]
            out.write(piece)
            written += len(piece)
            block += 1


class ResumableTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-resumable-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "a")
        os.makedirs(self.share)

    def config(self, general=(), ann_rights=ALL, guest_rights=None):
        a = {"path": "/A", "real_path": self.share, "inherit": 0, "directory_access": True}
        users = []
        if guest_rights is not None:
            users.append(user_section("Guest", "", "", mappings=[dict(a, rights=guest_rights)]))
        users += [
            user_section("Ann", "ann", md5("ann"), mappings=[dict(a, rights=ann_rights)]),
            user_section("Bob", "bob", md5("bob"), mappings=[dict(a, rights=ALL)]),
        ]
        return config_text([("General", list(general))] + users + [("HTTPListener", [("RedirectIfIGD", 0)])])

    def start(self, netns_setup="", mount_namespace=False, **kwargs):
        self.run_ = self.start_server(SERVER, self.config(**kwargs), netns_setup=netns_setup,
                                      mount_namespace=mount_namespace)
        return self.run_

    def ask(self, method, target, headers=(), body=b"", who=ANN):
        client = HttpClient(self.run_)
        self.addCleanup(client.close)
        lines = [who] if who else []
        lines += list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n" % (
            method, target, "".join(line + "\r\n" for line in lines))
        client.send(head.encode() + body)
        # Interim answers (the draft's 104) come before the final one.
        status, head, headers = client.head()
        while 100 <= status < 200:
            status, head, headers = client.head()
        length = 0 if method == "HEAD" or status == 204 else int(headers.get("content-length", "0"))
        while len(client.buffer) < length:
            client._fill()
        return Response(status, head, headers, client.buffer[:length])

    def create(self, name="f.bin", length=11, who=ANN, extra=()):
        response = self.ask("POST", "/A/", [TUS, "Upload-Length: %d" % length, metadata(name)] + list(extra),
                            who=who)
        return response

    def created(self, name="f.bin", length=11, who=ANN):
        response = self.create(name, length, who)
        self.assertEqual(response.status, 201, response.body)
        location = header(response, "Location")
        self.assertRegex(location, r"^/A/\?action=resumable&id=[0-9a-f]{32}$")
        return location

    def patch(self, location, offset, data, who=ANN, extra=()):
        return self.ask("PATCH", location, [TUS, OCTETS, "Upload-Offset: %d" % offset] + list(extra), data, who)

    # -- tus-js-client ----------------------------------------------------------------------
    def tus_js(self, source, name, size, parallel, cuts):
        plan = {"file": source, "endpoint": "http://127.0.0.1:3334/A/", "auth": ANN.split(": ", 1)[1],
                "name": name, "cutsAt": cuts, "parallel": parallel, "timeoutMs": 240000}
        driver = os.path.join(PAGES_TESTS, "tus_upload.js")
        run = self.run_.run_in_netns(["node", driver, json.dumps(plan)], timeout=300,
                                     env=dict(os.environ, NODE_PATH=os.path.join(PAGES_TESTS, "node_modules")))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        result = json.loads(run.stdout.decode().strip().splitlines()[-1])
        self.assertTrue(result["ok"], result)
        return result

    def test_tus_js_client_survives_cut_connections_single_and_parallel(self):
        self.start()
        size = (48 if SANITIZED else 300) * MIB
        source = os.path.join(self.root, "source.bin")
        make_source(source, size)
        expected = sha256_of(source)
        for parallel in (1, 4):
            with self.subTest(parallel=parallel):
                name = "video-%d.bin" % parallel
                cuts = [size // 3, 2 * size // 3]
                result = self.tus_js(source, name, size, parallel, cuts)
                self.assertEqual(result["cuts"], 2)
                # Each cut cost the client a retry (more than one when several connections were
                # cut at once), and the client went on from the server's offset: what it sent in
                # all is the file and a little more, not the file again. A cut loses what was in
                # flight (the sockets' buffers, several MiB on this loopback), which weighs more
                # on the smaller file of a sanitizer build: re-sending from zero would cost at
                # least the size of the file again.
                self.assertGreaterEqual(result["retries"], 2)
                self.assertGreaterEqual(result["carried"], size)
                self.assertLess(result["carried"], size + max(size // 10, 12 * MIB * len(cuts)))
                self.assertEqual(sha256_of(os.path.join(self.share, name)), expected)
        # Every part and record of a finished upload is gone but the completed records.
        staging = os.path.join(self.share, ".marlox-partial")
        self.assertEqual([n for n in os.listdir(staging) if not n.endswith(".info")], [])
        self.assertEqual(sorted(os.listdir(self.share)), [".marlox-partial", "video-1.bin", "video-4.bin"])

    # -- the browse page ----------------------------------------------------------------------
    def test_browse_page_goes_on_after_offline_and_after_a_reload(self):
        # More than one part (64 MiB): the browser's offline mode fails the requests made while it
        # lasts (the part after the one in flight), which the page then sends again.
        size = (96 if SANITIZED else 200) * MIB
        # About eight seconds a file on the namespace's loopback: time to catch its middle.
        self.start(netns_setup="tc qdisc add dev lo root tbf rate %dkbit burst 256kb latency 100ms" % (
            size * 8 // 8 // 1000))
        offline = os.path.join(self.root, "offline.bin")
        reload = os.path.join(self.root, "reload.bin")
        make_source(offline, size)
        make_source(reload, size)
        plan = {"base": "http://127.0.0.1:3334", "chromium": CHROMIUM, "folder": "/A/",
                "credentials": {"username": "ann", "password": "ann"}, "offline": offline, "reload": reload}
        driver = os.path.join(PAGES_TESTS, "resumable_page.js")
        run = self.run_.run_in_netns(["node", driver, json.dumps(plan)], timeout=400, cwd=PAGES_TESTS)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        result = json.loads(run.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(result["errors"], [])
        # The network went in the middle (a part failed, the page said so), and came back.
        self.assertTrue(result["offline"]["middle"] and result["offline"]["sawOffline"], result)
        self.assertIn("PATCH failed", result["requests"])
        self.assertTrue(result["offline"]["done"] and result["offline"]["state"]["done"], result)
        self.assertEqual(sha256_of(os.path.join(self.share, "offline.bin")), sha256_of(offline))
        reloaded = result["reload"]
        self.assertTrue(reloaded["done"] and reloaded["state"]["done"], result)
        # The second page sent what the first had not: less than the file, about what was left.
        self.assertGreater(reloaded["first"], 0)
        self.assertLess(reloaded["second"], reloaded["size"])
        self.assertEqual(sha256_of(os.path.join(self.share, "reload.bin")), sha256_of(reload))
        self.assertEqual([n for n in os.listdir(os.path.join(self.share, ".marlox-partial"))
                          if n.endswith(".part")], [])

    def test_the_page_is_given_the_part_size_setting(self):
        for general, expected in (((), b"64"), ([("UploadPartMiB", 8)], b"8")):
            with self.subTest(general=general):
                self.start(general=list(general))
                page = self.ask("GET", "/?action=browse")
                self.assertEqual(page.status, 200)
                self.assertIn(b'<meta name="marlox-upload-part-mib" content="' + expected + b'">', page.body)
                self.stop_cleanly(self.run_)
                # The settings stay in config.ini when the server writes it again (at exit, as at
                # an administration save).
                with open(self.run_.path("config.ini"), "rb") as stored:
                    text = stored.read()
                for key, number in general:
                    self.assertIn(b"%s=%d\r\n" % (key.encode(), number), text)

    # -- kill -9 -----------------------------------------------------------------------------
    def test_kill_9_in_the_middle_resumes_from_the_disk(self):
        size = (64 if SANITIZED else 1024) * MIB
        runs = 2 if SANITIZED else 20
        source = os.path.join(self.root, "source.bin")
        make_source(source, size)
        expected = sha256_of(source)
        config = self.config()
        for attempt in range(runs):
            name = "big-%d.bin" % attempt
            started = time.monotonic()
            first = MarloxServer(SERVER, config=config)
            self.addCleanup(first.cleanup)
            first.start()
            self.assertTrue(first.wait_ready() and first.wait_for_port(), first.output())
            self.run_ = first
            location = self.created(name, size)
            # One PATCH of everything; the server is killed when about half has gone.
            sock = first.connect()
            sock.settimeout(30)
            head = ("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n%s\r\n%s\r\nUpload-Offset: 0\r\n"
                    "Content-Length: %d\r\n\r\n" % (location, ANN, TUS, OCTETS, size)).encode()
            sock.sendall(head)
            sent = 0
            with open(source, "rb") as data:
                while sent < size // 2:
                    block = data.read(MIB)
                    sock.sendall(block)
                    sent += len(block)
            first.send(signal.SIGKILL)
            first.wait()
            sock.close()
            first.cleanup()
            # The next server finds the upload where the disk left it.
            second = self.start_server(SERVER, config)
            self.run_ = second
            response = self.ask("HEAD", location, [TUS])
            self.assertEqual(response.status, 200)
            offset = int(header(response, "Upload-Offset"))
            self.assertGreater(offset, 0)
            self.assertLessEqual(offset, sent)
            sock = second.connect()
            sock.settimeout(30)
            sock.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n%s\r\n%s\r\nUpload-Offset: %d\r\n"
                          "Content-Length: %d\r\n\r\n" % (location, ANN, TUS, OCTETS, offset, size - offset)).encode())
            with open(source, "rb") as data:
                data.seek(offset)
                while True:
                    block = data.read(4 * MIB)
                    if not block:
                        break
                    sock.sendall(block)
            answer = b""
            while b"\r\n\r\n" not in answer:
                piece = sock.recv(4096)
                if not piece:
                    break
                answer += piece
            sock.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 204"), answer)
            self.assertIn(b"Upload-Offset: %d\r\n" % size, answer)
            self.assertEqual(sha256_of(os.path.join(self.share, name)), expected, "run %d" % attempt)
            os.unlink(os.path.join(self.share, name))
            self.stop_cleanly(second)
            self.assertLess(time.monotonic() - started, 60, "run %d took too long" % attempt)

    # -- rights ------------------------------------------------------------------------------
    def test_rights_over_creation_and_append(self):
        # (rights of ann on /A, name exists, creation status, append status)
        rows = [
            (READ, False, 403, None),
            (READ + ["file_create"], False, 201, 403),
            (READ + ["file_create", "file_append"], False, 201, 204),
            (READ + ["file_write"], False, 201, 204),
            (READ + ["file_create", "file_append"], True, 403, None),
            (READ + ["file_write"], True, 201, 204),
        ]
        for rights, exists, create_status, append_status in rows:
            with self.subTest(rights=rights, exists=exists):
                self.start(ann_rights=rights)
                target = os.path.join(self.share, "r.txt")
                if exists:
                    with open(target, "wb") as out:
                        out.write(b"old")
                response = self.create("r.txt", 5)
                self.assertEqual(response.status, create_status, response.body)
                if append_status is not None:
                    response = self.patch(header(response, "Location"), 0, b"fresh")
                    self.assertEqual(response.status, append_status, response.body)
                if append_status == 204:
                    with open(target, "rb") as data:
                        self.assertEqual(data.read(), b"fresh")
                elif exists:
                    with open(target, "rb") as data:
                        self.assertEqual(data.read(), b"old")
                else:
                    self.assertFalse(os.path.exists(target))
                if os.path.exists(target):
                    os.unlink(target)
                self.stop_cleanly(self.run_)

    def test_an_upload_is_its_owners_only(self):
        self.start(guest_rights=ALL)
        location = self.created("mine.txt", 4)
        for who in (BOB, None):
            with self.subTest(who=who):
                for method, extra, body in (("HEAD", [], b""), ("PATCH", [OCTETS, "Upload-Offset: 0"], b"evil"),
                                            ("DELETE", [], b"")):
                    response = self.ask(method, location, [TUS] + extra, body, who=who)
                    self.assertEqual(response.status, 404, (method, response.body))
        self.assertEqual(self.patch(location, 0, b"mine").status, 204)
        with open(os.path.join(self.share, "mine.txt"), "rb") as data:
            self.assertEqual(data.read(), b"mine")

    def test_concurrent_appends_one_wins(self):
        self.start()
        location = self.created("c.bin", 2 * MIB)
        slow = self.run_.connect()
        self.addCleanup(slow.close)
        slow.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\n%s\r\n%s\r\nUpload-Offset: 0\r\n"
                      "Content-Length: %d\r\n\r\n" % (location, ANN, TUS, OCTETS, 2 * MIB)).encode() + b"x" * MIB)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if int(header(self.ask("HEAD", location, [TUS]), "Upload-Offset")) == MIB:
                break
            time.sleep(0.05)
        response = self.patch(location, MIB, b"y" * 10)
        self.assertEqual(response.status, 409, response.body)
        self.assertEqual(header(response, "Upload-Offset"), str(MIB))
        slow.sendall(b"x" * MIB)
        slow.settimeout(10)
        self.assertTrue(slow.recv(4096).startswith(b"HTTP/1.1 204"))
        with open(os.path.join(self.share, "c.bin"), "rb") as data:
            self.assertEqual(data.read(), b"x" * 2 * MIB)

    def test_wrong_offset_checksums_and_termination(self):
        self.start()
        location = self.created("sum.txt", 10)
        self.assertEqual(self.patch(location, 3, b"hello").status, 409)
        wrong = "Upload-Checksum: sha1 " + base64.b64encode(hashlib.sha1(b"other").digest()).decode()
        response = self.patch(location, 0, b"hello", extra=[wrong])
        self.assertEqual(response.status, 460, response.body)
        self.assertEqual(header(self.ask("HEAD", location, [TUS]), "Upload-Offset"), "0")
        for algorithm in ("sha1", "sha256"):
            with self.subTest(algorithm=algorithm):
                right = "Upload-Checksum: %s %s" % (
                    algorithm, base64.b64encode(hashlib.new(algorithm, b"hello").digest()).decode())
                offset = int(header(self.ask("HEAD", location, [TUS]), "Upload-Offset"))
                response = self.patch(location, offset, b"hello", extra=[right])
                self.assertEqual(response.status, 204, response.body)
        self.assertEqual(self.patch(location, 0, b"x", extra=["Upload-Checksum: md5 AAAA"]).status, 400)
        with open(os.path.join(self.share, "sum.txt"), "rb") as data:
            self.assertEqual(data.read(), b"hellohello")
        # Termination of an unfinished upload removes its part.
        other = self.created("gone.txt", 10)
        self.assertEqual(self.patch(other, 0, b"half").status, 204)
        self.assertEqual(self.ask("DELETE", other, [TUS]).status, 204)
        self.assertEqual(self.ask("HEAD", other, [TUS]).status, 404)
        self.assertFalse(os.path.exists(os.path.join(self.share, "gone.txt")))
        # The staging folder is the server's: not reachable through the share.
        self.assertEqual(self.ask("GET", "/A/.marlox-partial/").status, 404)

    def test_deferred_length_and_creation_with_upload(self):
        self.start()
        response = self.ask("POST", "/A/", [TUS, "Upload-Defer-Length: 1", metadata("d.txt")])
        self.assertEqual(response.status, 201)
        location = header(response, "Location")
        self.assertEqual(header(self.ask("HEAD", location, [TUS]), "Upload-Defer-Length"), "1")
        self.assertEqual(self.patch(location, 0, b"abc").status, 204)
        response = self.patch(location, 3, b"def", extra=["Upload-Length: 6"])
        self.assertEqual(response.status, 204, response.body)
        with open(os.path.join(self.share, "d.txt"), "rb") as data:
            self.assertEqual(data.read(), b"abcdef")
        response = self.ask("POST", "/A/", [TUS, "Upload-Length: 5", metadata("w.txt"), OCTETS], b"whole")
        self.assertEqual(response.status, 201, response.body)
        self.assertEqual(header(response, "Upload-Offset"), "5")
        with open(os.path.join(self.share, "w.txt"), "rb") as data:
            self.assertEqual(data.read(), b"whole")

    def test_a_locked_name_is_refused_unless_its_token_is_sent(self):
        self.start()
        with open(os.path.join(self.share, "locked.txt"), "wb") as out:
            out.write(b"old")
        lockinfo = (b"<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
                    b"<D:locktype><D:write/></D:locktype></D:lockinfo>")
        response = self.ask("LOCK", "/A/locked.txt", ["Content-Type: application/xml"], lockinfo)
        self.assertEqual(response.status, 200, response.body)
        token = header(response, "Lock-Token")
        # tus and the draft, at creation.
        self.assertEqual(self.create("locked.txt", 3).status, 423)
        draft = self.ask("POST", "/A/locked.txt", ["Upload-Complete: ?1"], b"new")
        self.assertEqual(draft.status, 423)
        with open(os.path.join(self.share, "locked.txt"), "rb") as data:
            self.assertEqual(data.read(), b"old")
        # With the lock's token the owner of the lock writes.
        response = self.ask("POST", "/A/locked.txt", ["Upload-Complete: ?1", "If: (%s)" % token], b"new")
        self.assertEqual(response.status, 204, response.body)
        with open(os.path.join(self.share, "locked.txt"), "rb") as data:
            self.assertEqual(data.read(), b"new")

    # -- the IETF draft ----------------------------------------------------------------------
    def test_draft_with_curl(self):
        self.start()
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "draft_upload.sh")
        run = self.run_.run_in_netns(["bash", script, "http://127.0.0.1:3334/A", ANN, self.share], timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertIn(b"draft uploads: ok", run.stdout)

    def test_draft_upload_resumes_after_a_cut_creation(self):
        """The 104 arrives before the body is read: a creation cut in the middle resumes there."""
        self.start()
        data = os.urandom(3 * MIB)
        sock = self.run_.connect()
        sock.settimeout(10)
        sock.sendall(("POST /A/cut.bin HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nUpload-Complete: ?1\r\n"
                      "Content-Length: %d\r\n\r\n" % (ANN, len(data))).encode())
        interim = b""
        while b"\r\n\r\n" not in interim:
            interim += sock.recv(4096)
        self.assertTrue(interim.startswith(b"HTTP/1.1 104 Upload Resumption Supported\r\n"), interim)
        location = re.search(rb"\r\nLocation: (\S+)\r\n", interim).group(1).decode()
        sock.sendall(data[:MIB])
        deadline = time.monotonic() + 10
        offset = 0
        while time.monotonic() < deadline and offset < MIB:
            offset = int(header(self.ask("HEAD", location), "Upload-Offset"))
        sock.close()
        self.assertEqual(offset, MIB)
        self.assertFalse(os.path.exists(os.path.join(self.share, "cut.bin")))
        # The cut connection's request is over once the server sees the end: retried until then.
        for _ in range(50):
            response = self.ask("PATCH", location, ["Upload-Offset: %d" % MIB, "Upload-Complete: ?1",
                                                    "Content-Type: application/partial-upload"], data[MIB:])
            if response.status != 409:
                break
            time.sleep(0.1)
        self.assertEqual(response.status, 201, response.body)
        self.assertEqual(header(response, "Upload-Complete"), "?1")
        with open(os.path.join(self.share, "cut.bin"), "rb") as written:
            self.assertEqual(written.read(), data)

    # -- limits and expiry ------------------------------------------------------------------
    def test_limits_413_and_507_on_a_small_tmpfs(self):
        self.start(general=[("UploadMaxMiB", 100), ("UploadReserveMiB", 16)],
                   netns_setup="mount -t tmpfs -o size=64m tmpfs " + self.share, mount_namespace=True)
        self.assertEqual(self.create("huge.bin", 101 * MIB).status, 413)
        self.assertEqual(self.create("big.bin", 60 * MIB).status, 507)
        self.assertEqual(self.create("fits.bin", 8 * MIB).status, 201)
        options = self.ask("OPTIONS", "/A/", [TUS])
        self.assertEqual(header(options, "Tus-Max-Size"), str(100 * MIB))
        self.assertIn("concatenation", header(options, "Tus-Extension"))
        self.assertEqual(header(options, "Tus-Checksum-Algorithm"), "sha1,sha256")

    def test_idle_uploads_expire(self):
        self.start(general=[("UploadIdleSeconds", 2)])
        idle = self.created("idle.txt", 10)
        self.assertEqual(self.patch(idle, 0, b"12345").status, 204)
        staging = os.path.join(self.share, ".marlox-partial")
        self.assertEqual(len(os.listdir(staging)), 2)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and os.listdir(staging):
            time.sleep(0.2)
        self.assertEqual(os.listdir(staging), [])
        self.assertEqual(self.ask("HEAD", idle, [TUS]).status, 404)

    def test_a_plain_post_stays_the_multipart_upload(self):
        self.start()
        body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.txt\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\nmultipart\r\n--B--\r\n")
        response = self.ask("POST", "/A/m.txt", ["Content-Type: multipart/form-data; boundary=B"], body)
        self.assertEqual(response.status, 200)
        self.assertEqual(header(response, "Connection"), "close")
        with open(os.path.join(self.share, "m.txt"), "rb") as data:
            self.assertEqual(data.read(), b"multipart")


if __name__ == "__main__":
    main(sys.modules[__name__])
