"""Whole-program test of the WebDAV properties of items on a file system without extended
attributes (ramfs, which refuses user.* attributes): PROPPATCH keeps them in the server's own
store beside config.ini, PROPFIND shows them, a restart keeps them, a MOVE keeps them, the Win32
modification time moves them along, a value too long is refused with 507. The ramfs is mounted in
a mount namespace of the test's own that both runs of the server enter, so that the items keep
their identity across the restart. Each run of the server is under unshare -n (RedirectIfIGD=0).
Usage: test_dav_property_store.py PATH-OF-marlox-server [unittest options]."""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, ServerTestCase, config_text, main, md5, user_section  # noqa: E402

SERVER = None
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
DAV = "{DAV:}"
STORE = "davproperties.ini"


class InMountNamespace(MarloxServer):
    """A run of the server inside the mount namespace of the process holder_pid; with workdir,
    in that working folder (a restart) instead of a new one."""

    holder_pid = None
    workdir_again = None

    def __init__(self, server, **kwargs):
        super().__init__(server, **kwargs)
        if self.workdir_again is not None:
            shutil.rmtree(self.workdir)
            self.workdir = self.workdir_again
            # The guard, data and units folders of the first run are there already.

    def command(self):
        # Entering a mount namespace moves to its root folder: --wd keeps the working folder.
        return ["nsenter", "--mount=/proc/%d/ns/mnt" % self.holder_pid, "--wd=" + self.workdir] + super().command()


class DavPropertyStoreTest(ServerTestCase):
    def setUp(self):
        # The test command runs as root (it installs what it needs); without root the ramfs
        # cannot be mounted and the suite fails rather than passing as skipped.
        self.assertEqual(os.geteuid(), 0, "mounting the ramfs needs root")
        self.root = tempfile.mkdtemp(prefix="marlox-davstore-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.mountpoint = os.path.join(self.root, "share")
        os.makedirs(self.mountpoint)
        # The namespace's holder: mounts a ramfs on the share's folder, says so, then waits.
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t ramfs -o size=1m none "$0" && echo mounted && exec sleep 600', self.mountpoint],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.end_holder)
        line = self.holder.stdout.readline()
        self.assertEqual(line, b"mounted\n", line + self.holder.stdout.read(2000) if self.holder.poll() else line)
        # The share as the namespace sees it.
        self.share = "/proc/%d/root%s" % (self.holder.pid, self.mountpoint)
        os.makedirs(os.path.join(self.share, "sub"))
        with open(os.path.join(self.share, "a.txt"), "wb") as out:
            out.write(b"file a")
        with self.assertRaises(OSError) as refused:
            os.setxattr(os.path.join(self.share, "a.txt"), "user.probe", b"1")
        self.assertIn(refused.exception.errno, (errno.ENOTSUP, errno.EOPNOTSUPP))
        InMountNamespace.holder_pid = self.holder.pid
        InMountNamespace.workdir_again = None

    def end_holder(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()

    def start(self, restart=False):
        share = {"path": "/Files", "real_path": self.mountpoint, "inherit": 0, "directory_access": True,
                 "rights": ALL}
        config = config_text([("General", [])] + [user_section("Ann", "ann", md5("ann"), mappings=[share])] +
                             [("HTTPListener", [("RedirectIfIGD", 0)])])
        InMountNamespace.workdir_again = self.run_.workdir if restart else None
        self.run_ = self.start_server(SERVER, None if restart else config, server_class=InMountNamespace,
                                      env={"XDG_DATA_HOME": os.path.join(self.root, "data"), "HOME": self.root},
                                      keep=not restart)
        return self.run_

    def curl(self, *args):
        argv = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60", "-u", "ann:ann"]
        result = self.run_.run_in_netns(argv + list(args), timeout=90)
        body, _, code = result.stdout.rpartition(b"\n")
        return int(code), body

    def url(self, path):
        return "http://127.0.0.1:3334%s" % urllib.parse.quote(path)

    def proppatch(self, path, inner):
        body = ("<?xml version='1.0'?><D:propertyupdate xmlns:D='DAV:' xmlns:W='urn:schemas-microsoft-com:' "
                "xmlns:Z='urn:z'>%s</D:propertyupdate>" % inner)
        code, answer = self.curl("-X", "PROPPATCH", "-H", "Content-Type: application/xml", "--data-binary", body,
                                 self.url(path))
        statuses = {}
        if code == 207:
            for propstat in ET.fromstring(answer).iter(DAV + "propstat"):
                for prop in propstat.find(DAV + "prop"):
                    statuses[prop.tag] = propstat.find(DAV + "status").text.split()[1]
        return code, statuses

    def dead(self, path="/Files/", depth="1"):
        """{href: {tag: text}} of the properties of the namespaces urn:z and Windows' (allprop)."""
        code, body = self.curl("-X", "PROPFIND", "-H", "Depth: " + depth, "-H", "Content-Type: application/xml",
                               "--data-binary", "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>",
                               self.url(path))
        self.assertEqual(code, 207, body)
        out = {}
        for response in ET.fromstring(body).findall(DAV + "response"):
            href = urllib.parse.unquote(response.find(DAV + "href").text)
            out[href] = {}
            for propstat in response.findall(DAV + "propstat"):
                if propstat.find(DAV + "status").text != "HTTP/1.1 200 OK":
                    continue
                for prop in propstat.find(DAV + "prop"):
                    if not prop.tag.startswith(DAV):
                        out[href][prop.tag] = prop.text
        return out

    def test_properties_kept_in_the_store_survive_a_restart(self):
        self.start()
        code, statuses = self.proppatch("/Files/a.txt", (
            "<D:set><D:prop><Z:color>red &amp; blue</Z:color><Z:note>line\nnext 100%</Z:note>"
            "<W:Win32FileAttributes>00000020</W:Win32FileAttributes></D:prop></D:set>"))
        self.assertEqual((code, set(statuses.values())), (207, {"200"}), statuses)
        code, statuses = self.proppatch("/Files/sub/", "<D:set><D:prop><Z:color>folder</Z:color></D:prop></D:set>")
        self.assertEqual((code, statuses), (207, {"{urn:z}color": "200"}))
        file_properties = {"{urn:z}color": "red & blue", "{urn:z}note": "line\nnext 100%",
                           "{urn:schemas-microsoft-com:}Win32FileAttributes": "00000020"}
        expected = {"/Files/": {}, "/Files/a.txt": file_properties, "/Files/sub/": {"{urn:z}color": "folder"}}
        self.assertEqual(self.dead(), expected)
        # In the server's working folder beside config.ini, nothing in the share.
        self.assertTrue(os.path.isfile(self.run_.path(STORE)))
        self.assertEqual(sorted(os.listdir(self.share)), ["a.txt", "sub"])
        # A value too long for the store is refused, and the request changes nothing.
        code, statuses = self.proppatch("/Files/a.txt", (
            "<D:set><D:prop><Z:color>green</Z:color><Z:big>%s</Z:big></D:prop></D:set>" % ("\n" * 4000)))
        self.assertEqual(code, 207)
        self.assertEqual(statuses["{urn:z}big"], "507", statuses)
        self.assertEqual(self.dead("/Files/a.txt", "0"), {"/Files/a.txt": file_properties})
        # One removed; the Windows modification time changes the file's time and keeps the rest.
        code, statuses = self.proppatch("/Files/a.txt", (
            "<D:remove><D:prop><Z:note/></D:prop></D:remove><D:set><D:prop>"
            "<W:Win32LastModifiedTime>Sun, 09 Sep 2001 01:46:40 GMT</W:Win32LastModifiedTime></D:prop></D:set>"))
        self.assertEqual((code, set(statuses.values())), (207, {"200"}), statuses)
        self.assertEqual(os.stat(os.path.join(self.share, "a.txt")).st_mtime, 1000000000)
        del file_properties["{urn:z}note"]
        file_properties["{urn:schemas-microsoft-com:}Win32LastModifiedTime"] = "Sun, 09 Sep 2001 01:46:40 GMT"
        self.assertEqual(self.dead(), expected)
        # A move within the share keeps the item, and its properties.
        code, _ = self.curl("-X", "MOVE", "-H", "Destination: " + self.url("/Files/moved.txt"), self.url("/Files/a.txt"))
        self.assertEqual(code, 201)
        expected["/Files/moved.txt"] = expected.pop("/Files/a.txt")
        self.assertEqual(self.dead("/Files/moved.txt", "0"), {"/Files/moved.txt": file_properties})

        # A restart in the same working folder: the store is read back.
        self.stop_cleanly(self.run_)
        self.start(restart=True)
        self.assertEqual(self.dead(), expected)
        # A file written afresh under the old name is another item: it has none.
        with open(os.path.join(self.share, "a.txt"), "wb") as out:
            out.write(b"another file")
        self.assertEqual(self.dead("/Files/a.txt", "0"), {"/Files/a.txt": {}})


if __name__ == "__main__":
    main(sys.modules[__name__])
