"""The benchmark driver; started by bench/run.sh inside a private network namespace (loopback
only). See bench/README.md for the options, what each workload measures and how.

Two modes:
- side by side (the default): marlox-server against nginx on the same files, the ZIP download
  against tar and zip -0, and, when asked, the bench programs of the engine and of CHTTP against
  nginx; then the targets with their verdicts;
- --compare BUILD BUILD ...: the same workloads against several marlox builds, interleaved, each
  measurement on a freshly started server; medians and paired differences against the first.

Every step is bounded in time. Exit code: 0 when every request succeeded, 1 when any request
failed (wrk's non-2xx/3xx answers or socket errors, a short or failed download, a ZIP that
`unzip -t` rejects), 2 when a server could not be started or the set-up failed.
"""

import argparse
import html
import json
import os
import re
import resource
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
# The driver writes nothing into the repository, not even the harness's byte code.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
from marlox_harness import config_text, user_section  # noqa: E402

MIB = 1 << 20
FILES = {"1k.bin": 1024, "64k.bin": 64 * 1024, "1m.bin": MIB, "100m.bin": 100 * MIB, "1g.bin": 1024 * MIB}
SMALL_COUNT = 2000
BIG5_COUNT = 5
# The listing workload's folder: LISTING_COUNT files of a few bytes, listed whole by both sides.
LISTING_FOLDER = "list5000"
LISTING_COUNT = 5000
# 10 000 keep-alive connections at once: the servers and wrk run with MANY_DESCRIPTORS open
# descriptors (soft and hard), nginx with room for all of them and more in each worker (one
# worker may take most of them).
MANY_CONNECTIONS = 10000
MANY_DESCRIPTORS = 65536
# Cookie-less requests, one connection each, after which the RSS of both sides is compared; the
# run stops at this count or at --long-seconds, whichever comes first.
COOKIELESS_REQUESTS = 2000000
SERVER_PORT = 3334
NGINX_PORT = 8080
NGINX_TLS_PORT = 8443  # marlox serves TLS on its one port
# nginx with as many worker processes as marlox-server has worker threads (net/CNetwork.h,
# kWorkerCount): the fair peer, against which the targets are judged.
NGINX_WORKERS = 4
# nginx as a user would run it (worker_processes auto: one per core), for the record.
NGINX_AUTO_PORT = 8082
NGINX_AUTO_TLS_PORT = 8445
# Caddy 2 (file_server, browse for the listing), the file server with a browse page and
# automatic HTTPS that a user picks instead; HTTP/1.1 only, as wrk and the others speak.
CADDY_PORT = 8081
CADDY_TLS_PORT = 8444
PEERS = ("nginx", "nginx auto", "caddy")
# The single 1 GiB stream: this many downloads, one at a time, interleaved between the servers;
# judged on the median and the 10th percentile of the per-pair ratios.
SINGLE_STREAMS = 30
SINGLE_STREAM = "1 x 1GiB single"
ENGINE_PROGRAM = os.path.join("bench", "engine", "engine_bench_server")
HTTP_PROGRAM = os.path.join("bench", "http", "http_bench_server")
ENGINE_ANSWER = b"Hello, world!"  # the engine program's fixed body, served by nginx as /hello.txt
# Workload groups in the order they run; the default set is the side-by-side run of marlox and
# nginx, the bench programs (engine, http) run when named.
# conns and cookieless start a server pair of their own for each measurement (raised descriptor
# limits, or a fresh memory figure): they come last, once the shared pair has been stopped.
GROUPS = ("wrk", "range", "stream", "tls", "zip", "listing", "engine", "http", "conns", "cookieless")
DEFAULT_GROUPS = ("wrk", "range", "stream", "tls", "zip", "listing", "conns", "cookieless")
WEB_GROUPS = ("wrk", "range", "stream", "tls", "listing")
OWN_SERVER_GROUPS = ("conns", "cookieless")
FAILURES = []


class SetupError(Exception):
    """A server that does not start or a missing program: the run stops with exit code 2."""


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
    listing = os.path.join(root, LISTING_FOLDER)
    if sorted(os.listdir(listing) if os.path.isdir(listing) else []) != listing_names():
        # Written beside it and renamed: a folder of that name is always complete. No marker file
        # inside, as both sides list every file.
        log("fixtures: writing %d files in %s" % (LISTING_COUNT, listing))
        part = listing + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        for i, name in enumerate(listing_names()):
            with open(os.path.join(part, name), "wb") as out:
                out.write(b"x" * (i % 97))
        shutil.rmtree(listing, ignore_errors=True)
        os.rename(part, listing)


def listing_names():
    """The names of the listing folder's files, sorted."""
    return ["n%04d.txt" % i for i in range(LISTING_COUNT)]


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
    """One running server: its name, port, URL prefix, the processes whose CPU time and memory
    count, and how it stops."""

    def __init__(self, name, port, process, tls_port=None, certificate=None, stop_signal=signal.SIGTERM,
                 output=None, work=None, kind=None):
        self.name = name
        self.kind = kind or name  # "marlox", "nginx", "caddy", or a bench program's name
        self.port = port
        self.process = process
        self.tls_port = tls_port or port
        self.certificate = certificate
        self.stop_signal = stop_signal
        self.output = output  # the file holding its standard output, reported at stop
        self.work = work  # a folder of its own, removed at stop

    def pids(self):
        pid = self.process.pid
        return [pid] + (children_of(pid) if self.kind == "nginx" else [])

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(p) for p in self.pids())

    def rss_kib(self):
        return sum(proc_rss_kib(p) for p in self.pids())

    def url(self, path, tls=False):
        if tls:
            return "https://127.0.0.1:%d%s" % (self.tls_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=25)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.output:
            # The bench programs print "port N" and nothing else unless something went wrong.
            with open(self.output, errors="replace") as f:
                reports = [line.rstrip() for line in f if line.strip() and not line.startswith("port ")]
            if reports:
                log("%s reports:\n  %s" % (self.name, "\n  ".join(reports)))
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)


def descriptor_limit(limit):
    """A preexec_fn that gives the child limit open descriptors (soft and hard), or None to leave
    the inherited limit. Raising the hard limit needs CAP_SYS_RESOURCE, which a container may
    withhold even from root: the child then gets the hard limit it has (see open_files)."""
    if limit is None:
        return None

    def raise_limit():
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        except (ValueError, OSError):
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return raise_limit


def open_files(pid):
    """The soft descriptor limit of a process ("Max open files" of /proc/PID/limits), 0 if unknown."""
    try:
        with open("/proc/%d/limits" % pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def start_marlox(server, root, work, name="marlox", descriptors=None):
    """marlox-server in work; with descriptors, under that descriptor limit (it derives its global
    connection cap from it)."""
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
                               stderr=subprocess.STDOUT, preexec_fn=descriptor_limit(descriptors))
    if not wait_port(SERVER_PORT, process):
        process.kill()
        process.wait()
        raise SetupError("%s did not start; its output:\n%s" % (
            server, open(os.path.join(work, "server.out"), errors="replace").read()))
    # The certificate it generated at start: nginx serves the same one.
    certificate = os.path.join(work, "marlox-cert.pem")
    deadline = time.monotonic() + 10
    while not os.path.exists(certificate) and time.monotonic() < deadline:
        time.sleep(0.05)
    return Target(name, SERVER_PORT, process, certificate=certificate)


def start_nginx(root, work, certificate=None, connections=4096, descriptors=None, workers=NGINX_WORKERS,
                name="nginx", port=NGINX_PORT, tls_port=NGINX_TLS_PORT):
    """nginx on port: /Bench/ is the fixture tree (the listing folder with a JSON autoindex),
    everything else the folder static/ of work (the engine program's answer, CHTTP's page); with a
    certificate, the same on tls_port over TLS 1.3. connections: per worker; descriptors: the
    workers' descriptor limit; workers: worker_processes (a count or "auto")."""
    static = os.path.join(work, "static")
    os.makedirs(static, exist_ok=True)
    # The workers run as an unprivileged user: they must be able to reach static/ (mkdtemp makes
    # the folders above it private).
    for folder in (os.path.dirname(work), work, static):
        os.chmod(folder, 0o755)
    with open(os.path.join(static, "hello.txt"), "wb") as out:
        out.write(ENGINE_ANSWER)
    tls = ""
    if certificate:
        tls = """
  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    ssl_session_tickets on;
    location /Bench/ {{ alias {root}/; }}
  }}""".format(tls_port=tls_port, certificate=certificate, root=root,
               key=os.path.join(os.path.dirname(certificate), "marlox-key.pem"))
    conf = os.path.join(work, "nginx.conf")
    rlimit = "worker_rlimit_nofile %d;\n" % descriptors if descriptors else ""
    # Its default backlog is 511; marlox-server listens with SOMAXCONN (4096 here).
    backlog = " backlog=4096" if connections > 4096 else ""
    with open(conf, "w") as out:
        out.write("""worker_processes {workers};
{rlimit}daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections {connections}; }}
http {{
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}{backlog};
    root {static};
    location /Bench/ {{ alias {root}/; }}
    location /Bench/{listing}/ {{ alias {root}/{listing}/; autoindex on; autoindex_format json; }}
  }}{tls}
}}
""".format(work=work, port=port, root=root, static=static, tls=tls, rlimit=rlimit, backlog=backlog,
           connections=connections, listing=LISTING_FOLDER, workers=workers))
    process = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                               preexec_fn=descriptor_limit(descriptors))
    if not wait_port(port, process):
        process.kill()
        process.wait()
        raise SetupError("%s did not start: %s" % (name, open(os.path.join(work, "error.log"), errors="replace").read()))
    expected = os.cpu_count() if workers == "auto" else workers
    deadline = time.monotonic() + 5
    while len(children_of(process.pid)) < expected and time.monotonic() < deadline:
        time.sleep(0.05)
    return Target(name, port, process, tls_port=tls_port, certificate=certificate, stop_signal=signal.SIGQUIT,
                  kind="nginx")


def start_caddy(root, work, certificate=None):
    """Caddy on CADDY_PORT: /Bench/ is the fixture tree (file_server with browse, whose listing is
    JSON when asked with Accept: application/json); with a certificate, the same files on
    CADDY_TLS_PORT over TLS 1.3 with it. No administration endpoint, no automatic HTTPS, no
    access log, HTTP/1.1 only; its state stays in work."""
    tls = ""
    if certificate:
        tls = """
https://127.0.0.1:{tls_port} {{
  tls {certificate} {key} {{
    protocols tls1.3
  }}
  handle_path /Bench/* {{
    root * {root}
    file_server
  }}
}}""".format(tls_port=CADDY_TLS_PORT, certificate=certificate, root=root,
               key=os.path.join(os.path.dirname(certificate), "marlox-key.pem"))
    conf = os.path.join(work, "Caddyfile")
    with open(conf, "w") as out:
        out.write("""{{
  admin off
  auto_https off
  storage file_system {work}/data
  servers {{
    protocols h1
  }}
}}
http://127.0.0.1:{port} {{
  handle_path /Bench/* {{
    root * {root}
    file_server browse
  }}
}}{tls}
""".format(work=work, port=CADDY_PORT, root=root, tls=tls))
    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    log_file = os.path.join(work, "caddy.log")
    with open(log_file, "wb") as output:
        process = subprocess.Popen(["caddy", "run", "--config", conf, "--adapter", "caddyfile"], cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    if not wait_port(CADDY_PORT, process) or (certificate and not wait_port(CADDY_TLS_PORT, process)):
        process.kill()
        process.wait()
        raise SetupError("caddy did not start: " + open(log_file, errors="replace").read()[-2000:])
    return Target("caddy", CADDY_PORT, process, tls_port=CADDY_TLS_PORT, certificate=certificate, kind="caddy")


def start_peer(name, root, work, certificate=None, connections=4096, descriptors=None):
    """One of PEERS."""
    if name == "caddy":
        return start_caddy(root, work, certificate)
    if name == "nginx auto":
        return start_nginx(root, work, certificate, connections, descriptors, workers="auto", name=name,
                           port=NGINX_AUTO_PORT, tls_port=NGINX_AUTO_TLS_PORT)
    return start_nginx(root, work, certificate, connections, descriptors)


def start_program(program, name, work, lifetime):
    """A bench program (engine_bench_server, http_bench_server): it listens on a free loopback
    port, prints "port N", and stops by itself after lifetime seconds if nobody stops it."""
    program = os.path.realpath(program)
    if not os.access(program, os.X_OK):
        raise SetupError("no %s (build it first: cmake --build BUILD --target %s)" % (
            program, os.path.basename(program)))
    output = os.path.join(work, name + ".out")
    with open(output, "wb") as out:
        process = subprocess.Popen([program, str(lifetime)], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        with open(output, errors="replace") as f:
            found = re.search(r"^port (\d+)$", f.read(), re.M)
        if found:
            return Target(name, int(found.group(1)), process, output=output)
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    process.wait()
    raise SetupError("%s did not start; its output:\n%s" % (program, open(output, errors="replace").read()))


class Side:
    """One column of the tables: a server started once for the whole run, or, when builds are
    compared (fresh), started for each measurement in a folder of its own and stopped after it,
    so that no build inherits the state another measurement left."""

    def __init__(self, name, start, fresh=False, label=None):
        self.name = name
        self.label = label or name
        self._start = start  # start(work folder) -> Target
        self.fresh = fresh
        self.target = None

    def acquire(self, work):
        if self.target is None:
            folder = tempfile.mkdtemp(prefix=self.name.replace(" ", "_") + "-", dir=work)
            self.target = self._start(folder)
            self.target.work = folder
        return self.target

    def release(self, force=False):
        if self.target is not None and (self.fresh or force):
            target, self.target = self.target, None
            target.stop()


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


LATENCY_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def run_wrk(target, path, connections, seconds, close=False, script=None, tls=False, latency=False,
            descriptors=None, env=None, counted=False, stop_when=None, headers=()):
    """wrk -t2 against path: requests per second, CPU per request and peak RSS of the target;
    with latency, the 50/75/90/99th percentiles of the request latency too; with counted, the
    number of requests and the RSS once wrk has finished. descriptors: wrk's descriptor limit;
    env: added to wrk's environment (the scripts' settings); stop_when: polled every 50 ms, wrk is
    ended (SIGINT: it stops and prints its figures) once it returns true; headers: (name, value)
    pairs sent with every request."""
    args = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "5s"]
    if close:
        args += ["-H", "Connection: close"]
    for name, value in headers:
        args += ["-H", "%s: %s" % (name, value)]
    if script:
        args += ["-s", script]
    if latency:
        args.append("--latency")
    args.append(target.url(path, tls))
    cpu0 = target.cpu_seconds()
    with RssSampler(target) as rss:
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=dict(os.environ, **(env or {})), preexec_fn=descriptor_limit(descriptors))
        try:
            if stop_when is not None:
                deadline = time.monotonic() + seconds + 30
                while process.poll() is None and time.monotonic() < deadline and not stop_when():
                    time.sleep(0.05)
                if process.poll() is None:
                    process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise
        result = subprocess.CompletedProcess(args, process.returncode, out, err)
    cpu = target.cpu_seconds() - cpu0
    end_rss = target.rss_kib()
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
    values = {"req/s": float(rate.group(1)),
              "CPU s/100k req": cpu / requests * 1e5 if requests else float("nan"),
              "peak RSS MiB": rss.peak / 1024.0}
    if counted:
        values["requests"] = requests
        values["RSS at end MiB"] = end_rss / 1024.0
    if latency:
        for percent in ("50", "75", "90", "99"):
            found = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % percent, out, re.M)
            if not found:
                fail("%s: wrk --latency printed no %s%% line: %s" % (target.name, percent, out))
                return None
            values["p%s latency ms" % percent] = float(found.group(1)) * LATENCY_UNITS[found.group(2)]
    return values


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


def get(target, path, tls=False):
    """One GET with curl: (status, body); status 0 when curl failed."""
    args = ["curl", "-sS", "-w", "\n%{http_code}", target.url(path, tls)]
    if tls:
        args[1:1] = ["--cacert", target.certificate]
    result = subprocess.run(args, capture_output=True, timeout=120)
    body, _, code = result.stdout.rpartition(b"\n")
    return (int(code) if result.returncode == 0 and code.isdigit() else 0), body


def check_files(target, tls):
    """Every fixture file comes back whole (the small ones over TLS too, checked against the one
    certificate)."""
    for name, size in FILES.items():
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                 target.url("/Bench/files/" + name)], capture_output=True, text=True, timeout=120)
        if result.stdout.split() != ["200", str(size)]:
            fail("%s: GET /Bench/files/%s: %s %s" % (target.name, name, result.stdout, result.stderr))
        if tls and size <= 1 << 20:
            result = subprocess.run(["curl", "-sS", "--cacert", target.certificate, "-o", "/dev/null", "-w",
                                     "%{http_code} %{size_download}", target.url("/Bench/files/" + name, True)],
                                    capture_output=True, text=True, timeout=120)
            if result.stdout.split() != ["200", str(size)]:
                fail("%s: GET https /Bench/files/%s: %s %s" % (target.name, name, result.stdout, result.stderr))


def check_range(target, root, name):
    """One 64 KiB range of the file must come back as a 206 with exactly those bytes."""
    first = FILES[name] // 3 + 12345
    result = subprocess.run(["curl", "-sS", "-r", "%d-%d" % (first, first + 65535), "-w", "\n%{http_code}",
                             target.url("/Bench/files/" + name)], capture_output=True, timeout=60)
    body, _, code = result.stdout.rpartition(b"\n")
    with open(os.path.join(root, "files", name), "rb") as f:
        f.seek(first)
        expected = f.read(65536)
    if code != b"206" or body != expected:
        fail("%s: range %d-%d of %s: status %s, %d bytes, %s" % (
            target.name, first, first + 65535, name, code.decode(errors="replace"), len(body),
            "same bytes" if body == expected else "other bytes"))


# The request the browse page makes to list a folder (mx-browse.js getFolder, through
# MarloxSoap.envelope): a SOAP GetFolder posted to /.
SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
LISTING_HEADERS = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}


def listing_body(path):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:SOAP-ENC="%s" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns="/mxserver.wsdl">'
            '<SOAP-ENV:Body SOAP-ENV:encodingStyle="%s"><ns:GetFolder><path xsi:type="xsd:string">%s</path>'
            '</ns:GetFolder></SOAP-ENV:Body></SOAP-ENV:Envelope>' % (SOAP_ENC, SOAP_ENC, html.escape(path)))


SOAP_ENTRY = re.compile(r"<entries\b[^>]*>(.*?)</entries>", re.S)
SOAP_NAME = re.compile(r"<name\b[^>]*>([^<]*)</name>")


def soap_listing_names(text):
    """The names of the entries of a GetFolder answer, in its order; None when the answer is not
    a found folder or an entry has no name."""
    if not re.search(r"<found\b[^>]*>1</found>", text):
        return None
    names = []
    for entry in SOAP_ENTRY.findall(text):
        found = SOAP_NAME.search(entry)
        if not found:
            return None
        names.append(html.unescape(found.group(1)))
    return names


def autoindex_names(text):
    """The names in nginx's JSON autoindex (a list of objects with name, type, mtime and, for
    files, size) or Caddy's JSON browse listing (objects with name, size, url, mod_time, ...), in
    its order; None when the text is not such a list."""
    try:
        entries = json.loads(text)
    except ValueError:
        return None
    if not isinstance(entries, list) or not all(isinstance(e, dict) and isinstance(e.get("name"), str)
                                                for e in entries):
        return None
    return [e["name"] for e in entries]


# Caddy's browse answers its listing as JSON when asked so.
CADDY_LISTING_HEADERS = (("Accept", "application/json"),)


def listing_request(target):
    """(path, wrk environment, headers) of the listing request: nginx's autoindex, Caddy's
    browse in JSON, or marlox's GetFolder."""
    if target.kind == "nginx":
        return "/Bench/%s/" % LISTING_FOLDER, {}, ()
    if target.kind == "caddy":
        return "/Bench/%s/" % LISTING_FOLDER, {}, CADDY_LISTING_HEADERS
    return "/", {"LISTING_BODY": listing_body("/Bench/" + LISTING_FOLDER)}, ()


def check_listing(target):
    """Every answer must list every file of the listing folder, and only them."""
    path, env, headers = listing_request(target)
    args = ["curl", "-sS", "-w", "\n%{http_code}", target.url(path)]
    for header in headers:
        args += ["-H", "%s: %s" % header]
    if env:
        args += ["--data-binary", env["LISTING_BODY"]] + sum((["-H", "%s: %s" % h] for h in LISTING_HEADERS.items()),
                                                             [])
    result = subprocess.run(args, capture_output=True, timeout=60)
    body, _, code = result.stdout.rpartition(b"\n")
    text = body.decode("utf-8", errors="replace")
    names = (soap_listing_names if target.kind == "marlox" else autoindex_names)(text)
    if code != b"200" or names is None or sorted(names) != listing_names():
        fail("%s: listing of %s: status %s, %s" % (
            target.name, LISTING_FOLDER, code.decode(errors="replace"),
            "%d entries instead of the %d files" % (len(names), LISTING_COUNT) if names is not None
            else "not a listing: " + text[:200]))
    else:
        log("%s: listing of %s: %d entries, %d bytes" % (target.name, LISTING_FOLDER, len(names), len(body)))


def zip_body(folder):
    return "<name>/Bench/%s</name>" % folder


def check_zip(target, folder, work, expected_files):
    """Fetches the archive of folder into a file and has `unzip -t` test it; logs its size."""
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
    else:
        log("%s: ZIP of %s: %d files, archive %d bytes, unzip -t passes" % (
            target.name, folder, len(files), os.path.getsize(out)))
    os.unlink(out)


# Archives per run of each side. One archive of the small folder takes some 60 ms, of which
# curl's own start is 22 ms here and sh's and cat's 9.5: each side makes several archives per
# start of its client (curl with the URL repeated; tar and zip in a shell loop into one cat), so
# that the figure is the time of making archives rather than of starting programs. tar and zip
# still start once per archive, as they must.
ZIP_ROUNDS = {"small": 10, "big5": 1}


def run_zip_server(target, folder, payload):
    rounds = ZIP_ROUNDS[folder]
    args = ["curl", "-sS", "-w", "%{http_code}\n", "--data-binary", zip_body(folder)]
    for _ in range(rounds):
        args += ["-o", "/dev/null", target.url("/?action=download_zip")]
    cpu0 = target.cpu_seconds()
    start = time.monotonic()
    result = subprocess.run(args, capture_output=True, text=True, timeout=300)
    wall = time.monotonic() - start
    cpu = target.cpu_seconds() - cpu0
    if result.returncode != 0 or result.stdout.split() != ["200"] * rounds:
        fail("ZIP of %s: curl exit %d, status %s %s" % (folder, result.returncode, result.stdout, result.stderr))
        return None
    payload *= rounds
    return {"MB/s": payload / wall / 1e6, "s per archive": wall / rounds, "CPU s/GB": cpu / (payload / 1e9)}


def run_shell(command, cwd, payload, rounds=1):
    """command run rounds times in a loop whose output one cat reads."""
    loop = "for i in %s; do %s; done | cat > /dev/null" % (" ".join(["x"] * rounds), command)
    start = time.monotonic()
    result = subprocess.run(["sh", "-c", loop], cwd=cwd, capture_output=True, timeout=300)
    wall = time.monotonic() - start
    if result.returncode != 0:
        fail("%s: exit %d %s" % (command, result.returncode, result.stderr[:200]))
        return None
    return {"MB/s": payload * rounds / wall / 1e6, "s per archive": wall / rounds}


def archive_bytes(command, cwd):
    """The size of what command writes to its standard output (zip -0's archive, tar's stream)."""
    result = subprocess.run(["sh", "-c", command + " | wc -c"], cwd=cwd, capture_output=True, text=True,
                            timeout=300)
    return int(result.stdout.split()[0]) if result.returncode == 0 and result.stdout.split() else 0


# ---------------------------------------------------------------------------------------------
# Tables

class Results:
    def __init__(self):
        self.rows = {}  # (workload, metric) -> {side: {repetition: value}}
        self.order = []

    def add(self, workload, side, values, rep):
        if values is None:
            return
        for metric, value in values.items():
            key = (workload, metric)
            if key not in self.rows:
                self.rows[key] = {}
                self.order.append(key)
            self.rows[key].setdefault(side, {})[rep] = value

    def values(self, workload, metric, side):
        return list(self.rows.get((workload, metric), {}).get(side, {}).values())

    def median(self, workload, metric, side):
        values = self.values(workload, metric, side)
        return statistics.median(values) if values else None

    def pairs(self, workload, metric, a, b):
        """(a, b) of every repetition both sides measured."""
        sides = self.rows.get((workload, metric), {})
        first, second = sides.get(a, {}), sides.get(b, {})
        return [(first[rep], second[rep]) for rep in sorted(first) if rep in second]


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 1000:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    return "%.3f" % value


def runs_text(results, workload, metric, sides):
    values = results.rows[(workload, metric)]
    return " ".join("%s=[%s]" % (side, ", ".join(fmt(v) for v in values[side].values()))
                    for side in sides if side in values)


def print_table(results, columns):
    log("")
    log("%-26s %-15s %12s %12s %8s   %s" % ("workload", "metric", columns[0], columns[1], "ratio", "runs"))
    for workload, metric in results.order:
        a = results.median(workload, metric, columns[0])
        b = results.median(workload, metric, columns[1])
        if a is None and b is None:
            continue
        ratio = a / b if a is not None and b else None
        log("%-26s %-15s %12s %12s %8s   %s" % (workload, metric, fmt(a), fmt(b),
                                               "%.2f" % ratio if ratio is not None else "-",
                                               runs_text(results, workload, metric, results.rows[(workload, metric)])))


def print_comparison(results, base, other):
    """Medians of two builds, the ratio of the medians, and the paired figures: the median over
    the repetitions of other - base and of other / base, each repetition measuring both builds
    one after the other (the load of the machine drifts less within a pair than across the run)."""
    log("")
    log("%-26s %-15s %12s %12s %8s %12s %10s   %s" % ("workload", "metric", base, other, "%s/%s" % (other, base),
                                                     "paired %s-%s" % (other, base),
                                                     "paired %s/%s" % (other, base), "runs"))
    for workload, metric in results.order:
        a = results.median(workload, metric, base)
        b = results.median(workload, metric, other)
        if a is None and b is None:
            continue
        pairs = results.pairs(workload, metric, base, other)
        diff = statistics.median(y - x for x, y in pairs) if pairs else None
        ratios = [y / x for x, y in pairs if x]
        paired = statistics.median(ratios) if ratios else None
        log("%-26s %-15s %12s %12s %8s %12s %10s   %s" % (
            workload, metric, fmt(a), fmt(b), "%.3f" % (b / a) if a and b is not None else "-",
            ("%+.4g" % diff) if diff is not None else "-", "%.3f" % paired if paired is not None else "-",
            runs_text(results, workload, metric, (base, other))))


def single_stream_ratios(web, peer):
    """The ratios marlox / peer of the single 1 GiB stream, one per pair of downloads made one
    after the other: (median, 10th percentile), or (None, None) without enough pairs."""
    ratios = sorted(x / y for x, y in web.pairs(SINGLE_STREAM, "MB/s", "marlox", peer) if y)
    if len(ratios) < 2:
        return None, None
    return statistics.median(ratios), statistics.quantiles(ratios, n=10, method="inclusive")[0]


def check_targets(web, zips, peer="nginx"):
    """The targets against the fair nginx (4 workers), their verdicts printed; against another
    peer the same table is printed for the record."""
    def ratio(results, workload, metric, a, b):
        x, y = results.median(workload, metric, a), results.median(workload, metric, b)
        return x / y if x is not None and y else None

    def rate_and_cpu(label, workload, bound):
        checks.append(("%s rate >= %.1fx %s" % (label, bound, peer), ratio(web, workload, "req/s", "marlox", peer),
                       bound, True))
        checks.append(("%s CPU/req <= %s" % (label, peer), ratio(web, workload, "CPU s/100k req", "marlox", peer),
                       1.0, False))

    checks = []  # (name, value, bound, at least)
    for size in ("1KiB", "64KiB"):
        for c in (50, 256):
            w = "keep-alive %s c%d" % (size, c)
            rate_and_cpu(w, w, 1.0)
    rate_and_cpu("close 1KiB", "close 1KiB c50", 1.0)
    w = "cookie-less 2M close 1KiB"
    checks.append(("RSS after cookie-less <= 2x %s" % peer, ratio(web, w, "RSS at end MiB", "marlox", peer), 2.0,
                   False))
    checks.append(("1GiB stream >= 0.98x %s" % peer, ratio(web, "1 x 1GiB", "MB/s", "marlox", peer), 0.98, True))
    median, tenth = single_stream_ratios(web, peer)
    checks.append(("single 1GiB median ratio >= 1.0x %s" % peer, median, 1.0, True))
    checks.append(("single 1GiB 10th pct ratio >= 0.95x %s" % peer, tenth, 0.95, True))
    checks.append(("8 x 100MiB CPU/GB <= 1.0x %s" % peer,
                   ratio(web, "8 x 100MiB", "CPU s/GB", "marlox", peer), 1.0, False))
    if peer == "nginx":
        checks.append(("ZIP small >= 1.0x tar", ratio(zips, "ZIP small", "MB/s", "marlox", "tar"), 1.0, True))
    w = "10k keep-alive 1KiB"
    checks.append(("10k conns rate >= 1.0x %s" % peer, ratio(web, w, "req/s", "marlox", peer), 1.0, True))
    checks.append(("10k conns peak RSS <= %s" % peer, ratio(web, w, "peak RSS MiB", "marlox", peer), 1.0, False))
    # The time of a listing is the inverse of the rate: the peer's rate over marlox's.
    checks.append(("listing 5000 time <= 2x %s" % peer, ratio(web, "listing 5000 c4", "req/s", peer, "marlox"), 2.0,
                   False))
    checks.append(("TLS close 1KiB (handshakes) >= 0.9x %s" % peer,
                   ratio(web, "TLS close 1KiB c50", "req/s", "marlox", peer), 0.9, True))
    checks.append(("TLS keep-alive 1KiB >= 1.0x %s" % peer,
                   ratio(web, "TLS keep-alive 1KiB c50", "req/s", "marlox", peer), 1.0, True))
    checks.append(("TLS 1GiB stream >= 0.9x %s" % peer, ratio(web, "TLS 1 x 1GiB", "MB/s", "marlox", peer), 0.9,
                   True))
    log("")
    log("%-46s %8s %8s  %s" % ("target" if peer == "nginx" else "against %s, for the record" % peer, "value", "bound",
                               "result"))
    for name, value, bound, at_least in checks:
        if value is None or bound is None:
            verdict = "not measured"
        else:
            verdict = "met" if (value >= bound if at_least else value <= bound) else "NOT MET"
        log("%-46s %8s %8s  %s" % (name, "%.2f" % value if value is not None else "-",
                                   "%s%.2f" % (">=" if at_least else "<=", bound) if bound is not None else "-",
                                   verdict))


# ---------------------------------------------------------------------------------------------
# Workloads

class Workload:
    """One row group of a table: measure(target) gives its figures; check(target) runs once per
    started server before the first measurement (a request whose answer must be right); warm(target)
    runs before each measurement on a freshly started server (compared builds), its figures dropped."""

    def __init__(self, group, name, measure, warm=None, check=None, reps=None):
        self.group = group
        self.name = name
        self.measure = measure
        self.warm = warm
        self.check = check
        self.reps = reps  # None: --reps


def check_many(target, answer):
    """The 1 KiB file comes back whole; logs the descriptor limit the server runs with (wrk's
    errors tell whether it was enough for every connection)."""
    check_answer(target, "/Bench/files/1k.bin", answer)
    limits = ["%d" % open_files(pid) for pid in target.pids()]
    log("%s: descriptor limit %s (asked %d) for %d connections" % (
        target.name, "/".join(limits), MANY_DESCRIPTORS, MANY_CONNECTIONS))


def run_cookieless(target, seconds, work):
    """COOKIELESS_REQUESTS requests of the 1 KiB file, a new connection each, none with a cookie,
    bounded by seconds; the figures of run_wrk with the count and the RSS once it ended."""
    done = tempfile.mkdtemp(prefix="count-", dir=work)
    marks = [os.path.join(done, "thread%d" % n) for n in (1, 2)]  # count.lua's files, wrk -t2
    values = run_wrk(target, "/Bench/files/1k.bin", 50, seconds, close=True, script=os.path.join(HERE, "count.lua"),
                     env={"COUNT_LIMIT": str(COOKIELESS_REQUESTS), "COUNT_THREADS": "2",
                          "COUNT_DONE": os.path.join(done, "thread")},
                     counted=True, stop_when=lambda: all(os.path.exists(m) for m in marks))
    shutil.rmtree(done, ignore_errors=True)
    if values is not None:
        if values["requests"] >= COOKIELESS_REQUESTS:
            log("%s: cookie-less: stopped at %d requests (the count reached)" % (target.name, values["requests"]))
        else:
            log("%s: cookie-less: stopped by the time bound of %d s at %d requests" % (
                target.name, seconds, values["requests"]))
    return values


def workloads(groups, seconds, root, work, sizes, page, long_seconds):
    """The workloads of the groups asked for, in the order they run. sizes: the payload bytes of
    the ZIP folders; page: the answer nginx and CHTTP must give to /page (None: any);
    long_seconds: the time bound of the cookie-less run."""
    found = []
    if "wrk" in groups:
        for name, file, connections, close in (
                ("keep-alive 1KiB c50", "1k.bin", 50, False), ("keep-alive 1KiB c256", "1k.bin", 256, False),
                ("keep-alive 64KiB c50", "64k.bin", 50, False), ("keep-alive 64KiB c256", "64k.bin", 256, False),
                ("close 1KiB c50", "1k.bin", 50, True)):
            path = "/Bench/files/" + file
            found.append(Workload(
                "wrk", name, lambda t, p=path, c=connections, k=close: run_wrk(t, p, c, seconds, k),
                warm=lambda t, p=path, c=connections, k=close: run_wrk(t, p, c, 1, k)))
    if "range" in groups:
        # Random 64 KiB ranges of the 1 GiB file: a player seeking, a download manager's pieces.
        # Each side must first answer one such range with a 206 and the file's bytes.
        os.environ["RANGE_FILE_SIZE"] = str(FILES["1g.bin"])
        # The script is bound when the lambdas are made: they run after every group is listed.
        range_script = os.path.join(HERE, "range.lua")
        found.append(Workload(
            "range", "range 64KiB of 1GiB c50",
            lambda t, s=range_script: run_wrk(t, "/Bench/files/1g.bin", 50, seconds, script=s),
            warm=lambda t, s=range_script: run_wrk(t, "/Bench/files/1g.bin", 50, 1, script=s),
            check=lambda t: check_range(t, root, "1g.bin")))
    if "stream" in groups:
        # Four rounds of each: one round is over in half a second, too short for a steady CPU
        # figure, and a single 1 GiB download on this loopback varies by 20-40 % from one run to
        # the next on either server (measured: ten runs each, pinned or not), which one round a
        # repetition left in the spread.
        for name, file, count, rounds in (("1 x 1GiB", "1g.bin", 1, 4), ("8 x 100MiB", "100m.bin", 8, 4)):
            path = "/Bench/files/" + file
            found.append(Workload(
                "stream", name, lambda t, p=path, n=count, r=rounds, s=FILES[file]: run_downloads(t, p, n, s, r),
                warm=lambda t, p=path, s=FILES[file]: run_downloads(t, p, 1, s)))
        # The single stream judged on many downloads: one at a time, the servers taking turns
        # (the order reversed every other turn), so that each pair of downloads ran under the same
        # conditions; which core each server's thread lands on decides more than the server.
        found.append(Workload(
            "stream", SINGLE_STREAM, lambda t: run_downloads(t, "/Bench/files/1g.bin", 1, FILES["1g.bin"]),
            warm=lambda t: run_downloads(t, "/Bench/files/1m.bin", 1, FILES["1m.bin"]), reps=SINGLE_STREAMS))
    if "tls" in groups:
        # The same certificate (ECDSA P-256) on both sides; nginx limited to TLS 1.3, which every
        # client here negotiates with marlox too. wrk with "Connection: close" makes a full
        # handshake per request.
        for name, connections, close in (("TLS keep-alive 1KiB c50", 50, False), ("TLS close 1KiB c50", 50, True)):
            found.append(Workload(
                "tls", name,
                lambda t, c=connections, k=close: run_wrk(t, "/Bench/files/1k.bin", c, seconds, k, tls=True),
                warm=lambda t, c=connections, k=close: run_wrk(t, "/Bench/files/1k.bin", c, 1, k, tls=True)))
        found.append(Workload(
            "tls", "TLS 1 x 1GiB", lambda t: run_downloads(t, "/Bench/files/1g.bin", 1, FILES["1g.bin"], tls=True),
            warm=lambda t: run_downloads(t, "/Bench/files/1m.bin", 1, FILES["1m.bin"], tls=True)))
    if "zip" in groups:
        # Fetching and testing the archive first is also the warm-up.
        for folder, count in (("small", SMALL_COUNT), ("big5", BIG5_COUNT)):
            found.append(Workload(
                "zip", "ZIP " + folder, lambda t, f=folder: run_zip_server(t, f, sizes[f]),
                check=lambda t, f=folder, n=count: check_zip(t, f, work, n)))
    if "listing" in groups:
        # A few keep-alive connections, each asking for the whole listing again and again.
        listing_script = os.path.join(HERE, "listing.lua")

        def listing(t, s):
            path, env, headers = listing_request(t)
            return run_wrk(t, path, 4, s, script=listing_script if env else None, env=env, headers=headers)

        found.append(Workload("listing", "listing 5000 c4", lambda t: listing(t, seconds),
                              warm=lambda t: listing(t, 1), check=check_listing))
    if "engine" in groups:
        for connections in (50, 256):
            found.append(Workload(
                "engine", "engine 13B c%d" % connections,
                lambda t, c=connections: run_wrk(t, "/hello.txt", c, seconds),
                warm=lambda t, c=connections: run_wrk(t, "/hello.txt", c, 1),
                check=lambda t: check_answer(t, "/hello.txt", ENGINE_ANSWER)))
    if "http" in groups:
        for connections in (50, 256):
            found.append(Workload(
                "http", "CHTTP page c%d" % connections,
                lambda t, c=connections: run_wrk(t, "/page", c, seconds, latency=True),
                warm=lambda t, c=connections: run_wrk(t, "/page", c, 1),
                check=lambda t: check_answer(t, "/page", page)))
    one_kib = os.path.join(root, "files", "1k.bin")
    if "conns" in groups:
        # Connecting 10 000 clients takes a while on a loaded machine: a warm-up of 2 s.
        def many(t, s):
            return run_wrk(t, "/Bench/files/1k.bin", MANY_CONNECTIONS, s, descriptors=MANY_DESCRIPTORS)

        found.append(Workload("conns", "10k keep-alive 1KiB", lambda t: many(t, seconds), warm=lambda t: many(t, 2),
                              check=lambda t: check_many(t, open(one_kib, "rb").read())))
    if "cookieless" in groups:
        # Once on each side, on a server started for it: the RSS it ends with is what counts.
        found.append(Workload("cookieless", "cookie-less 2M close 1KiB", lambda t: run_cookieless(t, long_seconds, work),
                              check=lambda t: check_answer(t, "/Bench/files/1k.bin", open(one_kib, "rb").read()),
                              reps=1))
    return found


def check_answer(target, path, expected):
    """A 200 with the expected body (with expected None, any body that is not empty)."""
    status, body = get(target, path)
    if status != 200 or not body or (expected is not None and body != expected):
        fail("%s: GET %s: status %d, %d bytes%s" % (
            target.name, path, status, len(body),
            ", not the expected body" if expected is not None and body != expected else ""))


def run_workload(results, workload, sides, reps, work):
    """reps repetitions of the workload (its own count if it has one) on every side, interleaved:
    the order of the sides is reversed every other repetition (A B, B A, ...), so that a drift of
    the machine's load weighs on every side alike."""
    checked = set()
    for rep in range(workload.reps or reps):
        for side in (sides if rep % 2 == 0 else sides[::-1]):
            target = side.acquire(work)
            try:
                if workload.check and (side.fresh or side.name not in checked):
                    workload.check(target)
                    checked.add(side.name)
                if side.fresh and workload.warm:
                    workload.warm(target)
                results.add(workload.name, side.name, workload.measure(target), rep)
            finally:
                side.release()
    log("%-26s done (load %s)" % (workload.name, load_average()))


# ---------------------------------------------------------------------------------------------

def parse_arguments():
    quick = os.environ.get("BENCH_QUICK", "0") not in ("", "0")
    parser = argparse.ArgumentParser(description="Benchmarks of marlox-server (see bench/README.md).")
    parser.add_argument("--build", default=os.path.join(REPO, "build"),
                        help="build folder holding marlox-server and the bench programs (default: build/)")
    parser.add_argument("--compare", nargs="+", metavar="BUILD",
                        help="compare these build folders (two or more; the first is the base) on the same "
                             "workloads instead of marlox against nginx")
    parser.add_argument("--fixtures", default=os.environ.get("BENCH_FIXTURES", "/tmp/marlox-bench"))
    # Five: on a virtual machine, runs of one build differ by up to a tenth, and the median of
    # three decided verdicts within a few percent by chance.
    parser.add_argument("--reps", type=int, default=1 if quick else 5)
    parser.add_argument("--seconds", type=int, default=3 if quick else 10)
    parser.add_argument("--long-seconds", type=int, default=30 if quick else 180,
                        help="time bound of the cookie-less run on each side (default 180, quick: 30)")
    parser.add_argument("--only", default="",
                        help="comma-separated workload groups: %s (default: %s)" % (
                            ",".join(GROUPS), ",".join(DEFAULT_GROUPS)))
    parser.add_argument("--peers", default=",".join(PEERS),
                        help="comma-separated peers run beside marlox-server: %s (default: all; the targets are "
                             "judged against nginx, which always runs)" % ", ".join(PEERS))
    parser.add_argument("--match", default="",
                        help="comma-separated pieces of workload names: only the workloads whose name holds "
                             "one of them (e.g. 'keep-alive 1KiB c50')")
    args = parser.parse_args()
    groups = [g for g in args.only.split(",") if g] if args.only else list(DEFAULT_GROUPS)
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        parser.error("unknown workload group(s): %s (known: %s)" % (", ".join(unknown), ", ".join(GROUPS)))
    args.groups = [g for g in GROUPS if g in groups]
    peers = [p for p in args.peers.split(",") if p]
    unknown = [p for p in peers if p not in PEERS]
    if unknown:
        parser.error("unknown peer(s): %s (known: %s)" % (", ".join(unknown), ", ".join(PEERS)))
    args.peers = ["nginx"] + [p for p in PEERS if p in peers and p != "nginx"]
    if args.compare is not None and len(args.compare) < 2:
        parser.error("--compare needs two build folders or more")
    if args.reps < 1 or args.seconds < 1 or args.long_seconds < 1:
        parser.error("--reps, --seconds and --long-seconds must be at least 1")
    return args


def marlox_server(build):
    server = os.path.realpath(os.path.join(build, "marlox-server"))
    if not os.access(server, os.X_OK):
        raise SetupError("no marlox-server in %s (build it first: cmake --build %s)" % (build, build))
    return server


def main():
    args = parse_arguments()
    groups = args.groups
    compare = args.compare
    needs_marlox = any(g in groups for g in WEB_GROUPS + ("zip",) + OWN_SERVER_GROUPS)
    lifetime = int(os.environ.get("BENCH_TIMEOUT", "3600"))
    root = os.path.realpath(args.fixtures)
    work = tempfile.mkdtemp(prefix="marlox-bench-")
    sides = {}  # kind ("marlox", "engine", "http", "nginx") -> [Side]
    own_sides = {}  # group of OWN_SERVER_GROUPS -> [Side]
    try:
        # The servers: in the side-by-side mode each starts once and serves the whole run; compared
        # builds start afresh for every measurement.
        builds = compare or [args.build]
        names = [chr(ord("A") + i) for i in range(len(builds))] if compare else None
        for kind, program in (("marlox", None), ("engine", ENGINE_PROGRAM), ("http", HTTP_PROGRAM)):
            if (kind == "marlox" and not needs_marlox) or (kind != "marlox" and kind not in groups):
                continue
            sides[kind] = []
            for i, build in enumerate(builds):
                name = names[i] if compare else {"marlox": "marlox", "engine": "engine", "http": "CHTTP"}[kind]
                if kind == "marlox":
                    start = (lambda folder, s=marlox_server(build), n=name: start_marlox(s, root, folder, n))
                else:
                    start = (lambda folder, p=os.path.join(build, program), n=name:
                             start_program(p, n, folder, lifetime))
                sides[kind].append(Side(name, start, fresh=bool(compare)))
        # conns and cookieless: a server pair started for each measurement (on the same ports, once
        # the shared pair has stopped); for conns with the raised descriptor limits.
        for group in OWN_SERVER_GROUPS:
            if group not in groups:
                continue
            descriptors = MANY_DESCRIPTORS if group == "conns" else None
            own_sides[group] = [
                Side(names[i] if compare else "marlox",
                     lambda folder, s=marlox_server(build), n=(names[i] if compare else "marlox"), d=descriptors:
                     start_marlox(s, root, folder, n, d), fresh=True)
                for i, build in enumerate(builds)]
            if not compare:
                connections = MANY_CONNECTIONS + 1024 if descriptors else 4096
                for peer in args.peers:
                    own_sides[group].append(Side(peer, lambda folder, c=connections, d=descriptors, n=peer:
                                                 start_peer(n, root, folder, None, c, d), fresh=True))
        matches = [m for m in args.match.split(",") if m]

        def chosen_workloads(sizes, page):
            return [w for w in workloads(groups, args.seconds, root, work, sizes, page, args.long_seconds)
                    if not matches or any(m in w.name for m in matches)]

        if not chosen_workloads({}, None):
            raise SetupError("no workload of the groups %s has a name holding %s" % (",".join(groups), args.match))
        if needs_marlox:
            if root == REPO or root.startswith(REPO + os.sep):
                raise SetupError("the fixture tree must be outside the repository")
            make_fixtures(root)
            log("warming the page cache ...")
            warm_cache(root)
        sizes = {f: tree_bytes(os.path.join(root, f)) for f in ("small", "big5")} if "zip" in groups else {}
        log("load average at start: %s" % load_average())
        if compare:
            for name, build in zip(names, builds):
                log("%s = %s" % (name, os.path.realpath(build)))
            log("%d build(s) compared, each measurement on a server started for it; %d repetition(s) of %d s; "
                "nproc %d" % (len(builds), args.reps, args.seconds, os.cpu_count()))
        else:
            for kind in sides:
                sides[kind][0].acquire(work)
            if any(g in groups for g in WEB_GROUPS + ("engine", "http") + OWN_SERVER_GROUPS):
                marlox = sides.get("marlox", [None])[0]
                certificate = marlox.target.certificate if marlox else None
                # The fair nginx serves the bench programs' groups too; the other peers only the
                # web groups.
                sides["nginx"] = [Side("nginx", lambda folder: start_nginx(root, folder, certificate))]
                sides["peers"] = [Side(peer, lambda folder, n=peer: start_peer(n, root, folder, certificate))
                                  for peer in args.peers if peer != "nginx"]
                for side in sides["nginx"] + sides["peers"]:
                    side.acquire(work)
            log("; ".join("%s (pid %d%s)" % (side.name, side.target.process.pid,
                                             ", %d workers" % len(children_of(side.target.process.pid))
                                             if side.target.kind == "nginx" else "")
                          for group in sides.values() for side in group) +
                "; %d repetition(s) of %d s; nproc %d" % (args.reps, args.seconds, os.cpu_count()))

        # Every server serves the same bytes before anything is measured.
        page = None
        if "http" in sides and not compare:
            status, page = get(sides["http"][0].target, "/page")
            if status != 200 or not page:
                raise SetupError("CHTTP's /page: status %d, %d bytes" % (status, len(page)))
            with open(os.path.join(sides["nginx"][0].target.work, "static", "page"), "wb") as out:
                out.write(page)
        if needs_marlox:
            for side in sides["marlox"] + sides.get("nginx", []) + sides.get("peers", []):
                check_files(side.acquire(work), "tls" in groups)
                side.release()
        if FAILURES:
            return 1

        chosen = chosen_workloads(sizes, page)
        if compare:
            results = Results()
            for workload in chosen:
                if workload.group in OWN_SERVER_GROUPS:
                    run_workload(results, workload, own_sides[workload.group], args.reps, work)
                    continue
                kind = "marlox" if workload.group in WEB_GROUPS + ("zip",) else workload.group
                run_workload(results, workload, sides[kind], args.reps, work)
            for other in names[1:]:
                print_comparison(results, names[0], other)
        else:
            web, zips, programs = Results(), Results(), {"engine": Results(), "http": Results()}
            for workload in chosen:
                if workload.group in WEB_GROUPS:
                    run_workload(web, workload, sides["marlox"] + sides["nginx"] + sides["peers"], args.reps, work)
                elif workload.group in OWN_SERVER_GROUPS:
                    # Their servers take the ports of the shared servers, which nothing needs after.
                    for side in sides["marlox"] + sides["nginx"] + sides["peers"]:
                        side.release(force=True)
                    run_workload(web, workload, own_sides[workload.group], args.reps, work)
                elif workload.group in ("engine", "http"):
                    run_workload(programs[workload.group], workload, sides[workload.group] + sides["nginx"],
                                 args.reps, work)
                else:
                    zip_side_by_side(zips, workload, sides["marlox"][0].target, root, sizes, args.reps)
            if web.order:
                for peer in args.peers:
                    print_table(web, ("marlox", peer))
            if zips.order:
                log("")
                log("ZIP rates are payload bytes (the files' contents: small %d, big5 %d) per second of wall time"
                    % (sizes["small"], sizes["big5"]))
                print_table(zips, ("marlox", "tar"))
                print_table(zips, ("marlox", "zip -0"))
            if programs["engine"].order:
                print_table(programs["engine"], ("engine", "nginx"))
            if programs["http"].order:
                print_table(programs["http"], ("CHTTP", "nginx"))
            if web.order or zips.order:
                check_targets(web, zips)
                for peer in args.peers:
                    if peer != "nginx":
                        check_targets(web, zips, peer)
        log("")
        log("load average at end: %s" % load_average())
    except SetupError as error:
        log(str(error))
        return 2
    finally:
        for kind in ("peers", "nginx", "http", "engine", "marlox"):
            for side in sides.get(kind, []):
                side.release(force=True)
        for group in own_sides:
            for side in own_sides[group]:
                side.release(force=True)
        shutil.rmtree(work, ignore_errors=True)

    if FAILURES:
        log("%d failure(s):" % len(FAILURES))
        for text in FAILURES:
            log("  " + text)
        return 1
    log("no failed request")
    return 0


def zip_side_by_side(zips, workload, marlox, root, sizes, reps):
    """The server's archive of a folder against tar and zip -0 of the same folder, each run to
    a pipe read by cat, ZIP_ROUNDS[folder] archives per run."""
    folder = workload.name.split()[-1]
    rounds = ZIP_ROUNDS[folder]
    workload.check(marlox)
    log("%s: tar stream %d bytes, zip -0 archive %d bytes" % (
        folder, archive_bytes("tar cf - %s" % folder, root), archive_bytes("zip -q -0 -r - %s" % folder, root)))
    for rep in range(reps):
        zips.add(workload.name, "marlox", workload.measure(marlox), rep)
        zips.add(workload.name, "tar", run_shell("tar cf - %s" % folder, root, sizes[folder], rounds), rep)
        zips.add(workload.name, "zip -0", run_shell("zip -q -0 -r - %s" % folder, root, sizes[folder], rounds), rep)
    log("%-26s done (load %s)" % (workload.name, load_average()))


if __name__ == "__main__":
    sys.exit(main())
