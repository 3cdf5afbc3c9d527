"""Whole-program scenarios of the pages when things go wrong, in a real browser: the server
stopped and started again while a folder is open, the network lost and back, a change sent
while the server is away, and what the browsing page says on opening a server without any
account or one where the visitor must sign in. tests/pages/troubles.js plays them in headless
Chromium; axe-core checks each state reached.

The server and the browser share one network namespace that outlives the server (a holder
process keeps it), so that the server can be stopped and started again on the same address.

Usage: test_pages_troubles.py PATH-OF-marlox-server [unittest options]."""

import base64
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import md5, CHROMIUM, PAGES_TESTS, browser_missing, MarloxServer, config_text, user_section, main  # noqa: E402

SERVER = None
STORIES = os.path.join(PAGES_TESTS, "troubles.js")
SHOTS = os.environ.get("MARLOX_SHOTS_DIR", os.path.join(os.getcwd(), "page-shots"))
BASE = "http://127.0.0.1:3334"
PASSWORD = "knit & purl 2"
SHARE = "Family Photos"
EN = {"unreachable": "Can't reach the server. Retrying…",
      "offline": "No network connection. Retrying when it is back…",
      "reconnected": "Connected again."}
# What Chromium logs for each request that got no answer.
NO_ANSWER = ("net::ERR_CONNECTION_REFUSED", "net::ERR_INTERNET_DISCONNECTED")


class Namespace:
    """A network namespace with its loopback up, kept while a sleeping holder process lives."""

    def __init__(self):
        # A veth pair gives the machine a local network address: without one the browser takes
        # itself as offline.
        # No IPv6 there: the link-local addresses the pair would get a moment after it comes up
        # make a browser started meanwhile abort its requests (ERR_NETWORK_CHANGED).
        setup = ("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
                 "ip link set lo up && ip link add lan0 type veth peer name lan1 && "
                 "ip addr add 10.200.0.1/24 dev lan0 && ip link set lan1 up && ip link set lan0 up")
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", setup + " && exec sleep 900"],
                                       stdin=subprocess.DEVNULL)
        self.path = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            link = subprocess.run(["nsenter", "--net=" + self.path, "ip", "-o", "link", "show", "lo"],
                                  capture_output=True, text=True)
            lan = subprocess.run(["nsenter", "--net=" + self.path, "ip", "-o", "addr", "show", "lan0"],
                                 capture_output=True, text=True)
            carrier = subprocess.run(["nsenter", "--net=" + self.path, "ip", "-o", "link", "show", "lan0"],
                                     capture_output=True, text=True)
            # The pair's carrier up too: a browser that starts while it comes up aborts its
            # first requests (ERR_NETWORK_CHANGED).
            if os.readlink(self.path) != os.readlink("/proc/self/ns/net") and "UP" in link.stdout.split(">")[0] \
                    and "10.200.0.1" in lan.stdout and "LOWER_UP" in carrier.stdout:
                time.sleep(0.5)
                return
            time.sleep(0.05)
        raise RuntimeError("the namespace's loopback did not come up")

    def close(self):
        self.holder.kill()
        self.holder.wait()


class ServerIn(MarloxServer):
    """The server run inside a namespace of the test instead of a new one of its own."""

    def __init__(self, server, namespace, **kwargs):
        self.namespace = namespace
        super().__init__(server, **kwargs)

    def command(self):
        return ["nsenter", "--net=" + self.namespace.path, self.server] + self.args

    def netns_path(self):
        return self.namespace.path


class PagesTroublesTest(unittest.TestCase):
    def setUp(self):
        reason = browser_missing()
        if reason:
            self.fail(reason)
        os.makedirs(SHOTS, exist_ok=True)
        self.files = tempfile.mkdtemp(prefix="marlox-troubles-")
        self.addCleanup(shutil.rmtree, self.files, True)
        self.namespace = Namespace()
        self.addCleanup(self.namespace.close)
        self.servers = []

    def start(self, config, env=None):
        server = ServerIn(SERVER, self.namespace, config=config, env=env)
        self.addCleanup(server.cleanup)
        self.servers.append(server)
        server.start()
        self.assertTrue(server.wait_for_port(), server.output())
        return server

    def stop(self):
        server = self.servers[-1]
        self.assertTrue(server.running(), server.output())
        self.assertEqual(server.stop(), 0, server.output())

    def play(self, story, configs, refused=(), lost=0, **data):
        """Plays the story, stopping and starting the server when it asks ("start NAME" starts it
        with configs[NAME]); refused lists the
        answers of 400 and above it must meet ("401 GET /path"); lost is how many requests it
        expects to go without an answer at least (each logged by Chromium)."""
        plan = dict(data, story=story, base=BASE, chromium=CHROMIUM, shots=SHOTS, texts=EN)
        run = subprocess.Popen(["nsenter", "--net=" + self.namespace.path, "node", STORIES, json.dumps(plan)],
                               cwd=PAGES_TESTS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        last = ""
        try:
            for line in run.stdout:
                if line.startswith("control: "):
                    what = line.split()[1:]
                    if what[0] == "stop":
                        self.stop()
                    else:
                        self.start(configs[what[1]])
                    run.stdin.write("ok\n")
                    run.stdin.flush()
                else:
                    last = line
            run.wait(timeout=300)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            run.stdin.close()
            run.stdout.close()
            stderr = run.stderr.read()
            run.stderr.close()
        self.assertEqual(run.returncode, 0, stderr)
        answer = json.loads(last)
        if callable(refused):
            refused = refused(answer["steps"])
        with self.subTest("console of " + story):
            self.assertEqual(answer["failedResponses"], list(refused), answer["consoleErrors"])
            unanswered = [e for e in answer["consoleErrors"] if any(n in e for n in NO_ANSWER)]
            self.assertGreaterEqual(len(unanswered), lost, answer["consoleErrors"])
            others = [e for e in answer["consoleErrors"] if e not in unanswered]
            for status in refused:
                logged = "Failed to load resource: the server responded with a status of " + status.split()[0]
                found = [e for e in others if e.startswith(logged)]
                self.assertTrue(found, (status, others))
                others.remove(found[0])
            self.assertEqual(others, [])
        return answer["steps"]

    def ok(self, steps, name):
        result = steps.get(name, {"error": "not run"})
        self.assertNotIn("error", result, "step %s: %s" % (name, result.get("error")))
        return result

    def family_config(self):
        share = os.path.join(self.files, SHARE)
        os.makedirs(os.path.join(share, "Holidays"))
        with open(os.path.join(share, "Holidays", "sea.txt"), "w") as out:
            out.write("waves\n")
        with open(os.path.join(share, "letter.txt"), "w") as out:
            out.write("dear Tom\n")
        name, entries = user_section("Ann", "ann", password_md5=md5(PASSWORD), mappings=[
            {"path": "/" + SHARE, "real_path": share, "inherit": 0, "directory_access": True, "file_write": True,
             "rights": ["file_create", "directory_create", "file_delete", "directory_delete"]}])
        return config_text([(name, entries), ("HTTPListener", [("RedirectIfIGD", 0)])])

    def test_server_stopped_and_network_lost_while_a_folder_is_open(self):
        config = self.family_config()
        self.start(config)
        steps = self.play("lostServer", {"family": config}, lost=2, username="ann", password=PASSWORD, share=SHARE,
                          sub="Holidays")

        opened = self.ok(steps, "open")
        self.assertEqual(opened["rows"], ["Holidays", "letter.txt"])
        self.assertFalse(opened["banner"]["shown"])

        # The folder asked for cannot be read: the one on screen stays whole, with its actions,
        # and no false message is shown.
        stopped = self.ok(steps, "stopped")
        self.assertEqual((stopped["title"], stopped["rows"], stopped["upload"]), (SHARE, opened["rows"], True))
        self.assertEqual(stopped["banner"], {"shown": True, "text": EN["unreachable"], "retry": True})
        self.assertEqual(stopped["message"]["kind"], "")
        self.assertEqual(stopped["axe"], [])

        # Started again, the server is found by the page's own retries and the folder opens.
        restarted = self.ok(steps, "restarted")
        self.assertEqual((restarted["title"], restarted["rows"]), ("Holidays", ["sea.txt"]))
        self.assertLess(restarted["recoveredMs"], 25000)
        self.assertEqual(restarted["message"]["kind"], "")
        self.assertIn(restarted["banner"]["text"], (EN["reconnected"], ""))

        offline = self.ok(steps, "offline")
        self.assertEqual((offline["title"], offline["rows"]), ("Holidays", ["sea.txt"]))
        self.assertEqual(offline["banner"]["text"], EN["offline"])

        # The network back, the page retries at once.
        online = self.ok(steps, "online")
        self.assertEqual((online["title"], online["rows"]), (SHARE, opened["rows"]))
        self.assertLess(online["recoveredMs"], 15000)

        lost = self.ok(steps, "lostChange")
        self.assertEqual(lost["during"]["message"], {"kind": "error", "text": "The connection to the server was lost."})
        self.assertEqual(lost["during"]["rows"], opened["rows"])
        self.assertEqual(lost["after"]["rows"], opened["rows"])
        self.assertFalse(os.path.exists(os.path.join(self.files, SHARE, "Later")))

    def test_accounts_changed_while_a_folder_is_open(self):
        """The server comes back without any account, then with Ann's password changed: the page
        says "no account" only in the first case, and offers to sign in again in the second. Each
        listing is refused by the service (a fault: 500): the folder asked for without an
        account, the way back to the share, and the folder asked for with the old password."""
        family = self.family_config()
        nobody = config_text([("HTTPListener", [("RedirectIfIGD", 0)])])
        name, entries = user_section("Ann", "ann", password_md5=md5("another one"), mappings=[
            {"path": "/" + SHARE, "real_path": os.path.join(self.files, SHARE), "directory_access": True}])
        changed = config_text([(name, entries), ("HTTPListener", [("RedirectIfIGD", 0)])])
        self.start(family)
        steps = self.play("accounts", {"nobody": nobody, "changed": changed},
                          refused=["500 POST /"] * 3, username="ann", password=PASSWORD, share=SHARE, sub="Holidays")
        gone = self.ok(steps, "noAccount")
        self.assertEqual(gone["message"], {"kind": "error", "text": (
            "No account is set up yet. The owner of this server must first open the administration page "
            "on the server's own computer.")})
        self.assertEqual(gone["axe"], [])
        changed = self.ok(steps, "signedOut")
        self.assertEqual(changed["message"], {"kind": "error", "text": (
            "You are signed out, or your session has ended. Sign in again")})
        self.assertEqual(changed["signInLink"], "/?action=signin&path=%2F" + SHARE.replace(" ", "%20") + "%2FHolidays")
        self.assertEqual(changed["axe"], [])

    def test_https_explained_and_the_secure_address_offered_to_other_machines(self):
        share = os.path.join(self.files, SHARE)
        os.makedirs(share)
        name, entries = user_section("Ann", "ann", password_md5=md5(PASSWORD), admin=1, mappings=[
            {"path": "/" + SHARE, "real_path": share, "inherit": 0, "directory_access": True}])
        server = self.start(config_text([(name, entries), ("HTTPListener", [("RedirectIfIGD", 0)])]))
        steps = self.play("secure", {}, username="ann", password=PASSWORD, share=SHARE, lan="http://10.200.0.1:3334")
        folder = "/?action=browse#/Family%20Photos/"
        elsewhere = self.ok(steps, "fromElsewhere")
        self.assertEqual(elsewhere["offer"], {"href": "https://10.200.0.1:3334" + folder, "text": "Use the secure address"})
        self.assertEqual(elsewhere["axe"], [])
        followed = self.ok(steps, "followed")
        self.assertEqual((followed["url"], followed["offer"]), ("https://10.200.0.1:3334" + folder, None))
        self.assertEqual(self.ok(steps, "fromHere")["offer"], None)
        admin = self.ok(steps, "admin")
        printed = re.search(r"HTTPS certificate SHA-256 fingerprint: (\S+)\n", server.output()).group(1)
        self.assertEqual(admin["fingerprint"], printed)
        self.assertEqual(admin["qr"], "/?action=qr&text=" + printed.replace(":", "%3A"))
        self.assertIn("the fingerprint it shows is the one below", admin["explain"])
        self.assertIn("passwords never cross the network in clear", admin["redirectHint"])
        self.assertEqual(admin["axe"], [])

    def test_sign_in_page_from_a_link_sent_by_message(self):
        config = self.family_config()
        self.start(config)
        deep = "/Family%20Photos/letter.txt"
        steps = self.play("signInPage", {}, username="ann", password=PASSWORD, share=SHARE, deepLink=deep,
                          lan="http://10.200.0.1:3334",
                          refused=lambda steps: [
                              # the link, the wrong password, and each wrong guess of the French
                              # visitor until the throttle's 429
                              "401 GET " + deep, "401 POST /?action=signin"]
                          + ["401 POST /?action=signin"] * (steps.get("throttled", {}).get("tries", 1) - 1)
                          + ["429 POST /?action=signin"])
        link = self.ok(steps, "deepLink")
        # Not found for the visitor who has not signed in: the sign-in page, not a 404.
        self.assertEqual((link["status"], link["heading"], link["message"]["text"]), (401, "Sign in", ""))
        self.assertEqual(link["axe"], [])
        wrong = self.ok(steps, "wrong")
        self.assertEqual((wrong["status"], wrong["user"]), (401, "ann"))
        self.assertEqual(wrong["message"], {"kind": "error", "text": "Wrong user name or password. Try again."})
        self.assertEqual(wrong["axe"], [])
        right = self.ok(steps, "right")
        self.assertEqual((right["status"], right["url"], right["body"]), (200, deep, "dear Tom\n"))
        # An administrator's link only where the visitor may open the administration: on this
        # machine (the listener's default), not from the home network.
        self.assertEqual(self.ok(steps, "adminLink"), {"here": True, "elsewhere": False})
        throttled = self.ok(steps, "throttled")
        self.assertEqual(throttled["french"], "Connexion")
        self.assertEqual(throttled["status"], 429)
        seconds = int(throttled["retryAfter"])
        self.assertGreater(seconds, 0)
        self.assertIn(throttled["message"], ["Trop d'essais, réessayez dans %d secondes." % n for n in (seconds, seconds - 1)]
                      + ["Trop d'essais, réessayez dans 1 seconde."])
        self.assertFalse(throttled["go"])
        self.assertEqual(throttled["axe"], [])

    def test_safe_sharing_picker_opens_at_home_and_risky_folders_ask_twice(self):
        home = os.path.join(self.files, "home", "max")
        for sub in ("Pictures", os.path.join("Pictures", "Summer"), "Documents"):
            os.makedirs(os.path.join(home, sub))
        name, entries = user_section("Ann", "ann", password_md5=md5(PASSWORD))
        self.start(config_text([(name, entries), ("HTTPListener", [("RedirectIfIGD", 0)])]), env={"HOME": home})
        steps = self.play("safeShare", {}, user="Ann", home=home, shortcut="Pictures",
                          risky=[["Computer", "/", False], ["Settings", "/etc", True], ["Everything", home, False]])
        picker = self.ok(steps, "picker")
        self.assertEqual(picker["opened"], home)
        self.assertEqual(picker["places"][:3], [{"text": "Home", "path": home},
                                                {"text": "Pictures", "path": home + "/Pictures"},
                                                {"text": "Documents", "path": home + "/Documents"}])
        self.assertEqual(picker["rows"], ["📁 Summer"])
        self.assertEqual(picker["axe"], [])
        root = self.ok(steps, "risky Computer")
        self.assertEqual(root["title"], "Share /?")
        self.assertIn("the whole disk of this computer", root["text"])
        self.assertFalse(root["shared"])
        system = self.ok(steps, "risky Settings")
        self.assertIn("/etc belongs to the system", system["text"])
        self.assertTrue(system["shared"])
        whole = self.ok(steps, "risky Everything")
        self.assertIn(home + " is a whole home folder", whole["text"])
        self.assertFalse(whole["shared"])
        for step in ("risky Computer", "risky Settings", "risky Everything"):
            self.assertEqual(self.ok(steps, step)["axe"], [], step)
        # A folder inside the home is shared without a second question.
        self.assertFalse(self.ok(steps, "ordinary")["asked"])

    def test_pages_go_out_compressed_and_user_files_as_stored(self):
        config = self.family_config()
        share = os.path.join(self.files, SHARE)
        script = b"var answer = 42; // " + b"a user's own script " * 200 + b"\n"
        with open(os.path.join(share, "app.js"), "wb") as out:
            out.write(script)
        # A compressed copy beside a user's file is just another file: never sent in its place.
        with open(os.path.join(share, "app.js.gz"), "wb") as out:
            out.write(gzip.compress(b"not the file"))
        server = self.start(config)
        pages = os.path.join(os.path.dirname(server.server), "Server Pages")
        watch = ["/mx-browse.js", "/mx-style.css", "/mx-common.js", "/Family%20Photos/app.js"]
        steps = self.play("compressed", {}, username="ann", password=PASSWORD, share=SHARE, watch=watch,
                          userFile="/Family%20Photos/app.js")
        seen = self.ok(steps, "browse")
        for name in watch[:3]:
            with open(os.path.join(pages, name[1:]), "rb") as data:
                expected = data.read()
            self.assertEqual((seen[name]["status"], seen[name]["encoding"], seen[name]["vary"]),
                             (200, "gzip", "Accept-Encoding"), name)
            self.assertEqual(base64.b64decode(seen[name]["base64"]), expected, name)
        user = seen["/Family%20Photos/app.js"]
        self.assertEqual((user["status"], user["encoding"]), (200, None))
        self.assertEqual(base64.b64decode(user["base64"]), script)

        # The same with curl: each representation has its own entity tag and revalidates alone.
        def get(path, *headers):
            run = server.run_in_netns(["curl", "-s", "-S", "-D", "-", "-o", "-", "--max-time", "20", "-u",
                                       "ann:" + PASSWORD] + [a for h in headers for a in ("-H", h)] + [BASE + path])
            self.assertEqual(run.returncode, 0, run.stderr)
            head, _, body = run.stdout.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            return int(lines[0].split()[1]), fields, body
        with open(os.path.join(pages, "mx-browse.js"), "rb") as data:
            plain = data.read()
        status, zipped, body = get("/mx-browse.js", "Accept-Encoding: gzip")
        self.assertEqual((status, zipped.get("content-encoding"), zipped.get("vary")), (200, "gzip", "Accept-Encoding"))
        self.assertEqual(gzip.decompress(body), plain)
        self.assertEqual(int(zipped["content-length"]), len(body))
        self.assertLess(len(body), len(plain) / 2)
        status, identity, body = get("/mx-browse.js", "Accept-Encoding: identity")
        self.assertEqual((status, identity.get("content-encoding"), identity.get("vary"), body),
                         (200, None, "Accept-Encoding", plain))
        self.assertNotEqual(zipped["etag"], identity["etag"])
        self.assertEqual(get("/mx-browse.js", "Accept-Encoding: gzip", "If-None-Match: " + zipped["etag"])[0], 304)
        self.assertEqual(get("/mx-browse.js", "Accept-Encoding: gzip", "If-None-Match: " + identity["etag"])[0], 200)
        status, fields, body = get("/Family%20Photos/app.js", "Accept-Encoding: gzip")
        self.assertEqual((status, fields.get("content-encoding"), body), (200, None, script))

    def test_rough_edges_single_folder_home_plurals_refused_drop_password_rule(self):
        share = os.path.join(self.files, SHARE)
        os.makedirs(os.path.join(share, "Holidays"))
        os.makedirs(os.path.join(share, "Locked"))
        with open(os.path.join(share, "letter.txt"), "w") as out:
            out.write("dear Tom\n")
        ann_name, ann = user_section("Ann", "ann", password_md5=md5(PASSWORD), mappings=[
            {"path": "/" + SHARE, "real_path": share, "inherit": 0, "directory_access": True, "file_write": True,
             "rights": ["file_create"]},
            {"path": "/" + SHARE + "/Locked", "inherit": 1, "directory_access": True}])
        # Locked: nothing may be added or changed there.
        for right in ("file_create", "file_write", "file_append", "directory_create"):
            ann += [("FSysMod_Rights_%s_bool_2" % right, "false"), ("FSysMod_Rights_%s_inherit_2" % right, 0)]
        max_name, mx = user_section("Max", "max", password_md5=md5(PASSWORD), admin=1)
        self.start(config_text([(ann_name, ann), (max_name, mx), ("HTTPListener", [("RedirectIfIGD", 0)])]))
        steps = self.play("roughEdges", {}, username="ann", admin="max", password=PASSWORD, share=SHARE,
                          readOnly="Locked")
        for locale, opened, home, dropped in (
                ("en-US", "2 folders and 1 file", "1 folder and 0 files",
                 "Nothing was uploaded: you may look and download in Locked, but not add files."),
                ("fr-FR", "2 dossiers et 1 fichier", "1 dossier et 0 fichier",
                 "Rien n'a été envoyé : dans Locked, vous pouvez regarder et télécharger, mais pas ajouter de "
                 "fichiers.")):
            r = self.ok(steps, "home " + locale)
            self.assertEqual((r["hash"], r["caption"]), ("#/Family%20Photos/", opened))
            self.assertEqual((r["homeRows"], r["homeCaption"]), ([SHARE], home))
            d = self.ok(steps, "drop " + locale)
            self.assertEqual(d["message"], {"kind": "error", "text": dropped})
            # The browser did not open the file in place of the page.
            self.assertTrue(d["url"].startswith("/?action=browse#/"), d["url"])
        self.assertFalse(os.path.exists(os.path.join(share, "Locked", "dropped.txt")))
        pw = self.ok(steps, "password")
        self.assertEqual(pw["short"][0], "At least 8 characters.")
        self.assertEqual(pw["mismatch"], ["", "The two passwords are not the same."])
        self.assertEqual(pw["matched"], ["", ""])
        self.assertEqual(pw["shown"], "text")
        self.assertEqual(pw["axe"], [])

    def test_markdown_tables_and_links_relative_to_the_files_folder(self):
        config = self.family_config()
        notes = os.path.join(self.files, SHARE, "Holidays")
        with open(os.path.join(notes, "plan.md"), "w") as out:
            out.write("# Plan\n\n| Day | Where | Cost |\n|:----|:-----:|-----:|\n| Mon | Beach | 12 |\n"
                      "| Tue | <script>x()</script> a \\| b | 7 |\n\nSee [the list](list.txt), [the letter](../letter.txt) "
                      "and [away](https://example.org/).\n")
        self.start(config)
        steps = self.play("markdownFile", {}, username="ann", password=PASSWORD, share=SHARE, sub="Holidays",
                          file="plan.md")
        r = self.ok(steps, "viewer")
        self.assertEqual(r["head"], [["Day", ""], ["Where", "al-center"], ["Cost", "al-right"]])
        self.assertEqual(r["rows"], [[["Mon", ""], ["Beach", "al-center"], ["12", "al-right"]],
                                     [["Tue", ""], ["<script>x()</script> a | b", "al-center"], ["7", "al-right"]]])
        self.assertEqual(r["scripts"], 0)
        self.assertEqual(r["links"], [["the list", BASE + "/Family%20Photos/Holidays/list.txt"],
                                      ["the letter", BASE + "/Family%20Photos/letter.txt"],
                                      ["away", "https://example.org/"]])
        self.assertEqual(r["axe"], [])


if __name__ == "__main__":
    main(sys.modules[__name__])
