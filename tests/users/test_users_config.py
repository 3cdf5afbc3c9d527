"""Whole-program test of the users' part of config.ini: a file written by hand with two users
and nested mappings is loaded at start and written back identically at shutdown.
Usage: test_users_config.py PATH-OF-marlox-server [unittest options]."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))
from marlox_harness import BOM, MarloxServer, config_text, main  # noqa: E402

SERVER = None

# Every node of each tree is listed, depth first, children in name order, with the keys in the
# order the server writes them and only the keys it writes.
USERS = [
    ("USER=Everyone", [
        ("DisplayName", "Everyone"), ("UserName", ""), ("Password", ""),
        ("FSysMod_Path_1", "/"), ("FSysMod_FileType_1", 1), ("FSysMod_RealPath_path_1", ""),
        ("FSysMod_RealPath_inherit_1", 1),
        ("FSysMod_Rights_directory_access_bool_1", "true"), ("FSysMod_Rights_directory_access_inherit_1", 0),
        ("FSysMod_Rights_file_write_inherit_1", 0),
        ("FSysMod_Path_2", "/Public"), ("FSysMod_FileType_2", 1), ("FSysMod_RealPath_path_2", "/srv/public"),
        ("FSysMod_RealPath_inherit_2", 0),
        ("FSysMod_Rights_directory_access_bool_2", "true"), ("FSysMod_Rights_directory_access_inherit_2", 1),
        ("FSysMod_Rights_file_write_inherit_2", 1),
    ]),
    ("USER=Ann \"admin\"", [
        ("DisplayName", "Ann \"admin\""), ("UserName", "ann"), ("Password", "5F4DCC3B5AA765D61D8327DEB882CF99"),
        ("AdminRight", -1),
        ("FSysMod_Path_1", "/"), ("FSysMod_FileType_1", 1), ("FSysMod_RealPath_path_1", ""),
        ("FSysMod_Rights_directory_access_bool_1", "true"), ("FSysMod_Rights_directory_access_inherit_1", 0),
        ("FSysMod_Rights_file_write_inherit_1", 0),
        ("FSysMod_Path_2", "/Music"), ("FSysMod_FileType_2", 1), ("FSysMod_RealPath_path_2", "/srv/music"),
        ("FSysMod_RealPath_inherit_2", 0),
        ("FSysMod_Rights_directory_access_bool_2", "true"),
        ("FSysMod_Rights_file_write_bool_2", "true"), ("FSysMod_Rights_file_write_inherit_2", 0),
        ("FSysMod_Path_3", "/Music/Live"), ("FSysMod_FileType_3", 1), ("FSysMod_RealPath_path_3", ""),
        ("FSysMod_RealPath_inherit_3", 1),
        ("FSysMod_Rights_directory_access_bool_3", "true"), ("FSysMod_Rights_directory_access_inherit_3", 1),
        ("FSysMod_Rights_file_write_inherit_3", 1),
        ("FSysMod_Path_4", "/Music/Live/2008"), ("FSysMod_FileType_4", 0),
        ("FSysMod_RealPath_path_4", "/srv/archive/2008.zip"), ("FSysMod_RealPath_inherit_4", 0),
        ("FSysMod_Path_5", "/Photos"), ("FSysMod_FileType_5", 1), ("FSysMod_RealPath_path_5", "C:\\Photos\\"),
        ("FSysMod_RealPath_inherit_5", 0), ("FSysMod_Rights_directory_access_inherit_5", 0),
    ]),
]


def users_part(data):
    """The bytes before the listener's section (which another part of the server writes)."""
    end = data.find(b"[HTTPListener]")
    return data if end < 0 else data[:end]


class UsersConfigTest(unittest.TestCase):
    def test_hand_written_users_are_written_back_identically(self):
        text = config_text(USERS + [("HTTPListener", [("RedirectIfIGD", 0)])])
        # The section header cannot hold a double quote: the server writes it as '_'.
        text = text.replace(b"[USER=Ann \"admin\"]", b"[USER=Ann _admin_]")
        for _ in range(3):  # ids are random at every start: the order must not depend on them
            run = MarloxServer(SERVER, config=text)
            self.addCleanup(run.cleanup)
            run.start()
            self.assertTrue(run.wait_ready(), run.output())
            self.assertEqual(run.stop(), 0, run.output())
            written = run.read_config()
            self.assertTrue(written.startswith(BOM + b"[General]\r\n"))
            self.assertEqual(users_part(written).decode("utf-8"), users_part(text).decode("utf-8"))
            text = written


if __name__ == "__main__":
    main(sys.modules[__name__])
