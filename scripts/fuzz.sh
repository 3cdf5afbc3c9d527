#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer+UndefinedBehaviorSanitizer in
# build-fuzz and runs each for a bounded time. Any finding fails the script; the input that
# caused it is kept in build-fuzz/findings/<target>/.
#   MARLOX_FUZZ_SECONDS  seconds per target (default 20: eighteen targets keep the test command's
#                        fuzzing to about six minutes; a longer run by hand, e.g. 600, before a
#                        parser's change lands)
#   MARLOX_FUZZ_JOBS     parallel build jobs (default 2)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-fuzz"
SECONDS_EACH=${MARLOX_FUZZ_SECONDS:-20}
JOBS=${MARLOX_FUZZ_JOBS:-2}

# One line per target: its name (tests/fuzz/CMakeLists.txt) and its seed corpus.
TARGETS=(
  "http_request_fuzz tests/fuzz/corpus/http"
  "soap_exchange_fuzz tests/fuzz/corpus/soap"
  "multipart_scan_fuzz tests/fuzz/corpus/multipart"
  "chunked_body_fuzz tests/fuzz/corpus/chunked"
  "config_reader_fuzz tests/fuzz/corpus/config"
  "if_header_fuzz tests/fuzz/corpus/if_header"
  "lock_body_fuzz tests/fuzz/corpus/lock_body"
  "http_validators_fuzz tests/fuzz/corpus/validators"
  "session_cookie_fuzz tests/fuzz/corpus/cookie"
  "host_origin_fuzz tests/fuzz/corpus/host_origin"
  "vfs_path_fuzz tests/fuzz/corpus/vfs_path"
  "language_file_fuzz tests/fuzz/corpus/language"
  "tls_accept_fuzz tests/fuzz/corpus/tls"
  "zip_form_fuzz tests/fuzz/corpus/zip_form"
  "upload_stream_fuzz tests/fuzz/corpus/upload_stream"
  "dav_body_fuzz tests/fuzz/corpus/dav_body"
  "thumb_metadata_fuzz tests/fuzz/corpus/thumb_metadata"
  "share_link_fuzz tests/fuzz/corpus/share_link"
)

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLOX_WERROR=ON -DMARLOX_SANITIZE=address -DMARLOX_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null

names=()
for entry in "${TARGETS[@]}"; do
  read -r name _ <<<"$entry"
  names+=("$name")
done
cmake --build "$BUILD" -j "$JOBS" --target "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:suppressions=$ROOT/tests/fuzz/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for entry in "${TARGETS[@]}"; do
  read -r name seeds <<<"$entry"
  # New inputs go to a working corpus in the build folder; the seeds in the checkout stay as
  # they are.
  work="$BUILD/corpus/$name"
  findings="$BUILD/findings/$name"
  mkdir -p "$work" "$findings"
  echo "== $name: ${SECONDS_EACH}s"
  "$BUILD/tests/fuzz/$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$ROOT/$seeds"
done
echo "Fuzzing found nothing."
