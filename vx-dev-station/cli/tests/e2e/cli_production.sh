#!/usr/bin/env bash
# End to end through pcscd + vpcd + the virtual fob with the command-line station:
# production of twenty fobs in a row from a folder of container folders (each its own, each in
# the journal), a fob lifted in the middle of production, a fob whose keys are not the
# station's, and the station killed mid-write. Each result names the operator's action.
# Run by ctest (label e2e) under scripts/test.sh, which starts the services and sets
# VX_E2E_CONTROL.
# usage: cli_production.sh STATION_CLI BRIDGE MAKE_FIXTURES
set -euo pipefail
cli=$1 bridge=$2 make_fixtures=$3
: "${VX_E2E_CONTROL:?run through scripts/test.sh}"
work=$(mktemp -d /tmp/vx-e2e-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
ctl() { "$bridge" --send "$VX_E2E_CONTROL" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

"$make_fixtures" "$work/data" --count 24 >/dev/null
journal="$work/journal.sqlite"
ctl lift >/dev/null
sleep 0.7

# Twenty fobs in a row from one folder of container folders: the station waits for each,
# provisions it, waits for the lift. Each fob stays out of the field for a second (pcscd
# looks at the virtual reader every 400 ms; the station sees every change it reports).
fobs=${VX_E2E_FOBS:-20}
mode=${VX_E2E_LINE_MODE:-standard}
timeout 300 "$cli" --json production --line-mode "$mode" --loop --count "$fobs" --attempts 2 --journal "$journal" \
  --certs "$work/data/certs" --containers "$work/data/containers" >"$work/out.jsonl" 2>"$work/err.log" &
station=$!
for n in $(seq 1 "$fobs"); do
  uid=$(printf '04e2e0000000%02x' "$n")
  sleep 1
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
[ "$(wc -l <"$work/out.jsonl")" -eq "$fobs" ] || fail "expected $fobs result lines: $(cat "$work/out.jsonl")"
[ "$(grep -c '"success":true' "$work/out.jsonl")" -eq "$fobs" ] || fail "not all fobs succeeded: $(cat "$work/out.jsonl")"
[ "$(grep -c '"error_kind":null,"action":"Put the fob in the good tray"' "$work/out.jsonl")" -eq "$fobs" ] ||
  fail "not every good fob goes to the good tray: $(cat "$work/out.jsonl")"
distinct() { grep -o "\"$1\":\"[^\"]*\"" "$2" | sort -u | wc -l; }
[ "$(distinct container "$work/out.jsonl")" -eq "$fobs" ] || fail "$fobs fobs did not get $fobs containers: $(cat "$work/out.jsonl")"
# What the fobs hold, as read back from them: a different SPID on each.
[ "$(distinct spid "$work/out.jsonl")" -eq "$fobs" ] || fail "the fobs do not hold $fobs identities: $(cat "$work/out.jsonl")"
"$cli" journal --journal "$journal" --format csv >"$work/journal.csv"
[ "$(grep -c ',production,.*,success,' "$work/journal.csv")" -eq "$fobs" ] || fail "journal: $(cat "$work/journal.csv")"

# A fob that leaves the field in the middle of production (the bridge drops the card at its
# 25th command): the run ends with one failed result and no hang.
sleep 0.7
ctl place 04e2e0000000ff default >/dev/null
ctl mute-after 25 >/dev/null
sleep 1
status=0
timeout 60 "$cli" --json production --line-mode "$mode" --attempts 1 --certs "$work/data/certs" --journal "$journal" \
  --container "$(ls -d "$work"/data/containers/* | tail -1)" >"$work/lifted.json" 2>"$work/err2.log" || status=$?
ctl lift >/dev/null || true
[ "$status" -eq 1 ] || fail "expected exit 1, got $status: $(cat "$work/lifted.json") $(tail -5 "$work/err2.log")"
grep -q '"success":false' "$work/lifted.json" || fail "no failure result: $(cat "$work/lifted.json")"
grep -q '"error_kind":"fob_lifted","action":"Place the fob back and start again"' "$work/lifted.json" ||
  fail "the lifted fob's action: $(cat "$work/lifted.json")"

# A fob whose keys are not the station's, with three attempts: one authentication, no
# re-install, and the operator told to set it aside (the text form, as an operator reads it).
sleep 0.7
ctl place 04e2e0000000cd keys-differ >/dev/null
sleep 1
status=0
timeout 60 "$cli" production --line-mode "$mode" --attempts 3 --certs "$work/data/certs" --journal "$journal" \
  --containers "$work/data/containers" >"$work/keys.txt" 2>"$work/err5.log" || status=$?
ctl lift >/dev/null
[ "$status" -eq 1 ] || fail "keys that differ: expected exit 1, got $status: $(cat "$work/keys.txt")"
grep -Eq "^  action +Set this fob aside: its keys are not this station's$" "$work/keys.txt" ||
  fail "no action line for keys that differ: $(cat "$work/keys.txt")"
if grep -q '\[production\] Re-install' "$work/err5.log"; then fail "a fob whose keys differ was re-installed"; fi

# The station killed in the middle of STORE DATA (a slow chip, 150 ms a command): the readers
# show the operation as it was left, 'started'; at the next station start it reads
# 'interrupted', its container counts as used, and the next fob gets another one.
sleep 0.7
ctl place 04e2e0000000aa default >/dev/null
ctl slow 150 >/dev/null
sleep 1
"$cli" --json production --line-mode "$mode" --attempts 1 --certs "$work/data/certs" --journal "$journal" \
  --containers "$work/data/containers" >"$work/killed.json" 2>"$work/err3.log" &
victim=$!
for _ in $(seq 1 100); do  # until its row is written, then well into the STORE DATA blocks
  "$cli" journal --journal "$journal" --result started --format csv | grep -q 04e2e0000000aa && break
  sleep 0.1
done
sleep 1.5
kill -9 "$victim"
wait "$victim" 2>/dev/null || true
ctl lift >/dev/null
"$cli" journal --journal "$journal" --uid 04e2e0000000aa --format csv >"$work/killed.csv"
grep -q ',started,' "$work/killed.csv" || fail "a reader changed the killed operation: $(cat "$work/killed.csv")"
killed_source=$(tail -1 "$work/killed.csv" | cut -d, -f6)
[ -n "$killed_source" ] || fail "the killed operation has no container: $(cat "$work/killed.csv")"
sleep 0.7
ctl place 04e2e0000000bb default >/dev/null
sleep 1
timeout 60 "$cli" --json production --line-mode "$mode" --attempts 1 --certs "$work/data/certs" --journal "$journal" \
  --containers "$work/data/containers" >"$work/next.json" 2>"$work/err4.log" || fail "next fob: $(cat "$work/next.json") $(tail -5 "$work/err4.log")"
ctl lift >/dev/null
grep -q '"success":true' "$work/next.json" || fail "next fob failed: $(cat "$work/next.json")"
"$cli" journal --journal "$journal" --uid 04e2e0000000aa --format csv >"$work/killed-after.csv"
grep -q ',interrupted,' "$work/killed-after.csv" ||
  fail "the killed operation is not interrupted: $(cat "$work/killed-after.csv")"
if grep -q "\"container\":\"[^\"]*$killed_source\"" "$work/next.json"; then
  fail "the killed operation's container $killed_source went to another fob"
fi
echo "1 passed, 0 failed"
