#!/usr/bin/env bash
# Writes NAME.gz beside each page file of a Server Pages folder that compresses well (scripts,
# style sheets, SVG images; the HTML pages are templates filled per request), so that the server sends the compressed copy to browsers
# that accept gzip and never compresses a page per request. gzip -n leaves the name and time
# out, so that the same page always gives the same bytes; -9 because it runs once per build.
# A copy whose page is newer is never sent (the server compares their times).
#   usage: scripts/precompress_pages.sh FOLDER
set -euo pipefail
folder=${1:?usage: precompress_pages.sh FOLDER}
find "$folder" -type f \( -name '*.js' -o -name '*.css' -o -name '*.svg' \) -print0 |
  while IFS= read -r -d '' page; do
    gzip -9 -n -c -- "$page" >"$page.gz.tmp"
    touch -r "$page" "$page.gz.tmp"
    mv -f -- "$page.gz.tmp" "$page.gz"
  done
