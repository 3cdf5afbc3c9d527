"""Whole-program test of share links in the pages (headless Chromium, tests/pages/share_links.js):
Ann shares a folder with a password and an expiry from the browsing page and the QR code of the
link decodes (zbarimg) to the link; her cousin opens it in a fresh context, enters the password
(a wrong one first), views a photo and downloads the ZIP; an upload-only link takes a file and
shows the sender only his own; the administration page lists every link with its audit. axe-core
finds nothing above "minor" in these states. The real server runs under unshare -n
(RedirectIfIGD=0). Usage: test_share_pages.py PATH-OF-marlox-server [unittest options]. Fails
without node, Chromium, zbarimg or the npm packages of tests/pages."""

import base64
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (CHROMIUM, PAGES_TESTS, MarloxServer, browser_missing, config_text, main,  # noqa: E402
                            md5)
from qr_image import decode_png  # noqa: E402

SERVER = None
STORY = os.path.join(PAGES_TESTS, "share_links.js")
SHOTS = os.environ.get("MARLOX_SHOTS_DIR", os.path.join(os.getcwd(), "page-shots"))
BASE = "http://127.0.0.1:3334"


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def node(n, path, real, rights=()):
    keys = [("FSysMod_Path_%d" % n, path), ("FSysMod_FileType_%d" % n, 1), ("FSysMod_RealPath_path_%d" % n, real),
            ("FSysMod_RealPath_inherit_%d" % n, 0), ("FSysMod_Rights_directory_access_bool_%d" % n, "true"),
            ("FSysMod_Rights_directory_access_inherit_%d" % n, 0)]
    for name in rights:
        keys += [("FSysMod_Rights_%s_bool_%d" % (name, n), "true"), ("FSysMod_Rights_%s_inherit_%d" % (name, n), 0)]
    return keys


class SharePagesTest(unittest.TestCase):
    def setUp(self):
        reason = browser_missing()
        if reason:
            self.fail(reason)
        self.files = tempfile.mkdtemp(prefix="marlox-share-pages-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.photo = png(64, 48, (200, 120, 40))
        for relative, data in (("photos/wedding.png", self.photo), ("photos/sub/speech.txt", b"the speech"),
                               ("inbox/old.txt", b"kept")):
            os.makedirs(os.path.dirname(os.path.join(self.files, relative)), exist_ok=True)
            with open(os.path.join(self.files, relative), "wb") as out:
                out.write(data)
        self.downloads = os.path.join(self.files, "downloads")
        os.makedirs(self.downloads)

    def test_a_cousin_gets_the_photos_and_sends_a_file(self):
        users = [("USER=Ann", [("DisplayName", "Ann Smith"), ("UserName", "ann"), ("Password", md5("annpw"))]
                  + node(1, "/Photos", os.path.join(self.files, "photos"))
                  + node(2, "/Inbox", os.path.join(self.files, "inbox"), ("file_create",)))]
        server = MarloxServer(SERVER, config=config_text(users + [("HTTPListener", [("RedirectIfIGD", 0)])]))
        self.addCleanup(server.cleanup)
        server.start()
        self.assertTrue(server.wait_for_port(), server.output())
        plan = {"base": BASE, "chromium": CHROMIUM, "shots": SHOTS, "username": "ann", "password": "annpw",
                "linkPassword": "for the cousin", "photo": "wedding.png", "downloads": self.downloads}
        run = server.run_in_netns(["node", STORY, json.dumps(plan)], timeout=300, cwd=PAGES_TESTS)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        answer = json.loads(run.stdout.decode())
        steps = answer["steps"]

        def ok(name):
            result = steps.get(name, {"error": "not run"})
            self.assertNotIn("error", result, "step %s: %s\n%s" % (name, result.get("error"), server.output()[-3000:]))
            return result

        shared = ok("share_folder")
        self.assertRegex(shared["url"], r"^https://127\.0\.0\.1:3334/s/[A-Za-z0-9_-]{22}$")
        self.assertEqual(decode_png(base64.b64decode(shared["qrPng"])), shared["url"])
        self.assertIn("copied", shared["copied"])
        self.assertEqual(shared["axeDialog"], [])
        self.assertEqual(shared["axeResult"], [])
        mine = ok("my_links")
        self.assertEqual(len(mine["rows"]), 1)
        self.assertEqual(mine["rows"][0][0], "/Photos")
        self.assertIn("password", mine["rows"][0][1])
        self.assertEqual(mine["axe"], [])
        self.assertEqual(mine["axeEdit"], [])
        self.assertIn("0 of 50 downloads", mine["edited"])

        locked = ok("password_page")
        self.assertEqual((locked["status"], locked["hasField"], locked["referrer"]), (403, True, "no-referrer"))
        self.assertEqual(locked["axe"], [])
        self.assertIn("Wrong password", ok("wrong_password")["alert"])
        opened = ok("unlocked")
        self.assertEqual(opened["url"], shared["url"])
        self.assertEqual(sorted(opened["names"]), ["sub", "wedding.png"])
        self.assertIn("Shared by Ann Smith", opened["facts"])
        self.assertIn("Available until", opened["facts"])
        self.assertFalse(opened["signIn"])
        self.assertEqual(opened["axe"], [])
        photo = ok("photo")
        self.assertEqual(photo["width"], 64)
        self.assertEqual(photo["axe"], [])
        zipped = ok("zip")
        self.assertEqual(zipped["name"], "Photos.zip")
        with zipfile.ZipFile(zipped["file"]) as archive:
            self.assertEqual({n: archive.read(n) for n in archive.namelist() if not n.endswith("/")},
                             {"Photos/wedding.png": self.photo, "Photos/sub/speech.txt": b"the speech"})

        self.assertEqual(ok("ask_for_files")["axeDialog"], [])
        sent = ok("send_files")
        self.assertEqual(sent["mine"], ["from-cousin.txt"])
        self.assertFalse(sent["listingShown"])
        self.assertNotIn("old.txt", sent["text"])
        self.assertIn("a été envoyé", sent["message"])
        self.assertEqual(sent["axe"], [])
        with open(os.path.join(self.files, "inbox", "from-cousin.txt"), "rb") as received:
            self.assertEqual(received.read(), b"hello Ann")

        listed = ok("admin_links")
        self.assertEqual(sorted(row[0] for row in listed["rows"]), ["/Inbox", "/Photos"])
        self.assertEqual({row[1] for row in listed["rows"]}, {"ann"})
        # Newest first: the ZIP, the photo, the unlock, the page opened.
        self.assertEqual(listed["audit"][0], "downloaded as ZIP")
        self.assertIn("downloaded /wedding.png", listed["audit"])
        self.assertIn("entered the password", listed["audit"])
        self.assertEqual(listed["axe"], [])
        # Revoked by the administrator: the sender's next visit is 410 with its page (in French).
        self.assertEqual(listed["goneStatus"], 410)
        self.assertEqual(listed["goneText"], "Ce lien a été supprimé")
        # The only failed loads the browser reports: the password page's 403 and the revoked link's 410.
        self.assertEqual([e for e in answer["consoleErrors"] if "403" not in e and "410" not in e], [])
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    main(sys.modules[__name__])
