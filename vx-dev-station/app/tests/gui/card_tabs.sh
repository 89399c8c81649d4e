#!/usr/bin/env bash
# The card tabs end to end: the real station with pcscd + vpcd + the virtual fob and demo
# container folders. A fob is provisioned on Provision and validated on Validate; on
# Validate, Provision and Re-install a fob gets its verdict, the operator goes to NFC Info,
# the fob is swapped for another there, and back on the tab the new fob's chip UID and its
# own verdict show, never the fob before. The verdict band reads from two metres: its PASS is
# at least three times the height of the body text. Production runs on Production (Files)
# with success (its read-back grid whole at 1280 x 860), with a fob whose keys differ
# (failure, its step and the action) and with a fob lifted in the middle.
# usage: card_tabs.sh STATION BRIDGE MAKE_FIXTURES
TEST_NAME=card-tabs
STATION=$1 BRIDGE=$2 MAKE_FIXTURES=$3
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-tabs.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

fob_a=04a1b2c3d4e501
fob_b=04a1b2c3d4e502
fob_c=04a1b2c3d4e503
fob_d=04a1b2c3d4e504

prepare_station "$work" 6

# tab_shows NAME FOB TEXT OLD [SECONDS]: until the tab (above the log panel) reads FOB's chip
# UID and TEXT; it must never read OLD's UID meanwhile.
tab_shows() {
  local name=$1 fob=$2 text=$3 old=$4 deadline=$((SECONDS + ${5:-60}))
  while :; do
    tab_shot "$name"
    if text_in_file "$old" "$last_shot.txt"; then
      gui_fail "the tab shows the fob before ($old) (see $last_shot and $last_shot.txt)"
    fi
    text_in_file "$fob" "$last_shot.txt" && text_in_file "$text" "$last_shot.txt" && return 0
    ((SECONDS < deadline)) || gui_fail "'$text' for $fob not read from the tab (see $last_shot and $last_shot.txt)"
    drop_shot
    sleep 0.5
  done
}

# swap_on_nfc_info OLD NEW: the fob is swapped while NFC Info is shown; NFC Info reads NEW.
swap_on_nfc_info() {
  click_tab "NFC Info" NFC
  wait_for_text "nfc-info-$1" "Chip UID" 20
  ctl swap "$2" default gap 500 >/dev/null
  wait_for_text "nfc-info-$2" "$2" 30
}

# band_glyph_height COLOUR: the height of the tallest white glyph in the band filled with
# COLOUR on a fresh screenshot (the letters of PASS or FAIL), in points.
pass_band="rgb(14,80,32)"
band_glyph_height() {
  shot band
  local box
  box=$(convert "$last_shot" -fuzz 3% -fill black +opaque "$1" -fill white -opaque "$1" -format %@ info:)
  [[ $box =~ ^[0-9]+x[0-9]+ ]] || return 0
  convert "$last_shot" -crop "$box" +repage -colorspace Gray -threshold 75% \
    -define connected-components:verbose=true -define connected-components:area-threshold=20 \
    -connected-components 8 null: | awk 'NR > 1 && $NF == "gray(255)" { split($2, b, /[x+]/); print b[2] }' |
    sort -n | tail -n 1
}

lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text start "Waiting for key fob..."

# Provision fob A; the band's PASS against the body text of the tab's description.
click_tab Provision
wait_for_text provision-tab "Ready."
ctl place "$fob_a" default >/dev/null
tab_shows provisioned-a "$fob_a" "PROVISIONING SUCCEEDED" "$fob_b"
pass_height=$(band_glyph_height "$pass_band")
read -r _ _ _ body_height < <(word_box Hardware 180) || true
[[ -n $pass_height && -n ${body_height:-} ]] || gui_fail "the band's glyphs or the description's first word not found"
echo "band PASS height ${pass_height} px, body text height ${body_height} px"
((pass_height >= 3 * body_height)) || gui_fail "PASS is ${pass_height} px high, under three times the body's ${body_height} px"

# Validate: fob A passes; swapped for the blank fob B on NFC Info; back on Validate only B.
click_tab Validate
tab_shows validated-a "$fob_a" "VALIDATION PASSED" "$fob_b"
swap_on_nfc_info "$fob_a" "$fob_b"
click_tab Validate
tab_shows validated-b "$fob_b" "VALIDATION FAILED" "$fob_a"

# Provision: its result was fob A's; fob B is swapped for C on NFC Info; Provision shows C.
swap_on_nfc_info "$fob_b" "$fob_c"
click_tab Provision
tab_shows provisioned-c "$fob_c" "PROVISIONING SUCCEEDED" "$fob_a"

# Re-install: chosen with C on the reader, it re-installs C (no provisioning verdict); then C
# is swapped for D on NFC Info and Re-install shows D's own result.
click_tab Re-install
tab_shows reinstalled-c "$fob_c" "APPLET RE-INSTALLED" "$fob_a"
swap_on_nfc_info "$fob_c" "$fob_d"
click_tab Re-install
tab_shows reinstalled-d "$fob_d" "APPLET RE-INSTALLED" "$fob_c"
text_in_file "Install applet instance ... DONE" "$last_shot.txt" || gui_fail "the install step is not shown (see $last_shot)"
ctl lift >/dev/null
wait_for_text reinstall-reset "Waiting for key fob..." 20

# Production: success, then a fob whose keys differ from the station's.
click_tab "Production (Files)" "(Files)"
ctl place 04a1b2c3d4e5f8 default >/dev/null
tab_shows produced "04a1b2c3d4e5f8" "PROVISIONED SUCCESSFULLY" "$fob_d" 60
for row in "Certificates: OK" "Chain: OK" "Signature: Valid" "Card UID:"; do
  text_in_file "$row" "$last_shot.txt" || gui_fail "'$row' of the read-back grid is not read whole (see $last_shot)"
done
ctl lift >/dev/null
wait_for_text production-reset "Processing starts automatically." 45
ctl place 04a1b2c3d4e5f9 keys-differ >/dev/null
wait_for_text production-failed "PROVISIONING FAILED" 90
for line in "Failed at:" "Set this fob aside: its keys are not this station" "Container written: no, still free"; do
  text_in_file "$line" "$last_shot.txt" || gui_fail "'$line' is not shown for the fob whose keys differ (see $last_shot)"
done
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
