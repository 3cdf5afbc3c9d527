#!/usr/bin/env bash
# Uploads into the server, two builds compared (bench/uploads.py; see bench/README.md): one file
# of 1 GiB, and 2000 small files one after the other, through the browse page's multipart POST,
# each build's server started afresh for each measurement. Runs inside a private network
# namespace with only the loopback interface up. Take the bench lock, as for bench/run.sh.
#   bash bench/uploads.sh --compare DIR DIR [--reps N] [--work DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
command -v curl >/dev/null || { echo "curl is missing"; exit 2; }
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-1800}" unshare -n \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/uploads.py" "$@"
