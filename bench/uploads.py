"""Uploads into marlox-server, builds compared: a 1 GiB file, and 2000 small files (1-8 KiB) one
after the other on one keep-alive client, through the multipart POST of the browse page. Each
measurement starts the build's server afresh in a folder of its own, on a file system the upload
target shares with a real disk (the work folder, not a tmpfs, so that flushing to the disk
counts); the order of the builds is reversed every other repetition. Prints, per workload, the
median seconds of each build and the ratio B / A of the medians and of each pair. Started by
bench/uploads.sh inside a private network namespace; never alone."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from marlox_harness import config_text, user_section  # noqa: E402

PORT = 3334
BIG = 1 << 30
SMALL_COUNT = 2000


def wait_port(process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start(build, work):
    share = os.path.join(work, "share")
    os.makedirs(share)
    mapping = {"path": "/Up", "real_path": share, "inherit": 0, "directory_access": True,
               "rights": ["file_write", "file_create", "file_read", "directory_list"]}
    with open(os.path.join(work, "config.ini"), "wb") as out:
        out.write(config_text([user_section("Guest", "", mappings=[mapping]), ("HTTPListener", [("RedirectIfIGD", 0)])]))
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env.update({"LANG": "C", "MARLOX_TRACE": "0", "MARLOX_UNIT_DIR": work, "XDG_DATA_HOME": work})
    process = subprocess.Popen([os.path.join(build, "marlox-server")], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=open(os.path.join(work, "server.out"), "wb"), stderr=subprocess.STDOUT)
    if not wait_port(process):
        process.kill()
        raise SystemExit("%s did not start" % build)
    return process, share


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def upload_big(source, share):
    start = time.monotonic()
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F", "file=@" + source,
                             "http://127.0.0.1:%d/Up/big.bin" % PORT], capture_output=True, text=True, timeout=600)
    elapsed = time.monotonic() - start
    if result.stdout != "200" or os.path.getsize(os.path.join(share, "big.bin")) != BIG:
        raise SystemExit("the 1 GiB upload failed: %s %s" % (result.stdout, result.stderr))
    return elapsed


def upload_small(payloads, share):
    """SMALL_COUNT uploads, each on a connection of its own (the answer ends it)."""
    start = time.monotonic()
    for n, data in enumerate(payloads):
        body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--B--\r\n")
        head = ("POST /Up/s%04d.bin HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                "Content-Length: %d\r\n\r\n" % (n, PORT, len(body))).encode()
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
            sock.sendall(head + body)
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
            if not answer.startswith(b"HTTP/1.1 200"):
                raise SystemExit("small upload %d: %r" % (n, answer[:80]))
    elapsed = time.monotonic() - start
    if len(os.listdir(share)) != SMALL_COUNT:
        raise SystemExit("%d small files arrived" % len(os.listdir(share)))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compare", nargs=2, required=True, metavar="DIR")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="marlox-uploads-", dir=args.work)
    try:
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as out:
            for _ in range(BIG >> 20):
                out.write(os.urandom(1 << 20))
        payloads = [os.urandom(1024 + (n * 7919) % 7168) for n in range(SMALL_COUNT)]
        builds = dict(zip("AB", (os.path.realpath(b) for b in args.compare)))
        results = {("1 GiB upload", b): [] for b in builds}
        results.update({("2000 small uploads", b): [] for b in builds})
        for rep in range(args.reps):
            for name in (("A", "B") if rep % 2 == 0 else ("B", "A")):
                for workload, run in (("1 GiB upload", lambda s: upload_big(source, s)),
                                      ("2000 small uploads", lambda s: upload_small(payloads, s))):
                    folder = tempfile.mkdtemp(prefix="run-", dir=work)
                    process, share = start(builds[name], folder)
                    try:
                        results[(workload, name)].append(run(share))
                    finally:
                        stop(process)
                        shutil.rmtree(folder, ignore_errors=True)
            print("repetition %d done" % (rep + 1), flush=True)
        for name, build in builds.items():
            print("%s = %s" % (name, os.path.realpath(build)))
        print("%-20s %10s %10s %10s %s" % ("workload", "A s", "B s", "B/A", "per pair B/A"))
        for workload in ("1 GiB upload", "2000 small uploads"):
            a, b = results[(workload, "A")], results[(workload, "B")]
            pairs = [y / x for x, y in zip(a, b)]
            print("%-20s %10.3f %10.3f %10.3f %s" % (workload, statistics.median(a), statistics.median(b),
                                                  statistics.median(b) / statistics.median(a),
                                                  " ".join("%.3f" % p for p in pairs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
