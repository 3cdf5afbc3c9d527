"""Whole-program tests of the WebDAV locks: LOCK (exclusive and shared, Depth 0 and infinity, the
Timeout, refresh without a body, a lock on a name that does not exist yet), UNLOCK, the If header,
and 423 on the server's other write paths (DELETE, MOVE, COPY, MKCOL, the browse page's uploads)
for a client that does not submit the lock's token, while the lock's owner with the token goes
ahead. Each test starts the real server under unshare -n (RedirectIfIGD=0).
Usage: test_locks.py PATH-OF-marlox-server [unittest options]."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import HttpClient, ServerTestCase, basic, config_text, main, md5, user_section  # noqa: E402

SERVER = None
ANN = basic("ann", "ann")      # every right on /A
BOB = basic("bob", "bob")      # every right on /A too
CAROL = basic("carol", "carol")  # reads /A
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
READ = ["file_read", "file_show", "directory_list"]
DAV = "{DAV:}"
LOCKINFO = ('<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:%s/></D:lockscope>'
            '<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:ann@example.org</D:href></D:owner>'
            '</D:lockinfo>')


def multipart_upload(path, data, who):
    boundary = b"----locks"
    body = (b"--" + boundary + b"\r\n"
            + b'Content-Disposition: form-data; name="file"; filename="f"\r\n'
            + b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--" + boundary + b"--\r\n")
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n%s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            "Content-Length: %d\r\n\r\n" % (path, who, boundary.decode(), len(body)))
    return head.encode("latin-1") + body


class LocksTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-locks-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.a = os.path.join(self.root, "a")
        os.makedirs(os.path.join(self.a, "Sub", "Deep"))
        for name, data in [("f.txt", b"file f"), ("g.txt", b"file g"), ("Sub/s.txt", b"in sub"),
                           ("Sub/Deep/d.txt", b"deep")]:
            with open(os.path.join(self.a, name), "wb") as out:
                out.write(data)
        a = {"path": "/A", "real_path": self.a, "inherit": 0, "directory_access": True}
        users = [
            user_section("Ann", "ann", md5("ann"), mappings=[dict(a, rights=ALL)]),
            user_section("Bob", "bob", md5("bob"), mappings=[dict(a, rights=ALL)]),
            user_section("Carol", "carol", md5("carol"), mappings=[dict(a, rights=READ)]),
        ]
        config = config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})

    def client(self):
        client = HttpClient(self.run_)
        self.addCleanup(client.close)
        return client

    def ask(self, method, path, who=ANN, headers=(), body=b"", version="HTTP/1.1"):
        target = urllib.parse.quote(path, safe="/?&=")
        lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1:3334", who] + list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        return self.client().exchange(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def lock(self, path, who=ANN, scope="exclusive", headers=()):
        return self.ask("LOCK", path, who, list(headers), (LOCKINFO % scope).encode())

    def token(self, path, who=ANN, scope="exclusive", headers=()):
        response = self.lock(path, who, scope, headers)
        self.assertIn(response.status, (200, 201), response.body)
        match = re.fullmatch(r"<(opaquelocktoken:[0-9a-f-]{36})>", response.headers["lock-token"])
        self.assertTrue(match, response.headers["lock-token"])
        return match.group(1)

    def discovery(self, response):
        self.assertIn("application/xml", response.headers["content-type"])
        prop = ET.fromstring(response.body)
        self.assertEqual(prop.tag, DAV + "prop")
        return prop.findall("./%slockdiscovery/%sactivelock" % (DAV, DAV))

    def exists(self, relative):
        return os.path.exists(os.path.join(self.a, relative))

    def assert_locked(self, response, *hrefs):
        self.assertEqual(response.status, 423, response.body)
        error = ET.fromstring(response.body)
        self.assertEqual(error.tag, DAV + "error")
        found = [href.text for href in error.findall("./%slock-token-submitted/%shref" % (DAV, DAV))]
        self.assertEqual(found, [urllib.parse.quote(href) for href in hrefs])

    def test_an_exclusive_lock_keeps_every_write_path_out_but_its_owner_with_the_token(self):
        response = self.lock("/A/f.txt", headers=["Timeout: Second-600", "Depth: 0"])
        self.assertEqual(response.status, 200, response.body)
        token = response.headers["lock-token"][1:-1]
        [active] = self.discovery(response)
        self.assertIsNotNone(active.find("./%slockscope/%sexclusive" % (DAV, DAV)))
        self.assertIsNotNone(active.find("./%slocktype/%swrite" % (DAV, DAV)))
        self.assertEqual(active.find(DAV + "depth").text, "0")
        self.assertEqual(active.find(DAV + "timeout").text, "Second-600")
        self.assertEqual(active.find("./%slocktoken/%shref" % (DAV, DAV)).text, token)
        self.assertEqual(active.find("./%slockroot/%shref" % (DAV, DAV)).text, "/A/f.txt")
        self.assertEqual(active.find("./%sowner/%shref" % (DAV, DAV)).text, "mailto:ann@example.org")

        # Without the token, from anyone: refused with the locked resource named.
        submit = ["If: (<%s>)" % token]
        for who in (ANN, BOB):
            self.assert_locked(self.ask("DELETE", "/A/f.txt", who), "/A/f.txt")
            self.assert_locked(self.ask("MOVE", "/A/f.txt", who, ["Destination: /A/moved.txt"]), "/A/f.txt")
            self.assert_locked(self.ask("COPY", "/A/g.txt", who, ["Destination: /A/f.txt"]), "/A/f.txt")
            self.assert_locked(self.ask("MOVE", "/A/g.txt", who, ["Destination: /A/f.txt"]), "/A/f.txt")
            upload = self.client().exchange(multipart_upload("/A/f.txt", b"replaced", who))
            self.assert_locked(upload, "/A/f.txt")
        # Another principal presenting the token is refused all the same.
        self.assert_locked(self.ask("DELETE", "/A/f.txt", BOB, submit), "/A/f.txt")
        with open(os.path.join(self.a, "f.txt"), "rb") as data:
            self.assertEqual(data.read(), b"file f")
        self.assertTrue(self.exists("g.txt"))
        # A second lock conflicts, whoever asks and whatever its scope.
        for who, scope in ((ANN, "exclusive"), (BOB, "shared")):
            response = self.lock("/A/f.txt", who, scope)
            self.assertEqual(response.status, 423, response.body)
            self.assertIn(b"no-conflicting-lock", response.body)
        # Reading and copying from it are not writes.
        self.assertEqual(self.ask("GET", "/A/f.txt", BOB).body, b"file f")
        self.assertEqual(self.ask("COPY", "/A/f.txt", BOB, ["Destination: /A/copy.txt"]).status, 201)

        # The owner with the token: the upload replaces, the delete removes, and the lock goes with it.
        upload = self.client().exchange(multipart_upload("/A/f.txt", b"replaced", ANN + "\r\n" + submit[0]))
        self.assertEqual(upload.status, 200, upload.body)
        self.assertEqual(self.ask("DELETE", "/A/f.txt", ANN, submit).status, 204)
        self.assertFalse(self.exists("f.txt"))
        self.assertEqual(self.ask("UNLOCK", "/A/f.txt", ANN, ["Lock-Token: <%s>" % token]).status, 409)
        self.assertEqual(self.ask("MKCOL", "/A/f.txt/", BOB).status, 201)

    def test_depth_infinity_guards_a_folder_and_everything_below(self):
        token = self.token("/A/Sub/")
        submit = ["If: (<%s>)" % token]
        self.assert_locked(self.ask("MKCOL", "/A/Sub/New/", BOB), "/A/Sub")
        self.assert_locked(self.ask("DELETE", "/A/Sub/Deep/d.txt", BOB), "/A/Sub")
        self.assert_locked(self.ask("COPY", "/A/g.txt", BOB, ["Destination: /A/Sub/Deep/g.txt"]), "/A/Sub")
        self.assert_locked(self.ask("MOVE", "/A/Sub/s.txt", BOB, ["Destination: /A/s.txt"]), "/A/Sub")
        self.assert_locked(self.ask("DELETE", "/A/Sub", BOB), "/A/Sub")
        upload = self.client().exchange(multipart_upload("/A/Sub/Deep/new.bin", b"new", BOB))
        self.assert_locked(upload, "/A/Sub")
        self.assertFalse(self.exists("Sub/Deep/new.bin"))
        # Outside the folder, nothing is locked; a copy out of it reads only.
        self.assertEqual(self.ask("MKCOL", "/A/Subway/", BOB).status, 201)
        self.assertEqual(self.ask("COPY", "/A/Sub/s.txt", BOB, ["Destination: /A/s-copy.txt"]).status, 201)
        # The owner goes ahead with the token, anywhere below.
        self.assertEqual(self.ask("MKCOL", "/A/Sub/New/", ANN, submit).status, 201)
        self.assertEqual(self.ask("MOVE", "/A/Sub/s.txt", ANN, submit + ["Destination: /A/Sub/Deep/s.txt"]).status,
                         201)
        # A lock below one with depth infinity conflicts.
        self.assertEqual(self.lock("/A/Sub/Deep/d.txt", ANN).status, 423)
        # The folder moved away by its owner leaves its lock behind.
        self.assertEqual(self.ask("MOVE", "/A/Sub", ANN, submit + ["Destination: /A/Moved"]).status, 201)
        self.assertEqual(self.ask("MKCOL", "/A/Moved/Free/", BOB).status, 201)
        self.assertEqual(self.ask("UNLOCK", "/A/Sub", ANN, ["Lock-Token: <%s>" % token]).status, 409)

    def test_restoring_from_the_trash_into_a_locked_folder(self):
        token = self.token("/A/Sub/", headers=["Depth: 0"])
        # A depth 0 lock is the folder's, not its member's: the If header names it by its tag.
        self.assertEqual(self.ask("DELETE", "/A/Sub/s.txt", ANN, ["If: </A/Sub> (<%s>)" % token]).status, 204)
        response = self.ask("GET", "/?action=trash")
        self.assertEqual(response.status, 200, response.body)
        [item] = json.loads(response.body)["items"]
        restore = "/?action=trash_restore&id=" + item["id"]
        # The page sends no token: the folder's lock keeps the item out until it is released.
        self.assert_locked(self.ask("POST", restore), "/A/Sub")
        self.assertFalse(self.exists("Sub/s.txt"))
        self.assertEqual(self.ask("UNLOCK", "/A/Sub/", ANN, ["Lock-Token: <%s>" % token]).status, 204)
        self.assertEqual(self.ask("POST", restore).status, 201)
        self.assertTrue(self.exists("Sub/s.txt"))

    def test_shared_locks_and_their_tokens(self):
        first = self.token("/A/g.txt", ANN, "shared")
        second = self.token("/A/g.txt", BOB, "shared")
        self.assertEqual(self.lock("/A/g.txt", ANN, "exclusive").status, 423)
        # Either owner with their own token; not with the other's.
        self.assert_locked(self.ask("MOVE", "/A/g.txt", BOB, ["If: (<%s>)" % first, "Destination: /A/h.txt"]),
                           "/A/g.txt")
        # An untagged list is about the request's own URL (the copy's source, not locked): a tagged one
        # names the destination.
        self.assertEqual(self.ask("COPY", "/A/f.txt", BOB, ["If: (<%s>)" % second, "Destination: /A/g.txt"]).status,
                         412)
        self.assertEqual(self.ask("COPY", "/A/f.txt", BOB, ["If: </A/g.txt> (<%s>)" % second,
                                                             "Destination: /A/g.txt"]).status, 204)
        # UNLOCK: only the lock's owner, only where the lock reaches.
        self.assertEqual(self.ask("UNLOCK", "/A/g.txt", BOB, ["Lock-Token: <%s>" % first]).status, 403)
        self.assertEqual(self.ask("UNLOCK", "/A/f.txt", ANN, ["Lock-Token: <%s>" % first]).status, 409)
        self.assertEqual(self.ask("UNLOCK", "/A/g.txt", ANN).status, 400)
        self.assertEqual(self.ask("UNLOCK", "/A/g.txt", ANN, ["Lock-Token: <%s>" % first]).status, 204)
        self.assertEqual(self.ask("UNLOCK", "/A/g.txt", BOB, ["Lock-Token: <%s>" % second]).status, 204)
        self.assertEqual(self.ask("DELETE", "/A/g.txt", CAROL).status, 403)  # rights still decide first
        self.assertEqual(self.ask("DELETE", "/A/g.txt", BOB).status, 204)

    def test_the_if_header_decides_before_the_locks(self):
        token = self.token("/A/f.txt")
        etag = self.ask("GET", "/A/f.txt").headers["etag"]
        for value, status in [
                ("(<opaquelocktoken:nothing>) (Not <DAV:no-lock>)", 423),  # holds, but no token of the lock
                ("(<%s> [\"other\"])" % token, 412),                      # the entity tag does not match
                ("(<%s" % token, 400),                                     # not of the grammar
                ("<http://elsewhere/A/f.txt> (<%s>)" % token, 412),        # a resource of another server
                ("(<%s> [%s])" % (token, etag), 204)]:                     # both hold
            response = self.ask("DELETE", "/A/f.txt", ANN, ["If: " + value])
            self.assertEqual(response.status, status, (value, response.body))
        # Deleted with its lock: a state token that no lock has fails the If header.
        self.assertEqual(self.ask("MKCOL", "/A/x/", ANN, ["If: (<%s>)" % token]).status, 412)
        self.assertFalse(self.exists("x"))
        # A tagged list names the locked resource by its URL on this server (the request's is another).
        other = self.token("/A/g.txt")
        response = self.ask("COPY", "/A/Sub/s.txt", ANN, ["If: <http://127.0.0.1:3334/A/g.txt> (<%s>)" % other,
                                                           "Destination: /A/g.txt"])
        self.assertEqual(response.status, 204, response.body)
        response = self.ask("COPY", "/A/Sub/s.txt", ANN, ["If: </A/Sub/s.txt> (<%s>)" % other,
                                                           "Destination: /A/g.txt"])
        self.assertEqual(response.status, 412, response.body)

    def test_a_lock_on_a_new_name_makes_an_empty_file_that_stays(self):
        response = self.lock("/A/new.txt")
        self.assertEqual(response.status, 201, response.body)
        token = response.headers["lock-token"][1:-1]
        self.assertEqual(os.path.getsize(os.path.join(self.a, "new.txt")), 0)
        self.assert_locked(self.ask("DELETE", "/A/new.txt", BOB), "/A/new.txt")
        self.assertEqual(self.ask("UNLOCK", "/A/new.txt", ANN, ["Lock-Token: <%s>" % token]).status, 204)
        self.assertTrue(self.exists("new.txt"))
        # Its folder must exist; the right to create decides.
        self.assertEqual(self.lock("/A/Missing/new.txt").status, 409)
        self.assertEqual(self.lock("/A/carol.txt", CAROL).status, 403)
        self.assertEqual(self.lock("/A/f.txt", CAROL).status, 403)
        self.assertFalse(self.exists("carol.txt"))
        # A folder locked with depth 0 guards its membership: no new locked file in it.
        folder = self.token("/A/Sub/", ANN, headers=["Depth: 0"])
        self.assert_locked(self.lock("/A/Sub/other.txt", BOB), "/A/Sub")
        self.assertFalse(self.exists("Sub/other.txt"))
        # Ann's token, named by Bob, counts for nothing.
        response = self.ask("DELETE", "/A/Sub/s.txt", BOB, ["If: </A/Sub> (<%s>)" % folder])
        self.assert_locked(response, "/A/Sub")
        self.assertEqual(self.ask("COPY", "/A/g.txt", BOB, ["Destination: /A/Sub/Deep/g.txt"]).status, 201)

    def test_refresh_and_timeout(self):
        response = self.lock("/A/f.txt", headers=["Timeout: Infinite, Second-5"])
        token = response.headers["lock-token"][1:-1]
        [active] = self.discovery(response)
        self.assertEqual(active.find(DAV + "timeout").text, "Second-3600")  # the server's longest
        # A body-less LOCK with the token in If refreshes for the new Timeout.
        response = self.ask("LOCK", "/A/f.txt", ANN, ["If: (<%s>)" % token, "Timeout: Second-2"])
        self.assertEqual(response.status, 200, response.body)
        self.assertNotIn("lock-token", response.headers)
        [active] = self.discovery(response)
        self.assertEqual(active.find(DAV + "timeout").text, "Second-2")
        self.assertEqual(active.find("./%slocktoken/%shref" % (DAV, DAV)).text, token)
        self.assertEqual(self.ask("LOCK", "/A/f.txt", ANN).status, 400)
        self.assertEqual(self.ask("LOCK", "/A/f.txt", ANN, ["If: (<opaquelocktoken:x>)"]).status, 412)
        self.assertEqual(self.ask("LOCK", "/A/f.txt", BOB, ["If: (<%s>)" % token]).status, 403)
        self.assert_locked(self.ask("DELETE", "/A/f.txt", BOB), "/A/f.txt")
        # Once its time is over the lock is gone.
        time.sleep(2.2)
        self.assertEqual(self.ask("LOCK", "/A/f.txt", ANN, ["If: (<%s>)" % token]).status, 412)
        self.assertEqual(self.ask("DELETE", "/A/f.txt", BOB).status, 204)

    def test_propfind_discovers_the_locks(self):
        token = self.token("/A/Sub/")
        body = (b'<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/>'
                b'<D:supportedlock/></D:prop></D:propfind>')
        found = {}
        for folder in ("/A/", "/A/Sub/"):
            # HTTP/1.0: the streamed answer is not chunked and ends with the connection.
            response = self.ask("PROPFIND", folder, BOB, ["Depth: 1", "Content-Type: application/xml"], body,
                                "HTTP/1.0")
            self.assertEqual(response.status, 207, response.body)
            for item in ET.fromstring(response.body).findall(DAV + "response"):
                href = urllib.parse.unquote(item.find(DAV + "href").text).rstrip("/")
                prop = item.find("./%spropstat/%sprop" % (DAV, DAV))
                scopes = sorted(entry.find(DAV + "lockscope")[0].tag
                                for entry in prop.findall("./%ssupportedlock/%slockentry" % (DAV, DAV)))
                self.assertEqual(scopes, [DAV + "exclusive", DAV + "shared"], href)
                found[href] = [(active.find("./%slocktoken/%shref" % (DAV, DAV)).text,
                                active.find("./%slockroot/%shref" % (DAV, DAV)).text,
                                active.find(DAV + "depth").text)
                               for active in prop.findall("./%slockdiscovery/%sactivelock" % (DAV, DAV))]
        held = [(token, "/A/Sub", "infinity")]
        self.assertEqual(found["/A/Sub"], held)
        self.assertEqual(found["/A/Sub/s.txt"], held)
        self.assertEqual(found["/A/Sub/Deep"], held)
        self.assertEqual(found["/A/f.txt"], [])
        self.assertEqual(found["/A"], [])

    def test_requests_not_of_the_grammar(self):
        for headers, body, status in [
                (["Depth: 1"], LOCKINFO % "exclusive", 400),
                ([], "<D:lockinfo xmlns:D='DAV:'><D:locktype><D:write/></D:locktype></D:lockinfo>", 400),
                ([], "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>", 400),
                ([], "<lockinfo><lockscope><exclusive/></lockscope><locktype><write/></locktype></lockinfo>", 400),
                ([], "<D:lockinfo xmlns:D='DAV:'>", 400)]:
            response = self.ask("LOCK", "/A/f.txt", ANN, headers, body.encode())
            self.assertEqual(response.status, status, (headers, body, response.body))
        self.assertEqual(self.lock("/A/f.txt").status, 200)  # none of them locked it

    def test_who_is_asked_for_credentials_and_what_no_lock_makes(self):
        # Without credentials (and no default user here): asked for them, for LOCK and UNLOCK alike.
        for method, headers in (("LOCK", []), ("UNLOCK", ["Lock-Token: <opaquelocktoken:x>"])):
            response = self.ask(method, "/A/g.txt", "X-Credentials: none", headers, (LOCKINFO % "shared").encode())
            self.assertEqual(response.status, 401, method)
            self.assertIn("www-authenticate", response.headers)
        # A Mac's metadata file is not made by a lock while those are refused; the tree's own top is
        # no shared folder to lock.
        self.assertEqual(self.lock("/A/._g.txt").status, 403)
        self.assertFalse(self.exists("._g.txt"))
        self.assertEqual(self.lock("/").status, 403)
        self.assertEqual(self.lock("/A/g.txt").status, 200)


WRITES = ["file_write", "file_create", "file_delete", "file_append", "directory_create", "directory_delete"]
# name, path, the rights LOCK needs there (any one of a group of alternatives), its status.
RIGHTS_ROWS = [
    ("a file", "/F/file-{u}.txt", [("file_write",)], 200),
    ("a new name", "/F/new-{u}.txt", [("file_create", "file_write")], 201),
    ("a folder", "/F/folder-{u}/", [("file_write",)], 200),
]


class LockRightsTest(ServerTestCase):
    """LOCK by rights: a user with every write right but one that LOCK needs at the place is refused
    (403, nothing locked, nothing made), a user with only what it needs (and reading) takes the lock.
    UNLOCK asks no right: only the lock's own principal with its token."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-lockrights-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(self.share)
        self.cases = []
        for row in RIGHTS_ROWS:
            for group in row[2]:
                self.cases.append(("u%d" % len(self.cases), row, READ + [r for r in WRITES if r not in group], False))
            self.cases.append(("u%d" % len(self.cases), row, READ + sorted({g[0] for g in row[2]}), True))
        users = [user_section("Full", "full", md5("full"), mappings=[self.mapping(READ + WRITES)])]
        for user, row, rights, _ in self.cases:
            name = row[1].format(u=user)[len("/F/"):]
            if row[0] == "a file":
                with open(os.path.join(self.share, name), "wb") as out:
                    out.write(b"before")
            elif row[0] == "a folder":
                os.makedirs(os.path.join(self.share, name))
            section = user_section(user, user, md5(user), mappings=[self.mapping(rights)])
            # Every right not given is denied explicitly (not inherited from the root).
            for right in WRITES + READ:
                if right not in rights:
                    section[1].extend([("FSysMod_Rights_%s_bool_1" % right, "false"),
                                       ("FSysMod_Rights_%s_inherit_1" % right, 0)])
            users.append(section)
        config = config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})

    def mapping(self, rights):
        return {"path": "/F", "real_path": self.share, "inherit": 0, "directory_access": True, "rights": rights}

    def lock(self, path, user):
        body = (LOCKINFO % "exclusive").encode()
        lines = ["LOCK %s HTTP/1.1" % path, "Host: 127.0.0.1:3334", basic(user, user),
                 "Content-Length: %d" % len(body)]
        client = HttpClient(self.run_)
        self.addCleanup(client.close)
        return client.exchange(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def test_lock_by_rights(self):
        for user, row, rights, allowed in self.cases:
            path = row[1].format(u=user)
            before = sorted(os.listdir(self.share))
            response = self.lock(path, user)
            if not allowed:
                self.assertEqual(response.status, 403, (row[0], rights, response.body))
                self.assertEqual(sorted(os.listdir(self.share)), before, (row[0], rights))
                continue
            self.assertEqual(response.status, row[3], (row[0], rights, response.body))
            self.assertTrue(os.path.exists(os.path.join(self.share, path[len("/F/"):])), row[0])
        # What the refused asked is not locked, what the allowed asked is: the user with every right
        # locks the first and runs into the second.
        for user, row, rights, allowed in self.cases:
            path = row[1].format(u=user)
            self.assertEqual(self.lock(path, "full").status, 423 if allowed else row[3], (row[0], rights))


if __name__ == "__main__":
    main(sys.modules[__name__])
