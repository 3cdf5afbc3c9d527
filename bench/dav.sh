#!/usr/bin/env bash
# WebDAV side by side (bench/dav.py; see bench/README.md): PROPFIND Depth 1 of the 5 000-file
# folder against Apache's mod_dav and nginx with dav_ext, PUT of the 1 GiB file and of 2 000
# small files against nginx's dav_methods PUT (and Apache), litmus against the peers. Runs inside
# a private network namespace with only the loopback interface up.
#   bash bench/dav.sh [--build DIR] [--reps N] [--seconds S] [--fixtures DIR] [--only propfind,put,litmus]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in wrk nginx curl apache2 litmus; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing (scripts/deps.sh --bench)"; exit 2; }
done
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-3600}" unshare -n \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/dav.py" "$@"
