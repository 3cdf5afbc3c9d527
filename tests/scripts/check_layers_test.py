#!/usr/bin/env python3
"""scripts/check_layers.py on small trees written for each case, and on the repository itself."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

# A tree that keeps the layering: each case adds one file to it.
CLEAN = {
    "base/Codes.h": "#pragma once\n",
    "net/Engine.h": '#pragma once\n#include "base/Codes.h"\n',
    "net/Engine.cpp": '#include "net/Engine.h"\n\n#include <net/if.h>\n#include "Engine.h"\n',
    "net/EngineSlots.cpp": '#include "net/EngineState.h"\n#include "net/IoSlot.h"\n',
    "net/CMakeLists.txt": "marlox_library(marlox_net SOURCES Engine.cpp DEPS marlox_base Threads::Threads)\n",
    "base/CMakeLists.txt": "marlox_library(marlox_base SOURCES Codes.cpp)\n",
    "config/CMakeLists.txt": "marlox_library(marlox_config SOURCES Config.cpp DEPS marlox_net)\n",
    "web/Page.h": '#pragma once\n#include "net/Engine.h"\n#include "config/Config.h"\n',
    "tests/support/Support.h": '#pragma once\n#include "base/Codes.h"\n',
    "tests/web/Page_test.cpp": '#include "web/Page.h"\n#include "tests/support/Support.h"\n',
    "tests/fuzz/fuzz.cpp": '#include "shell/Shell.h"\n',
    "bench/engine/main.cpp": '#include "admin/Admin.h"\n',
    "media/Protocol.h": '#pragma once\n',
    "thumbnailer/main.cpp": '#include "media/ThumbProtocol.h"\n#include "thumbnailer/Decoders.h"\n',
    "thumbnailer/CMakeLists.txt": "add_executable(t main.cpp)\ntarget_link_libraries(t PkgConfig::VIPS)\n",
}

# Added file, its text, and the lines expected in the output (empty: none).
CASES = [
    ("clean", None, None, []),
    ("header of a higher layer", "http/Conn.cpp", '#include "net/Engine.h"\n\n#include "web/Page.h"\n',
     ["http/Conn.cpp:3: includes \"web/Page.h\" of layer 'web', above its own layer 'http'"]),
    ("a test reaching above its layer", "tests/http/Conn_test.cpp", '#include "admin/Ops.h"\n',
     ["tests/http/Conn_test.cpp:1: includes \"admin/Ops.h\" of layer 'admin', above its own layer 'http'"]),
    ("another layer's test helpers", "tests/net/Engine_test.cpp", '#include "tests/web/Helper.h"\n',
     ["tests/net/Engine_test.cpp:1: includes \"tests/web/Helper.h\" of layer 'web', above its own layer 'net'"]),
    ("test support above the base", "tests/support/Net.h", '#  include "net/Engine.h"\n',
     ["tests/support/Net.h:1: includes \"net/Engine.h\" of layer 'net', above its own layer 'base'"]),
    ("library of a higher layer", "messages/CMakeLists.txt",
     "# catalogues\nmarlox_library(marlox_messages\n  SOURCES A.cpp\n  DEPS marlox_base marlox_net)\n",
     ["messages/CMakeLists.txt:2: links marlox_net of layer 'net', above its own layer 'messages'"]),
    ("a private header in another layer", "http/Conn.cpp", '#include "net/Engine.h"\n#include "net/IoSlot.h"\n',
     ["http/Conn.cpp:2: includes \"net/IoSlot.h\", private to net/"]),
    ("a private header in its layer's tests", "tests/net/Engine_test.cpp", '#include "net/EngineState.h"\n',
     ["tests/net/Engine_test.cpp:1: includes \"net/EngineState.h\", private to net/"]),
    ("a private header in a benchmark", "bench/engine/probe.cpp", '#include "net/EngineState.h"\n',
     ["bench/engine/probe.cpp:1: includes \"net/EngineState.h\", private to net/"]),
    ("folder missing from the table", "plugins/Plugin.cpp", '#include "base/Codes.h"\n',
     ["plugins/Plugin.cpp: the folder is not in the layer table of scripts/check_layers.py"]),
    ("a helper program using the server's code", "thumbnailer/Decoders.cpp",
     '#include "thumbnailer/Decoders.h"\n#include "net/Engine.h"\n',
     ["thumbnailer/Decoders.cpp:2: includes \"net/Engine.h\", which the helper program 'thumbnailer' may not use"]),
    ("the server linking a decoder", "web/CMakeLists.txt",
     "# thumbnails come from the helper, not from vips here\nmarlox_library(marlox_web SOURCES A.cpp\n"
     "  DEPS marlox_net PkgConfig::VIPS)\n",
     ["web/CMakeLists.txt:3: links a decoder library, which only a helper program (thumbnailer) may link"]),
    ("the server finding FFmpeg", "shell/CMakeLists.txt", "pkg_check_modules(AV REQUIRED libavformat)\n",
     ["shell/CMakeLists.txt:1: links a decoder library, which only a helper program (thumbnailer) may link"]),
    ("test folder missing from the table", "tests/extra/x_test.cpp", "\n",
     ["tests/extra/x_test.cpp: the folder is not in the layer table of scripts/check_layers.py"]),
]


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, added, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                root = pathlib.Path(folder)
                files = dict(CLEAN)
                if added:
                    files[added] = text
                for relative, content in files.items():
                    (root / relative).parent.mkdir(parents=True, exist_ok=True)
                    (root / relative).write_text(content)
                result = run(root)
                self.assertEqual(result.stdout.splitlines(), expected)
                self.assertEqual(result.returncode, 1 if expected else 0, result.stderr)

    def test_repository_keeps_its_layering(self):
        result = run(ROOT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
