#!/usr/bin/env bash
# ZIP downloads of files out of the page cache, and the small downloads of another client
# meanwhile (bench/cold_zip.py; see bench/README.md). Drops the page cache of the whole machine
# (root only): take the bench lock, as for bench/run.sh. Runs inside a private network namespace
# with only the loopback interface up.
#   bash bench/cold_zip.sh --compare DIR DIR ... [--reps N] [--zips N] [--fixtures DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
command -v curl >/dev/null || { echo "curl is missing"; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "cold_zip.sh drops the page cache: run it as root"; exit 2; }
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-1800}" unshare -n \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/cold_zip.py" "$@"
