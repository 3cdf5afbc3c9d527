#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server in the foreground on
# http://localhost:3334 (configuration: config.ini in the current directory).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
bash "$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLOX_TESTS=OFF >/dev/null
cmake --build "$ROOT/build" --target marlox-server server_pages
echo "Marlox Server on http://localhost:3334 (stop it with: kill $$ or SIGTERM)"
exec "$ROOT/build/marlox-server" "$@"
