"""Whole-program tests of share links (/s/TOKEN): links made through the SOAP service by a user
and used by visitors without an account: each mode, the download limit (Range does not count, a
ZIP counts once), the password (right, wrong, throttled; the form and its cookie), expiry and
removal (410), unknown tokens (404), a folder holding a symbolic link to /etc (nothing outside is
served), a creator who loses the right or may no longer share, upload-only visitors who can
neither list nor replace, and links, counts and audit kept across a restart and a kill -9.
Each starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_share_links.py PATH-OF-marlox-server [unittest options]."""

import io
import json
import struct
import zlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import Answer, Client, soap_request, value  # noqa: E402
from marlox_harness import MarloxServer, ServerTestCase, basic, config_text, main, md5  # noqa: E402

SERVER = None
ANN = basic("ann", "annpw")
BOB = basic("bob", "bobpw")
PHOTO = bytes(range(256)) * 40
OLD = b"kept-old-file"


def node(n, path, real, rights=()):
    keys = [("FSysMod_Path_%d" % n, path), ("FSysMod_FileType_%d" % n, 1), ("FSysMod_RealPath_path_%d" % n, real),
            ("FSysMod_RealPath_inherit_%d" % n, 0), ("FSysMod_Rights_directory_access_bool_%d" % n, "true"),
            ("FSysMod_Rights_directory_access_inherit_%d" % n, 0)]
    for name in rights:
        keys.append(("FSysMod_Rights_%s_bool_%d" % (name, n), "true"))
        keys.append(("FSysMod_Rights_%s_inherit_%d" % (name, n), 0))
    return keys


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def long_value(name, number):
    return '<%s xsi:type="xsd:long">%d</%s>' % (name, number, name)


def multipart(path, data, name="x"):
    boundary = b"----share"
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode()
            + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + boundary + b"--\r\n")
    head = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:3334",
            "Content-Type: multipart/form-data; boundary=" + boundary.decode(), "Content-Length: %d" % len(body)]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def decode_chunked(data):
    out = b""
    while True:
        line, _, rest = data.partition(b"\r\n")
        size = int(line, 16)
        if size == 0:
            return out
        out += rest[:size]
        data = rest[size + 2:]


def fields(element):
    return {child.tag: child.text or "" for child in element}


class ShareLinksTest(ServerTestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="marlox-share-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.photos = os.path.join(self.base, "photos")
        self.inbox = os.path.join(self.base, "inbox")
        os.makedirs(os.path.join(self.photos, "sub"))
        os.makedirs(self.inbox)
        self.write("photos/wedding.jpg", PHOTO)
        self.write("photos/sub/g.txt", b"below")
        self.write("inbox/old.txt", OLD)
        os.symlink("/etc", os.path.join(self.photos, "etc"))
        os.symlink("/etc/passwd", os.path.join(self.photos, "passwd"))

    def write(self, relative, data):
        with open(os.path.join(self.base, relative), "wb") as out:
            out.write(data)

    def config(self, ann_inbox_rights=("file_create",)):
        users = [
            ("USER=Ann", [("DisplayName", "Ann Smith"), ("UserName", "ann"), ("Password", md5("annpw"))]
             + node(1, "/Photos", self.photos) + node(2, "/Inbox", self.inbox, ann_inbox_rights)),
            ("USER=Bob", [("DisplayName", "Bob"), ("UserName", "bob"), ("Password", md5("bobpw")), ("AdminRight", 1)]
             + node(1, "/Photos", self.photos)),
            ("USER=Guest", [("DisplayName", "Guest"), ("UserName", ""), ("Password", "")]
             + node(1, "/Photos", self.photos)),
        ]
        return config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])])

    def start(self, **kwargs):
        return self.start_server(SERVER, self.config(**kwargs))

    # -- clients ---------------------------------------------------------------------------
    def client(self, run):
        client = Client(run)
        self.addCleanup(client.close)
        return client

    def call(self, run, operation, children="", who=ANN):
        answer = Answer(self.client(run).exchange(soap_request(operation, children, [who] if who else [])))
        return answer

    def add(self, run, path, mode="read", password="", expires=0, max_downloads=0, who=ANN):
        answer = self.call(run, "AddShareLink", value("path", path) + value("mode", mode) + value("password", password)
                           + long_value("expires", expires) + long_value("maxDownloads", max_downloads), who)
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertFalse(answer.is_fault(), answer.raw)
        link = fields(answer.element.find("return"))
        self.assertRegex(link["id"], r"^[A-Za-z0-9_-]{22}$")
        return link

    def refused_add(self, run, path, mode="read", who=ANN, expires=0):
        answer = self.call(run, "AddShareLink", value("path", path) + value("mode", mode) + value("password", "")
                           + long_value("expires", expires) + long_value("maxDownloads", 0), who)
        self.assertTrue(answer.is_fault(), answer.raw)
        return answer.raw.decode()

    def listed(self, run, everyone=0, who=ANN):
        answer = self.call(run, "ListShareLinks", value("everyone", everyone), who)
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.tag, "{/mxserver.wsdl}sharelinklist")
        return {fields(item)["id"]: fields(item) for item in answer.element.findall("links")}

    def audit(self, run, token, who=ANN):
        answer = self.call(run, "GetShareLinkAudit", value("id", token), who)
        self.assertFalse(answer.is_fault(), answer.raw)
        self.assertEqual(answer.tag, "{/mxserver.wsdl}shareaudit")
        return [fields(use) for use in answer.element.findall("uses")]

    def get(self, run, target, headers=()):
        return self.client(run).get(target, list(headers))

    def form_zip(self, run, base, form):
        body = form.encode()
        response = self.client(run).exchange(
            ("POST %s?zip HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: %d\r\n\r\n" % (base, len(body))).encode() + body)
        self.assertEqual(response.status, 200, form)
        return response

    def zipped(self, response):
        archive = zipfile.ZipFile(io.BytesIO(decode_chunked(response.body)))
        return {name: archive.read(name) for name in archive.namelist() if not name.endswith("/")}

    # -- tests -----------------------------------------------------------------------------
    def test_read_link_to_a_folder_serves_only_below_it_and_counts_whole_downloads(self):
        run = self.start()
        link = self.add(run, "/Photos", max_downloads=4)
        self.assertEqual(link["url"], "https://127.0.0.1:3334/s/" + link["id"])
        base = "/s/" + link["id"]
        page = self.get(run, base)
        self.assertEqual(page.status, 200)
        self.assertEqual(page.headers["referrer-policy"], "no-referrer")
        self.assertIn("noindex", page.headers["x-robots-tag"])
        self.assertIn(b'<meta property="og:title" content="Photos">', page.body)
        self.assertIn(b"Folder shared by Ann Smith", page.body)
        listing = self.get(run, base + "?list")
        self.assertEqual(listing.status, 200)
        names = {entry["name"]: entry["folder"] for entry in json.loads(listing.body)["entries"]}
        self.assertEqual(names, {"wedding.jpg": False, "sub": True})  # the links to /etc are not listed
        self.assertEqual({e["name"] for e in json.loads(self.get(run, base + "/sub?list").body)["entries"]}, {"g.txt"})

        # Range requests of the same file do not count; the whole file does, once.
        part = self.get(run, base + "/wedding.jpg", ["Range: bytes=10-19"])
        self.assertEqual((part.status, part.body), (206, PHOTO[10:20]))
        self.assertEqual(self.get(run, base + "/wedding.jpg").body, PHOTO)
        self.assertEqual(self.get(run, base + "/wedding.jpg", ["Range: bytes=100-"]).body, PHOTO[100:])
        self.assertEqual(self.listed(run)[link["id"]]["downloads"], "1")
        # A ZIP counts once, and holds nothing from outside the folder.
        archive = self.get(run, base + "?zip")
        self.assertEqual(archive.status, 200)
        self.assertEqual(self.zipped(archive), {"Photos/wedding.jpg": PHOTO, "Photos/sub/g.txt": b"below"})
        self.assertEqual(self.listed(run)[link["id"]]["downloads"], "2")

        # Nothing outside the folder: links out of it, climbing, other items of the creator.
        for target in (base + "/etc/passwd", base + "/passwd", base + "/etc", base + "/../Inbox/old.txt",
                       base + "/sub/../../Inbox/old.txt", base + "/%2e%2e/Inbox/old.txt", base + "//sub/g.txt"):
            response = self.get(run, target)
            self.assertIn(response.status, (403, 404), target)
            self.assertNotIn(b"root:", response.body)
            self.assertNotIn(OLD, response.body)
        self.assertEqual(self.get(run, base + "/sub/g.txt").body, b"below")
        # A signed-in user changes nothing: the link is served as the link.
        self.assertEqual(self.get(run, base + "/sub/g.txt", [BOB]).status, 200)
        # The limit (4) is reached: every address of the link is gone, Range included.
        for target, headers in ((base + "/wedding.jpg", []), (base, []), (base + "?zip", []),
                                (base + "/wedding.jpg", ["Range: bytes=0-1"])):
            response = self.get(run, target, headers)
            self.assertEqual(response.status, 410, target)
            self.assertIn(b"used up", response.body)
        self.assertEqual(self.listed(run)[link["id"]]["state"], "usedup")
        uses = self.audit(run, link["id"])
        self.assertEqual([(u["action"], u["path"]) for u in uses],
                         [("open", ""), ("download", "/wedding.jpg"), ("zip", ""), ("download", "/sub/g.txt"),
                          ("download", "/sub/g.txt")])
        self.assertTrue(all(u["address"] == "127.0.0.1" for u in uses))

    def test_zip_of_a_selection_stays_below_the_item(self):
        """A selection as the visitor page's form sends it: a folder below the item and names in
        it; a folder or a name that climbs out of the item gives an empty archive. Each counts."""
        run = self.start()
        link = self.add(run, "/Photos")
        base = "/s/" + link["id"]
        self.assertEqual(self.zipped(self.form_zip(run, base, "folder=%2F&item=wedding.jpg")),
                         {"wedding.jpg": PHOTO})
        self.assertEqual(self.zipped(self.form_zip(run, base, "folder=%2Fsub&item=g.txt&item=..")),
                         {"g.txt": b"below"})
        for climbing in ("folder=%2F..&item=Inbox", "folder=%2Fsub%2F..%2F..&item=Inbox", "folder=..&item=x",
                         "folder=%2F&item=..%2FInbox", "folder=%2F&item=etc"):
            response = self.form_zip(run, base, climbing)
            self.assertEqual(self.zipped(response), {}, climbing)
        self.assertEqual(self.listed(run)[link["id"]]["downloads"], "7")

    def test_thumbnails_and_the_open_graph_picture(self):
        self.write("photos/tiny.png", png(40, 30, (10, 200, 90)))
        run = self.start()
        photo = self.add(run, "/Photos/tiny.png")
        page = self.get(run, "/s/" + photo["id"]).body.decode()
        self.assertIn('<meta property="og:image" content="http://127.0.0.1:3334/s/%s?thumb">' % photo["id"], page)
        for target in ("/s/%s?thumb" % photo["id"], "/s/%s/tiny.png?thumb" % self.add(run, "/Photos")["id"]):
            response = self.get(run, target, ["Accept: image/webp"])
            self.assertEqual((response.status, response.headers["content-type"]), (200, "image/webp"), target)
            self.assertEqual(response.body[8:12], b"WEBP")
        self.assertEqual(self.listed(run)[photo["id"]]["downloads"], "0")  # a picture is no download
        # Behind a password, neither the page nor the picture shows anything before it.
        locked = self.add(run, "/Photos/tiny.png", password="pw")
        self.assertNotIn("og:image", self.get(run, "/s/%s?password=pw" % locked["id"]).body.decode())
        self.assertEqual(self.get(run, "/s/%s?thumb" % locked["id"]).status, 403)
        self.assertEqual(self.get(run, "/s/%s?thumb&password=pw" % locked["id"]).status, 200)
        # An upload-only link shows no picture of what the folder holds.
        ask = self.add(run, "/Photos", mode="upload")
        self.assertEqual(self.get(run, "/s/%s/tiny.png?thumb" % ask["id"]).status, 403)

    def test_file_link_preview_download_and_unknown_tokens(self):
        run = self.start()
        link = self.add(run, "/Photos/wedding.jpg")
        base = "/s/" + link["id"]
        preview = self.get(run, base, ["Accept-Language: fr-FR,fr;q=0.9,en;q=0.5"])
        self.assertEqual(preview.status, 200)
        self.assertIn(b'<html lang="fr">', preview.body)
        self.assertIn("Fichier partagé par Ann Smith".encode(), preview.body)
        self.assertEqual(self.get(run, base + "?download").body, PHOTO)
        self.assertEqual(self.get(run, base + "/other").status, 404)
        # Only a folder takes uploads; nobody shares what he may not read; the guest never.
        self.assertIn("only a folder", self.refused_add(run, "/Photos/wedding.jpg", mode="readupload"))
        self.assertIn("may not read", self.refused_add(run, "/Nothing"))
        self.assertIn("never the guest", self.refused_add(run, "/Photos", who=None))
        self.assertIn("in the past", self.refused_add(run, "/Photos", expires=1000))
        # An unknown token is 404; so is an address that is no token.
        for target in ("/s/AAAAAAAAAAAAAAAAAAAAAA", "/s/", "/s/short", "/s/" + link["id"][:-1] + "B/x"):
            response = self.get(run, target)
            self.assertEqual(response.status, 404, target)
            self.assertEqual(response.headers["referrer-policy"], "no-referrer")

    def test_password_page_form_cookie_script_and_throttle(self):
        run = self.start()
        link = self.add(run, "/Photos", password="s3cret")
        base = "/s/" + link["id"]
        self.assertEqual(self.listed(run)[link["id"]]["haspassword"], "1")
        page = self.get(run, base)
        self.assertEqual(page.status, 403)
        self.assertNotIn("www-authenticate", page.headers)
        self.assertIn(b'name="password"', page.body)
        self.assertEqual(self.get(run, base + "/wedding.jpg").status, 403)
        self.assertEqual(self.get(run, base + "/wedding.jpg?password=s3cret").body, PHOTO)
        # The form: a right password unlocks the link in a cookie for this link only.
        client = self.client(run)
        body = b"password=s3cret"
        answer = client.exchange(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                                  % (base, len(body))).encode() + body)
        self.assertEqual(answer.status, 303)
        self.assertEqual(answer.headers["location"], base)
        cookie = re.search(rb"Set-Cookie: (mxlink=[0-9a-f]{64}); Path=/s/" + link["id"].encode() + rb"; HttpOnly",
                           answer.head)
        self.assertIsNotNone(cookie, answer.head)
        self.assertEqual(self.get(run, base + "/wedding.jpg", ["Cookie: " + cookie.group(1).decode()]).body, PHOTO)
        # Cookies that are no unlock: another cookie only, a wrong one, one of another length.
        for other in ("session=0123 path=/", "mxlink=" + "0" * 64, "mxlink=", "mxlink=" + "0" * 63):
            self.assertEqual(self.get(run, base + "/wedding.jpg", ["Cookie: " + other]).status, 403, other)
        # A changed password ends the old unlock.
        answer = self.call(run, "ModifyShareLink", value("id", link["id"]) + value("mode", "read")
                           + value("password", "other") + value("removePassword", 0) + long_value("expires", 0)
                           + long_value("maxDownloads", 0))
        self.assertFalse(answer.is_fault(), answer.raw)
        self.assertEqual(self.get(run, base + "/wedding.jpg", ["Cookie: " + cookie.group(1).decode()]).status, 403)
        # Wrong passwords are throttled like sign-ins: from the fifth, the client waits. The
        # throttle's clock counts whole seconds, so the first wait (a second) may already be over
        # when the next guess arrives on a loaded machine; that guess then counts and the next wait
        # is two seconds, of which at least one is still left for the guess after it.
        statuses = [self.get(run, base + "/wedding.jpg?password=guess%d" % i).status for i in range(5)]
        self.assertEqual(statuses, [403] * 5)
        later = [self.get(run, base + "/wedding.jpg?password=guess%d" % i).status for i in range(5, 7)]
        self.assertIn(429, later, later)
        waiting = self.get(run, base + "/wedding.jpg?password=other")
        self.assertEqual(waiting.status, 429)
        self.assertGreater(int(waiting.headers["retry-after"]), 0)

    def test_unknown_tokens_are_throttled(self):
        run = self.start()
        statuses = [self.get(run, "/s/%s" % ("A" * 21 + "ABCDEFG"[i])).status for i in range(6)]
        self.assertEqual(statuses, [404] * 5 + [429])

    def test_expiry_removal_and_the_admin_list(self):
        run = self.start()
        soon = self.add(run, "/Photos", expires=int(time.time()) + 2)
        kept = self.add(run, "/Photos/sub")
        bobs = self.add(run, "/Photos", who=BOB)
        self.assertEqual(self.get(run, "/s/%s/wedding.jpg" % soon["id"]).status, 200)
        time.sleep(3)
        response = self.get(run, "/s/%s/wedding.jpg" % soon["id"])
        self.assertEqual(response.status, 410)
        self.assertIn(b"expired", response.body)
        self.assertEqual(self.listed(run)[soon["id"]]["state"], "expired")
        # Given a new expiry (never), it works again.
        answer = self.call(run, "ModifyShareLink", value("id", soon["id"]) + value("mode", "read")
                           + value("password", "") + value("removePassword", 0) + long_value("expires", 0)
                           + long_value("maxDownloads", 0))
        self.assertFalse(answer.is_fault(), answer.raw)
        self.assertEqual(self.get(run, "/s/%s/wedding.jpg" % soon["id"]).status, 200)
        # Each user lists his own links; the administrator everyone's.
        self.assertEqual(set(self.listed(run)), {soon["id"], kept["id"]})
        self.assertEqual(set(self.listed(run, who=BOB)), {bobs["id"]})
        self.assertEqual(set(self.listed(run, everyone=1, who=None)), {soon["id"], kept["id"], bobs["id"]})
        # Another user may not change Ann's link.
        answer = self.call(run, "ModifyShareLink", value("id", kept["id"]) + value("mode", "read")
                           + value("password", "") + value("removePassword", 0) + long_value("expires", 0)
                           + long_value("maxDownloads", 0), who=BOB)
        self.assertTrue(answer.is_fault())
        # Removed by its creator, or by the administrator: 410, and no longer listed.
        self.assertFalse(self.call(run, "RemoveShareLink", value("id", kept["id"])).is_fault())
        self.assertFalse(self.call(run, "RemoveShareLink", value("id", bobs["id"]), who=None).is_fault())
        for token in (kept["id"], bobs["id"]):
            response = self.get(run, "/s/%s/g.txt" % token)
            self.assertEqual(response.status, 410)
            self.assertIn(b"removed", response.body)
        self.assertEqual(set(self.listed(run, everyone=1, who=None)), {soon["id"]})

    def test_upload_only_visitors_neither_list_nor_replace(self):
        run = self.start()
        ask = self.add(run, "/Inbox", mode="upload")
        base = "/s/" + ask["id"]
        self.assertEqual(self.get(run, base).status, 200)  # the page that takes files
        for target in (base + "?list", base + "/old.txt", base + "?zip"):
            self.assertEqual(self.get(run, target).status, 403, target)
        client = self.client(run)
        self.assertEqual(client.exchange(multipart(base + "/new.txt", b"from the cousin")).status, 200)
        with open(os.path.join(self.inbox, "new.txt"), "rb") as new:
            self.assertEqual(new.read(), b"from the cousin")
        # A name already there is never replaced, nor one uploaded before.
        for name in ("old.txt", "new.txt"):
            client = self.client(run)
            self.assertEqual(client.exchange(multipart(base + "/" + name, b"replaced")).status, 409, name)
        with open(os.path.join(self.inbox, "old.txt"), "rb") as old:
            self.assertEqual(old.read(), OLD)
        self.assertEqual([(u["action"], u["path"]) for u in self.audit(run, ask["id"])],
                         [("open", ""), ("upload", "/new.txt")])
        # View, download and upload: lists and takes files.
        both = self.add(run, "/Inbox", mode="readupload")
        self.assertEqual(self.client(run).exchange(multipart("/s/%s/more.txt" % both["id"], b"more")).status, 200)
        names = {e["name"] for e in json.loads(self.get(run, "/s/%s?list" % both["id"]).body)["entries"]}
        self.assertEqual(names, {"old.txt", "new.txt", "more.txt"})
        # A read link takes no upload.
        read = self.add(run, "/Inbox")
        self.assertEqual(self.client(run).exchange(multipart("/s/%s/x.txt" % read["id"], b"x")).status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.inbox, "x.txt")))

    def test_a_locked_folder_takes_no_upload_through_a_link(self):
        run = self.start(ann_inbox_rights=("file_create", "file_write"))
        ask = self.add(run, "/Inbox", mode="upload")
        body = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
                b'<D:locktype><D:write/></D:locktype></D:lockinfo>')
        head = "LOCK /Inbox/ HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nContent-Length: %d\r\n\r\n" % (ANN, len(body))
        lock = self.client(run).exchange(head.encode() + body)
        self.assertEqual(lock.status, 200, lock.body)
        refused = self.client(run).exchange(multipart("/s/%s/new.txt" % ask["id"], b"x"))
        self.assertEqual(refused.status, 423, refused.body)
        # The locked folder is named by the link's URL, not by its place in Ann's tree.
        self.assertIn(("<D:href>/s/%s</D:href>" % ask["id"]).encode(), refused.body)
        self.assertFalse(os.path.exists(os.path.join(self.inbox, "new.txt")))
        unlock = "UNLOCK /Inbox/ HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nLock-Token: %s\r\n\r\n" % (
            ANN, lock.headers["lock-token"])
        self.assertEqual(self.client(run).exchange(unlock.encode()).status, 204)
        self.assertEqual(self.client(run).exchange(multipart("/s/%s/new.txt" % ask["id"], b"x")).status, 200)

    def test_upload_needs_the_creators_right_too(self):
        run = self.start(ann_inbox_rights=())
        ask = self.add(run, "/Inbox", mode="upload")
        self.assertEqual(self.client(run).exchange(multipart("/s/%s/new.txt" % ask["id"], b"x")).status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.inbox, "new.txt")))

    def test_creator_losing_the_right_or_the_setting_stops_the_link(self):
        run = self.start()
        link = self.add(run, "/Photos")
        target = "/s/%s/wedding.jpg" % link["id"]
        self.assertEqual(self.get(run, target).status, 200)
        # Who may share: administrators only (Bob), then nobody.
        self.assertFalse(self.call(run, "SetShareSetting", value("whoMayShare", 1), who=None).is_fault())
        self.assertEqual(self.get(run, target).status, 403)
        self.assertIn("not allowed this user", self.refused_add(run, "/Photos"))
        self.add(run, "/Photos", who=BOB)
        self.assertFalse(self.call(run, "SetShareSetting", value("whoMayShare", 2), who=None).is_fault())
        self.refused_add(run, "/Photos", who=BOB)
        self.assertFalse(self.call(run, "SetShareSetting", value("whoMayShare", 0), who=None).is_fault())
        self.assertEqual(self.get(run, target).status, 200)
        # The administrator takes the folder away from Ann: her link stops at once.
        client = self.client(run)
        users = client.call("ListUsers").raw.decode()
        ann_id = int(re.search(r"<userid[^>]*>(\d+)</userid><displayname[^>]*>Ann Smith<", users).group(1))
        self.assertFalse(client.call("RemoveSystemModification", value("userid", ann_id)
                                     + value("path", "/Photos")).is_fault())
        self.assertFalse(client.call("SaveSettings").is_fault())
        response = self.get(run, target)
        self.assertEqual(response.status, 403)
        self.assertNotEqual(response.body, PHOTO)

    def copy_state(self, old, new):
        for name in ("config.ini", "sharelinks.ini", "sharelinks.ini.audit"):
            if os.path.exists(old.path(name)):
                shutil.copy(old.path(name), new.path(name))

    def test_links_and_counts_survive_kill_and_restart(self):
        first = MarloxServer(SERVER, config=self.config())
        self.addCleanup(first.cleanup)
        first.start()
        self.assertTrue(first.wait_ready(), first.output())
        self.assertTrue(first.wait_for_port(), first.output())
        link = self.add(first, "/Photos", password="pw", max_downloads=3)
        first.send(signal.SIGKILL)  # right after the link was made
        first.wait()
        second = MarloxServer(SERVER)
        self.addCleanup(second.cleanup)
        self.copy_state(first, second)
        second.start()
        self.assertTrue(second.wait_ready(), second.output())
        self.assertTrue(second.wait_for_port(), second.output())
        base = "/s/%s/wedding.jpg?password=pw" % link["id"]
        self.assertEqual(self.get(second, base).body, PHOTO)
        self.assertEqual(self.get(second, base).body, PHOTO)
        second.send(signal.SIGKILL)
        second.wait()
        # A start of what the killed server left: the count and the audit are there.
        fourth = MarloxServer(SERVER)
        self.addCleanup(fourth.cleanup)
        self.copy_state(second, fourth)
        fourth.start()
        self.assertTrue(fourth.wait_ready(), fourth.output())
        self.assertTrue(fourth.wait_for_port(), fourth.output())
        record = self.listed(fourth)[link["id"]]
        self.assertEqual((record["downloads"], record["maxDownloads"], record["haspassword"]), ("2", "3", "1"))
        self.assertEqual([u["action"] for u in self.audit(fourth, link["id"])], ["download", "download"])
        self.assertEqual(self.get(fourth, base).body, PHOTO)
        self.assertEqual(self.get(fourth, base).status, 410)
        self.assertEqual(fourth.stop(), 0)
        with open(fourth.path("sharelinks.ini"), "rb") as stored:
            text = stored.read().decode("utf-8-sig")
        self.assertNotIn("pw\"", text)  # the password is stored as its digest only
        self.assertIn("pbkdf2-sha256$", text)


if __name__ == "__main__":
    main(sys.modules[__name__])
