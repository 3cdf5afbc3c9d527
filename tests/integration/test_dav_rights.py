"""WebDAV and the rights: for each method that changes something (PUT of a new file and over an
existing one, DELETE of a file and of a folder, MKCOL, MOVE, COPY, PROPPATCH, LOCK of a new name),
a user given every right but one that the method needs is refused and nothing on the disk changes
(names, contents, times, extended attributes), and a user given only the rights it needs (and
reading) succeeds.
The real server under unshare -n (RedirectIfIGD=0). Usage: test_dav_rights.py PATH-OF-marlox-server."""

import os
import shutil
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import ServerTestCase, config_text, main, md5, user_section  # noqa: E402

SERVER = None
WRITES = ["file_write", "file_create", "file_delete", "file_append", "directory_create", "directory_delete"]
READ = ["file_read", "file_show", "directory_list"]
PATCH = ("<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' xmlns:Z='urn:z'><D:set><D:prop>"
         "<Z:color>red</Z:color></D:prop></D:set></D:propertyupdate>")
LOCKINFO = ("<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype></D:lockinfo>")

# name, method, path, extra curl arguments, the rights it needs (any one of a group of
# alternatives: a new file takes file_create or file_write), the status of success.
ROWS = [
    ("put-new", "PUT", "/F/new-{u}.txt", ["--data-binary", "new"], [("file_create", "file_write")], 201),
    ("put-over", "PUT", "/F/over-{u}.txt", ["--data-binary", "new"], [("file_write",)], 204),
    ("delete-file", "DELETE", "/F/del-{u}.txt", [], [("file_delete",)], 204),
    ("delete-folder", "DELETE", "/F/deldir-{u}", [], [("directory_delete",)], 204),
    ("mkcol", "MKCOL", "/F/made-{u}", [], [("directory_create",)], 201),
    ("move", "MOVE", "/F/mv-{u}.txt", ["-H", "Destination: http://127.0.0.1:3334/F/sub/mv-{u}.txt"],
     [("file_delete",), ("file_create", "file_write")], 201),
    ("copy", "COPY", "/F/cp-{u}.txt", ["-H", "Destination: http://127.0.0.1:3334/F/sub/cp-{u}.txt"],
     [("file_create", "file_write")], 201),
    ("proppatch", "PROPPATCH", "/F/prop-{u}.txt", ["-H", "Content-Type: application/xml", "--data-binary", PATCH],
     [("file_write",)], 207),
    # A lock on a name not mapped yet makes an empty file (LOCK of an existing item changes nothing
    # on the disk: test_locks.py's LockRightsTest has those rows).
    ("lock-new", "LOCK", "/F/lock-{u}.txt", ["-H", "Content-Type: application/xml", "--data-binary", LOCKINFO],
     [("file_create", "file_write")], 201),
]


def cases():
    """(user, row, rights, allowed): per row, every right but one alternative group, and only
    what it needs."""
    out = []
    for row in ROWS:
        needed = row[4]
        for group in needed:
            rights = [r for r in WRITES if r not in group]
            out.append(("u%d" % len(out), row, READ + rights, False))
        rights = sorted({alternatives[0] for alternatives in needed})
        out.append(("u%d" % len(out), row, READ + rights, True))
    return out


class DavRightsTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-davrights-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        self.cases = cases()
        users = []
        for user, row, rights, _ in self.cases:
            name = row[2].format(u=user)[len("/F/"):]
            if row[0] in ("put-over", "delete-file", "move", "copy", "proppatch"):
                with open(os.path.join(self.share, name), "wb") as out:
                    out.write(b"before " + user.encode())
            elif row[0] == "delete-folder":
                os.makedirs(os.path.join(self.share, name, "inner"))
            mapping = {"path": "/F", "real_path": self.share, "inherit": 0, "directory_access": True, "rights": rights}
            section = user_section(user, user, md5(user), mappings=[mapping])
            # Every right not given is denied explicitly (not inherited from the root).
            for right in WRITES + READ:
                if right not in rights:
                    section[1].extend([("FSysMod_Rights_%s_bool_1" % right, "false"),
                                       ("FSysMod_Rights_%s_inherit_1" % right, 0)])
            users.append(section)
        config = config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})

    def snapshot(self):
        state = {}
        for folder, folders, files in os.walk(self.share):
            for name in folders + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                data = None
                if os.path.isfile(path):
                    with open(path, "rb") as content:
                        data = content.read()
                attributes = {a: os.getxattr(path, a) for a in os.listxattr(path)}
                state[os.path.relpath(path, self.share)] = (st.st_mode, st.st_size, st.st_mtime_ns, data, attributes)
        return state

    def ask(self, user, row):
        _, method, path, extra, _, _ = row
        argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-u", "%s:%s" % (user, user),
                "-X", method] + [a.format(u=user) for a in extra] + ["http://127.0.0.1:3334" + urllib.parse.quote(
                    path.format(u=user))]
        result = self.run_.run_in_netns(argv, timeout=60)
        return int(result.stdout)

    def test_methods_by_rights(self):
        # Refusals first: each leaves the disk as it was.
        for user, row, rights, allowed in self.cases:
            if allowed:
                continue
            before = self.snapshot()
            self.assertEqual(self.ask(user, row), 403, (row[0], rights))
            self.assertEqual(self.snapshot(), before, (row[0], rights))
        for user, row, rights, allowed in self.cases:
            if not allowed:
                continue
            before = self.snapshot()
            self.assertEqual(self.ask(user, row), row[5], (row[0], rights))
            self.assertNotEqual(self.snapshot(), before, (row[0], rights))


if __name__ == "__main__":
    main(sys.modules[__name__])
