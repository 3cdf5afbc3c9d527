#!/usr/bin/env bash
# Load test of the HTTP connection: starts http_bench_server on 127.0.0.1 and runs wrk against
# it with keep-alive connections. Loopback only.
#   bench/http/wrk.sh <build folder> [connections=50] [seconds=8]
set -euo pipefail
BUILD=${1:?build folder}
CONNECTIONS=${2:-50}
SECONDS_RUN=${3:-8}
SERVER="$BUILD/bench/http/http_bench_server"
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
# The server stops by itself a little after wrk is done.
"$SERVER" $((SECONDS_RUN + 5)) >"$OUT" &
server=$!
for _ in $(seq 100); do
  grep -q '^port ' "$OUT" && break
  sleep 0.05
done
port=$(awk '/^port /{print $2; exit}' "$OUT")
if [[ -z $port ]]; then
  echo "the server did not start"; kill "$server" 2>/dev/null || true; exit 1
fi
wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_RUN}s" --latency "http://127.0.0.1:$port/page"
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
if grep -v '^port ' "$OUT" | grep -q .; then
  echo "server reports:"; grep -v '^port ' "$OUT"
fi
