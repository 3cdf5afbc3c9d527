#!/usr/bin/env bash
# Thumbnail benchmarks (bench/thumbs.py; see bench/README.md): cold thumbnails against
# vipsthumbnail, cached ones against nginx, and the keep-alive 1 KiB rate while thumbnails are
# made. Runs inside a private network namespace with only the loopback interface up.
#   bash bench/thumbs.sh [--build DIR] [--reps N] [--seconds S] [--helpers N] [--fixtures DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in wrk nginx vips vipsthumbnail; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (bash scripts/deps.sh --bench)"; exit 2; }
done
unshare=(unshare -n)
[[ $(id -u) -eq 0 ]] || unshare=(unshare -r -n)
exec timeout --kill-after=30 "${BENCH_TIMEOUT:-1800}" "${unshare[@]}" \
  sh -c 'ip link set lo up && exec python3 "$0" "$@"' "$HERE/thumbs.py" "$@"
