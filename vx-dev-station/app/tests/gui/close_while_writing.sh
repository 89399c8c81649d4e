#!/usr/bin/env bash
# The window closed while a fob is being written: the real station with pcscd + vpcd + the
# virtual fob (a slow chip, a second a command, so that production is still writing while
# the window is read). Ctrl-C asks first ("A fob is being written. Close anyway?");
# confirmed, the station ends within 3 s with status 0, and at its next start the journal
# marks the operation interrupted.
# usage: close_while_writing.sh STATION BRIDGE MAKE_FIXTURES
TEST_NAME=close-while-writing
STATION=$1 BRIDGE=$2 MAKE_FIXTURES=$3
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-close.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

prepare_station "$work" 2

lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text start "Waiting for key fob..."
click_tab "Production (Files)" "(Files)"
ctl place 04a1b2c3d4e5f8 default >/dev/null
ctl slow 1000 >/dev/null
# The slow chip is identified first; production has begun once the fob has its container.
for ((i = 0; i < 300; i++)); do
  grep -q "gets container folder" "$station_log" && break
  sleep 0.1
done
grep -q "gets container folder" "$station_log" || gui_fail "production did not start on the fob"
sleep 1

kill -INT "$station_pid"
wait_for_text asked "A fob is being written. Close anyway?" 10
kill -0 "$station_pid" 2>/dev/null || gui_fail "the station ended without asking"

# The button, not the question: of the words read as "anyway", the lowest one.
shot buttons
convert "$last_shot" -colorspace Gray -negate -resize 200% png:- 2>/dev/null |
  tesseract stdin stdout --psm 11 tsv 2>/dev/null >"$last_shot.tsv" || true
read -r left top width height < <(awk -F'\t' '
  function key(t) { t = tolower(t); gsub(/[^a-z0-9]/, "", t); return t }
  NR > 1 && key($12) == "anyway" && $8 > best { best = $8; box = int($7 / 2) " " int($8 / 2) " " int($9 / 2) " " int($10 / 2) }
  END { print box }' "$last_shot.tsv") || true
[[ -n ${left:-} ]] || gui_fail "no 'Close anyway' button found (see $last_shot)"
clicked=$SECONDS
vd_click $((left + width / 2)) $((top + height / 2))

status=running
for ((i = 0; i < 40; i++)); do
  if ! kill -0 "$station_pid" 2>/dev/null; then
    status=0
    wait "$station_pid" || status=$?
    station_pid=""
    break
  fi
  sleep 0.1
done
[[ $status != running ]] || gui_fail "the station still runs 4 s after 'Close anyway'"
[[ $status == 0 ]] || gui_fail "the station ended with status $status"
echo "ended $((SECONDS - clicked)) s after 'Close anyway' (whole seconds)"
grep -q "closing while a fob is being written" "$station_log" || gui_fail "the close was not logged"
if grep -qiE "sanitizer|terminate called|Segmentation" "$station_log"; then gui_fail "the station did not end cleanly"; fi

# The next start finds the operation unfinished and says so.
lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text restarted "Waiting for key fob..."
grep -q "was interrupted" "$station_log" || gui_fail "the interrupted operation was not reported at the next start"
echo "1 passed, 0 failed"
