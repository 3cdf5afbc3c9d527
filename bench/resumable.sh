#!/usr/bin/env bash
# The resumable uploads against nginx's WebDAV PUT and the disk's limit (bench/resumable.py; see
# bench/README.md): 1 GiB by PUT, by tus PATCH in 64 MiB parts, by nginx PUT, by dd from a pipe;
# 8 x 100 MiB at once. Runs inside a private network namespace with only the loopback interface
# up. Take the bench lock and the bench cores, as for bench/run.sh:
#   flock /work/bench.lock taskset -c 10-14 bash bench/resumable.sh [--build DIR] [--reps N] [--work DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in curl nginx dd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/deps.sh --bench)"; exit 2; }
done
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-1800}" unshare -n \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/resumable.py" "$@"
