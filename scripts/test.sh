#!/usr/bin/env bash
# Installs what is missing, checks the layering and the layout of the C++ files, builds, and runs every test: the release
# build and clang-tidy on its sources, then the unit and whole-program tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, then the fuzz targets
# for a bounded time. Warnings are errors.
# MARLOX_QUICK=1 runs the release build and clang-tidy only.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/deps.sh" --test
JOBS=$(nproc)
# No include or library link may go up a layer (the table is in the script).
python3 "$ROOT/scripts/check_layers.py" "$ROOT"
# Every C++ file laid out as .clang-format says (clang-format -i FILE lays one out).
bash "$ROOT/scripts/check_format.sh" "$ROOT"

run_build() {  # name, extra cmake arguments...
  local dir="$ROOT/build-$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DMARLOX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

run_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The committed .clang-tidy on the project's sources, with the release build's compile commands
# (about four minutes on two cores). Through bash, like the fuzzing below.
bash "$ROOT/scripts/tidy.sh" "$ROOT/build-release"
# The server the README starts is the release one.
if [[ "${MARLOX_QUICK:-0}" != "1" ]]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:suppressions=$ROOT/tests/fuzz/asan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build asan -DCMAKE_BUILD_TYPE=Debug -DMARLOX_SANITIZE=address
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_build tsan -DCMAKE_BUILD_TYPE=Debug -DMARLOX_SANITIZE=thread
  # Run through bash so that a lost execute bit cannot turn the fuzzing off unnoticed.
  bash "$ROOT/scripts/fuzz.sh"
fi
echo "All tests passed."
