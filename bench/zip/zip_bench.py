"""ZIP download benchmark: the server's "download_zip" archive of a folder streamed to
`curl -o /dev/null`, side by side with `zip -0 -r - folder | cat > /dev/null` on the same tree.

Usage: zip_bench.py PATH-OF-marlox-server [--fixtures DIR] [--runs N]

Two trees are made once under the fixtures folder (default /tmp/marlox-zip-bench, outside the
repository): "small" with 2000 files of 1-8 KiB in 20 folders, "large" with 5 files of 100 MiB
of random bytes. The server runs under unshare -n (its own network namespace; RedirectIfIGD=0)
with a default user whose tree maps /Bench onto the fixtures folder; curl runs inside the same
namespace. Each measurement is the median of N runs (default 3) after one warm-up run that
brings the tree into the page cache. Rates are archive bytes per second of wall time.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
from marlox_harness import MarloxServer, config_text, user_section  # noqa: E402


def make_fixtures(root):
    small = os.path.join(root, "small")
    if not os.path.isdir(small):
        for i in range(2000):
            folder = os.path.join(small, "d%02d" % (i % 20))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.bin" % i), "wb") as out:
                out.write(os.urandom(1024 + (i * 7919) % 7168))
    large = os.path.join(root, "large")
    if not os.path.isdir(large):
        os.makedirs(large)
        for i in range(5):
            with open(os.path.join(large, "r%d.bin" % i), "wb") as out:
                for _ in range(100):
                    out.write(os.urandom(1 << 20))


def median_run(command, runs, **kwargs):
    """Median wall time of runs of command, after one warm-up run; the warm-up's output."""
    warm = subprocess.run(command, check=True, capture_output=True, **kwargs)
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(command, check=True, capture_output=True, **kwargs)
        times.append(time.monotonic() - start)
    return statistics.median(times), warm.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--fixtures", default="/tmp/marlox-zip-bench")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    root = os.path.realpath(args.fixtures)
    make_fixtures(root)

    sections = [
        user_section("Guest", "", mappings=[
            {"path": "/Bench", "real_path": root, "inherit": 0, "directory_access": True}]),
        ("HTTPListener", [("RedirectIfIGD", 0)]),
    ]
    with MarloxServer(args.server, config=config_text(sections)) as run:
        run.start()
        if not run.wait_ready() or not run.wait_for_port():
            sys.exit("server did not start:\n" + run.output())
        print("%-6s %12s %10s %10s %10s %10s %7s" % ("tree", "bytes", "server s", "server MB/s", "zip s",
                                                       "zip MB/s", "ratio"))
        for tree in ("small", "large"):
            server_command = ["nsenter", "--net=" + run.netns_path(), "curl", "-sS", "-o", "/dev/null",
                              "-w", "%{size_download}\n", "--data-binary", "<name>/Bench/%s</name>" % tree,
                              "http://127.0.0.1:3334/?action=download_zip"]
            server_s, out = median_run(server_command, args.runs)
            server_bytes = int(out.split()[0])
            zip_s, _ = median_run(["sh", "-c", "zip -q -0 -r - %s | cat > /dev/null" % tree], args.runs, cwd=root)
            zip_bytes = int(subprocess.run(["sh", "-c", "zip -q -0 -r - %s | wc -c" % tree], cwd=root,
                                           check=True, capture_output=True).stdout.split()[0])
            server_rate = server_bytes / server_s / 1e6
            zip_rate = zip_bytes / zip_s / 1e6
            print("%-6s %12d %10.3f %10.1f %10.3f %10.1f %7.2f" % (
                tree, server_bytes, server_s, server_rate, zip_s, zip_rate, server_rate / zip_rate))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
