"""Side-by-side benchmark of marlox-server and nginx; started by bench/run.sh inside a private
network namespace (loopback only). See bench/README.md for what it measures and how.

Every step is bounded in time. Exit code: 0 when every request succeeded, 1 when any request
failed (wrk's non-2xx/3xx answers or socket errors, a short or failed download, a ZIP that
`unzip -t` rejects), 2 when a server could not be started or the set-up failed.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
from marlox_harness import config_text, user_section  # noqa: E402

MIB = 1 << 20
FILES = {"1k.bin": 1024, "64k.bin": 64 * 1024, "1m.bin": MIB, "100m.bin": 100 * MIB, "1g.bin": 1024 * MIB}
SMALL_COUNT = 2000
BIG5_COUNT = 5
SERVER_PORT = 3334
NGINX_PORT = 8080
NGINX_TLS_PORT = 8443  # marlox serves TLS on its one port
FAILURES = []


def log(text):
    print(text, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------------------------------------
# Fixtures

def write_random(path, size):
    with open(path + ".part", "wb") as out:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            out.write(os.urandom(n))
            left -= n
    os.rename(path + ".part", path)


def make_fixtures(root):
    """Creates what is missing of the tree; a complete tree is reused as it is."""
    files = os.path.join(root, "files")
    os.makedirs(files, exist_ok=True)
    for name, size in FILES.items():
        path = os.path.join(files, name)
        if not os.path.isfile(path) or os.path.getsize(path) != size:
            log("fixtures: writing %s (%d bytes)" % (path, size))
            write_random(path, size)
    small = os.path.join(root, "small")
    if not os.path.isfile(os.path.join(small, ".complete")):
        log("fixtures: writing %d small files in %s" % (SMALL_COUNT, small))
        shutil.rmtree(small, ignore_errors=True)
        for i in range(SMALL_COUNT):
            # 10 top folders of 10 sub-folders each, 20 files per sub-folder; 1-8 KiB each.
            folder = os.path.join(small, "d%d" % (i % 10), "e%d" % (i // 10 % 10))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.bin" % i), "wb") as out:
                out.write(os.urandom(1024 + (i * 7919) % 7168))
        open(os.path.join(small, ".complete"), "w").close()
    big5 = os.path.join(root, "big5")
    os.makedirs(big5, exist_ok=True)
    for i in range(BIG5_COUNT):
        path = os.path.join(big5, "r%d.bin" % i)
        if not os.path.isfile(path) or os.path.getsize(path) != 100 * MIB:
            log("fixtures: writing %s" % path)
            write_random(path, 100 * MIB)


def tree_bytes(path):
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            if name != ".complete":
                total += os.path.getsize(os.path.join(folder, name))
    return total


def warm_cache(root):
    """Reads the whole tree once so that every run finds it in the page cache."""
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(8 * MIB):
                    pass


# ---------------------------------------------------------------------------------------------
# Processes

def proc_cpu_seconds(pid):
    """CPU time of every live thread of pid, to the nanosecond (the first field of each
    thread's schedstat); utime + stime from /proc/PID/stat only count whole ticks, too coarse
    for the shorter workloads. The servers' threads live as long as the servers."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def proc_rss_kib(pid, key="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def wait_port(port, process, timeout=15.0):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Target:
    """One server under test: its name, port, URL prefix and the processes whose CPU time and
    memory count."""

    def __init__(self, name, port, process, tls_port=None, certificate=None):
        self.name = name
        self.port = port
        self.process = process
        self.tls_port = tls_port or port
        self.certificate = certificate

    def pids(self):
        pid = self.process.pid
        return [pid] + (children_of(pid) if self.name == "nginx" else [])

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(p) for p in self.pids())

    def rss_kib(self):
        return sum(proc_rss_kib(p) for p in self.pids())

    def url(self, path, tls=False):
        if tls:
            return "https://127.0.0.1:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)


def start_marlox(server, root, work):
    sections = [
        user_section("Guest", "", mappings=[
            {"path": "/Bench", "real_path": root, "inherit": 0, "directory_access": True}]),
        ("HTTPListener", [("RedirectIfIGD", 0)]),
    ]
    with open(os.path.join(work, "config.ini"), "wb") as out:
        out.write(config_text(sections))
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env.update({"LANG": "C", "MARLOX_TRACE": "0", "MARLOX_UNIT_DIR": work})
    output = open(os.path.join(work, "server.out"), "wb")
    process = subprocess.Popen([server], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT)
    if not wait_port(SERVER_PORT, process):
        process.kill()
        sys.exit("marlox-server did not start; its output:\n" +
                 open(os.path.join(work, "server.out"), errors="replace").read())
    # The certificate it generated at start: nginx serves the same one.
    certificate = os.path.join(work, "marlox-cert.pem")
    deadline = time.monotonic() + 10
    while not os.path.exists(certificate) and time.monotonic() < deadline:
        time.sleep(0.05)
    return Target("marlox", SERVER_PORT, process, certificate=certificate)


def start_nginx(root, work, certificate):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write("""worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 4096; }}
http {{
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    location /Bench/ {{ alias {root}/; }}
  }}
  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    ssl_session_tickets on;
    location /Bench/ {{ alias {root}/; }}
  }}
}}
""".format(work=work, port=NGINX_PORT, tls_port=NGINX_TLS_PORT, root=root, certificate=certificate,
           key=os.path.join(os.path.dirname(certificate), "marlox-key.pem")))
    process = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if not wait_port(NGINX_PORT, process):
        process.kill()
        sys.exit("nginx did not start: " + open(os.path.join(work, "error.log"), errors="replace").read())
    deadline = time.monotonic() + 5
    while len(children_of(process.pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    return Target("nginx", NGINX_PORT, process, tls_port=NGINX_TLS_PORT, certificate=certificate)


def stop(target, sig):
    if target.process.poll() is None:
        target.process.send_signal(sig)
        try:
            target.process.wait(timeout=25)
        except subprocess.TimeoutExpired:
            target.process.kill()
            target.process.wait()


# ---------------------------------------------------------------------------------------------
# Measurements

class RssSampler:
    """Samples the summed VmRSS of a target every 50 ms while it runs; `peak` in KiB."""

    def __init__(self, target):
        self.target = target
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.target.rss_kib())
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.target.rss_kib())


def fail(text):
    FAILURES.append(text)
    log("FAILED: " + text)


def run_wrk(target, path, connections, seconds, close=False, script=None, tls=False):
    args = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s"]
    if close:
        args += ["-H", "Connection: close"]
    if script:
        args += ["-s", script]
    args.append(target.url(path, tls))
    cpu0 = target.cpu_seconds()
    with RssSampler(target) as rss:
        result = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 30)
    cpu = target.cpu_seconds() - cpu0
    out = result.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    count = re.search(r"(\d+) requests in", out)
    if result.returncode != 0 or not rate or not count:
        fail("%s: wrk %s did not run: %s%s" % (target.name, " ".join(args[1:]), out, result.stderr))
        return None
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors and sum(int(x) for x in errors.groups()) > 0:
        fail("%s: wrk %s: %s" % (target.name, " ".join(args[1:]), errors.group(0)))
    if non2xx and int(non2xx.group(1)) > 0:
        fail("%s: wrk %s: %s" % (target.name, " ".join(args[1:]), non2xx.group(0)))
    requests = int(count.group(1))
    return {"req/s": float(rate.group(1)),
            "CPU s/100k req": cpu / requests * 1e5 if requests else float("nan"),
            "peak RSS MiB": rss.peak / 1024.0}


def run_downloads(target, path, count, size, rounds=1, tls=False):
    """rounds times count simultaneous `curl -o /dev/null` of path (each round waits for the
    previous one); aggregate MB/s and CPU s per GB sent over all rounds."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", target.url(path, tls)]
    if tls:
        args[1:1] = ["--cacert", target.certificate, "--tlsv1.3"]
    cpu0 = target.cpu_seconds()
    start = time.monotonic()
    ok = True
    for _ in range(rounds):
        processes = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for _ in range(count)]
        for p in processes:
            try:
                out, err = p.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            fields = out.split()
            if p.returncode != 0 or fields != ["200", str(size)]:
                fail("%s: curl %s: exit %d, %s %s" % (target.name, path, p.returncode, out, err.strip()))
                ok = False
    wall = time.monotonic() - start
    cpu = target.cpu_seconds() - cpu0
    sent = rounds * count * size
    if not ok:
        return None
    return {"MB/s": sent / wall / 1e6, "CPU s/GB": cpu / (sent / 1e9)}


def zip_body(folder):
    return "<name>/Bench/%s</name>" % folder


def check_zip(target, folder, work, expected_files):
    """Fetches the archive of folder into a file and has `unzip -t` test it."""
    out = os.path.join(work, "check.zip")
    result = subprocess.run(["curl", "-sS", "-o", out, "-w", "%{http_code}", "--data-binary", zip_body(folder),
                             target.url("/?action=download_zip")], capture_output=True, text=True, timeout=300)
    if result.returncode != 0 or result.stdout != "200":
        fail("ZIP of %s: curl exit %d, status %s %s" % (folder, result.returncode, result.stdout, result.stderr))
        return
    test = subprocess.run(["unzip", "-tq", out], capture_output=True, text=True, timeout=300)
    listing = subprocess.run(["unzip", "-Z1", out], capture_output=True, text=True, timeout=300)
    files = [n for n in listing.stdout.split("\n") if n and not n.endswith("/") and not n.endswith(".complete")]
    if test.returncode != 0 or len(files) != expected_files:
        fail("ZIP of %s: unzip -t exit %d (%s), %d files instead of %d" % (
            folder, test.returncode, test.stdout.strip()[:200], len(files), expected_files))
    os.unlink(out)


def run_zip_server(target, folder, payload):
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", zip_body(folder),
            target.url("/?action=download_zip")]
    cpu0 = target.cpu_seconds()
    start = time.monotonic()
    result = subprocess.run(args, capture_output=True, text=True, timeout=300)
    wall = time.monotonic() - start
    cpu = target.cpu_seconds() - cpu0
    if result.returncode != 0 or result.stdout != "200":
        fail("ZIP of %s: curl exit %d, status %s %s" % (folder, result.returncode, result.stdout, result.stderr))
        return None
    return {"MB/s": payload / wall / 1e6, "CPU s/GB": cpu / (payload / 1e9)}


def run_shell(command, cwd, payload):
    start = time.monotonic()
    result = subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, timeout=300)
    wall = time.monotonic() - start
    if result.returncode != 0:
        fail("%s: exit %d %s" % (command, result.returncode, result.stderr[:200]))
        return None
    return {"MB/s": payload / wall / 1e6}


# ---------------------------------------------------------------------------------------------
# Table

class Results:
    def __init__(self):
        self.rows = {}  # (workload, metric) -> {side: [values]}
        self.order = []

    def add(self, workload, side, values):
        if values is None:
            return
        for metric, value in values.items():
            key = (workload, metric)
            if key not in self.rows:
                self.rows[key] = {}
                self.order.append(key)
            self.rows[key].setdefault(side, []).append(value)

    def median(self, workload, metric, side):
        values = self.rows.get((workload, metric), {}).get(side)
        return statistics.median(values) if values else None


def fmt(value):
    if value is None:
        return "-"
    if value >= 1000:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.3f" % value


def print_table(results, columns):
    log("")
    log("%-26s %-15s %12s %12s %8s   %s" % ("workload", "metric", columns[0], columns[1], "ratio", "runs"))
    for workload, metric in results.order:
        a = results.median(workload, metric, columns[0])
        b = results.median(workload, metric, columns[1])
        ratio = a / b if a is not None and b else None
        runs = " ".join("%s=[%s]" % (side, ", ".join(fmt(v) for v in values))
                        for side, values in results.rows[(workload, metric)].items())
        log("%-26s %-15s %12s %12s %8s   %s" % (workload, metric, fmt(a), fmt(b),
                                               "%.2f" % ratio if ratio is not None else "-", runs))


def check_range(target, path, size):
    """One range of the file must come back as a 206 with exactly those bytes."""
    first = size // 3 + 12345
    result = subprocess.run(["curl", "-sS", "-r", "%d-%d" % (first, first + 65535), "-w", "\n%{http_code}",
                             target.url(path)], capture_output=True, timeout=60)
    body, _, code = result.stdout.rpartition(b"\n")
    with open(os.path.join(RANGE_ROOT[0], "files", os.path.basename(path)), "rb") as f:
        f.seek(first)
        expected = f.read(65536)
    if code != b"206" or body != expected:
        fail("%s: range %d-%d of %s: status %s, %d bytes, %s" % (
            target.name, first, first + 65535, path, code.decode(errors="replace"), len(body),
            "same bytes" if body == expected else "other bytes"))


RANGE_ROOT = [None]


def check_targets(web, zips):
    def ratio(results, workload, metric, a, b):
        x, y = results.median(workload, metric, a), results.median(workload, metric, b)
        return x / y if x is not None and y else None

    checks = []
    for c in (50, 256):
        w = "keep-alive 1KiB c%d" % c
        checks.append(("%s rate >= 1.0x nginx" % w, ratio(web, w, "req/s", "marlox", "nginx"), 1.0, True))
        checks.append(("%s CPU/req <= nginx" % w, ratio(web, w, "CPU s/100k req", "marlox", "nginx"), 1.0, False))
    checks.append(("close 1KiB rate >= 0.9x nginx",
                   ratio(web, "close 1KiB c50", "req/s", "marlox", "nginx"), 0.9, True))
    w = "range 64KiB of 1GiB c50"
    checks.append(("%s rate >= 1.0x nginx" % w, ratio(web, w, "req/s", "marlox", "nginx"), 1.0, True))
    checks.append(("%s CPU/req <= nginx" % w, ratio(web, w, "CPU s/100k req", "marlox", "nginx"), 1.0, False))
    checks.append(("1GiB stream >= 0.95x nginx", ratio(web, "1 x 1GiB", "MB/s", "marlox", "nginx"), 0.95, True))
    checks.append(("TLS close 1KiB (handshakes) >= 0.9x nginx",
                   ratio(web, "TLS close 1KiB c50", "req/s", "marlox", "nginx"), 0.9, True))
    checks.append(("TLS keep-alive 1KiB >= 1.0x nginx",
                   ratio(web, "TLS keep-alive 1KiB c50", "req/s", "marlox", "nginx"), 1.0, True))
    checks.append(("TLS 1GiB stream >= 0.9x nginx", ratio(web, "TLS 1 x 1GiB", "MB/s", "marlox", "nginx"), 0.9, True))
    checks.append(("8 x 100MiB CPU/GB <= 1.1x nginx",
                   ratio(web, "8 x 100MiB", "CPU s/GB", "marlox", "nginx"), 1.1, False))
    peak_a = max([v for (w, m), sides in web.rows.items() if m == "peak RSS MiB" and w.endswith("c256")
                  for v in sides.get("marlox", [])] or [0])
    peak_b = max([v for (w, m), sides in web.rows.items() if m == "peak RSS MiB" and w.endswith("c256")
                  for v in sides.get("nginx", [])] or [0])
    log("")
    log("peak RSS under 256 connections: marlox %.1f MiB, nginx %.1f MiB (master + workers)" % (peak_a, peak_b))
    checks.append(("peak RSS c256 <= 2x nginx", peak_a / peak_b if peak_b else None, 2.0, False))
    checks.append(("ZIP big5 >= 0.7x tar", ratio(zips, "ZIP big5", "MB/s", "marlox", "tar"), 0.7, True))
    checks.append(("ZIP small >= 1.5x zip -0", ratio(zips, "ZIP small", "MB/s", "marlox", "zip -0"), 1.5, True))
    log("")
    log("%-36s %8s %8s  %s" % ("target", "ratio", "bound", "result"))
    for name, value, bound, at_least in checks:
        if value is None:
            verdict = "not measured"
        else:
            verdict = "met" if (value >= bound if at_least else value <= bound) else "NOT MET"
        log("%-36s %8s %8s  %s" % (name, "%.2f" % value if value is not None else "-",
                                   ("%s%.2f" % (">=" if at_least else "<=", bound)), verdict))


# ---------------------------------------------------------------------------------------------

def main():
    quick = os.environ.get("BENCH_QUICK", "0") not in ("", "0")
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="build folder holding marlox-server (default: build/)")
    parser.add_argument("--fixtures", default=os.environ.get("BENCH_FIXTURES", "/tmp/marlox-bench"))
    parser.add_argument("--reps", type=int, default=1 if quick else 3)
    parser.add_argument("--seconds", type=int, default=3 if quick else 10)
    parser.add_argument("--only", default="", help="comma-separated workload groups: wrk,range,stream,zip,tls")
    args = parser.parse_args()
    groups = set(args.only.split(",")) if args.only else {"wrk", "range", "stream", "zip", "tls"}

    server = os.path.realpath(os.path.join(args.build, "marlox-server"))
    if not os.access(server, os.X_OK):
        sys.exit("no marlox-server in %s (build it first: cmake --build %s)" % (args.build, args.build))
    root = os.path.realpath(args.fixtures)
    if root == REPO or root.startswith(REPO + os.sep):
        sys.exit("the fixture tree must be outside the repository")
    make_fixtures(root)
    log("warming the page cache ...")
    warm_cache(root)
    small_bytes = tree_bytes(os.path.join(root, "small"))
    big5_bytes = tree_bytes(os.path.join(root, "big5"))

    work = tempfile.mkdtemp(prefix="marlox-bench-")
    marlox = nginx = None
    try:
        marlox = start_marlox(server, root, work)
        nginx = start_nginx(root, work, marlox.certificate)
        sides = [marlox, nginx]
        log("server %s (pid %d), nginx (pid %d, workers %s); %d repetition(s) of %d s; nproc %d" % (
            server, marlox.process.pid, nginx.process.pid, children_of(nginx.process.pid), args.reps,
            args.seconds, os.cpu_count()))
        log("load average at start: %s" % load_average())

        # Both serve the same bytes.
        for name, size in FILES.items():
            for side in sides:
                result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                         side.url("/Bench/files/" + name)], capture_output=True, text=True,
                                        timeout=120)
                if result.stdout.split() != ["200", str(size)]:
                    fail("%s: GET /Bench/files/%s: %s %s" % (side.name, name, result.stdout, result.stderr))
                if "tls" in groups and size <= 1 << 20:
                    # Over TLS too, each side checked against the one certificate.
                    result = subprocess.run(["curl", "-sS", "--cacert", side.certificate, "-o", "/dev/null", "-w",
                                             "%{http_code} %{size_download}", side.url("/Bench/files/" + name, True)],
                                            capture_output=True, text=True, timeout=120)
                    if result.stdout.split() != ["200", str(size)]:
                        fail("%s: GET https /Bench/files/%s: %s %s" % (side.name, name, result.stdout,
                                                                        result.stderr))
        if FAILURES:
            return 1

        web = Results()
        if "wrk" in groups:
            loads = [("keep-alive 1KiB c50", "1k.bin", 50, False), ("keep-alive 1KiB c256", "1k.bin", 256, False),
                     ("keep-alive 64KiB c50", "64k.bin", 50, False), ("keep-alive 64KiB c256", "64k.bin", 256, False),
                     ("close 1KiB c50", "1k.bin", 50, True)]
            for workload, name, connections, close in loads:
                for rep in range(args.reps):
                    for side in (sides if rep % 2 == 0 else sides[::-1]):
                        web.add(workload, side.name,
                                run_wrk(side, "/Bench/files/" + name, connections, args.seconds, close))
                log("%-26s done (load %s)" % (workload, load_average()))
        if "range" in groups:
            # Random 64 KiB ranges of the 1 GiB file: a player seeking, a download manager's
            # pieces. Both sides must answer 206 with the same bytes first.
            RANGE_ROOT[0] = root
            for side in sides:
                check_range(side, "/Bench/files/1g.bin", FILES["1g.bin"])
            os.environ["RANGE_FILE_SIZE"] = str(FILES["1g.bin"])
            workload = "range 64KiB of 1GiB c50"
            for rep in range(args.reps):
                for side in (sides if rep % 2 == 0 else sides[::-1]):
                    web.add(workload, side.name, run_wrk(side, "/Bench/files/1g.bin", 50, args.seconds,
                                                         script=os.path.join(HERE, "range.lua")))
            log("%-26s done (load %s)" % (workload, load_average()))
        if "stream" in groups:
            # Four rounds of the eight downloads: one round is over in half a second, too short
            # for a steady CPU figure.
            for workload, name, count, rounds in (("1 x 1GiB", "1g.bin", 1, 1), ("8 x 100MiB", "100m.bin", 8, 4)):
                for rep in range(args.reps):
                    for side in (sides if rep % 2 == 0 else sides[::-1]):
                        web.add(workload, side.name,
                                run_downloads(side, "/Bench/files/" + name, count, FILES[name], rounds))
                log("%-26s done (load %s)" % (workload, load_average()))
        if "tls" in groups:
            # The same certificate (ECDSA P-256) on both sides; nginx limited to TLS 1.3, which
            # every client here negotiates with marlox too. wrk with "Connection: close" makes a
            # full handshake per request.
            for workload, name, connections, close in (("TLS keep-alive 1KiB c50", "1k.bin", 50, False),
                                                       ("TLS close 1KiB c50", "1k.bin", 50, True)):
                for rep in range(args.reps):
                    for side in (sides if rep % 2 == 0 else sides[::-1]):
                        web.add(workload, side.name,
                                run_wrk(side, "/Bench/files/" + name, connections, args.seconds, close, tls=True))
                log("%-26s done (load %s)" % (workload, load_average()))
            for rep in range(args.reps):
                for side in (sides if rep % 2 == 0 else sides[::-1]):
                    web.add("TLS 1 x 1GiB", side.name,
                            run_downloads(side, "/Bench/files/1g.bin", 1, FILES["1g.bin"], 1, tls=True))
            log("%-26s done (load %s)" % ("TLS 1 x 1GiB", load_average()))
        if web.order:
            print_table(web, ("marlox", "nginx"))

        zips = Results()
        if "zip" in groups:
            check_zip(marlox, "small", work, SMALL_COUNT)
            check_zip(marlox, "big5", work, BIG5_COUNT)
            for folder, payload in (("small", small_bytes), ("big5", big5_bytes)):
                workload = "ZIP " + folder
                for _ in range(args.reps):
                    zips.add(workload, "marlox", run_zip_server(marlox, folder, payload))
                    zips.add(workload, "tar", run_shell("tar cf - %s | cat > /dev/null" % folder, root, payload))
                    zips.add(workload, "zip -0", run_shell("zip -q -0 -r - %s | cat > /dev/null" % folder, root,
                                                           payload))
                log("%-26s done (load %s)" % (workload, load_average()))
            log("")
            log("ZIP rates are payload bytes (the files' contents: small %d, big5 %d) per second of wall time"
                % (small_bytes, big5_bytes))
            print_table(zips, ("marlox", "tar"))
            print_table(zips, ("marlox", "zip -0"))
        check_targets(web, zips)
        log("")
        log("load average at end: %s" % load_average())
    finally:
        for target, sig in ((marlox, signal.SIGTERM), (nginx, signal.SIGQUIT)):
            if target is not None:
                stop(target, sig)
        shutil.rmtree(work, ignore_errors=True)

    if FAILURES:
        log("%d failure(s):" % len(FAILURES))
        for text in FAILURES:
            log("  " + text)
        return 1
    log("no failed request")
    return 0


if __name__ == "__main__":
    sys.exit(main())
