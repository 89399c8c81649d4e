#!/usr/bin/env bash
# Test of the virtual display (lib.sh), run by ctest (label e2e): Xvfb answers a client that
# holds its cookie and refuses one that does not, and vd_stop removes the authority file.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
trap vd_stop EXIT
unset XAUTHORITY
vd_start || fail "Xvfb did not start"
[[ -n ${XAUTHORITY:-} && -f $XAUTHORITY ]] || fail "no authority file exported (XAUTHORITY='${XAUTHORITY:-}')"
[[ $(stat -c %a "$(dirname "$XAUTHORITY")") == 700 ]] || fail "the authority file's folder is open to others"
xdpyinfo >/dev/null 2>&1 || fail "a client with the cookie is refused on $DISPLAY"
# Without the cookie: an empty authority file, and one with another cookie for this display.
stranger=$(mktemp)
! XAUTHORITY=$stranger xdpyinfo >/dev/null 2>&1 || fail "a client without a cookie is let in"
xauth -q -f "$stranger" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
! XAUTHORITY=$stranger xdpyinfo >/dev/null 2>&1 || fail "a client with a wrong cookie is let in"
rm -f "$stranger"
auth=$XAUTHORITY
vd_stop
[[ ! -e $auth ]] || fail "vd_stop left the authority file $auth"
echo OK
