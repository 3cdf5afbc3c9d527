"""WebDAV side by side; started by bench/dav.sh inside a private network namespace (loopback
only), never by itself.

Servers on the fixture tree of bench/run.py (the 5 000-file folder, the 1 GiB file, the 2 000
small files), each serving it as /Bench/ with WebDAV on and writes into a folder of its own:
marlox-server (the default user may write there), Apache 2.4 with mod_dav ("Dav On", mpm_event,
as nobody), nginx with dav_methods PUT and the dav_ext module's PROPFIND (2 workers, as root).
Workloads, interleaved over --reps repetitions, each server's CPU time measured around it:
- propfind: wrk -t2 -c8 PROPFIND Depth 1 of /Bench/list5000/ for --seconds: answers per second
  and CPU per answer (every answer checked first to list the 5 001 items);
- put: the 1 GiB file by one curl -T (MiB/s, CPU per GiB), then the 2 000 small files over four
  keep-alive connections (files per second, CPU per 1 000 files); every file checked afterwards;
- litmus: the basic, copymove, props, locks and http suites against Apache and nginx, their
  summary lines printed (marlox-server's run in CI).
Medians are printed per workload with the ratio marlox / peer. marlox-server's PUT writes each
file to the disk (fsync) before its rename; the peers' do not.
"""

import argparse
import http.client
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
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import run  # noqa: E402
from marlox_harness import config_text, user_section  # noqa: E402

APACHE_PORT = 8090
NGINX_PORT = 8091
ALL = ["file_read", "file_show", "directory_list", "file_write", "file_create", "file_delete", "file_append",
       "directory_create", "directory_delete"]
LITMUS_SUITES = "basic copymove props locks http"


class Server(run.Target):
    """A run.Target whose CPU counts every process of the server (master and workers)."""

    def pids(self):
        return [self.process.pid] + run.children_of(self.process.pid)


def start_marlox(server, root, work):
    sections = [
        user_section("Guest", "", mappings=[
            {"path": "/Bench", "real_path": root, "inherit": 0, "directory_access": True, "rights": ALL}]),
        ("HTTPListener", [("RedirectIfIGD", 0)]),
    ]
    with open(os.path.join(work, "config.ini"), "wb") as out:
        out.write(config_text(sections))
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env.update({"LANG": "C", "MARLOX_TRACE": "0", "MARLOX_UNIT_DIR": work, "XDG_DATA_HOME": work, "HOME": work})
    output = os.path.join(work, "server.out")
    process = subprocess.Popen([server], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=open(output, "wb"),
                               stderr=subprocess.STDOUT)
    if not run.wait_port(run.SERVER_PORT, process):
        process.kill()
        raise run.SetupError("marlox-server did not start: " + open(output, errors="replace").read())
    return Server("marlox", run.SERVER_PORT, process)


def start_apache(root, work):
    os.chmod(work, 0o777)
    conf = os.path.join(work, "httpd.conf")
    modules = "/usr/lib/apache2/modules"
    with open(conf, "w") as out:
        out.write("""ServerRoot {work}
ServerName localhost
{load}
Listen 127.0.0.1:{port}
User nobody
Group nogroup
PidFile {work}/httpd.pid
ErrorLog {work}/error.log
LogLevel warn
TypesConfig /etc/mime.types
DavLockDB {work}/DavLock
StartServers 2
ThreadsPerChild 25
MaxRequestWorkers 100
Alias /Bench {root}
<Directory {root}>
  Dav On
  Options Indexes
  AllowOverride None
  Require all granted
</Directory>
""".format(work=work, port=APACHE_PORT, root=root, load="\n".join(
            "LoadModule %s_module %s/mod_%s.so" % (m, modules, m)
            for m in ("mpm_event", "authz_core", "alias", "mime", "dav", "dav_fs", "dav_lock", "dir", "autoindex"))))
    process = subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if not run.wait_port(APACHE_PORT, process):
        process.kill()
        raise run.SetupError("apache2 did not start: " + open(os.path.join(work, "error.log"), errors="replace").read())
    return Server("apache", APACHE_PORT, process, stop_signal=signal.SIGTERM)


def start_nginx(root, work):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write("""load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
user root;
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  sendfile on;
  access_log off;
  client_body_temp_path {work}/body; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  client_max_body_size 0;
  dav_ext_lock_zone zone=locks:1m;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    location /Bench/ {{
      alias {root}/;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;
      dav_ext_lock zone=locks;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }}
  }}
}}
""".format(work=work, port=NGINX_PORT, root=root))
    process = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if not run.wait_port(NGINX_PORT, process):
        process.kill()
        raise run.SetupError("nginx did not start: " + open(os.path.join(work, "error.log"), errors="replace").read())
    return Server("nginx", NGINX_PORT, process, stop_signal=signal.SIGQUIT)


def request(target, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", target.port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def check_propfind(target):
    status, body = request(target, "PROPFIND", "/Bench/%s/" % run.LISTING_FOLDER, b"", {"Depth": "1"})
    responses = len(re.findall(rb"<(?:[\w.-]+:)?response[\s>]", body))
    if status != 207 or responses != run.LISTING_COUNT + 1:
        raise run.SetupError("%s: PROPFIND Depth 1 answered %d with %d responses" % (target.name, status, responses))
    return len(body)


def put_big(target, source, folder):
    cpu0 = target.cpu_seconds()
    start = time.monotonic()
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "300", "-T", source,
                             target.url("/Bench/%s/big.bin" % folder)], capture_output=True, text=True, timeout=330)
    seconds = time.monotonic() - start
    cpu = target.cpu_seconds() - cpu0
    if result.stdout not in ("201", "204"):
        run.fail("%s: PUT of 1 GiB answered %s" % (target.name, result.stdout))
        return None
    return {"MiB/s": os.path.getsize(source) / run.MIB / seconds, "CPU s/GiB": cpu * run.MIB * 1024 / os.path.getsize(source)}


def put_small(target, sources, folder, connections=4):
    cpu0 = target.cpu_seconds()
    errors = []

    def send(part):
        connection = http.client.HTTPConnection("127.0.0.1", target.port, timeout=60)
        try:
            for i, path in part:
                with open(path, "rb") as f:
                    data = f.read()
                connection.request("PUT", "/Bench/%s/s%04d.bin" % (folder, i), body=data)
                answer = connection.getresponse()
                answer.read()
                if answer.status not in (201, 204):
                    errors.append(answer.status)
                    return
        finally:
            connection.close()

    numbered = list(enumerate(sources))
    threads = [threading.Thread(target=send, args=(numbered[k::connections],)) for k in range(connections)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    seconds = time.monotonic() - start
    cpu = target.cpu_seconds() - cpu0
    if errors:
        run.fail("%s: PUT of small files answered %s" % (target.name, errors[:5]))
        return None
    return {"files/s": len(sources) / seconds, "CPU s/1000 files": cpu / len(sources) * 1000}


def verify_put(root, folder, sources, big):
    where = os.path.join(root, folder)
    for i, path in enumerate(sources):
        if os.path.getsize(os.path.join(where, "s%04d.bin" % i)) != os.path.getsize(path):
            raise run.SetupError("%s: s%04d.bin differs" % (folder, i))
    if os.path.getsize(os.path.join(where, "big.bin")) != os.path.getsize(big):
        raise run.SetupError("%s: big.bin differs" % folder)


def median_table(results, metric_names):
    for workload, by_server in results.items():
        print("\n%s" % workload)
        for metric in metric_names[workload]:
            values = {name: statistics.median([r[metric] for r in runs]) for name, runs in by_server.items() if runs}
            line = "  %-18s" % metric + "".join("  %s %10.2f" % (name, v) for name, v in values.items())
            if "marlox" in values:
                line += "".join("  marlox/%s %.2f" % (name, values["marlox"] / v) for name, v in values.items()
                                if name != "marlox" and v)
            print(line)
            print("    runs: " + "; ".join("%s %s" % (name, ", ".join("%.2f" % r[metric] for r in runs))
                                         for name, runs in by_server.items()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(run.REPO, "build"))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--fixtures", default=os.environ.get("BENCH_FIXTURES", "/tmp/marlox-bench"))
    parser.add_argument("--only", default="propfind,put,litmus")
    args = parser.parse_args()
    only = args.only.split(",")
    root = os.path.realpath(args.fixtures)
    run.make_fixtures(root)
    for folder in (os.path.dirname(root), root):
        os.chmod(folder, os.stat(folder).st_mode | 0o755)
    run.warm_cache(os.path.join(root, run.LISTING_FOLDER))
    work = tempfile.mkdtemp(prefix="marlox-dav-bench-")
    os.chmod(work, 0o755)
    server = os.path.join(os.path.realpath(args.build), "marlox-server")
    starters = [("marlox", lambda w: start_marlox(server, root, w)), ("apache", lambda w: start_apache(root, w)),
                ("nginx", lambda w: start_nginx(root, w))]
    targets = []
    try:
        for name, start in starters:
            folder = os.path.join(work, name)
            os.makedirs(folder)
            targets.append(start(folder))
        script = os.path.join(HERE, "propfind.lua")
        big = os.path.join(root, "files", "1g.bin")
        sources = sorted(os.path.join(d, f) for d, _, names in os.walk(os.path.join(root, "small"))
                         for f in names if f != ".complete")
        results = {}
        metrics = {}
        for target in targets:
            run.log("%s: PROPFIND Depth 1 of %s answers %d bytes" % (target.name, run.LISTING_FOLDER,
                                                                    check_propfind(target)))
        for rep in range(args.reps):
            order = targets if rep % 2 == 0 else list(reversed(targets))
            for target in order:
                if "propfind" in only:
                    values = run.run_wrk(target, "/Bench/%s/" % run.LISTING_FOLDER, 8, args.seconds, script=script)
                    key = "PROPFIND Depth 1 of 5000 files, c8"
                    metrics[key] = ["req/s", "CPU s/100k req"]
                    if values:
                        results.setdefault(key, {}).setdefault(target.name, []).append(values)
                if "put" in only:
                    folder = "upload-%s" % target.name
                    shutil.rmtree(os.path.join(root, folder), ignore_errors=True)
                    os.makedirs(os.path.join(root, folder))
                    os.chmod(os.path.join(root, folder), 0o777)
                    values = put_big(target, big, folder)
                    metrics["PUT 1 GiB"] = ["MiB/s", "CPU s/GiB"]
                    if values:
                        results.setdefault("PUT 1 GiB", {}).setdefault(target.name, []).append(values)
                    values = put_small(target, sources, folder)
                    metrics["PUT 2000 small files, 4 connections"] = ["files/s", "CPU s/1000 files"]
                    if values:
                        results.setdefault("PUT 2000 small files, 4 connections", {}).setdefault(
                            target.name, []).append(values)
                    verify_put(root, folder, sources, big)
                    shutil.rmtree(os.path.join(root, folder), ignore_errors=True)
        median_table(results, metrics)
        if "litmus" in only:
            for target in targets:
                if target.name == "marlox":
                    continue
                litmus_root = os.path.join(root, "litmus-%s" % target.name)
                shutil.rmtree(litmus_root, ignore_errors=True)
                os.makedirs(litmus_root)
                os.chmod(litmus_root, 0o777)
                scratch = tempfile.mkdtemp(dir=work)
                result = subprocess.run(["litmus", target.url("/Bench/litmus-%s/" % target.name)], cwd=scratch,
                                        env=dict(os.environ, TESTS=LITMUS_SUITES), capture_output=True, text=True,
                                        timeout=600)
                print("\nlitmus against %s:" % target.name)
                for line in result.stdout.splitlines():
                    if line.startswith("<- summary") or "WARNING" in line or "FAIL" in line:
                        print("  " + line.split("\r")[-1].strip())
                shutil.rmtree(litmus_root, ignore_errors=True)
    except run.SetupError as error:
        print("set-up failed: %s" % error)
        return 2
    finally:
        for target in targets:
            target.stop()
        shutil.rmtree(work, ignore_errors=True)
    if run.FAILURES:
        print("\nfailures:\n  " + "\n  ".join(run.FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
