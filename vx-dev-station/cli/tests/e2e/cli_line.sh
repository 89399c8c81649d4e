#!/usr/bin/env bash
# End to end through pcscd + vpcd + two virtual fobs (the reader's two slots): a line of two
# command-line stations, a reader each, keeping one journal on PostgreSQL and taking their
# containers from one folder. Fobs are laid on both readers at the same instant, ten rounds:
# every fob passes and no container goes to two fobs (by what the fobs read back and by
# `journal verify`), and `journal stats --by station` names both stations. Then the line's
# server stops under a running loop: the next fob is not written to and its result says why;
# once the server is back, the loop goes on with the next fob.
# Run by ctest (label e2e) under scripts/test.sh, which starts pcscd, the bridges and two
# private PostgreSQL servers (VX_TEST_POSTGRES, and VX_TEST_POSTGRES_RESTARTABLE with its
# VX_TEST_POSTGRES_CTL for the one that is stopped).
# usage: cli_line.sh STATION_CLI BRIDGE MAKE_FIXTURES
set -euo pipefail
cli=$1 bridge=$2 make_fixtures=$3
: "${VX_E2E_CONTROL:?run through scripts/test.sh}" "${VX_E2E_CONTROL_SECOND:?run through scripts/test.sh}"
: "${VX_TEST_POSTGRES:?run through scripts/test.sh (it starts the PostgreSQL servers)}"
: "${VX_TEST_POSTGRES_RESTARTABLE:?run through scripts/test.sh}" "${VX_TEST_POSTGRES_CTL:?run through scripts/test.sh}"
work=$(mktemp -d /tmp/vx-e2e-line.XXXXXX)
database=vx_e2e_line_$$
loop=""
cleanup() {
  [ -n "$loop" ] && kill "$loop" 2>/dev/null
  $VX_TEST_POSTGRES_CTL start >/dev/null 2>&1 || true
  for server in "$VX_TEST_POSTGRES" "$VX_TEST_POSTGRES_RESTARTABLE"; do
    psql -qX "$server" -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
ctl() { "$bridge" --send "$VX_E2E_CONTROL" "$@"; }
ctl2() { "$bridge" --send "$VX_E2E_CONTROL_SECOND" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
reader1="VX Virtual PICC 00 00"
reader2="VX Virtual PICC 00 01"

# line_journal SERVER: a fresh database on SERVER for this run, as a journal location.
line_journal() {
  psql -qX "$1" -c "CREATE DATABASE $database" >/dev/null
  printf '%s' "${1/\/postgres\?//$database?}"
}
line=$(line_journal "$VX_TEST_POSTGRES")

"$make_fixtures" "$work/data" --count 26 >/dev/null
pool="$work/data/containers"
ctl lift >/dev/null
ctl2 lift >/dev/null
sleep 0.7

# produce OUT READER STATION: one fob on READER by the station STATION, its JSON result in OUT.
produce() {
  timeout 60 "$cli" --json --reader "$2" production --attempts 2 --certs "$work/data/certs" --journal "$line" \
    --station-id "$3" --containers "$pool" >"$1" 2>"$1.err" || true
}

for r in $(seq 1 10); do
  ctl place "$(printf '04c1a3%02x%06x' "$r" 1)" default >/dev/null
  ctl2 place "$(printf '04c1a3%02x%06x' "$r" 2)" default >/dev/null
  sleep 1
  produce "$work/$r-a.json" "$reader1" station-a &
  first=$!
  produce "$work/$r-b.json" "$reader2" station-b &
  wait "$first" $!
  ctl lift >/dev/null
  ctl2 lift >/dev/null
  sleep 0.7
  for side in a b; do
    grep -q '"success":true' "$work/$r-$side.json" ||
      fail "round $r, station $side: $(cat "$work/$r-$side.json") $(tail -3 "$work/$r-$side.json.err")"
  done
done
spids=$(cat "$work"/*-?.json | grep -o '"spid":"[^"]*"' | sort)
[ "$(uniq <<<"$spids" | wc -l)" -eq 20 ] || fail "twenty fobs, not twenty containers: $spids"
"$cli" journal verify --journal "$line" >"$work/verify.txt" 2>&1 || fail "journal verify: $(cat "$work/verify.txt")"
"$cli" journal stats --by station --journal "$line" >"$work/stats.txt" 2>&1 || fail "journal stats: $(cat "$work/stats.txt")"
for station in station-a station-b; do
  grep -q "$station" "$work/stats.txt" || fail "journal stats --by station does not name $station: $(cat "$work/stats.txt")"
done

# The server stops under a running loop, and comes back.
line=$(line_journal "$VX_TEST_POSTGRES_RESTARTABLE")
timeout 120 "$cli" --json --reader "$reader1" production --loop --count 2 --attempts 2 --certs "$work/data/certs" \
  --journal "$line" --station-id station-a --containers "$pool" >"$work/loop.jsonl" 2>"$work/loop.err" &
loop=$!
sleep 1.5
$VX_TEST_POSTGRES_CTL stop >/dev/null
fob=04c1a3ff000001
ctl place "$fob" default >/dev/null
results() { grep -c '"success"' "$work/loop.jsonl" || true; }
for ((i = 0; i < 300 && $(results) < 1; i++)); do sleep 0.1; done
[ "$(results)" -ge 1 ] || fail "no result for the fob laid while the server was down: $(tail -5 "$work/loop.err")"
head -1 "$work/loop.jsonl" | grep -q '"success":false' || fail "a fob succeeded without its journal: $(head -1 "$work/loop.jsonl")"
head -1 "$work/loop.jsonl" | grep -q 'production journal unavailable' ||
  fail "the failure does not say the journal is unavailable: $(head -1 "$work/loop.jsonl")"
ctl lift >/dev/null
sleep 2  # the loop looks for its next container while the server is still away
$VX_TEST_POSTGRES_CTL start >/dev/null
sleep 0.7
ctl put-back >/dev/null
for ((i = 0; i < 600 && $(results) < 2; i++)); do sleep 0.1; done
wait "$loop" || true
loop=""
[ "$(results)" -eq 2 ] || fail "the loop did not go on once the server was back: $(cat "$work/loop.jsonl") $(tail -5 "$work/loop.err")"
sed -n 2p "$work/loop.jsonl" | grep -q '"success":true' ||
  fail "the fob laid again after the server came back: $(sed -n 2p "$work/loop.jsonl") $(tail -5 "$work/loop.err")"
# The fob laid while the server was down got no container: it failed as one whose journal
# is unavailable, before any container was taken for it (the flows begin its row first).
head -1 "$work/loop.jsonl" | grep -q '"error_kind":"journal_unavailable"' ||
  fail "the failure is not the journal's: $(head -1 "$work/loop.jsonl")"
head -1 "$work/loop.jsonl" | grep -q '"container":null' ||
  fail "a container was taken while the journal was down: $(head -1 "$work/loop.jsonl")"
echo "ok: ten rounds of two stations on one PostgreSQL journal, and a loop across a server restart"
