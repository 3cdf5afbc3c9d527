"""The resumable uploads against nginx's WebDAV PUT (nginx-light, dav_methods PUT) and the disk's
own limit: one 1 GiB file (marlox PUT, marlox tus PATCH in 64 MiB parts, nginx PUT, and dd of the
same bytes from a pipe into a file of the same file system), then 8 files of 100 MiB at once
(marlox tus, one PATCH each; nginx PUT). Each server runs in a folder of its own on the work
folder's file system (a real disk, not a tmpfs). Prints per workload the median seconds, MiB/s
and the server's CPU seconds per GiB (user + system of the server's processes while it ran), and
the ratios to nginx and to dd. Started by bench/resumable.sh inside a private network
namespace; never alone."""

import argparse
import base64
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from marlox_harness import config_text, user_section  # noqa: E402

MIB = 1 << 20
BIG = 1 << 30
PART = 64 * MIB
MANY = 8
EACH = 100 * MIB
MARLOX_PORT = 3334
NGINX_PORT = 8080
TICKS = os.sysconf("SC_CLK_TCK")


def wait_port(port, process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_seconds(root_pid):
    """User + system seconds of a process and its children (nginx's workers)."""
    total = 0
    pids = {root_pid}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == root_pid:
                    pids.add(int(entry))
            except OSError:
                pass
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


class Marlox:
    def __init__(self, build, work):
        self.share = os.path.join(work, "share")
        os.makedirs(self.share)
        mapping = {"path": "/Up", "real_path": self.share, "inherit": 0, "directory_access": True,
                   "rights": ["file_write", "file_create", "file_append", "file_read", "directory_list"]}
        with open(os.path.join(work, "config.ini"), "wb") as out:
            out.write(config_text([user_section("Guest", "", mappings=[mapping]),
                                   ("HTTPListener", [("RedirectIfIGD", 0)])]))
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
        env.update({"LANG": "C", "MARLOX_TRACE": "0", "MARLOX_UNIT_DIR": work, "XDG_DATA_HOME": work})
        self.process = subprocess.Popen([os.path.join(build, "marlox-server")], cwd=work, env=env,
                                        stdin=subprocess.DEVNULL, stdout=open(os.path.join(work, "out"), "wb"),
                                        stderr=subprocess.STDOUT)
        if not wait_port(MARLOX_PORT, self.process):
            raise SystemExit("marlox-server did not start")
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


class Nginx:
    def __init__(self, work):
        self.share = os.path.join(work, "up")
        os.makedirs(self.share)
        os.makedirs(os.path.join(work, "body"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as out:
            # As marlox-server, the workers write as the account that runs the bench.
            out.write(("user root;\n" if os.geteuid() == 0 else "") + """worker_processes 4;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path %(w)s/body;
  server {
    listen 127.0.0.1:%(port)d;
    location /up/ { root %(w)s; dav_methods PUT; create_full_put_path on; }
  }
}
""" % {"w": work, "port": NGINX_PORT})
        self.process = subprocess.Popen(["nginx", "-c", conf, "-g", "daemon off;"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_port(NGINX_PORT, self.process):
            raise SystemExit("nginx did not start")
        self.pid = self.process.pid

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def exchange(sock, head, source, offset, count):
    sock.sendall(head)
    with open(source, "rb") as data:
        sent = 0
        while sent < count:
            sent += sock.sendfile(data, offset + sent, count - sent)
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = sock.recv(65536)
        if not piece:
            break
        answer += piece
    return answer


def tus_upload(source, name, size, part):
    """One file through tus: creation, then PATCHes of part bytes on one connection."""
    metadata = base64.b64encode(name.encode()).decode()
    with socket.create_connection(("127.0.0.1", MARLOX_PORT), timeout=120) as sock:
        head = ("POST /Up/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nUpload-Length: %d\r\n"
                "Upload-Metadata: filename %s\r\nContent-Length: 0\r\n\r\n" % (MARLOX_PORT, size, metadata)).encode()
        answer = exchange(sock, head, source, 0, 0)
        location = [line.split(b": ", 1)[1] for line in answer.split(b"\r\n") if line.startswith(b"Location:")][0]
        offset = 0
        while offset < size:
            count = min(part, size - offset)
            head = ("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: %d\r\n"
                    "Content-Type: application/offset+octet-stream\r\nContent-Length: %d\r\n\r\n"
                    % (location.decode(), MARLOX_PORT, offset, count)).encode()
            answer = exchange(sock, head, source, offset, count)
            if not answer.startswith(b"HTTP/1.1 204"):
                raise SystemExit("tus PATCH: %r" % answer[:200])
            offset += count


def put(url, source):
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", source, url],
                            capture_output=True, text=True, timeout=600)
    if result.stdout not in ("201", "204"):
        raise SystemExit("PUT %s: %s %s" % (url, result.stdout, result.stderr))


def measure(server, action):
    before = cpu_seconds(server.pid)
    start = time.monotonic()
    action()
    elapsed = time.monotonic() - start
    return elapsed, cpu_seconds(server.pid) - before


def dd_limit(source, target):
    start = time.monotonic()
    subprocess.run("cat '%s' | dd of='%s' bs=4M status=none" % (source, target), shell=True, check=True)
    return time.monotonic() - start


def in_parallel(actions):
    threads = [threading.Thread(target=a) for a in actions]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--work", default=os.environ.get("BENCH_WORK", "/var/tmp"))
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    work = tempfile.mkdtemp(prefix="marlox-resumable-", dir=args.work)
    results = {}

    def record(name, elapsed, cpu=None, size=BIG):
        results.setdefault(name, []).append((elapsed, cpu, size))

    try:
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as out:
            for _ in range(BIG >> 20):
                out.write(os.urandom(MIB))
        small = os.path.join(work, "each.bin")
        with open(source, "rb") as data, open(small, "wb") as out:
            out.write(data.read(EACH))
        for rep in range(args.reps):
            folder = tempfile.mkdtemp(prefix="dd-", dir=work)
            record("dd from a pipe", dd_limit(source, os.path.join(folder, "big.bin")))
            shutil.rmtree(folder)
            for kind in ("marlox", "nginx"):
                folder = tempfile.mkdtemp(prefix=kind + "-", dir=work)
                server = Marlox(build, folder) if kind == "marlox" else Nginx(folder)
                try:
                    if kind == "marlox":
                        record("marlox PUT", *measure(server, lambda: put(
                            "http://127.0.0.1:%d/Up/put.bin" % MARLOX_PORT, source)))
                        record("marlox tus PATCH 64 MiB parts", *measure(
                            server, lambda: tus_upload(source, "tus.bin", BIG, PART)))
                        record("8 x 100 MiB marlox tus", *measure(server, lambda: in_parallel(
                            [lambda n=n: tus_upload(small, "m%d.bin" % n, EACH, EACH) for n in range(MANY)])),
                            size=MANY * EACH)
                        record("8 x 100 MiB marlox PUT", *measure(server, lambda: in_parallel(
                            [lambda n=n: put("http://127.0.0.1:%d/Up/p%d.bin" % (MARLOX_PORT, n), small)
                             for n in range(MANY)])), size=MANY * EACH)
                    else:
                        record("nginx PUT", *measure(server, lambda: put(
                            "http://127.0.0.1:%d/up/put.bin" % NGINX_PORT, source)))
                        record("8 x 100 MiB nginx PUT", *measure(server, lambda: in_parallel(
                            [lambda n=n: put("http://127.0.0.1:%d/up/p%d.bin" % (NGINX_PORT, n), small)
                             for n in range(MANY)])), size=MANY * EACH)
                finally:
                    server.stop()
                    shutil.rmtree(folder, ignore_errors=True)
            print("repetition %d done" % (rep + 1), flush=True)

        def median(name):
            runs = results[name]
            seconds = statistics.median(r[0] for r in runs)
            cpus = [r[1] for r in runs if r[1] is not None]
            size = runs[0][2]
            return seconds, size / MIB / seconds, (statistics.median(cpus) / (size / BIG)) if cpus else None

        print("%-32s %9s %9s %12s %9s %9s" % ("workload", "s", "MiB/s", "CPU s/GiB", "/nginx", "/dd"))
        nginx_one = median("nginx PUT")[1]
        nginx_many = median("8 x 100 MiB nginx PUT")[1]
        dd = median("dd from a pipe")[1]
        for name in results:
            seconds, rate, cpu = median(name)
            peer = nginx_many if name.startswith("8 x") else nginx_one
            print("%-32s %9.2f %9.0f %12s %9.2f %9.2f" % (name, seconds, rate, "-" if cpu is None else "%.2f" % cpu,
                                                         rate / peer, rate / dd))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
