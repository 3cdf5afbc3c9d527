#!/usr/bin/env python3
"""scripts/tidy.sh on small trees with the repository's .clang-tidy: which files it checks, and
that a finding, in a source or in a layer's header, or a file that does not compile fails it."""

import json
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

GOOD = "#include <cstdint>\n\nint64_t Twice(int64_t v) { return v * 2; }\n"
# bugprone-implicit-widening-of-multiplication-result
WIDENING = "#include <cstdint>\n\nint64_t Area(int w, int h) { return w * h; }\nint64_t Block(int n) { return n * 1024; }\n"
WIDENING_HEADER = "#pragma once\n#include <cstdint>\n\ninline int64_t Block(int n) { return n * 1024; }\n"


class TidyTest(unittest.TestCase):
    def run_tidy(self, files):
        """Writes files (path: text) into a new tree with the script and .clang-tidy, lists every
        .cpp in compile_commands.json, and runs the script. Returns (exit code, output)."""
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp).resolve()
            (root / "scripts").mkdir()
            shutil.copy(ROOT / "scripts" / "tidy.sh", root / "scripts" / "tidy.sh")
            shutil.copy(ROOT / ".clang-tidy", root / ".clang-tidy")
            for path, text in files.items():
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text)
            build = root / "out"
            build.mkdir()
            commands = [{"directory": str(build), "file": str(root / p),
                         "command": f"c++ -std=c++20 -I{root} -c {root / p}"}
                        for p in files if p.endswith(".cpp")]
            (build / "compile_commands.json").write_text(json.dumps(commands))
            done = subprocess.run(["bash", str(root / "scripts" / "tidy.sh"), str(build)],
                                  capture_output=True, text=True, timeout=300,
                                  env={"PATH": "/usr/bin:/bin", "MARLOX_TIDY_JOBS": "2"})
            return done.returncode, done.stdout + done.stderr

    def test_clean_tree_passes(self):
        code, out = self.run_tidy({"base/Good.cpp": GOOD, "net/Good.cpp": GOOD})
        self.assertEqual(code, 0, out)
        self.assertIn("clang-tidy: 2 files", out)
        self.assertIn("no finding", out)

    def test_finding_in_a_source_fails(self):
        code, out = self.run_tidy({"base/Good.cpp": GOOD, "web/Bad.cpp": WIDENING})
        self.assertEqual(code, 1, out)
        self.assertIn("web/Bad.cpp:3:37: warning:", out)
        self.assertIn("web/Bad.cpp:4:31: warning:", out)
        self.assertIn("[bugprone-implicit-widening-of-multiplication-result]", out)
        self.assertIn("tidy.sh: 2 finding(s)", out)

    def test_finding_in_a_layer_header_counts_once(self):
        include = '#include "http/Block.h"\n'
        code, out = self.run_tidy({"http/Block.h": WIDENING_HEADER, "http/A.cpp": include,
                                   "users/B.cpp": include})
        self.assertEqual(code, 1, out)
        self.assertIn("http/Block.h:4:38: warning:", out)
        self.assertIn("tidy.sh: 1 finding(s)", out)

    def test_tests_benchmarks_and_other_folders_are_not_checked(self):
        code, out = self.run_tidy({"shell/Good.cpp": GOOD, "tests/base/Bad_test.cpp": WIDENING,
                                   "bench/engine/Bad.cpp": WIDENING, "build/admin/generated/soapC.cpp": WIDENING})
        self.assertEqual(code, 0, out)
        self.assertIn("clang-tidy: 1 files", out)

    def test_file_that_does_not_compile_fails(self):
        code, out = self.run_tidy({"base/Good.cpp": GOOD, "admin/Broken.cpp": "int f() { return g(); }\n"})
        self.assertEqual(code, 1, out)
        self.assertIn("admin/Broken.cpp:1:18: error:", out)

    def test_no_layer_source_fails(self):
        code, out = self.run_tidy({"tests/base/Only_test.cpp": GOOD})
        self.assertEqual(code, 1, out)
        self.assertIn("no source of the layers", out)


if __name__ == "__main__":
    unittest.main()
