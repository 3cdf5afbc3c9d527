"""Whole-program scenarios of the pages in a real browser: the server runs under unshare -n,
headless Chromium (the Debian package) driven by Playwright (tests/pages/scenario.js) runs in
the server's network namespace and plays what a family does: the first run's setup from this
machine, Grandma browsing, viewing, uploading, downloading a ZIP and signing out, a guest
page with a named user signing in, the phone, dark and French looks, a folder of 5000 files,
and tidying a folder (new folder, rename, select, drag, move, copy, delete and undo, restore
from Deleted files), at phone width too. axe-core checks the pages' accessibility on the way.
A screenshot of every step goes to MARLOX_SHOTS_DIR (the build folder's page-shots).

Usage: test_pages_scenario.py PATH-OF-marlox-server [unittest options]. Without node, Chromium
or the tests/pages packages the tests fail (scripts/deps.sh --test installs them)."""

import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (md5, CHROMIUM, PAGES_TESTS, browser_missing, MarloxServer, config_text, user_section,  # noqa: E402
                            main, password_digest_matches, stored_password)

SERVER = None
SCENARIO = os.path.join(PAGES_TESTS, "scenario.js")
SHOTS = os.environ.get("MARLOX_SHOTS_DIR", os.path.join(os.getcwd(), "page-shots"))
BASE = "http://127.0.0.1:3334"
PASSWORD = "knit & purl 2"
SHARE = "Family Photos"


def png(width, height, rgb):
    """A valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class PagesScenarioTest(unittest.TestCase):
    def setUp(self):
        reason = browser_missing()
        if reason:
            self.fail(reason)
        os.makedirs(SHOTS, exist_ok=True)
        self.files = tempfile.mkdtemp(prefix="marlox-scenario-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.server = None

    def tearDown(self):
        server = self.server
        if server is not None and server.process is not None:
            self.assertTrue(server.running(), server.output())
            self.assertEqual(server.stop(), 0, server.output())

    def start(self, config):
        self.server = MarloxServer(SERVER, config=config)
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.assertTrue(self.server.wait_for_port(), self.server.output())

    def play(self, story, refused=(), **data):
        """Plays the story; refused lists the answers of 400 and above it must meet ("403 MOVE
        /path"), each of which the browser also logs as a failed resource, and nothing else."""
        plan = dict(data, story=story, base=BASE, chromium=CHROMIUM, shots=SHOTS)
        run = self.server.run_in_netns(["node", SCENARIO, json.dumps(plan)], timeout=400, cwd=PAGES_TESTS)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        answer = json.loads(run.stdout.decode())
        with self.subTest("no console errors in " + story):
            self.assertEqual([f.replace(BASE, "") for f in answer["failedResponses"]], list(refused))
            errors = list(answer["consoleErrors"])
            for status in refused:
                logged = "Failed to load resource: the server responded with a status of " + status.split()[0]
                found = [e for e in errors if e.startswith(logged)]
                self.assertTrue(found, (status, errors))
                errors.remove(found[0])
            self.assertEqual(errors, [], answer["failedResponses"])
        return answer["steps"]

    def ok(self, steps, name):
        """The step's result; a step that could not run fails here with its reason."""
        result = steps.get(name, {"error": "not run"})
        self.assertNotIn("error", result, "step %s: %s" % (name, result.get("error")))
        return result

    def check(self, steps, name, test):
        with self.subTest(step=name):
            test(self.ok(steps, name))

    def family_folder(self):
        share = os.path.join(self.files, SHARE)
        os.makedirs(os.path.join(share, "Holidays"))
        with open(os.path.join(share, "a beach.png"), "wb") as out:
            out.write(png(64, 48, (30, 140, 220)))
        with open(os.path.join(share, "b garden.png"), "wb") as out:
            out.write(png(40, 40, (40, 170, 60)))
        with open(os.path.join(share, "recipes.md"), "w") as out:
            out.write("# Cakes\n\nMix **flour** and <script>alert(1)</script> sugar.\n\n- one\n- two\n\n"
                      "[shop](https://example.org/flour) [trap](javascript:alert(1)) [trap2](JaVaScRiPt:x)\n")
        with open(os.path.join(share, "big.bin"), "wb") as out:
            out.write(os.urandom(300 * 1024))
        with open(os.path.join(share, "letter.txt"), "w") as out:
            out.write("old letter\n")
        make = subprocess.run(["node", SCENARIO, json.dumps({"chromium": CHROMIUM,
                                                               "makeVideo": os.path.join(share, "clip.webm")})],
                              cwd=PAGES_TESTS, capture_output=True, timeout=120)
        self.assertEqual(make.returncode, 0, make.stderr.decode(errors="replace"))
        return share

    def test_first_run_setup_then_grandma_uses_her_folder(self):
        share = self.family_folder()
        # No user at all: the first run. The listener keeps its defaults (administration from
        # this machine without a password).
        self.start(config_text([("HTTPListener", [("RedirectIfIGD", 0)])]))

        steps = self.play("firstRun", password=PASSWORD, shareDir=share,
                          shareParent=os.path.dirname(share), shareLeaf=SHARE)
        # The first visit to "/" from this machine lands on the setup (a server route).
        self.check(steps, "landing", lambda r: self.assertEqual(r["url"], "/?action=admin#setup"))
        self.check(steps, "setup", lambda r: self.assertTrue(r["setupVisible"]))
        self.check(steps, "account", lambda r: self.assertEqual(r["username"], "grandma"))
        self.check(steps, "picker", lambda r: self.assertEqual((r["real"], r["name"]), (share, SHARE)))

        def shared(r):
            self.assertEqual(r["message"]["kind"], "info", r)
            self.assertIn("grandma", r["done"])
            self.assertIn("Grandma", r["done"])
        self.check(steps, "share", shared)

        def tree(r):
            self.assertEqual([u.split("grandma")[0] for u in r["users"]], ["Grandma"])
            nodes = {n["path"]: n["tags"] for n in r["nodes"]}
            # Effective rights at each node: the share and a folder inside it inherit "change
            # and delete", which holds adding files.
            self.assertEqual(nodes["/" + SHARE], ["see & download", "add files", "change & delete"])
            self.assertEqual(nodes["/" + SHARE + "/Holidays"], ["see & download", "add files", "change & delete"])
            self.assertEqual(nodes["/"], ["see & download"])
            self.assertFalse(r["unsaved"])
            self.assertEqual(r["axe"], [])
        self.check(steps, "tree", tree)

        def unsaved(r):
            self.assertEqual(r["withoutPassword"], {"kind": "error", "calls": 0, "focused": "f-password",
                                                    "text": "A password is required: an account without one cannot sign in."})
            self.assertEqual(r["before"], "2 unsaved changes")
            self.assertEqual(r["after"], "2 unsaved changes")
            self.assertEqual(r["usersAfterReload"], 2)
            self.assertEqual(r["usersAfterDiscard"], 1)
            self.assertFalse(r["barAfterDiscard"])
        self.check(steps, "unsavedSurvivesReload", unsaved)
        # The HTTPS block shows the certificate's fingerprint, as the server printed it at start.
        printed = re.search(r"HTTPS certificate SHA-256 fingerprint: (\S+)\n", self.server.output())
        self.check(steps, "settings", lambda r: (self.assertEqual(r["port"], "3334"),
                                                 self.assertFalse(r["httpsHidden"]),
                                                 self.assertIsNotNone(printed),
                                                 self.assertEqual(r["fingerprint"].strip(), printed.group(1))))
        self.check(steps, "openToAll", lambda r: (self.assertIn("only at the https:// address", r["hint"]),
                                                  self.assertFalse(r["warnBefore"]), self.assertTrue(r["warnAfter"]),
                                                  self.assertIn("Administration asks for a password", r["warning"]),
                                                  self.assertEqual(r["callsOnApply"], 0),
                                                  self.assertEqual(r["focused"], "s-auth"),
                                                  self.assertEqual(r["axe"], []),
                                                  self.assertFalse(r["warnWithPassword"])))

        config = self.server.read_config().decode("utf-8-sig")
        self.assertIn('UserName= "grandma"', config)
        self.assertTrue(password_digest_matches(stored_password(config, "USER=Grandma"), PASSWORD), config)
        self.assertIn("FSysMod_Rights_file_write_bool_", config)

        self.grandma_story(share)
        self.looks(deep_hash="#/" + SHARE.replace(" ", "%20") + "/", username="grandma")

    def grandma_story(self, share):
        uploads = [{"name": "letter.txt", "text": "new letter\n", "repeat": 1},
                   {"name": "knitting pattern.txt", "text": "k2 p2 ", "repeat": 400000},
                   {"name": "note é.txt", "text": "hello\n", "repeat": 3}]
        zip_save = os.path.join(self.files, "download.zip")
        steps = self.play("grandma", username="grandma", password=PASSWORD, share=SHARE, filter="png",
                          pictures=["a beach.png", "b garden.png"], markdown="recipes.md", video="clip.webm",
                          uploads=uploads, zipSave=zip_save, deepHash="#/" + SHARE.replace(" ", "%20") + "/Holidays/")

        def home(r):
            self.assertEqual([(x["name"], x["kind"]) for x in r["rows"]], [(SHARE, "folder")])
            self.assertIn("Grandma", r["who"])
        self.check(steps, "home", home)

        def folder(r):
            names = [x["name"] for x in r["rows"]]
            self.assertEqual(names, ["Holidays", "a beach.png", "b garden.png", "big.bin", "clip.webm",
                                     "letter.txt", "recipes.md"])
            sizes = {x["name"]: x["size"] for x in r["rows"]}
            self.assertEqual(sizes["big.bin"], "300 KB")
            self.assertEqual(sizes["Holidays"], "")
            self.assertTrue(all(x["date"] for x in r["rows"]))
            self.assertEqual(r["hash"], "#/Family%20Photos/")
            self.assertEqual(r["title"], SHARE + " – Marlox")
            self.assertTrue(r["uploadVisible"])
            self.assertTrue(r["focusInList"])
        self.check(steps, "folder", folder)

        def by_size(r):
            # Folders stay first; files by size, largest first, then the other way round.
            self.assertEqual(r["descending"][:2], ["Holidays", "big.bin"])
            self.assertEqual(r["ascending"][0], "Holidays")
            self.assertEqual(r["ascending"][-1], "big.bin")
            self.assertEqual(r["sort"], "ascending")
        self.check(steps, "sortBySize", by_size)
        self.check(steps, "filter", lambda r: self.assertEqual(sorted(r["filtered"]), ["a beach.png", "b garden.png"]))
        self.check(steps, "deepLink", lambda r: (self.assertEqual(r["title"], "Holidays"),
                                                 self.assertEqual(r["rows"], [])))
        self.check(steps, "picture", lambda r: (self.assertEqual(r["first"], {"alt": "a beach.png", "width": 64}),
                                                self.assertEqual(r["second"], "b garden.png")))

        def markdown(r):
            self.assertEqual(r["h"], "Cakes")
            self.assertEqual(r["strong"], "flour")
            self.assertEqual(r["scripts"], 0)
            self.assertIn("<script>alert(1)</script>", r["text"])
            # Only the web link became a link; the script addresses stayed text.
            self.assertEqual(r["links"], ["https://example.org/flour"])
            self.assertIn("trap", r["text"])
        self.check(steps, "markdown", markdown)

        def video(r):
            self.assertTrue(r["statuses"], r)
            # Seeking asks for a part of the file: the server must answer 206.
            self.assertIn(206, r["statuses"], r)
            self.assertTrue(r["seek"]["seeked"], r)
        self.check(steps, "video", video)

        def uploaded(r):
            self.assertTrue(r["highlighted"])
            self.assertIn("letter.txt", r["prompt"])
            self.assertGreater(r["progressEvents"], 0)
            self.assertEqual(r["states"], ["done", "done", "done"])
            self.assertIn("3 of 3 files", r["total"])
            self.assertIn("knitting pattern.txt", r["rows"])
        self.check(steps, "upload", uploaded)
        with open(os.path.join(share, "letter.txt")) as data:
            self.assertEqual(data.read(), "new letter\n")
        with open(os.path.join(share, "knitting pattern.txt")) as data:
            self.assertEqual(data.read(), "k2 p2 " * 400000)
        with open(os.path.join(share, "note é.txt")) as data:
            self.assertEqual(data.read(), "hello\n" * 3)

        def zipped(r):
            self.assertEqual(r["label"], "Download folder as ZIP")
            self.assertEqual(r["suggested"], SHARE + ".zip")
            with open(r["saved"], "rb") as data:
                archive = zipfile.ZipFile(io.BytesIO(data.read()))
            self.assertIsNone(archive.testzip())
            # The folder's own name is the archive's top folder: unpacking makes one folder.
            top = SHARE + "/"
            self.assertEqual(archive.read(top + "letter.txt"), b"new letter\n")
            with open(os.path.join(share, "a beach.png"), "rb") as picture:
                self.assertEqual(archive.read(top + "a beach.png"), picture.read())
            self.assertIn(top + "Holidays/", archive.namelist())
        self.check(steps, "zip", zipped)
        self.check(steps, "signOut", lambda r: (self.assertEqual(r["status"], 200),
                                                self.assertEqual(r["title"], "You are signed out.")))

    def looks(self, deep_hash, username):
        steps = self.play("looks", username=username, password=PASSWORD, deepHash=deep_hash)
        for page in ("Browse", "Admin"):
            self.check(steps, "phone" + page, lambda r: self.assertLessEqual(r["scrollWidth"], 390))
        self.check(steps, "phoneBrowse", lambda r: self.assertEqual(r["smallTargets"], []))
        light = self.ok(steps, "frenchBrowse")["background"]
        self.check(steps, "darkBrowse", lambda r: (self.assertNotEqual(r["background"], light),
                                                   self.assertEqual(r["background"], "rgb(18, 20, 24)")))
        self.check(steps, "darkAdmin", lambda r: self.assertEqual(r["background"], "rgb(18, 20, 24)"))
        self.check(steps, "frenchBrowse", lambda r: (self.assertEqual(r["nameHeader"], "Nom"),
                                                     self.assertEqual(r["lang"], "fr")))
        self.check(steps, "frenchAdmin", lambda r: self.assertEqual(r["tab"], "Utilisateurs et dossiers"))

    def test_guest_page_and_a_named_user_signs_in(self):
        public = os.path.join(self.files, "public")
        docs = os.path.join(self.files, "docs")
        os.makedirs(public)
        os.makedirs(docs)
        open(os.path.join(public, "notice.txt"), "w").write("for everyone\n")
        open(os.path.join(docs, "private.txt"), "w").write("for ann\n")
        self.start(config_text([
            user_section("Guest", "", mappings=[{"path": "/Public", "real_path": public, "inherit": 0,
                                                 "directory_access": True}]),
            user_section("Ann", "ann", password_md5=md5(PASSWORD), mappings=[
                {"path": "/Public", "real_path": public, "inherit": 0, "directory_access": True},
                {"path": "/Docs", "real_path": docs, "inherit": 0, "directory_access": True, "file_write": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)])]))
        steps = self.play("guestAndNamed", username="ann", password=PASSWORD, guestFolder="Public")

        def guest(r):
            self.assertEqual(r["who"], "Visitor (not signed in)")
            self.assertTrue(r["signin"])
            self.assertEqual(r["signinHref"], "/?action=signin&path=%2FPublic")
            self.assertEqual(r["rows"], ["notice.txt"])
            # The guest may not write here: no upload controls.
            self.assertFalse(r["uploadVisible"])
        self.check(steps, "asGuest", guest)

        def signed_in(r):
            self.assertEqual(r["url"], "/?action=browse#/Public")
            self.assertEqual(r["who"], "Signed in as Ann")
            self.assertEqual(r["rows"], ["notice.txt"])
        self.check(steps, "signIn", signed_in)

    def tidy_config(self, share, shared):
        """Ann: the family folder with every right, its Locked folder where nothing may be added,
        and a Shared folder she may only see and download."""
        def rights(n, names, allowed):
            return ([("FSysMod_Rights_%s_bool_%d" % (r, n), "true" if allowed else "false") for r in names]
                    + [("FSysMod_Rights_%s_inherit_%d" % (r, n), 0) for r in names])
        name, entries = user_section("Ann", "ann", password_md5=md5(PASSWORD), mappings=[
            {"path": "/" + SHARE, "real_path": share, "inherit": 0, "directory_access": True, "file_write": True},
            {"path": "/" + SHARE + "/Locked", "inherit": 1, "directory_access": True},
            {"path": "/Shared", "real_path": shared, "inherit": 0, "directory_access": True}])
        entries += rights(1, ["file_delete", "directory_create", "directory_delete", "file_create"], True)
        entries += rights(2, ["file_create", "directory_create"], False)
        return config_text([(name, entries), ("HTTPListener", [("RedirectIfIGD", 0)])])

    def tidy_folder(self):
        share = os.path.join(self.files, SHARE)
        shared = os.path.join(self.files, "shared")
        for folder in (os.path.join(share, "Holidays"), os.path.join(share, "Locked"), shared):
            os.makedirs(folder)
        contents = {"a beach.png": png(64, 48, (30, 140, 220)), "b garden.png": png(40, 40, (40, 170, 60)),
                    "letter.txt": b"dear Tom\n", "recipes.md": b"# Cakes\n", "zz notes.txt": b"notes\n"}
        for file_name, data in contents.items():
            with open(os.path.join(share, file_name), "wb") as out:
                out.write(data)
        with open(os.path.join(shared, "notice.txt"), "w") as out:
            out.write("read only\n")
        return share, shared, contents

    def read(self, *path):
        with open(os.path.join(*path), "rb") as data:
            return data.read()

    def test_tidying_a_folder(self):
        share, shared, contents = self.tidy_folder()
        self.start(self.tidy_config(share, shared))
        steps = self.play("tidy", username="ann", password=PASSWORD, share=SHARE, newFolder="Summer 2026",
                          rename=["letter.txt", "letter to Tom.txt"], range=["a beach.png", "letter to Tom.txt"],
                          drag=["a beach.png", "Holidays"], move=["b garden.png", "Summer 2026"],
                          copy=["recipes.md", "Holidays"], renameFolder=["Summer 2026", "Summer trip"],
                          undo="recipes.md", restore="zz notes.txt",
                          readOnly="Shared", refuseDrag=["letter to Tom.txt", "Locked"], locked="letter to Tom.txt",
                          refused=["403 MOVE /Family%20Photos/letter%20to%20Tom.txt",
                                   "423 DELETE /Family%20Photos/letter%20to%20Tom.txt"])

        def opened(r):
            self.assertEqual(r["rows"], ["Holidays", "Locked", "a beach.png", "b garden.png", "letter.txt",
                                         "recipes.md", "zz notes.txt"])
            # Nothing picked: no action bar; the folder's own actions are there.
            self.assertEqual(r["shown"], {"new-folder": True, "trash-open": True, "actions": False, "act-rename": False,
                                          "act-move": False, "act-copy": False, "act-delete": False})
        self.check(steps, "open", opened)

        def made(r):
            self.assertIn("Summer 2026", r["rows"])
            self.assertEqual(r["message"], {"kind": "info", "text": "Made the folder “Summer 2026”."})
            self.assertTrue(r["selected"])
        self.check(steps, "newFolder", made)

        def renamed(r):
            self.assertTrue(r["shown"]["act-rename"] and r["shown"]["act-delete"] and r["shown"]["actions"], r["shown"])
            self.assertIn("letter to Tom.txt", r["rows"])
            self.assertNotIn("letter.txt", r["rows"])
            self.assertEqual(r["message"]["text"], "Renamed “letter.txt” to “letter to Tom.txt”.")
            self.assertEqual(r["focused"], "letter to Tom.txt")
        self.check(steps, "rename", renamed)

        def selected(r):
            self.assertEqual(r["range"], ["a beach.png", "b garden.png", "letter to Tom.txt"])
            self.assertEqual(r["count"], "3 selected")
            self.assertEqual(r["afterEscape"], 0)
            self.assertEqual(r["all"], r["rows"])
            self.assertEqual(r["axe"], [])
        self.check(steps, "selectRange", selected)

        def dragged(r):
            self.assertNotIn("a beach.png", r["rows"])
            self.assertEqual(r["message"]["text"], "Moved “a beach.png” to Holidays.")
        self.check(steps, "dragIntoFolder", dragged)

        def moved(r):
            # The folder it is in is no place to move it to.
            self.assertTrue(r["disabledHere"])
            self.assertEqual(r["title"], "Move “b garden.png” to…")
            self.assertNotIn("b garden.png", r["rows"])
            self.assertEqual(r["message"]["text"], "Moved “b garden.png” to Summer 2026.")
            self.assertEqual(r["axe"], [])
        self.check(steps, "moveTo", moved)

        def crumb(r):
            self.assertEqual(r["inside"], ["b garden.png"])
            self.assertEqual(r["left"], [])
            self.assertIn("b garden.png", r["back"])
        self.check(steps, "dragOntoCrumb", crumb)
        self.check(steps, "renameFolder", lambda r: (
            self.assertEqual(r["rows"][:4], ["Holidays", "Locked", "Summer trip", "b garden.png"]),
            self.assertEqual(r["message"]["text"], "Renamed “Summer 2026” to “Summer trip”.")))
        self.check(steps, "copyTo", lambda r: (self.assertIn("recipes.md", r["rows"]),
                                               self.assertEqual(r["message"]["text"], "Copied “recipes.md” to Holidays.")))

        def undone(r):
            self.assertEqual(r["notice"], "“recipes.md” moved to Deleted files.")
            self.assertNotIn("recipes.md", r["gone"])
            self.assertIn("recipes.md", r["back"])
            self.assertFalse(r["noticeAfter"])
            self.assertEqual(r["message"]["text"], "“recipes.md” is back in Family Photos.")
        self.check(steps, "deleteAndUndo", undone)

        def restored(r):
            self.assertGreaterEqual(r["noticeMs"], 8000)
            self.assertIn("zz notes.txt", r["listed"])
            # Only the administrator empties the trash.
            self.assertFalse(r["emptyShown"])
            self.assertEqual(r["trashMessage"], "“zz notes.txt” is back in Family Photos.")
            self.assertNotIn("zz notes.txt", r["after"])
            self.assertIn("zz notes.txt", r["rows"])
            self.assertEqual(r["axe"], [])
        self.check(steps, "deleteThenRestore", restored)

        def read_only(r):
            self.assertEqual(r["rows"], ["notice.txt"])
            self.assertFalse(r["before"]["new-folder"])
            # Picked where only reading is allowed: copying out is all there is.
            self.assertEqual({k: r["picked"][k] for k in ("act-rename", "act-move", "act-copy", "act-delete")},
                             {"act-rename": False, "act-move": False, "act-copy": True, "act-delete": False})
            self.assertEqual(r["rows"], ["notice.txt"])
        self.check(steps, "readOnly", read_only)
        self.check(steps, "refused", lambda r: self.assertEqual(
            r["message"], {"kind": "error", "text": "You can't move “letter to Tom.txt” to Locked."}))

        def locked(r):
            self.assertEqual(r["locked"], 200)
            self.assertEqual(r["message"], {"kind": "error", "text": "“letter to Tom.txt” is open elsewhere (a program "
                                            "or a connected drive has locked it): try again once it is closed."})
            self.assertIn("letter to Tom.txt", r["rows"])
            self.assertEqual(r["axe"], [])
        self.check(steps, "lockedFile", locked)

        # What the disk holds after it all.
        self.assertFalse(os.path.exists(os.path.join(share, "Summer 2026")))
        self.assertTrue(os.path.isdir(os.path.join(share, "Summer trip")))
        self.assertEqual(self.read(share, "letter to Tom.txt"), contents["letter.txt"])
        self.assertFalse(os.path.exists(os.path.join(share, "letter.txt")))
        self.assertEqual(self.read(share, "Holidays", "a beach.png"), contents["a beach.png"])
        self.assertEqual(sorted(os.listdir(os.path.join(share, "Holidays"))), ["a beach.png", "recipes.md"])
        self.assertEqual(self.read(share, "b garden.png"), contents["b garden.png"])
        self.assertEqual(os.listdir(os.path.join(share, "Summer trip")), [])
        self.assertEqual(self.read(share, "Holidays", "recipes.md"), contents["recipes.md"])
        self.assertEqual(self.read(share, "recipes.md"), contents["recipes.md"])
        self.assertEqual(self.read(share, "zz notes.txt"), contents["zz notes.txt"])
        self.assertEqual(os.listdir(os.path.join(share, "Locked")), [])
        self.assertEqual(os.listdir(shared), ["notice.txt"])

        # At phone width, in French and dark.
        steps = self.play("tidyPhone", username="ann", password=PASSWORD, share=SHARE, phone="b garden.png")

        def pressed(r):
            self.assertEqual(r["selected"], ["b garden.png"])
            self.assertFalse(r["viewerOpen"])
            self.assertEqual(r["hash"], "#/Family%20Photos/")
            self.assertEqual(r["deleteText"], "Supprimer")
            self.assertTrue(r["shown"]["actions"])
            self.assertLessEqual(r["fits"]["scrollWidth"], 390)
            self.assertEqual(r["fits"]["smallTargets"], [])
            self.assertEqual(r["background"], "rgb(18, 20, 24)")
            self.assertEqual(r["axe"], [])
        self.check(steps, "longPress", pressed)

        def phone_undo(r):
            self.assertEqual(r["notice"], "« b garden.png » est dans les fichiers supprimés.")
            self.assertLessEqual(r["fits"]["scrollWidth"], 390)
            self.assertLessEqual(r["noticeRight"], 390)
            self.assertEqual(r["message"]["text"], "« b garden.png » est de retour dans Family Photos.")
            self.assertEqual(r["axe"], [])
        self.check(steps, "phoneDeleteUndo", phone_undo)
        self.check(steps, "phoneTrash", lambda r: (self.assertLessEqual(r["fits"]["scrollWidth"], 390),
                                                   self.assertEqual(r["title"], "Fichiers supprimés")))
        self.assertEqual(self.read(share, "b garden.png"), contents["b garden.png"])

    def test_administrator_sees_everyones_deleted_files_and_empties_the_trash(self):
        docs = os.path.join(self.files, "docs")
        os.makedirs(docs)
        for file_name in ("old plan.txt", "draft.txt"):
            with open(os.path.join(docs, file_name), "w") as out:
                out.write("to go\n")
        def full(n):
            return [("FSysMod_Rights_%s_bool_%d" % (r, n), "true") for r in ("file_delete", "file_create")]
        ann, ann_entries = user_section("Ann", "ann", password_md5=md5(PASSWORD), admin=1, mappings=[
            {"path": "/Docs", "real_path": docs, "inherit": 0, "directory_access": True, "file_write": True}])
        bob, bob_entries = user_section("Bob", "bob", password_md5=md5("bob's"), mappings=[
            {"path": "/Docs", "real_path": docs, "inherit": 0, "directory_access": True, "file_write": True}])
        self.start(config_text([(ann, ann_entries + full(1)), (bob, bob_entries + full(1)),
                                ("HTTPListener", [("RedirectIfIGD", 0)])]))
        for user, password, file_name in (("bob", "bob's", "draft.txt"), ("ann", PASSWORD, "old%20plan.txt")):
            run = self.server.run_in_netns(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10",
                                            "-u", "%s:%s" % (user, password), "-X", "DELETE",
                                            BASE + "/Docs/" + file_name])
            self.assertEqual(run.stdout, b"204", (user, run.stderr))
        self.assertEqual(os.listdir(docs), [])
        with open(os.path.join(docs, "draft.txt"), "w") as out:
            out.write("a new draft\n")

        steps = self.play("emptyTrash", username="ann", password=PASSWORD, restore="draft.txt")

        def emptied(r):
            self.assertEqual(len(r["items"]), 2, r["items"])
            self.assertRegex(r["restored"], r"^“draft.*\(restored\).*” is back in Docs\.$")
            self.assertIn("by bob", " ".join(r["items"]))
            self.assertTrue(r["emptyShown"])
            # Bob's restored, only her own is left: she is still offered to empty the trash.
            self.assertEqual(len(r["left"]), 1, r["left"])
            self.assertIn("old plan.txt", r["left"][0])
            self.assertTrue(r["emptyShownOwn"])
            self.assertEqual(r["message"], "The trash is empty.")
            self.assertEqual(r["after"], 0)
        self.check(steps, "adminTrash", emptied)
        run = self.server.run_in_netns(["curl", "-s", "-m", "10", "-u", "ann:" + PASSWORD, BASE + "/?action=trash"])
        self.assertEqual(json.loads(run.stdout), {"items": [], "admin": True})
        run = self.server.run_in_netns(["curl", "-s", "-m", "10", "-u", "bob:bob's", BASE + "/?action=trash"])
        self.assertEqual(json.loads(run.stdout), {"items": [], "admin": False})
        back = [n for n in os.listdir(docs) if n != "draft.txt"]
        self.assertEqual(len(back), 1, back)
        self.assertIn("(restored)", back[0])
        self.assertEqual(self.read(docs, back[0]), b"to go\n")
        self.assertEqual(self.read(docs, "draft.txt"), b"a new draft\n")

    def test_folder_of_5000_files(self):
        big = os.path.join(self.files, "big")
        os.makedirs(big)
        for n in range(5000):
            with open(os.path.join(big, "file %04d.txt" % n), "w") as out:
                out.write("x" * (n % 97))
        self.start(config_text([
            user_section("Ann", "ann", password_md5=md5(PASSWORD), mappings=[
                {"path": "/Big", "real_path": big, "inherit": 0, "directory_access": True}]),
            ("HTTPListener", [("RedirectIfIGD", 0)])]))
        steps = self.play("bigFolder", username="ann", password=PASSWORD, deepHash="#/Big/", count=5000)
        result = self.ok(steps, "big")
        self.assertEqual(result["rows"], 5000)
        # Largest first: the sizes are n % 97, so 96 bytes for n = 96 first.
        self.assertEqual(result["firstAfterSort"], "file 0096.txt")
        sys.stderr.write("\n5000 files: first rows in %d ms, all rows in %d ms, sorted by size in %d ms\n"
                         % (result["firstMs"], result["ms"], result["sortMs"]))


if __name__ == "__main__":
    main(sys.modules[__name__])
