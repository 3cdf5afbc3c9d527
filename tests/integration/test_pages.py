"""Whole-program test of the browsing and administration pages in a real browser: the server
runs under unshare -n with two users; headless Chromium (the Debian package), driven by
Playwright (tests/pages), runs inside the server's network namespace and uses the pages as a
person would: lists folders, opens them, downloads a file and a ZIP archive, uploads a file,
reads the administration page and gives a share a plain choice of rights.
Usage: test_pages.py PATH-OF-marlox-server [unittest options].

Skips, saying why, when node, Chromium or the tests/pages packages (scripts/deps.sh --test
installs them) are missing."""

import io
import json
import os
import shutil
import sys
import tempfile
import unittest
import zipfile
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import (md5, CHROMIUM, PAGES_TESTS, browser_missing, MarloxServer, config_text, user_section,  # noqa: E402
                            main, password_digest_matches, stored_password)

SERVER = None
DRIVER = os.path.join(PAGES_TESTS, "drive_pages.js")
BASE = "http://127.0.0.1:3334"

# Names that need escaping in XML ("&", "'"), percent-encoding in a URL (" ", "#", "&") or both.
FOLDER = "R&D #1"
FILE = "a&b 'c'.txt"
FILE_BYTES = bytes(range(256)) * 40 + b"end of a&b\n"
PLAN_BYTES = b"plan: ship it\r\n"
SECRET = "s3cret pass"


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = browser_missing()
        if reason:
            raise AssertionError(reason)

    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="marlox-pages-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.docs = os.path.join(self.files, "docs")
        self.public = os.path.join(self.files, "public")
        os.makedirs(os.path.join(self.docs, FOLDER))
        os.makedirs(os.path.join(self.docs, "empty"))
        os.makedirs(self.public)
        with open(os.path.join(self.docs, FILE), "wb") as out:
            out.write(FILE_BYTES)
        with open(os.path.join(self.docs, FOLDER, "plan.txt"), "wb") as out:
            out.write(PLAN_BYTES)
        with open(os.path.join(self.public, "notice.txt"), "wb") as out:
            out.write(b"public\n")
        with open(os.path.join(self.docs, ".hidden"), "wb") as out:
            out.write(b"never listed\n")

    def start_server(self, with_guest):
        """Ann (administrator, writes in /Docs) and Bob; with_guest adds the default user Guest,
        which reads /Public. Without a default user every browser request is challenged, and
        the browser signs in with the credentials it is given."""
        users = []
        if with_guest:
            users.append(user_section("Guest", "", mappings=[
                {"path": "/Public", "real_path": self.public, "inherit": 0, "directory_access": True},
            ]))
        users.append(user_section("Ann", "ann", password_md5=md5(SECRET), admin=1, mappings=[
            {"path": "/Docs", "real_path": self.docs, "inherit": 0, "directory_access": True,
             "file_write": True},
        ]))
        users.append(user_section("Bob", "bob", password_md5=md5("bob's")))
        config = config_text(users + [("HTTPListener", [("RedirectIfIGD", 0),
                                                        ("AdminRequireHttpAuth", 1)])])
        self.server = MarloxServer(SERVER, config=config)
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.assertTrue(self.server.wait_for_port(), self.server.output())
        return self.server

    def tearDown(self):
        # The server must have lived through the browser's requests and stop cleanly (under
        # the sanitizers, a leak or a fault on the way out shows here).
        server = getattr(self, "server", None)
        if server is not None and server.process is not None:
            self.assertTrue(server.running(), server.output())
            self.assertEqual(server.stop(), 0, server.output())

    def drive(self, steps, credentials=None):
        """Runs the steps in a fresh browser inside the server's network namespace; returns
        their results, and fails on any script error the pages raised."""
        plan = {"base": BASE, "chromium": CHROMIUM, "steps": steps}
        if credentials:
            plan["credentials"] = credentials
        run = self.server.run_in_netns(["node", DRIVER, json.dumps(plan)], timeout=240,
                                       cwd=PAGES_TESTS)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        answer = json.loads(run.stdout.decode())
        errors = [e for e in answer["consoleErrors"]
                  # A refused request is also logged by the browser itself.
                  if "Failed to load resource" not in e]
        self.assertEqual(errors, [], "script errors in the pages")
        for n, result in enumerate(answer["results"]):
            self.assertNotIn("error", result, "step %d %s: %s" % (n, steps[n], result))
        return answer["results"]

    def names(self, rows_result):
        return [(row["name"], row["kind"]) for row in rows_result["rows"]]

    def test_signed_in_user_browses_downloads_zips_and_uploads(self):
        out = tempfile.mkdtemp(prefix="marlox-pages-out-")
        self.addCleanup(shutil.rmtree, out, True)
        upload = os.path.join(out, "new notes & more.txt")
        upload_bytes = b"uploaded through the page\n" * 300
        with open(upload, "wb") as data:
            data.write(upload_bytes)
        self.start_server(with_guest=False)

        results = self.drive([
            {"op": "goto", "url": "/?action=browse#/"},                      # 0
            {"op": "rows"},                                                   # 1
            {"op": "open", "name": "Docs"},                                   # 2
            {"op": "rows"},                                                   # 3
            {"op": "open", "name": FOLDER},                                   # 4
            {"op": "rows"},                                                   # 5
            {"op": "download", "name": "plan.txt", "save": os.path.join(out, "plan.txt")},  # 6
            {"op": "up", "crumbs": 2},                                        # 7
            {"op": "download", "name": FILE, "save": os.path.join(out, "file.bin")},        # 8
            {"op": "zip", "names": [FOLDER, FILE], "save": os.path.join(out, "sel.zip")},   # 9
            {"op": "upload", "file": upload},                                 # 10
            {"op": "up", "crumbs": 1},                                        # 11
            {"op": "rows"},                                                   # 12
        ], credentials={"username": "ann", "password": SECRET})

        self.assertEqual(results[0]["status"], 200)
        self.assertEqual(self.names(results[1]), [("Docs", "folder")])
        self.assertEqual(results[1]["crumbs"], ["Home"])
        self.assertTrue(results[1]["upHidden"])
        self.assertEqual(results[1]["message"]["kind"], "")

        # Folders first, then alphabetical whatever the case; hidden files never.
        self.assertEqual(self.names(results[3]),
                         [("empty", "folder"), (FOLDER, "folder"), (FILE, "file")])
        self.assertEqual(results[3]["crumbs"], ["Home", "Docs"])
        self.assertFalse(results[3]["upHidden"])

        self.assertEqual(self.names(results[5]), [("plan.txt", "file")])
        self.assertEqual(results[5]["crumbs"], ["Home", "Docs", FOLDER])
        plan_row = results[5]["rows"][0]
        self.assertEqual(plan_row["href"], "/Docs/R%26D%20%231/plan.txt")

        self.assertEqual(results[6]["size"], len(PLAN_BYTES))
        with open(results[6]["saved"], "rb") as data:
            self.assertEqual(data.read(), PLAN_BYTES)
        with open(results[8]["saved"], "rb") as data:
            self.assertEqual(data.read(), FILE_BYTES)
        self.assertEqual(results[8]["suggested"], FILE)

        self.assertEqual(results[9]["label"], "Download 2 as ZIP")
        self.assertEqual(results[9]["suggested"], "Docs.zip")
        with open(results[9]["saved"], "rb") as data:
            archive = zipfile.ZipFile(io.BytesIO(data.read()))
        self.assertIsNone(archive.testzip())
        # The reader shows a folder entry (marked by its attributes) with a trailing slash.
        self.assertEqual(archive.namelist(), [FOLDER + "/", FOLDER + "/plan.txt", FILE])
        self.assertTrue(archive.getinfo(FOLDER + "/").is_dir())
        self.assertEqual(archive.read(FOLDER + "/plan.txt"), PLAN_BYTES)
        self.assertEqual(archive.read(FILE), FILE_BYTES)

        self.assertEqual(results[10]["message"]["kind"], "")
        self.assertEqual(results[10]["states"], ["done"])
        self.assertIn(("new notes & more.txt", "file"),
                      [(row["name"], row["kind"]) for row in results[10]["rows"]])
        with open(os.path.join(self.docs, "new notes & more.txt"), "rb") as data:
            self.assertEqual(data.read(), upload_bytes)

        self.assertEqual(self.names(results[12]), [("Docs", "folder")])

    def soap_addresses(self):
        envelope = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV='
                    '"http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns="/mxserver.wsdl">'
                    '<SOAP-ENV:Body><ns:ListServerAddresses/></SOAP-ENV:Body></SOAP-ENV:Envelope>')
        run = self.server.run_in_netns(
            ["curl", "-s", "-m", "10", "-u", "ann:" + SECRET, "-H", 'SOAPAction: ""',
             "-H", "Content-Type: text/xml; charset=utf-8", "--data-binary", envelope, BASE + "/"])
        answer = ElementTree.fromstring(run.stdout)
        found = answer.find(".//{/mxserver.wsdl}serveraddresses")
        self.assertIsNotNone(found, run.stdout)
        return [item.text or "" for item in found.findall("addresses")]

    def test_administrator_sees_users_and_settings(self):
        shot = os.path.join(self.files, "admin.png")
        self.start_server(with_guest=False)
        results = self.drive([
            {"op": "goto", "url": "/?action=admin"},
            {"op": "admin"},
            {"op": "screenshot", "path": shot},
        ], credentials={"username": "ann", "password": SECRET})
        self.assertEqual(results[0]["status"], 200)
        admin = results[1]
        self.assertEqual(admin["message"]["kind"], "", admin["message"])
        # Listed by name, each with the user name it signs in with.
        self.assertEqual(admin["users"], [["Ann", "ann"], ["Bob", "bob"]])
        settings = admin["settings"]
        self.assertEqual(settings["port"], "3334")
        self.assertTrue(settings["auth"])
        self.assertTrue(settings["local"])
        self.assertIn("No gateway found", settings["gateway"])
        # The page lists what the service answers.
        self.assertEqual(admin["addresses"], self.soap_addresses())
        self.assertTrue(os.path.getsize(shot) > 0)

    def test_a_user_chosen_while_the_last_ones_tree_loads_gets_none_of_it(self):
        # The tree of the first user, chosen when the page opens, comes slowly; "Add a user" is
        # clicked meanwhile. The late answers belong to a user no longer shown: they must
        # neither fill the new user's form nor start calls for it (an error, "no such user").
        self.start_server(with_guest=False)
        results = self.drive([
            {"op": "slow", "call": "GetCompleteFileListing", "ms": 1500},  # 0
            {"op": "goto", "url": "/?action=admin"},                      # 1
            {"op": "click", "selector": "#add-user"},                     # 2
            {"op": "wait", "ms": 4000},                                   # 3
            {"op": "message"},                                            # 4
            {"op": "tree"},                                               # 5
            {"op": "user", "name": "Bob"},                                # 6
            {"op": "wait", "ms": 4000},                                   # 7
            {"op": "tree"},                                               # 8
        ], credentials={"username": "ann", "password": SECRET})
        self.assertEqual(results[4]["kind"], "", results[4])
        self.assertEqual(results[5]["nodes"], [])
        # A user chosen afterwards gets the tree as usual.
        self.assertEqual(results[6]["message"]["kind"], "", results[6])
        self.assertIn("/", results[8]["nodes"])

    def browse_status(self, user, password):
        run = self.server.run_in_netns(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                        "-m", "10", "-u", "%s:%s" % (user, password),
                                        BASE + "/?action=browse"])
        return run.stdout.decode()

    def test_administrator_adds_changes_deletes_users_and_saves(self):
        self.start_server(with_guest=False)
        carl_password = "pa<ss>& 'x'"
        results = self.drive([
            {"op": "goto", "url": "/?action=admin"},                                 # 0
            {"op": "click", "selector": "#add-user"},                                # 1
            {"op": "fill", "selector": "#f-displayname", "value": "Carl & <Sons>"},  # 2
            {"op": "fill", "selector": "#f-username", "value": "carl"},              # 3
            {"op": "fill", "selector": "#f-password", "value": carl_password},       # 4
            {"op": "fill", "selector": "#f-password-again", "value": carl_password}, # 5
            {"op": "click", "selector": "#f-apply"},                                 # 6
            {"op": "user", "name": "Bob", "action": "delete"},                       # 7
            {"op": "admin"},                                                         # 8
        ], credentials={"username": "ann", "password": SECRET})
        self.assertEqual(results[1]["message"]["kind"], "", results[1])
        self.assertEqual(results[6]["message"]["kind"], "info", results[6])
        self.assertEqual(results[7]["message"]["kind"], "info", results[7])
        self.assertEqual(results[8]["users"], [["Ann", "ann"], ["Carl & <Sons>", "carl"]])
        # The edits live in the session's working copy: nothing changed for sign-in or the file.
        self.assertEqual(self.browse_status("carl", carl_password), "401")
        self.assertEqual(self.browse_status("bob", "bob's"), "200")
        # The file holds none of the edits (the sign-ins wrote it again, with their passwords'
        # older digests replaced).
        unsaved = self.server.read_config().decode("utf-8-sig")
        self.assertNotIn("carl", unsaved)
        self.assertIn('UserName= "bob"', unsaved)

        # A new browser (a new session) sees the live users, saves nothing of the first one's.
        fresh = self.drive([{"op": "goto", "url": "/?action=admin"}, {"op": "admin"}],
                           credentials={"username": "ann", "password": SECRET})
        self.assertEqual([row[0] for row in fresh[1]["users"]], ["Ann", "Bob"])

        results = self.drive([
            {"op": "goto", "url": "/?action=admin"},
            {"op": "click", "selector": "#add-user"},
            {"op": "fill", "selector": "#f-displayname", "value": "Carl & <Sons>"},
            {"op": "fill", "selector": "#f-username", "value": "carl"},
            {"op": "fill", "selector": "#f-password", "value": carl_password},
            {"op": "fill", "selector": "#f-password-again", "value": carl_password},
            {"op": "click", "selector": "#f-apply"},
            {"op": "user", "name": "Bob", "action": "delete"},
            {"op": "click", "selector": "#save"},                                    # 8
            {"op": "admin"},                                                         # 9
        ], credentials={"username": "ann", "password": SECRET})
        self.assertEqual(results[8]["message"]["kind"], "info", results[8])
        self.assertEqual(results[9]["users"], [["Ann", "ann"], ["Carl & <Sons>", "carl"]])
        self.assertEqual(self.browse_status("carl", carl_password), "200")
        self.assertEqual(self.browse_status("bob", "bob's"), "401")
        config = self.server.read_config().decode("utf-8-sig")
        self.assertIn('DisplayName= "Carl & <Sons>"', config)
        self.assertIn('UserName= "carl"', config)
        self.assertTrue(password_digest_matches(stored_password(config, "USER=Carl & <Sons>"), carl_password), config)
        self.assertNotIn('UserName= "bob"', config)

    def test_administrator_lets_a_share_follow_links_out_of_its_folder(self):
        self.start_server(with_guest=False)
        results = self.drive([
            {"op": "goto", "url": "/?action=admin"},
            {"op": "user", "name": "Ann"},
            {"op": "click", "selector": "#tree button.secondary"},  # Change rights of /Docs
            {"op": "fill", "selector": "#share-follow", "check": True},
            {"op": "click", "selector": "#share-add"},
            {"op": "click", "selector": "#save"},                     # 5
        ], credentials={"username": "ann", "password": SECRET})
        self.assertEqual(results[5]["message"]["kind"], "info", results[5])
        config = self.server.read_config().decode("utf-8-sig")
        self.assertIn('FSysMod_FollowLinks_2= "true"', config)

    def test_administrator_gives_a_share_a_plain_choice_of_rights(self):
        self.start_server(with_guest=False)
        change = {"op": "click", "selector": "#tree button.secondary"}  # Change rights of /Docs
        results = self.drive([
            {"op": "goto", "url": "/?action=admin"},
            {"op": "user", "name": "Ann"},
            {"op": "rights"},                                              # 2
            change,
            {"op": "rights"},                                              # 4
            {"op": "fill", "selector": "#share-add-files", "check": True},
            {"op": "click", "selector": "#share-add"},
            {"op": "rights"},                                              # 7
            change,
            {"op": "rights"},                                              # 9
            {"op": "fill", "selector": "#share-change", "check": True},
            {"op": "click", "selector": "#share-add"},
            {"op": "rights"},                                              # 12
            {"op": "click", "selector": "#save"},                          # 13
        ], credentials={"username": "ann", "password": SECRET})
        # Seeing and writing, as older files gave it: no plain choice says that.
        self.assertEqual(results[2]["tags"]["/Docs"], ["see & download", "add files", "replace files"])
        self.assertEqual(results[4]["picked"], "custom")
        self.assertEqual(results[7]["tags"]["/Docs"], ["see & download", "add files"])
        self.assertEqual(results[7]["tags"]["/Docs/R&D #1"], ["see & download", "add files"])
        self.assertEqual(results[9]["picked"], "add")
        self.assertEqual(results[12]["tags"]["/Docs"], ["see & download", "add files", "change & delete"])
        self.assertEqual(results[13]["message"]["kind"], "info", results[13])
        config = self.server.read_config().decode("utf-8-sig")
        for right in ("file_create", "file_write", "file_append", "file_delete", "directory_create", "directory_delete"):
            self.assertIn('FSysMod_Rights_%s_bool_2= "true"' % right, config)

    def test_default_user_browses_and_is_refused_what_it_may_not_do(self):
        out = tempfile.mkdtemp(prefix="marlox-pages-out-")
        self.addCleanup(shutil.rmtree, out, True)
        upload = os.path.join(out, "x.txt")
        with open(upload, "wb") as data:
            data.write(b"not allowed\n")
        self.start_server(with_guest=True)

        results = self.drive([
            {"op": "goto", "url": "/?action=browse#/"},                      # 0
            {"op": "rows"},                                                   # 1
            {"op": "open", "name": "Public"},                                 # 2
            {"op": "upload", "file": upload},                                 # 3
            # The administration page's plain file, which anyone may fetch, calls a service
            # that refuses a user who is not an administrator ...
            {"op": "goto", "url": "/DuvoZeradidiro.html"},                    # 4
            {"op": "admin"},                                                  # 5
            # ... and the page itself needs an administrator's sign-in.
            {"op": "goto", "url": "/?action=admin", "settle": False},         # 6
            # Bob's credentials are given to the browser for the challenges; the default user
            # needs none, so the browsing requests go without them.
        ], credentials={"username": "bob", "password": "bob's"})
        self.assertEqual(results[0]["status"], 200)
        self.assertEqual(self.names(results[1]), [("Public", "folder")])
        # The guest may not write in Public: the page offers no upload there.
        self.assertFalse(results[3]["visible"])
        self.assertFalse(os.path.exists(os.path.join(self.public, "x.txt")))
        self.assertEqual(results[4]["status"], 200)
        self.assertEqual(results[5]["message"]["kind"], "error")
        self.assertIn("sign in", results[5]["message"]["text"])
        self.assertEqual(results[5]["users"], [])
        self.assertEqual(results[6]["status"], 401)


if __name__ == "__main__":
    main(sys.modules[__name__])
