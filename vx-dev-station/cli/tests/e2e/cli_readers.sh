#!/usr/bin/env bash
# End to end through pcscd + vpcd + two virtual fobs (the reader's two slots) with one
# command-line station working on both readers at once: blank fobs laid on both at the same
# instant, round after round. Every fob passes, no container goes to two fobs (by what the
# fobs read back and by `journal verify`), each result names its reader, and in every round
# the two readers' operations overlap in time (by the journal's started and ended times). The
# chips answer slowly (80 ms a command), as real ones do, so that each operation lasts
# seconds, longer than the moments between the two fobs being seen.
# Run by ctest (label e2e) under scripts/test.sh, which starts the services and sets
# VX_E2E_CONTROL and VX_E2E_CONTROL_SECOND.
# usage: cli_readers.sh STATION_CLI BRIDGE MAKE_FIXTURES
set -euo pipefail
cli=$1 bridge=$2 make_fixtures=$3
: "${VX_E2E_CONTROL:?run through scripts/test.sh}" "${VX_E2E_CONTROL_SECOND:?run through scripts/test.sh}"
work=$(mktemp -d /tmp/vx-e2e-readers.XXXXXX)
station=""
trap '[ -n "$station" ] && kill "$station" 2>/dev/null; rm -rf "$work"' EXIT
ctl() { "$bridge" --send "$VX_E2E_CONTROL" "$@"; }
ctl2() { "$bridge" --send "$VX_E2E_CONTROL_SECOND" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
reader1="VX Virtual PICC 00 00"
reader2="VX Virtual PICC 00 01"
rounds=3
fobs=$((2 * rounds))

"$make_fixtures" "$work/data" --count $((fobs + 2)) >/dev/null
journal="$work/journal.sqlite"
ctl lift >/dev/null
ctl2 lift >/dev/null
sleep 0.7

timeout 300 "$cli" --json production --loop --count "$fobs" --attempts 2 --journal "$journal" \
  --station-id e2e-two-readers --reader "$reader1" --reader "$reader2" \
  --certs "$work/data/certs" --containers "$work/data/containers" >"$work/out.jsonl" 2>"$work/err.log" &
station=$!
uid() { printf '04e2d1%02x00000%x' "$1" "$2"; }
for r in $(seq 1 "$rounds"); do
  sleep 1
  ctl place "$(uid "$r" 1)" default >/dev/null
  ctl2 place "$(uid "$r" 2)" default >/dev/null
  ctl slow 80 >/dev/null
  ctl2 slow 80 >/dev/null
  for _ in $(seq 1 300); do  # until both results of this round are out
    [ "$(grep -c -e "\"uid\":\"$(uid "$r" 1)\"" -e "\"uid\":\"$(uid "$r" 2)\"" "$work/out.jsonl" || true)" -ge 2 ] && break
    kill -0 "$station" 2>/dev/null || break
    sleep 0.2
  done
  ctl lift >/dev/null
  ctl2 lift >/dev/null
done
status=0
wait "$station" || status=$?
station=""
[ "$status" -eq 0 ] || fail "station exited with $status: $(cat "$work/out.jsonl") $(tail -20 "$work/err.log")"
[ "$(wc -l <"$work/out.jsonl")" -eq "$fobs" ] || fail "expected $fobs result lines: $(cat "$work/out.jsonl")"
[ "$(grep -c '"success":true' "$work/out.jsonl")" -eq "$fobs" ] || fail "not all fobs passed: $(cat "$work/out.jsonl")"
for reader in "$reader1" "$reader2"; do
  [ "$(grep -c "\"reader\":\"$reader\"" "$work/out.jsonl")" -eq "$rounds" ] ||
    fail "$reader did not get $rounds fobs: $(cat "$work/out.jsonl")"
done
distinct() { grep -o "\"$1\":\"[^\"]*\"" "$work/out.jsonl" | sort -u | wc -l; }
[ "$(distinct container)" -eq "$fobs" ] || fail "$fobs fobs did not get $fobs containers: $(cat "$work/out.jsonl")"
[ "$(distinct spid)" -eq "$fobs" ] || fail "the fobs do not hold $fobs identities: $(cat "$work/out.jsonl")"
"$cli" journal verify --journal "$journal" >"$work/verify.txt" || fail "journal verify: $(cat "$work/verify.txt")"
# Progress off a terminal: line by line, each line naming its reader.
grep -q "^\[$reader1\] \[production\] Identify: started$" "$work/err.log" || fail "no progress of $reader1: $(head "$work/err.log")"
grep -q "^\[$reader2\] \[production\] Identify: started$" "$work/err.log" || fail "no progress of $reader2: $(head "$work/err.log")"
if grep -q '^\[production\]' "$work/err.log"; then fail "a progress line without its reader: $(grep -m3 '^\[production\]' "$work/err.log")"; fi

# In each round, one fob per reader: the later start comes before the earlier end.
"$cli" journal --journal "$journal" --limit 0 --format csv >"$work/journal.csv"
[ "$(grep -c ',e2e-two-readers,production,' "$work/journal.csv")" -eq "$fobs" ] ||
  fail "the journal's rows do not name the station: $(cat "$work/journal.csv")"
for r in $(seq 1 "$rounds"); do
  times() { awk -F, -v uid="$1" '$7 == uid && $13 == "success" { print $2, $3 }' "$work/journal.csv"; }
  read -r start1 end1 < <(times "$(uid "$r" 1)")
  read -r start2 end2 < <(times "$(uid "$r" 2)")
  later_start=$start1 earlier_end=$end1
  [[ $start2 > $later_start ]] && later_start=$start2
  [[ $end2 < $earlier_end ]] && earlier_end=$end2
  [[ $later_start < $earlier_end ]] ||
    fail "round $r: the readers did not work at once ($start1..$end1 and $start2..$end2)"
done
echo "1 passed, 0 failed"
