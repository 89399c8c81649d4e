#!/usr/bin/env bash
# The card tabs end to end: the real station with pcscd + vpcd + the virtual fob and demo
# container folders. A fob is provisioned on Provision and then validated on Validate, one
# is re-installed, production runs on Production (Files) with success, with a fob whose keys
# differ (failure and its step) and with a fob lifted in the middle.
# usage: card_tabs.sh STATION BRIDGE MAKE_FIXTURES
TEST_NAME=card-tabs
STATION=$1 BRIDGE=$2 MAKE_FIXTURES=$3
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-tabs.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

prepare_station "$work" 5

lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text start "Waiting for key fob..."

# Provision, then validate the same fob without lifting it.
click_tab Provision
wait_for_text provision-tab "Ready."
ctl place 04a1b2c3d4e5f6 default >/dev/null
wait_for_text provisioned "Provisioning succeeded" 60
click_tab Validate
wait_for_text validated "VALIDATION PASSED" 30
ctl lift >/dev/null
wait_for_text validate-reset "Place a provisioned key fob on the reader." 20

# Re-install on a fresh fob.
click_tab Re-install
ctl place 04a1b2c3d4e5f7 default >/dev/null
wait_for_text reinstalled "APPLET RE-INSTALLED" 30
text_in_file "Install applet instance ... DONE" "$last_shot.txt" || gui_fail "the install step is not shown (see $last_shot)"
ctl lift >/dev/null
wait_for_text reinstall-reset "Ready." 20

# Production: success, then a fob whose keys differ from the station's.
click_tab "Production (Files)" "(Files)"
ctl place 04a1b2c3d4e5f8 default >/dev/null
wait_for_text produced "PROVISIONED SUCCESSFULLY" 60
ctl lift >/dev/null
wait_for_text production-reset "Processing starts automatically." 45
ctl place 04a1b2c3d4e5f9 keys-differ >/dev/null
wait_for_text production-failed "PROVISIONING FAILED" 90
text_in_file "Failed at:" "$last_shot.txt" || gui_fail "the failed step is not shown (see $last_shot)"
ctl lift >/dev/null
wait_for_text production-reset-2 "Processing starts automatically." 45

# A fob lifted in the middle of production (a chip slower than a real one, 150 ms a command,
# so that there is a middle): the card-removed block shows until the worker reports.
ctl place 04a1b2c3d4e5fa default >/dev/null
ctl slow 150 >/dev/null
sleep 3
ctl lift >/dev/null
burst_for_text card-removed "CARD REMOVED DURING PROCESSING" 4
echo "1 passed, 0 failed"
