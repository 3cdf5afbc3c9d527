#!/usr/bin/env python3
"""Thumbnail benchmarks (bench/thumbs.sh starts this inside a private network namespace; see
bench/README.md):

- cold: the 256-box thumbnails of 200 photos of 12 megapixels, the cache empty, asked for by as
  many clients at once as the server has helpers, against Debian's vipsthumbnail run on the same
  files with the same parallelism (xargs -P), thumbnails per second;
- cached: wrk -t2 -c50 over the 200 thumbnails from the server's cache, against nginx serving
  the same thumbnail files, requests per second;
- keep-alive 1 KiB c50 alone, and while the cold thumbnails are being made, requests per second.

Usage: thumbs.py [--build DIR] [--fixtures DIR] [--reps N] [--seconds S] [--helpers N]"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402  (the side-by-side driver's servers and wrk runner)

PHOTOS = 200
SOURCES = 8
ACCEPT = "image/avif,image/webp,*/*;q=0.8"


def log(text):
    print(text, flush=True)


def make_fixtures(root):
    """photos/IMG_0000.jpg ... IMG_0199.jpg (4000 x 3000, copies of 8 pictures) and files/1k.bin."""
    photos = os.path.join(root, "photos")
    done = os.path.join(root, ".complete")
    if os.path.exists(done):
        return photos
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(photos)
    os.makedirs(os.path.join(root, "files"))
    with open(os.path.join(root, "files", "1k.bin"), "wb") as out:
        out.write(os.urandom(1024))
    for n in range(SOURCES):
        # Three bands of noise at the full 12 megapixels: a file of a few megabytes, as a
        # camera's, whose JPEG decoding has work to do.
        bands = []
        for band in range(3):
            noise = os.path.join(root, "noise-%d-%d.v" % (n, band))
            subprocess.run(["vips", "gaussnoise", noise, "4000", "3000", "--mean", str(90 + 20 * band + 5 * n),
                            "--sigma", "14"], check=True)
            bands.append(noise)
        joined = os.path.join(root, "joined-%d.v" % n)
        subprocess.run(["vips", "bandjoin", " ".join(bands), joined], check=True)
        subprocess.run(["vips", "cast", joined, os.path.join(root, "source-%d.jpg[Q=90]" % n), "uchar"], check=True)
        for temporary in bands + [joined]:
            os.remove(temporary)
    for n in range(PHOTOS):
        shutil.copy(os.path.join(root, "source-%d.jpg" % (n % SOURCES)), os.path.join(photos, "IMG_%04d.jpg" % n))
    open(done, "w").close()
    return photos


def read_all(folder):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            while f.read(1 << 20):
                pass


def fetch_all(target, paths, parallel):
    """GET every path with parallel clients; the seconds it took. Each answer must be 200."""
    queue = list(paths)
    lock = threading.Lock()
    failures = []

    def client():
        while True:
            with lock:
                if not queue:
                    return
                path = queue.pop()
            request = urllib.request.Request(target.url(path), headers={"Accept": ACCEPT})
            try:
                with urllib.request.urlopen(request, timeout=60) as answer:
                    answer.read()
                    if answer.status != 200 or answer.headers.get("Content-Type") != "image/webp":
                        failures.append(path)
            except OSError as error:
                failures.append("%s: %s" % (path, error))

    started = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(parallel)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        run.fail("thumbnails: %d failed, e.g. %s" % (len(failures), failures[0]))
    return time.monotonic() - started


def vipsthumbnail(photos, out, parallel):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    names = sorted(os.listdir(photos))
    started = time.monotonic()
    subprocess.run(["xargs", "-P", str(parallel), "-n", "1", "vipsthumbnail", "-s", "256", "-o",
                    os.path.join(out, "%s.webp[Q=80,strip]")],
                   input="\n".join(os.path.join(photos, n) for n in names).encode(), check=True)
    return time.monotonic() - started


def start_server(server, root, helpers):
    work = tempfile.mkdtemp(prefix="marlox-bench-thumbs-")
    target = run.start_marlox(server, root, work)
    if helpers != 2:
        target.stop()
        with open(os.path.join(work, "config.ini"), "ab") as out:
            out.write(b"[General]\nThumbnailHelpers=%d\n" % helpers)
        target = run.start_marlox(server, root, work)
    target.work = work
    return target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--fixtures", default=os.environ.get("BENCH_THUMB_FIXTURES", "/tmp/marlox-bench-thumbs"))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--helpers", type=int, default=2)
    args = parser.parse_args()
    server = os.path.realpath(os.path.join(args.build, "marlox-server"))
    root = os.path.realpath(args.fixtures)
    photos = make_fixtures(root)
    read_all(photos)
    paths = ["/Bench/photos/%s?thumb" % name for name in sorted(os.listdir(photos))]
    os.environ["THUMB_FORMAT"] = "/Bench/photos/IMG_%04d.jpg?thumb"
    lua = os.path.join(HERE, "thumbs.lua")
    figures = {"cold marlox thumbs/s": [], "cold vipsthumbnail thumbs/s": [], "cached marlox req/s": [],
               "cached nginx req/s": [], "1KiB alone req/s": [], "1KiB while making req/s": []}
    for rep in range(args.reps):
        log("== repetition %d, load %s" % (rep + 1, open("/proc/loadavg").read().split()[0]))
        # Cold: a fresh server (empty cache) against vipsthumbnail, in turn.
        order = ["marlox", "vips"] if rep % 2 == 0 else ["vips", "marlox"]
        for side in order:
            if side == "vips":
                seconds = vipsthumbnail(photos, os.path.join(root, "vips-out"), args.helpers)
                figures["cold vipsthumbnail thumbs/s"].append(PHOTOS / seconds)
            else:
                target = start_server(server, root, args.helpers)
                try:
                    seconds = fetch_all(target, paths, args.helpers)
                    figures["cold marlox thumbs/s"].append(PHOTOS / seconds)
                    # Cached: every thumbnail is in the cache now.
                    result = run.run_wrk(target, "/", 50, args.seconds, script=lua,
                                         env={"THUMB_FORMAT": os.environ["THUMB_FORMAT"], "THUMB_ACCEPT": ACCEPT})
                    if result:
                        figures["cached marlox req/s"].append(result["req/s"])
                    cache = os.path.join(target.work, "thumbnails")
                    served = os.path.join(root, "nginx-thumbs")
                    shutil.rmtree(served, ignore_errors=True)
                    os.makedirs(served)
                    # The same bytes under the photos' names, for nginx.
                    for n, path in enumerate(paths):
                        request = urllib.request.Request(target.url(path), headers={"Accept": ACCEPT})
                        with urllib.request.urlopen(request, timeout=60) as answer, \
                                open(os.path.join(served, "IMG_%04d.webp" % n), "wb") as out:
                            out.write(answer.read())
                    log("  cache: %d files, %d bytes" % (len(os.listdir(cache)), sum(
                        os.path.getsize(os.path.join(cache, f)) for f in os.listdir(cache))))
                    # The small file alone, then while a second server makes the thumbnails
                    # cold (another working folder, so another empty cache).
                    alone = run.run_wrk(target, "/Bench/files/1k.bin", 50, args.seconds)
                    if alone:
                        figures["1KiB alone req/s"].append(alone["req/s"])
                finally:
                    target.stop()
                target = start_server(server, root, args.helpers)
                try:
                    maker = threading.Thread(target=fetch_all, args=(target, paths, args.helpers))
                    maker.start()
                    time.sleep(0.5)
                    busy = run.run_wrk(target, "/Bench/files/1k.bin", 50, min(args.seconds, 8))
                    maker.join()
                    if busy:
                        figures["1KiB while making req/s"].append(busy["req/s"])
                finally:
                    target.stop()
        nginx_work = tempfile.mkdtemp(prefix="marlox-bench-nginx-")
        nginx = run.start_nginx(os.path.join(root, "nginx-thumbs"), nginx_work)
        try:
            result = run.run_wrk(nginx, "/", 50, args.seconds, script=lua,
                                 env={"THUMB_FORMAT": "/Bench/IMG_%04d.webp", "THUMB_ACCEPT": ACCEPT})
            if result:
                figures["cached nginx req/s"].append(result["req/s"])
        finally:
            nginx.stop()
            shutil.rmtree(nginx_work, ignore_errors=True)
    log("\n%-30s %10s   runs" % ("figure", "median"))
    for name, values in figures.items():
        if values:
            log("%-30s %10.1f   %s" % (name, statistics.median(values), " ".join("%.1f" % v for v in values)))

    def ratio(a, b):
        return statistics.median(figures[a]) / statistics.median(figures[b]) if figures[a] and figures[b] else None

    for text, a, b, goal in (("cold, marlox / vipsthumbnail", "cold marlox thumbs/s", "cold vipsthumbnail thumbs/s", 0.9),
                             ("cached, marlox / nginx", "cached marlox req/s", "cached nginx req/s", 1.0),
                             ("1 KiB while making / alone", "1KiB while making req/s", "1KiB alone req/s", 0.9)):
        value = ratio(a, b)
        if value is not None:
            log("%-30s %6.2fx  (target %.1fx: %s)" % (text, value, goal, "met" if value >= goal else "NOT met"))
    return 1 if run.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
