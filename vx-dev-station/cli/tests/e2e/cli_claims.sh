#!/usr/bin/env bash
# End to end through pcscd + vpcd + two virtual fobs (the reader's two slots) with the
# command-line station: one container per fob whatever way the folder is reached, and across
# stations on one folder of containers, each with a journal of its own or sharing one, their
# fobs laid at the same instant. What the fobs hold is read back from them (their SPIDs).
# Run by ctest (label e2e) under scripts/test.sh, which starts the services and sets
# VX_E2E_CONTROL and VX_E2E_CONTROL_SECOND.
# usage: cli_claims.sh STATION_CLI BRIDGE MAKE_FIXTURES
set -euo pipefail
cli=$1 bridge=$2 make_fixtures=$3
: "${VX_E2E_CONTROL:?run through scripts/test.sh}" "${VX_E2E_CONTROL_SECOND:?run through scripts/test.sh}"
work=$(mktemp -d /tmp/vx-e2e-claims.XXXXXX)
trap 'rm -rf "$work"' EXIT
ctl() { "$bridge" --send "$VX_E2E_CONTROL" "$@"; }
ctl2() { "$bridge" --send "$VX_E2E_CONTROL_SECOND" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
reader1="VX Virtual PICC 00 00"
reader2="VX Virtual PICC 00 01"

"$make_fixtures" "$work/data" --count 32 >/dev/null
pool="$work/data/containers"
# Names with and without the FESN part: every other folder carries its SPID hash alone.
n=0
for folder in "$pool"/*; do
  n=$((n + 1))
  if ((n % 2 == 0)); then mv "$folder" "$pool/${folder##*-}"; fi
done
ln -s "$pool" "$work/linked"
mkdir "$work/x"
ctl lift >/dev/null
ctl2 lift >/dev/null
sleep 0.7

# produce OUT READER JOURNAL SETTING: one fob on READER, its JSON result in OUT.
produce() {
  timeout 60 "$cli" --json --reader "$2" production --attempts 2 --certs "$work/data/certs" --journal "$3" \
    --containers "$4" >"$1" 2>"$1.err" || true
}
spids() { cat "$@" | grep -o '"spid":"[^"]*"' | sort; }

# One station, the pool as itself, through '..' and through a link: three fobs, three containers.
journal="$work/one.sqlite"
i=0
for setting in "$pool" "$work/x/../data/containers" "$work/linked"; do
  i=$((i + 1))
  ctl place "$(printf '04c1a100000%03x' "$i")" default >/dev/null
  sleep 1
  produce "$work/one-$i.json" "$reader1" "$journal" "$setting"
  ctl lift >/dev/null
  sleep 0.7
  grep -q '"success":true' "$work/one-$i.json" || fail "fob $i: $(cat "$work/one-$i.json") $(tail -3 "$work/one-$i.json.err")"
done
[ "$(spids "$work"/one-*.json | uniq | wc -l)" -eq 3 ] || fail "three spellings, three fobs, not three identities: $(spids "$work"/one-*.json)"

# rounds NAME ROUNDS JOURNAL1 JOURNAL2: two stations, one per reader, a fob laid on each at
# the same instant and both stations started together, ROUNDS times.
rounds() {
  local name=$1 count=$2 journal1=$3 journal2=$4 r
  for r in $(seq 1 "$count"); do
    ctl place "$(printf '04c1a2%02x%06x' "$r" 1)" default >/dev/null
    ctl2 place "$(printf '04c1a2%02x%06x' "$r" 2)" default >/dev/null
    sleep 1
    produce "$work/$name-$r-a.json" "$reader1" "$journal1" "$pool" &
    local first=$!
    produce "$work/$name-$r-b.json" "$reader2" "$journal2" "$work/linked" &
    wait "$first" $!
    ctl lift >/dev/null
    ctl2 lift >/dev/null
    sleep 0.7
    for side in a b; do
      grep -q '"success":true' "$work/$name-$r-$side.json" ||
        fail "$name round $r, station $side: $(cat "$work/$name-$r-$side.json") $(tail -3 "$work/$name-$r-$side.json.err")"
    done
  done
}

# Two stations, each with its own journal: only the claims beside the containers stand
# between them.
rounds own 4 "$work/station-a.sqlite" "$work/station-b.sqlite"
# Two stations sharing one journal, ten rounds.
rounds shared 10 "$work/line.sqlite" "$work/line.sqlite"

all=$(spids "$work"/one-*.json "$work"/own-*.json "$work"/shared-*.json | wc -l)
distinct=$(spids "$work"/one-*.json "$work"/own-*.json "$work"/shared-*.json | uniq | wc -l)
[ "$all" -eq 31 ] || fail "expected 31 results with a SPID read back, got $all"
[ "$distinct" -eq "$all" ] || fail "a container went to two fobs: $(spids "$work"/*.json | uniq -d)"
# Every container given out has its claim beside the containers.
[ "$(ls "$pool/.claims" | wc -l)" -eq 31 ] || fail "claims: $(ls "$pool/.claims")"
echo "1 passed, 0 failed"
