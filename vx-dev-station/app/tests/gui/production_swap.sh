#!/usr/bin/env bash
# Fobs swapped quickly for the next one on Production (Files): the real station with pcscd +
# vpcd + the virtual fob. Fob 1 is provisioned, then lifted and fob 2 laid down half a second
# later in one bridge command, then fob 2 likewise for fob 3; each time the tab must end on
# the new fob (its UID and a verdict), never keep showing the verdict of the fob before.
# usage: production_swap.sh STATION BRIDGE MAKE_FIXTURES
TEST_NAME=production-swap
STATION=$1 BRIDGE=$2 MAKE_FIXTURES=$3
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-swap.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

fob1=04a1b2c3d4e5f8
fob2=04c0ffee123456
fob3=04feedface7890

prepare_station "$work" 5


lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text start "Waiting for key fob..."
click_tab "Production (Files)" "(Files)"
wait_for_text production-tab "Processing starts automatically."

ctl place "$fob1" default >/dev/null
wait_for_text produced "PROVISIONED SUCCESSFULLY" 60
# Fob 1's UID must be readable in the tab, or its absence later would prove nothing.
for ((try = 0; try < 5; try++)); do
  tab_shot fob1-verdict
  text_in_file "$fob1" "$last_shot.txt" && break
  ((try < 4)) || gui_fail "fob 1's UID is not read from the tab (see $last_shot and $last_shot.txt)"
  drop_shot
done

# swap_to OLD NEW: lifts fob OLD and lays NEW down 500 ms later in one bridge command: longer
# than pcscd's 400 ms look at the reader, so the station can see the slot empty, but shorter
# than the pauses of a slow presence check. The tab must end with NEW's UID and its verdict.
swap_to() {
  local old=$1 new=$2 deadline
  ctl swap "$new" default gap 500 >/dev/null
  deadline=$((SECONDS + 60))
  while :; do
    tab_shot "after-swap-to-$new"
    if text_in_file "$new" "$last_shot.txt" &&
       { text_in_file "PROVISIONED SUCCESSFULLY" "$last_shot.txt" ||
         text_in_file "PROVISIONING FAILED" "$last_shot.txt"; } &&
       ! text_in_file "Processing..." "$last_shot.txt"; then
      break
    fi
    if ((SECONDS >= deadline)); then
      if text_in_file "$old" "$last_shot.txt"; then
        gui_fail "after the swap to $new the tab still shows the fob before ($old) (see $last_shot and $last_shot.txt)"
      fi
      gui_fail "no verdict for $new after 60s (see $last_shot and $last_shot.txt)"
    fi
    drop_shot
    sleep 0.5
  done
  if text_in_file "$old" "$last_shot.txt"; then
    gui_fail "the tab shows the fob before ($old) beside the verdict for $new (see $last_shot and $last_shot.txt)"
  fi
}

# Twice: whether the station sees the slot empty as it happens or only finds another fob
# there on its next look depends on where the swap falls in its presence check.
swap_to "$fob1" "$fob2"
swap_to "$fob2" "$fob3"
ctl lift >/dev/null
echo "1 passed, 0 failed"
