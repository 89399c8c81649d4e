#!/usr/bin/env bash
# End to end through pcscd + vpcd + the virtual fob with the command-line station:
# production of several fobs in a row, the fob swapped between them, then a fob lifted in
# the middle of production. Run by ctest (label e2e) under scripts/test.sh, which starts the
# services and sets VX_E2E_CONTROL.
# usage: cli_production.sh STATION_CLI BRIDGE MAKE_FIXTURES
set -euo pipefail
cli=$1 bridge=$2 make_fixtures=$3
: "${VX_E2E_CONTROL:?run through scripts/test.sh}"
work=$(mktemp -d /tmp/vx-e2e-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
ctl() { "$bridge" --send "$VX_E2E_CONTROL" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_fixtures" "$work/data" --count 4 >/dev/null
ctl lift >/dev/null
sleep 0.7

# Three fobs in a row: the station waits for each, provisions it, waits for the lift. The
# presence monitor polls about once a second and pcscd every 400 ms, so each fob stays out
# for 3 s: a quicker swap can pass unseen, on the line as here.
timeout 150 "$cli" --json production --loop --count 3 --attempts 2 \
  --certs "$work/data/certs" --containers "$work/data/containers" >"$work/out.jsonl" 2>"$work/err.log" &
station=$!
for uid in 04e2e000000001 04e2e000000002 04e2e000000003; do
  sleep 3
  ctl place "$uid" default >/dev/null
  for _ in $(seq 1 100); do  # until this fob's result line is out
    [ "$(grep -c "\"uid\":\"$uid\"" "$work/out.jsonl" || true)" -ge 1 ] && break
    sleep 0.2
  done
  ctl lift >/dev/null
done
status=0
wait "$station" || status=$?
[ "$status" -eq 0 ] || fail "station exited with $status: $(cat "$work/out.jsonl") $(tail -5 "$work/err.log")"
[ "$(wc -l <"$work/out.jsonl")" -eq 3 ] || fail "expected 3 result lines: $(cat "$work/out.jsonl")"
[ "$(grep -c '"success":true' "$work/out.jsonl")" -eq 3 ] || fail "not all fobs succeeded: $(cat "$work/out.jsonl")"

# A fob that leaves the field in the middle of production (the bridge drops the card at its
# 25th command): the run ends with one failed result and no hang.
sleep 0.7
ctl place 04e2e0000000ff default >/dev/null
ctl mute-after 25 >/dev/null
sleep 1
status=0
timeout 60 "$cli" --json production --attempts 1 --certs "$work/data/certs" \
  --container "$(ls -d "$work"/data/containers/* | tail -1)" >"$work/lifted.json" 2>"$work/err2.log" || status=$?
ctl lift >/dev/null || true
[ "$status" -eq 1 ] || fail "expected exit 1, got $status: $(cat "$work/lifted.json") $(tail -5 "$work/err2.log")"
grep -q '"success":false' "$work/lifted.json" || fail "no failure result: $(cat "$work/lifted.json")"
echo "1 passed, 0 failed"
