#!/usr/bin/env bash
# Self-check of the virtual reader: real pcscd + vpcd + vx-vpcd-bridge. Places a fob,
# reads its UID through PC/SC, swaps it, lifts it. Exit status 0 when all of it works.
# usage: selftest.sh BUILD_DIR     (needs root: its pcscd runs in namespaces of its own)
set -euo pipefail

build_dir=${1:?usage: selftest.sh BUILD_DIR}
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

step() { echo "selftest: $*"; }
fail() {
  echo "selftest: FAILED: $*" >&2
  exit 1
}
expect_eq() {  # expect_eq WHAT GOT WANTED
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
}

vr_use_build_dir "$build_dir"
trap vr_stop_all EXIT

step "starting pcscd and the bridge (fob lifted)"
vr_start_pcscd
vr_start_bridge --absent

step "waiting for the reader"
reader=$(vr_wait_reader --no-card) || fail "reader '$(vr_reader_slot_name)' not listed without a card"
expect_eq "reader name" "$reader" "$(vr_reader_slot_name)"
"$VX_PCSC_WAIT" --timeout 2 --quiet "$VR_READER_NAME 00 01" || fail "second vpcd slot not listed"

uid=04A1B2C3D4E5F6
step "placing fob $uid"
expect_eq "place" "$(vr_ctl place "$uid")" ok
expect_eq "status" "$(vr_ctl status)" "ok placed $uid"
vr_wait_reader --card >/dev/null || fail "card not seen after place"
expect_eq "UID over PC/SC" \
  "$("$VX_PCSC_WAIT" --timeout 5 --quiet --apdu FFCA000000 "$(vr_reader_slot_name)")" "${uid}9000"

new_uid=04112233445566
step "swapping to fob $new_uid"
expect_eq "swap" "$(vr_ctl swap "$new_uid")" ok
expect_eq "UID after swap" \
  "$("$VX_PCSC_WAIT" --timeout 5 --quiet --apdu FFCA000000 "$(vr_reader_slot_name)")" "${new_uid}9000"

step "lifting the fob"
expect_eq "lift" "$(vr_ctl lift)" ok
vr_wait_reader --no-card >/dev/null || fail "card still seen after lift"
expect_eq "status" "$(vr_ctl status)" "ok lifted"

step "stopping"
run_dir=$VR_RUN_DIR
vr_stop_all
vr_stop_all  # a second call must be harmless
[[ ! -e $run_dir/bridge.sock ]] || fail "bridge left its control socket behind"
step "OK"
