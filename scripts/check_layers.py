#!/usr/bin/env python3
"""Checks that no code includes a header, or links a library, of a layer above its own.

Usage: check_layers.py [root]   (root: the repository, by default the folder above this script)

Each folder of LAYERS is one layer; a layer may use its own headers and those of the layers
before it in the list, never those after it. The tests of a layer live in tests/<layer>/ and obey
the same rule; tests/support/ belongs to the lowest layer. Every top-level folder and every folder
of tests/ that holds C++ sources must be a layer or be named in OUTSIDE, so a new folder cannot
escape the check. In each layer's CMakeLists.txt files, the DEPS of marlox_library() may name only
libraries defined in the same or a lower layer. A header of PRIVATE may be included only by the
files of its own folder, wherever the including file lives (tests, benchmarks and fuzz targets
included). A helper program of HELPERS (the thumbnailer, which alone links the decoders) includes
only its own headers and the few of the server it shares (the protocol), and no CMakeLists.txt
but the helper's own links a decoder library (DECODERS), so the server never maps one.

Prints one line per violation (file:line, what is used, the two layers) and exits with 1; exits
with 0 when there is none, 2 on a usage error.
"""

import os
import pathlib
import re
import sys

# Lowest first. A folder inside a layer's folder is a room of that layer (base/fs, web/zip) and
# obeys the layer's rule.
LAYERS = ["base", "messages", "net", "config", "upnp", "http", "users", "media", "web", "admin", "shell", "thumbnailer"]
# Helper programs: folder -> the server's headers they may include besides their own.
HELPERS = {"thumbnailer": {"base/FileDescriptor.h", "media/ThumbProtocol.h"}}
# Libraries only a helper may link (names as CMake gives them).
DECODERS = re.compile(r"PkgConfig::VIPS|PkgConfig::FFMPEG|\blibav(format|codec|util)\b|\blibswscale\b|"
                      r"\bvips(-cpp)?\b(?!-)")
# Folders above every layer (they may use any of them) or without C++ code of the server.
OUTSIDE = {"bench", "build", "cmake", "language", "scripts", "Server Pages"}
TESTS_OUTSIDE = {"fuzz", "integration", "pages"}
TESTS_BASE = {"support"}

# Headers internal to their folder: the engine's shared state and its slots.
PRIVATE = {"net/EngineState.h", "net/IoSlot.h"}

SOURCE_SUFFIXES = {".cpp", ".h", ".hpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY = re.compile(r"marlox_library\(\s*(\w+)(.*?)\)", re.S)
ADD_LIBRARY = re.compile(r"add_library\(\s*(\w+)")

RANK = {name: rank for rank, name in enumerate(LAYERS)}


def layer_of(relative):
    """The layer of a path relative to the root, None outside every layer, "?" if unknown."""
    parts = relative.parts
    if not parts:
        return None
    if parts[0] == "tests" and len(parts) > 2:
        if parts[1] in RANK:
            return parts[1]
        if parts[1] in TESTS_BASE:
            return LAYERS[0]
        if parts[1] in TESTS_OUTSIDE:
            return None
        return "?"
    if len(parts) < 2:
        return None
    if parts[0] in RANK:
        return parts[0]
    if parts[0] in OUTSIDE or parts[0].startswith("build") or parts[0].startswith("."):
        return None
    return "?"


def folders(root):
    """The folders whose sources are checked; folders outside every layer are not walked."""
    for top in sorted(root.iterdir()):
        if not top.is_dir() or top.name in OUTSIDE or top.name.startswith(("build", ".")):
            continue
        if top.name != "tests":
            yield top
            continue
        for folder in sorted(top.iterdir()):
            if folder.is_dir() and folder.name not in TESTS_OUTSIDE:
                yield folder
            elif folder.suffix in SOURCE_SUFFIXES:
                yield folder


def sources(root):
    for folder in folders(root):
        for path in sorted([folder] if folder.is_file() else folder.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path, path.relative_to(root)


def check_includes(root, problems):
    for path, relative in sources(root):
        own = layer_of(relative)
        if own == "?":
            problems.append(f"{relative}: the folder is not in the layer table of scripts/check_layers.py")
            continue
        if own is None:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = pathlib.PurePosixPath(match.group(1))
            if len(target.parts) == 1:
                # Beside the including file, or generated (the SOAP serialisers): same layer.
                continue
            used = layer_of(target)
            if used in (None, "?"):
                continue
            if RANK[used] > RANK[own]:
                problems.append(f"{relative}:{number}: includes \"{target}\" of layer '{used}', "
                                f"above its own layer '{own}'")


def check_helpers(root, problems):
    for path, relative in sources(root):
        own = layer_of(relative)
        if own not in HELPERS:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = pathlib.PurePosixPath(match.group(1))
            if len(target.parts) == 1 or target.parts[0] == own or str(target) in HELPERS[own]:
                continue
            if target.parts[0] == "tests" and len(target.parts) > 1 and target.parts[1] in ("support", own):
                continue
            problems.append(f"{relative}:{number}: includes \"{target}\", which the helper program '{own}' "
                            f"may not use")
    for cmake in sorted(root.rglob("CMakeLists.txt")):
        relative = cmake.relative_to(root)
        if relative.parts[0] in HELPERS or relative.parts[0].startswith(("build", ".")):
            continue
        for number, line in enumerate(cmake.read_text(errors="replace").splitlines(), 1):
            code = line.split("#", 1)[0]
            if DECODERS.search(code):
                problems.append(f"{relative}:{number}: links a decoder library, which only a helper program "
                                f"({', '.join(sorted(HELPERS))}) may link")


def every_source(root):
    """Every C++ source below root, outside the build folders, hidden folders and node_modules."""
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = sorted(name for name in subfolders
                               if not name.startswith(("build", ".")) and name != "node_modules")
        for name in sorted(names):
            path = pathlib.Path(folder) / name
            if path.suffix in SOURCE_SUFFIXES:
                yield path, path.relative_to(root)


def check_private(root, problems):
    for path, relative in every_source(root):
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in PRIVATE:
                continue
            home = pathlib.PurePosixPath(match.group(1)).parent
            if pathlib.PurePosixPath(relative.as_posix()).parent != home:
                problems.append(f"{relative}:{number}: includes \"{match.group(1)}\", private to {home}/")


def check_links(root, problems):
    defined = {}
    uses = []
    for layer in LAYERS:
        for cmake in sorted((root / layer).rglob("CMakeLists.txt")):
            text = cmake.read_text()
            for match in ADD_LIBRARY.finditer(text):
                defined[match.group(1)] = layer
            for match in LIBRARY.finditer(text):
                defined[match.group(1)] = layer
                deps = re.search(r"\bDEPS\b(.*)", match.group(2), re.S)
                if deps:
                    line = text.count("\n", 0, match.start()) + 1
                    uses += [(cmake.relative_to(root), line, layer, dep) for dep in deps.group(1).split()]
    for cmake, line, layer, dep in uses:
        used = defined.get(dep)
        if used is not None and RANK[used] > RANK[layer]:
            problems.append(f"{cmake}:{line}: links {dep} of layer '{used}', above its own layer '{layer}'")


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1] if len(argv) == 2 else pathlib.Path(__file__).resolve().parent.parent)
    if not root.is_dir():
        print(f"check_layers.py: {root} is not a folder", file=sys.stderr)
        return 2
    problems = []
    check_includes(root, problems)
    check_private(root, problems)
    check_links(root, problems)
    check_helpers(root, problems)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers.py: {len(problems)} use(s) against the layering "
              f"({' < '.join(LAYERS)})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
