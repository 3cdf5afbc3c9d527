#!/usr/bin/env bash
# Load test of the network engine alone: a fixed-response HTTP server built on CNetListener and
# CSocket (13-byte body), driven by wrk with keep-alive connections on 127.0.0.1; prints
# requests per second and the server's CPU time for each run. With --nginx, runs the same
# loads against nginx (2 workers, access_log off) serving a 13-byte file, for comparison.
# Loopback only.
#   bench/engine/wrk.sh <build folder> [seconds=10] [--nginx]
set -euo pipefail
BUILD=${1:?build folder}
SECONDS_RUN=${2:-10}
NGINX=${3:-}
LOADS=(50 256)
TICKS=$(getconf CLK_TCK)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# CPU seconds (user+system) of the processes whose ids are given.
cpu_of() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# run_loads <label> <port> <pid...>: wrk at each load, requests/s and CPU seconds.
run_loads() {
  local label=$1 port=$2; shift 2
  local connections before after rps
  for connections in "${LOADS[@]}"; do
    before=$(cpu_of "$@")
    rps=$(wrk -t2 -c"$connections" -d"${SECONDS_RUN}s" "http://127.0.0.1:$port/hello.txt" |
      awk '/^Requests\/sec:/{print $2}')
    after=$(cpu_of "$@")
    printf '%-8s %4d connections  %12s req/s  server CPU %6.2f s in %d s\n' \
      "$label" "$connections" "$rps" "$(echo "($after - $before) / $TICKS" | bc -l)" "$SECONDS_RUN"
  done
}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
SERVER="$BUILD/bench/engine/engine_bench_server"
RUNTIME=$(( (SECONDS_RUN + 2) * ${#LOADS[@]} + 5 ))
"$SERVER" "$RUNTIME" >"$WORK/server.out" &
server=$!
for _ in $(seq 100); do
  grep -q '^port ' "$WORK/server.out" && break
  sleep 0.05
done
port=$(awk '/^port /{print $2; exit}' "$WORK/server.out")
[[ -n $port ]] || { echo "the server did not start"; kill "$server" 2>/dev/null || true; exit 1; }
run_loads engine "$port" "$server"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true

if [[ $NGINX == --nginx ]]; then
  command -v nginx >/dev/null || { echo "nginx is missing"; exit 1; }
  printf 'Hello, world!' >"$WORK/hello.txt"
  nport=$((20000 + RANDOM % 20000))
  cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$nport; root $WORK; }
}
CONF
  nginx -c "$WORK/nginx.conf" -p "$WORK" &
  master=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$nport) 2>/dev/null && break
    sleep 0.05
  done
  workers=$(ps -o pid= --ppid "$master" | tr '\n' ' ')
  # shellcheck disable=SC2086
  run_loads nginx "$nport" "$master" $workers
  kill -QUIT "$master" 2>/dev/null || true
  wait "$master" 2>/dev/null || true
fi
