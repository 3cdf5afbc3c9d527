#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the foreground on
# http://localhost:3334. The server runs in the repository root, whatever the current directory
# of the caller: config.ini is read and written there and language/ is found there.
# Arguments are passed to the server (for example: bash scripts/run.sh -l French).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLOX_TESTS=OFF >/dev/null
cmake --build "$ROOT/build" --target marlox-server server_pages
cd "$ROOT"
echo "Marlox Server on http://localhost:3334 (config: $ROOT/config.ini; stop it with: kill $$)"
exec "$ROOT/build/marlox-server" "$@"
