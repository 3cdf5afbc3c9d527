#!/usr/bin/env python3
"""scripts/check_format.sh on small git trees with the repository's .clang-format: a tree laid
out as it says passes; a file that is not fails it and is named; untracked files are not read."""

import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

GOOD = "#pragma once\n\nint Twice(int v) { return v * 2; }\n"
BAD = "#pragma once\n\nint  Twice( int v ){return v*2;}\n"


class CheckFormatTest(unittest.TestCase):
    def run_check(self, tracked, untracked=None):
        """A git tree with tracked (path: text) committed and untracked written beside them;
        returns (exit code, output) of the script run on it."""
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            shutil.copy(ROOT / ".clang-format", root / ".clang-format")
            for path, text in {**tracked, **(untracked or {})}.items():
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text)
            subprocess.run(["git", "init", "-q", str(root)], check=True)
            subprocess.run(["git", "-C", str(root), "add", "--", *tracked], check=True)
            done = subprocess.run(["bash", str(ROOT / "scripts" / "check_format.sh"), str(root)],
                                  capture_output=True, text=True, timeout=120)
            return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        cases = [
            # tracked files, untracked files, exit code, names in the output
            ({"a/x.h": GOOD, "b/y.cpp": GOOD}, {}, 0, []),
            ({"a/x.h": GOOD, "b/y.cpp": BAD}, {}, 1, ["b/y.cpp"]),
            ({"a/x.h": BAD, "b/y.cpp": BAD}, {}, 1, ["a/x.h", "b/y.cpp"]),
            ({"a/x.h": GOOD}, {"a/scratch.cpp": BAD}, 0, []),
            ({"notes.txt": "text\n"}, {}, 1, ["no C++ file"]),
        ]
        for tracked, untracked, code, names in cases:
            with self.subTest(tracked=sorted(tracked), untracked=sorted(untracked)):
                got, output = self.run_check(tracked, untracked)
                self.assertEqual(got, code, output)
                for name in names:
                    self.assertIn(name, output)
                if code == 0:
                    self.assertNotIn("not laid out", output)


if __name__ == "__main__":
    unittest.main()
