#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Marlox Server need.
# Packages already present are not touched; apt-get runs through sudo when not root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libssl-dev zlib1g-dev libgtest-dev googletest
  gsoap libgsoap-dev libminiupnpc-dev libxml2-dev libqrencode-dev
  clang lld libclang-rt-14-dev libgtk-3-dev
  curl python3 unzip zip p7zip-full iproute2 util-linux
  libvips-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libseccomp-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # The tray test (Xvfb, trayer, python3-xlib), the service test (systemd-analyze), the HTTPS
  # test (openssl), scripts/tidy.sh (clang-tidy), scripts/check_format.sh (clang-format),
  # the WebDAV clients (litmus, rclone, cadaver), the QR code reader (zbar-tools' zbarimg) and
  # the thumbnails' test, which makes its pictures and videos with vips, heif-enc and ffmpeg.
  PACKAGES+=(miniupnpc miniupnpd-nftables nftables wrk python3-suds chromium nodejs openssl
             xvfb trayer python3-xlib systemd clang-tidy clang-format litmus rclone cadaver zbar-tools
             libvips-tools ffmpeg libheif-examples)
fi
if [[ "${1:-}" == "--bench" ]]; then
  # bench/run.sh: the load generator and the web servers it compares with (nginx, Caddy);
  # bench/dav.sh: the WebDAV peers (Apache with mod_dav, nginx with dav_ext) and litmus;
  # bench/thumbs.sh: vipsthumbnail (libvips-tools), which the thumbnails are compared with.
  PACKAGES+=(wrk nginx-light caddy apache2 libnginx-mod-http-dav-ext litmus libvips-tools)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The npm packages of the pages' browser test, from tests/pages/package-lock.json.
install_page_test_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/pages"
  if [[ "${1:-}" != "--test" || ( -d "$dir/node_modules/playwright-core" && -d "$dir/node_modules/axe-core" &&
        -d "$dir/node_modules/tus-js-client" ) ]]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the pages' browser tests will fail" >&2
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

if ((${#missing[@]} == 0)); then
  install_page_test_packages "${1:-}"
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi
echo "Installing: ${missing[*]}"
# No daemon that a package brings (miniupnpd) may start on the host.
POLICY=/usr/sbin/policy-rc.d
created_policy=0
if [[ ! -e $POLICY ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$POLICY" >/dev/null
  "${SUDO[@]}" chmod +x "$POLICY"
  created_policy=1
fi
cleanup() { if ((created_policy)); then "${SUDO[@]}" rm -f "$POLICY"; fi; }
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
if ! command -v npm >/dev/null && [[ "${1:-}" == "--test" ]]; then
  # Debian's nodejs comes without npm; a nodejs from elsewhere may carry its own.
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi
install_page_test_packages "${1:-}"
