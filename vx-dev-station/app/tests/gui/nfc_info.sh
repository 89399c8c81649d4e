#!/usr/bin/env bash
# The window end to end: the real station with pcscd + vpcd + the virtual fob; the NFC Info
# tab shows a placed fob with its UID and goes back to waiting when it is lifted.
# usage: nfc_info.sh STATION BRIDGE
TEST_NAME=nfc-info
STATION=$1 BRIDGE=$2
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-nfc.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

lift_settled
start_station "$STATION" "$work"
wait_for_text waiting "Waiting for key fob..."

ctl place 04c0ffee123456 default >/dev/null
wait_for_text fob "Key Fob Detected (JCOP/SCP03)"
text_in_file 04c0ffee123456 "$last_shot.txt" || gui_fail "the chip UID is not shown (see $last_shot)"
text_in_file "Authenticated (local keys)" "$last_shot.txt" || gui_fail "the SCP03 status is not shown (see $last_shot)"

ctl lift >/dev/null
wait_for_text lifted "Waiting for key fob..."
echo "1 passed, 0 failed"
