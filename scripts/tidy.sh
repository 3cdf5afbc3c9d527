#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over the project's own sources: the .cpp files
# of the layer folders (the libraries and the server), with their headers through the file's
# HeaderFilterRegex. Tests, benchmarks, the generated gSOAP code (in the build folder) and
# system headers are not checked. The compile commands come from a configured build folder
# (CMake writes compile_commands.json); the generated SOAP headers must exist, so build it first.
# Fails when clang-tidy reports any finding or cannot compile a file.
#   usage: scripts/tidy.sh [build folder]     (default: build-release)
#   MARLOX_TIDY_JOBS   parallel clang-tidy processes (default: the number of cores)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd -P)
BUILD=$(cd "${1:-$ROOT/build-release}" && pwd)
JOBS=${MARLOX_TIDY_JOBS:-$(nproc)}
TIDY=${CLANG_TIDY:-clang-tidy}
LAYERS=(base messages net config upnp http users media web admin shell thumbnailer)

command -v "$TIDY" >/dev/null || { echo "tidy.sh: $TIDY is missing (scripts/deps.sh --test installs it)" >&2; exit 1; }
[[ -f $BUILD/compile_commands.json ]] || { echo "tidy.sh: no $BUILD/compile_commands.json" >&2; exit 1; }

# The layer sources that the build compiles (the tray icon's only when GTK was found).
mapfile -t FILES < <(python3 - "$ROOT" "$BUILD/compile_commands.json" "${LAYERS[@]}" <<'EOF'
import json, os, sys
root, db, layers = sys.argv[1], sys.argv[2], sys.argv[3:]
compiled = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))}
for f in sorted(compiled):
    rel = os.path.relpath(f, root)
    if rel.split(os.sep)[0] in layers and f.endswith(".cpp"):
        print(f)
EOF
)
((${#FILES[@]} > 0)) || { echo "tidy.sh: no source of the layers in $BUILD/compile_commands.json" >&2; exit 1; }

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
echo "clang-tidy: ${#FILES[@]} files, $JOBS at a time"
# Each file's report goes to a file of its own so that parallel runs do not interleave.
# The build's warning flags are GCC's: clang is told not to turn its own warnings into errors
# nor to complain about GCC-only options (the build itself reports compiler warnings).
export ROOT BUILD TIDY OUT
printf '%s\0' "${FILES[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c '
  f=$1; log="$OUT/$(echo "${f#"$ROOT"/}" | tr / _).log"
  if ! "$TIDY" -p "$BUILD" --quiet --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option \
       "$f" >"$log" 2>&1; then
    echo "$f" >>"$OUT/failed"
  fi' _

# A header's finding appears once per file that includes it: keep each one once.
findings=$(cat "$OUT"/*.log | grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$ROOT/||" | sort -u || true)
if [[ -n $findings ]]; then
  cat "$OUT"/*.log | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' || true
  echo
  echo "clang-tidy findings:"
  echo "$findings"
  echo "tidy.sh: $(echo "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
if [[ -f $OUT/failed ]]; then
  cat "$OUT"/*.log
  echo "tidy.sh: clang-tidy failed on: $(tr '\n' ' ' <"$OUT/failed")" >&2
  exit 1
fi
echo "clang-tidy: no finding."
