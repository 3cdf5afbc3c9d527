#!/usr/bin/env bash
# The benchmarks (bench/run.py; see bench/README.md): marlox-server against nginx on the same tree
# of files, the bench programs of the engine and of CHTTP, or several builds against each other.
# Everything (every server and every client) runs inside one private network namespace with only
# the loopback interface up; nothing touches the host's network.
#   bash bench/run.sh [--build DIR | --compare DIR DIR ...] [--only GROUPS] [--match TEXT]
#                     [--fixtures DIR] [--reps N] [--seconds S] [--long-seconds S]
# Environment: BENCH_QUICK=1 (1 repetition of 3 s), BENCH_TIMEOUT (whole run, seconds; 3600).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in wrk nginx curl zip unzip tar unshare python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install wrk nginx-light curl zip unzip)"; exit 2; }
done
if [[ $(id -u) -eq 0 ]]; then
  UNSHARE=(unshare -n)
else
  UNSHARE=(unshare -r -n)
fi
# timeout ends the whole namespace's run; the script itself bounds every step as well.
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-3600}" "${UNSHARE[@]}" \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/run.py" "$@"
