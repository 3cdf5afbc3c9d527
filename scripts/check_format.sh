#!/usr/bin/env bash
# Checks that every C++ file git tracks (*.cpp, *.h) is laid out as the committed .clang-format
# says; prints the files that are not and fails. Lay a file out with `clang-format -i FILE`.
#   usage: scripts/check_format.sh [repository folder]     (default: this repository)
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$FORMAT" >/dev/null || { echo "check_format.sh: $FORMAT is missing (scripts/deps.sh --test installs it)" >&2; exit 1; }
[[ -f $ROOT/.clang-format ]] || { echo "check_format.sh: no $ROOT/.clang-format" >&2; exit 1; }

mapfile -t FILES < <(git -C "$ROOT" ls-files -- '*.cpp' '*.h')
if ((${#FILES[@]} == 0)); then
  echo "check_format.sh: no C++ file in $ROOT" >&2
  exit 1
fi
bad=()
cd "$ROOT"
for f in "${FILES[@]}"; do
  "$FORMAT" --dry-run -Werror --style=file "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]} > 0)); then
  printf 'check_format.sh: not laid out as .clang-format says: %s\n' "${bad[@]}" >&2
  echo "check_format.sh: ${#bad[@]} of ${#FILES[@]} file(s); run clang-format -i on them" >&2
  exit 1
fi
echo "check_format.sh: ${#FILES[@]} files laid out as .clang-format says"
