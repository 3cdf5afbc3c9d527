#!/usr/bin/env bash
# The IETF resumable-upload draft with curl, as a client of it would speak it: creation with the
# 104 answer and its Location, offset retrieval, a wrong offset (409 and the problem), the append
# that completes the file, an append to the completed upload (the problem), cancellation, a
# one-request upload that replaces a file, lengths that disagree, and OPTIONS' Upload-Limit.
# Usage: draft_upload.sh BASE-URL AUTH-HEADER SHARE-FOLDER   (run inside the server's namespace)
set -euo pipefail
BASE=$1
AUTH=$2
SHARE=$3
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# curl with the account's credentials; the answers' heads (the 104 too) go to $TMP/head.
ask() {
  curl -s -o "$TMP/body" -D "$TMP/head" -H "$AUTH" "$@"
}
has() {  # has LINE-REGEX WHAT
  tr -d '\r' <"$TMP/head" | grep -Eq "$1" || fail "$2: no line $1 in: $(tr -d '\r' <"$TMP/head")"
}
body_has() {
  grep -Fq "$1" "$TMP/body" || fail "$2: body lacks $1: $(cat "$TMP/body")"
}
location() {
  tr -d '\r' <"$TMP/head" | sed -n 's/^Location: //p' | head -1
}

ask -X OPTIONS "$BASE/"
has '^Upload-Limit: .*max-age=[0-9]+' "OPTIONS"

# Creation of a first part: the 104 names the upload before the final 201 does.
ask -X POST -H 'Upload-Complete: ?0' -H 'Upload-Length: 11' --data-binary 'hello' "$BASE/d.txt"
has '^HTTP/1.1 104 Upload Resumption Supported' "creation"
has '^Upload-Draft-Interop-Version: 10$' "creation"
has '^HTTP/1.1 201 ' "creation"
has '^Upload-Complete: \?0$' "creation"
URL=$(location)
[[ $URL == /*'?action=resumable&id='* ]] || fail "creation: Location $URL"
[[ $(tr -d '\r' <"$TMP/head" | grep -c "^Location: $URL$") == 2 ]] || fail "creation: one Location in both answers"
[[ ! -e $SHARE/d.txt ]] || fail "the file appeared before it was complete"

ask -I "${BASE%%/A*}$URL"
has '^HTTP/1.1 204 ' "offset"
has '^Upload-Offset: 5$' "offset"
has '^Upload-Complete: \?0$' "offset"
has '^Upload-Length: 11$' "offset"
has '^Cache-Control: no-store$' "offset"

ask -X PATCH -H 'Upload-Offset: 3' -H 'Upload-Complete: ?1' -H 'Content-Type: application/partial-upload' \
  --data-binary ' world' "${BASE%%/A*}$URL"
has '^HTTP/1.1 409 ' "wrong offset"
has '^Upload-Offset: 5$' "wrong offset"
has '^Content-Type: application/problem\+json$' "wrong offset"
body_has '"type":"https://iana.org/assignments/http-problem-types#mismatching-upload-offset"' "wrong offset"
body_has '"expected-offset":5,"provided-offset":3' "wrong offset"

ask -X PATCH -H 'Upload-Offset: 5' -H 'Upload-Complete: ?1' -H 'Content-Type: application/partial-upload' \
  --data-binary ' world' "${BASE%%/A*}$URL"
has '^HTTP/1.1 201 ' "completing append"
has '^Upload-Complete: \?1$' "completing append"
[[ $(cat "$SHARE/d.txt") == 'hello world' ]] || fail "the file holds $(cat "$SHARE/d.txt")"

ask -X PATCH -H 'Upload-Offset: 11' -H 'Upload-Complete: ?1' -H 'Content-Type: application/partial-upload' \
  --data-binary 'more' "${BASE%%/A*}$URL"
has '^HTTP/1.1 400 ' "append to a completed upload"
body_has '"type":"https://iana.org/assignments/http-problem-types#completed-upload"' "append to a completed upload"
ask -I "${BASE%%/A*}$URL"
has '^Upload-Complete: \?1$' "offset of a completed upload"
[[ $(cat "$SHARE/d.txt") == 'hello world' ]] || fail "the completed file changed"

# Cancellation.
ask -X POST -H 'Upload-Complete: ?0' --data-binary 'abandoned' "$BASE/gone.txt"
GONE=$(location)
ask -X DELETE "${BASE%%/A*}$GONE"
has '^HTTP/1.1 204 ' "cancellation"
ask -I "${BASE%%/A*}$GONE"
has '^HTTP/1.1 404 ' "offset after cancellation"
[[ ! -e $SHARE/gone.txt ]] || fail "a cancelled upload made its file"

# A whole file in one request replaces the one there: 104, then 204 with Upload-Complete: ?1.
ask -X POST -H 'Upload-Complete: ?1' --data-binary 'replaced' "$BASE/d.txt"
has '^HTTP/1.1 104 ' "one request"
has '^HTTP/1.1 204 ' "one request"
has '^Upload-Complete: \?1$' "one request"
[[ $(cat "$SHARE/d.txt") == 'replaced' ]] || fail "the file holds $(cat "$SHARE/d.txt")"

ask -X POST -H 'Upload-Complete: ?1' -H 'Upload-Length: 3' --data-binary 'hello' "$BASE/bad.txt"
has '^HTTP/1.1 400 ' "lengths that disagree"
body_has 'inconsistent-upload-length' "lengths that disagree"
[[ ! -e $SHARE/bad.txt ]] || fail "a refused upload made its file"
echo "draft uploads: ok"
