"""ZIP downloads of files that are not in the page cache, and the small downloads of another
client meanwhile; started by bench/cold_zip.sh inside a private network namespace (loopback
only), never by itself.

For each build (interleaved, --reps times): a fresh server on the fixture tree, the page cache
dropped (echo 3 > /proc/sys/vm/drop_caches: needs root), the small file read back into it, then
--zips clients download the archive of the cold 1 GiB folder at once while one more client
fetches the warm 1 KiB file over one keep-alive connection every 5 ms. Printed per run: the
archives' wall time and the small downloads' count and latency (median, 99th percentile,
maximum). Every step is bounded in time.
"""

import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import run  # noqa: E402

COLD_FILES = 8
COLD_SIZE = 128 * run.MIB  # 8 x 128 MiB: 1 GiB


def make_fixtures(root):
    cold = os.path.join(root, "cold")
    os.makedirs(cold, exist_ok=True)
    for i in range(COLD_FILES):
        path = os.path.join(cold, "c%d.bin" % i)
        if not os.path.exists(path) or os.path.getsize(path) != COLD_SIZE:
            run.write_random(path, COLD_SIZE)
    small = os.path.join(root, "small.bin")
    if not os.path.exists(small):
        run.write_random(small, 1024)


def drop_caches():
    subprocess.run(["sync"], check=True, timeout=120)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def small_downloads(port, stop, latencies, failures):
    """GET /Bench/small.bin every 5 ms on one keep-alive connection until stop is set."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    deadline = time.monotonic() + 300
    while not stop.is_set() and time.monotonic() < deadline and len(latencies) < 100000:
        start = time.monotonic()
        try:
            connection.request("GET", "/Bench/small.bin")
            answer = connection.getresponse()
            body = answer.read()
            if answer.status != 200 or len(body) != 1024:
                failures.append("status %d, %d bytes" % (answer.status, len(body)))
        except (OSError, http.client.HTTPException) as error:
            failures.append(str(error))
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            continue
        latencies.append(time.monotonic() - start)
        time.sleep(0.005)
    connection.close()


def measure(server, root, zips, folder):
    minimum = COLD_FILES * COLD_SIZE if folder == "cold" else 1
    work = tempfile.mkdtemp(prefix="marlox-cold-")
    target = run.start_marlox(server, root, work)
    try:
        run.check_answer(target, "/Bench/small.bin", open(os.path.join(root, "small.bin"), "rb").read())
        drop_caches()
        with open(os.path.join(root, "small.bin"), "rb") as f:
            f.read()
        for _ in range(20):  # the server's own pages come back too
            run.check_answer(target, "/Bench/small.bin", open(os.path.join(root, "small.bin"), "rb").read())
        stop = threading.Event()
        latencies = []
        failures = []
        smalls = threading.Thread(target=small_downloads, args=(target.port, stop, latencies, failures))
        smalls.start()
        time.sleep(0.2)
        latencies.clear()
        start = time.monotonic()
        clients = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                     "--data-binary", "<name>/Bench/%s</name>" % folder,
                                     target.url("/?action=download_zip")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(zips)]
        outputs = [client.communicate(timeout=600) for client in clients]
        wall = time.monotonic() - start
        stop.set()
        smalls.join(timeout=120)
        for client, (out, err) in zip(clients, outputs):
            status = out.split()
            if client.returncode != 0 or not status or status[0] != "200" or int(status[1]) < minimum:
                failures.append("ZIP: curl %d %s %s" % (client.returncode, out, err))
        return wall, latencies, failures
    finally:
        target.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--compare", nargs="+", required=True, help="build folders")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--zips", type=int, default=1, help="simultaneous archives of the cold folder")
    parser.add_argument("--folder", default="cold",
                        help="the folder of the fixtures to archive (default: cold, the 1 GiB one)")
    parser.add_argument("--fixtures", default=os.environ.get("BENCH_FIXTURES", "/tmp/marlox-cold"))
    args = parser.parse_args()
    make_fixtures(args.fixtures)
    servers = [run.marlox_server(build) for build in args.compare]
    names = "ABCDEFGH"
    rows = []
    for rep in range(args.reps):
        order = list(range(len(servers)))
        if rep % 2:
            order.reverse()
        for i in order:
            wall, latencies, failures = measure(servers[i], args.fixtures, args.zips, args.folder)
            lat = sorted(latencies)
            row = (names[i], rep, wall, len(lat), statistics.median(lat) * 1000 if lat else 0,
                   lat[int(len(lat) * 0.99)] * 1000 if lat else 0, lat[-1] * 1000 if lat else 0)
            rows.append(row)
            print("%s rep %d: %d x ZIP of %s cold %.2f s; small downloads meanwhile: %d, median %.2f ms, "
                  "p99 %.2f ms, max %.1f ms%s" % ((row[0], row[1], args.zips, args.folder) + row[2:] +
                                                  (("; FAILURES: %s" % failures[:3]) if failures else "",)),
                  flush=True)
    for i, build in enumerate(args.compare):
        mine = [r for r in rows if r[0] == names[i]]
        print("%s (%s): ZIP wall median %.2f s; small p50 %.2f ms, p99 %.2f ms, max %.1f ms (medians over runs)" % (
            names[i], build, statistics.median(r[2] for r in mine), statistics.median(r[4] for r in mine),
            statistics.median(r[5] for r in mine), statistics.median(r[6] for r in mine)))


if __name__ == "__main__":
    main()
