"""Whole-program test of the administration service with a WSDL-driven SOAP client (suds, from
Debian's python3-suds): the client loads the service description from /?action=wsdl, calls every
operation, adds a user, maps a folder for him and saves; the user then downloads a file from that
folder with curl. The server runs under unshare -n with RedirectIfIGD=0.
Usage: test_admin_client.py PATH-OF-marlox-server [unittest options]."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import MarloxServer, listener_config, main  # noqa: E402

SERVER = None
# The interpreter of Debian's packages, where python3-suds is installed.
CLIENT_PYTHON = os.environ.get("MARLOX_SOAP_CLIENT_PYTHON", "/usr/bin/python3")
SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soap_client_scenario.py")
OPERATIONS = sorted(["AddUser", "DeleteUser", "ModifyUser", "ListServerAddresses", "ListUsers", "GetFileListing",
                     "GetCompleteFileListing", "GetSystemFileListing", "AddFileSystemModification",
                     "RemoveSystemModification", "GetServerSettings", "SetServerSettings",
                     "RedirectCurrentPort", "SaveSettings", "GetFolder", "GetUserAdmin", "SetUserAdmin",
                     "GetHttpsSettings", "SetHttpsSettings", "AddShareLink", "ListShareLinks", "ModifyShareLink",
                     "RemoveShareLink", "GetShareLinkAudit", "GetShareSetting", "SetShareSetting"])


def suds_available():
    try:
        return subprocess.run([CLIENT_PYTHON, "-c", "import suds"], capture_output=True).returncode == 0
    except OSError:
        return False


class SoapClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The test command installs python3-suds: without it this suite fails, never skips.
        if not suds_available():
            raise AssertionError("python3-suds is not installed for %s (scripts/deps.sh --test installs it)"
                                 % CLIENT_PYTHON)

    def test_client_from_the_served_wsdl_adds_a_user_maps_a_folder_and_the_user_downloads(self):
        share = tempfile.mkdtemp(prefix="marlox-client-")
        self.addCleanup(shutil.rmtree, share, True)
        with open(os.path.join(share, "file.txt"), "wb") as out:
            out.write(b"hello dana")

        run = MarloxServer(SERVER, config=listener_config())
        self.addCleanup(run.cleanup)
        run.start()
        self.assertTrue(run.wait_ready(), run.output())
        self.assertTrue(run.wait_for_port(), run.output())

        result = run.run_in_netns([CLIENT_PYTHON, SCENARIO, share], timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace") + run.output())
        seen = json.loads(result.stdout)

        # The description names exactly these operations.
        self.assertEqual(seen["operations"], OPERATIONS)
        self.assertEqual([seen[name] for name in ("ModifyUser", "DeleteUser", "AddFileSystemModification",
                                                  "AddFileSystemModification2", "RemoveSystemModification",
                                                  "SetServerSettings", "SaveSettings")], [0] * 7)
        users = {u["userid"]: u for u in seen["ListUsers"]["users"]}
        self.assertEqual(sorted(users), sorted([seen["first"], seen["dana"]]))
        self.assertEqual(users[seen["first"]]["displayname"], "New User")
        self.assertEqual(users[seen["first"]]["defaultuser"], 1)
        self.assertEqual((users[seen["dana"]]["displayname"], users[seen["dana"]]["username"],
                          users[seen["dana"]]["defaultuser"], users[seen["dana"]]["haspassword"]),
                         ("Dana", "dana", 0, 0))
        # One mapping left after the removal, with the rights inherited from the root.
        self.assertEqual(seen["GetCompleteFileListing"], {
            "name": "Docs", "realpath": share, "filetype": 1,
            "rights": [1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0], "inheritRights": 1, "inheritedRealPath": 0})
        self.assertEqual(seen["GetSystemFileListing"], {"name": "file.txt", "filetype": 0})
        self.assertEqual(seen["GetServerSettings"], {
            "adminPassword": None, "connectedToInternet": 0, "isIGDPresent": 0, "portRedirected": 0,
            "adminPort": 3334, "adminRequireHttpAuth": 0, "adminRequireLocalConnection": 1})
        # No interface but loopback and no route inside the namespace, no gateway.
        self.assertIsNone(seen["ListServerAddresses"])
        self.assertEqual(seen["RedirectCurrentPort"], 1)
        self.assertEqual(seen["GetFileListing"], {"name": "Docs", "filetype": 1})
        # The same folder with size and date, and what Dana may do there.
        folder = seen["GetFolderDocs"]
        self.assertEqual((folder["found"], folder["username"], folder["displayname"], folder["guestExists"]),
                         (1, "dana", "Dana", 1))
        self.assertEqual((folder["canRead"], folder["canWrite"]), (1, 0))
        entry = folder["entries"]
        self.assertEqual((entry["name"], entry["filetype"], entry["size"]), ("file.txt", 0, len(b"hello dana")))
        self.assertEqual(entry["mtime"], int(os.stat(os.path.join(share, "file.txt")).st_mtime))
        self.assertEqual((seen["SetUserAdmin"], seen["GetUserAdmin"]), (0, 1))

        # The user downloads a file of his new folder.
        download = run.run_in_netns(["curl", "-s", "-S", "--max-time", "30", "-u", "dana:danapw",
                                     "http://127.0.0.1:3334/Docs/file.txt"])
        self.assertEqual(download.stdout, b"hello dana", download.stderr)
        wrong = run.run_in_netns(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                  "http://127.0.0.1:3334/Docs/file.txt"])
        self.assertEqual(wrong.stdout, b"404")
        # The share link made through the client: its record, and a visitor with its password.
        link = seen["AddShareLink"]
        self.assertRegex(link["id"], r"^[A-Za-z0-9_-]{22}$")
        # HTTPS is offered (the generated certificate): the address given out uses it.
        self.assertEqual(link["url"], "https://127.0.0.1:3334/s/" + link["id"])
        self.assertEqual((link["path"], link["folder"], link["mode"], link["haspassword"], link["maxDownloads"],
                          link["creator"], link["state"]), ("/Docs", 1, "read", 1, 5, "dana", "live"))
        # suds gives a list of one element as that element, an empty one as nothing.
        self.assertEqual(seen["ListShareLinks"], link)
        self.assertEqual(seen["ModifyShareLink"], 0)
        self.assertIsNone(seen["GetShareLinkAudit"])  # no use yet
        self.assertEqual(seen["GetShareSetting"], 0)
        visit = run.run_in_netns(["curl", "-s", "-S", "-k", "--max-time", "30",
                                  link["url"] + "/file.txt?password=linkpw"])
        self.assertEqual(visit.stdout, b"hello dana", visit.stderr)
        config = run.read_config().decode("utf-8-sig")
        self.assertIn("[USER=Dana]", config)
        self.assertIn('FSysMod_RealPath_path_2= "%s"' % share, config)
        self.assertEqual(run.stop(), 0)
        for report in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            self.assertNotIn(report, run.output())


if __name__ == "__main__":
    main(sys.modules[__name__])
