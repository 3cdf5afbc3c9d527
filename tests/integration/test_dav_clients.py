"""WebDAV with real clients: rclone (a webdav remote) copies a tree of 1 000 files up, checks it,
moves it and deletes it; cadaver, scripted, puts, gets, makes a folder, moves and locks. Each
starts the real server under unshare -n (RedirectIfIGD=0); the clients run in its namespace.
Under a sanitizer the tree is smaller. Usage: test_dav_clients.py PATH-OF-marlox-server."""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from marlox_harness import ServerTestCase, config_text, main, md5, sanitizer_build, user_section  # noqa: E402

SERVER = None
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]


class DavClientsTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-davclients-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(self.share)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        config = config_text([
            user_section("Ann", "ann", md5("annpass"), mappings=[
                {"path": "/Files", "real_path": self.share, "inherit": 0, "directory_access": True, "rights": ALL}]),
            ("HTTPListener", [("RedirectIfIGD", 0)])])
        self.run_ = self.start_server(SERVER, config, env={"XDG_DATA_HOME": os.path.join(self.root, "data"),
                                                           "HOME": self.root})

    def client(self, argv, stdin=None, timeout=600):
        env = dict(os.environ, HOME=self.home)
        result = self.run_.run_in_netns(argv, timeout=timeout, input=stdin, env=env)
        return result.returncode, result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")

    def rclone(self, *args):
        obscured = subprocess.run(["rclone", "obscure", "annpass"], capture_output=True, text=True,
                                  env=dict(os.environ, HOME=self.home), check=True).stdout.strip()
        env = ["env", "RCLONE_CONFIG_MX_TYPE=webdav", "RCLONE_CONFIG_MX_URL=http://127.0.0.1:3334/Files",
               "RCLONE_CONFIG_MX_VENDOR=other", "RCLONE_CONFIG_MX_USER=ann", "RCLONE_CONFIG_MX_PASS=" + obscured,
               "RCLONE_CONFIG=/dev/null"]
        return self.client(env + ["rclone", "--low-level-retries", "1", "--retries", "1"] + list(args))

    def make_tree(self, top, count):
        """count files in nested folders below top (ten per folder, folders two deep)."""
        for n in range(count):
            folder = os.path.join(top, "d%02d" % (n // 100), "e%02d" % (n // 10 % 10))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "photo %04d.jpg" % n), "wb") as out:
                out.write(os.urandom(n % 5000))

    def test_rclone_copy_check_move_delete(self):
        count = 1000 if not sanitizer_build() else 200
        local = os.path.join(self.root, "local")
        self.make_tree(local, count)
        code, output = self.rclone("copy", local, "mx:tree", "--transfers", "8")
        self.assertEqual(code, 0, output)
        self.assertEqual(filecmp.dircmp(local, os.path.join(self.share, "tree")).diff_files, [])
        stored = sum(len(files) for _, _, files in os.walk(os.path.join(self.share, "tree")))
        self.assertEqual(stored, count)
        code, output = self.rclone("check", local, "mx:tree")
        self.assertEqual(code, 0, output)
        self.assertIn("0 differences found", output)
        # A file changed on the server is found by check.
        with open(os.path.join(self.share, "tree", "d00", "e00", "photo 0001.jpg"), "ab") as out:
            out.write(b"changed")
        code, output = self.rclone("check", local, "mx:tree")
        self.assertNotEqual(code, 0, output)
        self.assertIn("1 differences found", output)
        code, output = self.rclone("move", "mx:tree", "mx:moved", "--transfers", "8")
        self.assertEqual(code, 0, output)
        moved = sum(len(files) for _, _, files in os.walk(os.path.join(self.share, "moved")))
        self.assertEqual(moved, count)
        left = sum(len(files) for _, _, files in os.walk(os.path.join(self.share, "tree")))
        self.assertEqual(left, 0)
        code, output = self.rclone("lsf", "-R", "--files-only", "mx:moved")
        self.assertEqual(code, 0, output)
        self.assertEqual(len(output.split()), count * 2)  # "photo", "NNNN.jpg" per file
        code, output = self.rclone("purge", "mx:moved")
        self.assertEqual(code, 0, output)
        self.assertFalse(os.path.exists(os.path.join(self.share, "moved")))

    def test_cadaver_put_get_mkcol_move_lock(self):
        with open(os.path.join(self.home, ".netrc"), "w") as netrc:
            netrc.write("machine 127.0.0.1 login ann password annpass\n")
        os.chmod(os.path.join(self.home, ".netrc"), 0o600)
        local = os.path.join(self.root, "note.txt")
        with open(local, "wb") as out:
            out.write(b"written by cadaver\n" * 100)
        back = os.path.join(self.root, "back.txt")
        script = "\n".join([
            "mkcol Docs",
            "put %s Docs/note.txt" % local,
            "get Docs/note.txt %s" % back,
            "move Docs/note.txt Docs/renamed.txt",
            "lock Docs/renamed.txt",
            "discover Docs/renamed.txt",
            "unlock Docs/renamed.txt",
            "ls Docs",
            "quit",
        ]) + "\n"
        code, output = self.client(["cadaver", "http://127.0.0.1:3334/Files/"], stdin=script.encode(), timeout=120)
        self.assertEqual(code, 0, output)
        with open(back, "rb") as got, open(local, "rb") as sent:
            self.assertEqual(got.read(), sent.read())
        self.assertFalse(os.path.exists(os.path.join(self.share, "Docs", "note.txt")))
        with open(os.path.join(self.share, "Docs", "renamed.txt"), "rb") as renamed, open(local, "rb") as sent:
            self.assertEqual(renamed.read(), sent.read())
        for step in ("Creating `Docs': succeeded.", "Uploading %s to `/Files/Docs/note.txt':" % local,
                     "Moving `/Files/Docs/note.txt' to `/Files/Docs/renamed.txt':  succeeded.",
                     "Locking `Docs/renamed.txt': succeeded.", "Unlocking `Docs/renamed.txt': succeeded."):
            self.assertIn(step, output)
        self.assertIn("Scope: exclusive  Type: write", output)
        self.assertIn("renamed.txt", output.split("Listing collection")[-1])
        self.assertNotIn("failed", output)


if __name__ == "__main__":
    main(sys.modules[__name__])
