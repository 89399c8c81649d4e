#!/usr/bin/env bash
# The Journal tab end to end: the real station with pcscd + vpcd + the virtual fob and demo
# container folders. Two fobs go through Production (Files), one good and one whose keys
# differ from the station's; the Journal tab then shows this shift's figures (two fobs
# tried, one passed, one failed) and the stage the failing fob stopped at. A third fob made
# by the command-line station into the same journal shows up while the tab is on screen,
# without Refresh; then a clicked operation shows its audit record.
# usage: journal_tab.sh STATION BRIDGE MAKE_FIXTURES
# (the command-line station is taken from the same build tree: VX_STATION_CLI overrides it)
TEST_NAME=journal-tab
STATION=$1 BRIDGE=$2 MAKE_FIXTURES=$3
STATION_CLI=${VX_STATION_CLI:-$(dirname "$STATION")/../cli/vx-station-cli}
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-journal.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

# The settings file lives beside the program: demo folders chosen, a journal of its own.
prepare_station "$work" 3

lift_settled
start_station "$work/bin/$(basename "$STATION")" "$work"
wait_for_text start "Waiting for key fob..."

# Before any fob: the tab reads the (empty) journal and shows zero fobs.
# The figures grid sets its values well right of their labels: there the page is read as one
# block of rows, so that each label and its value come out on one line (the verdicts' large
# headings are read the usual way).
click_tab Journal
VD_OCR_PSM=6
wait_for_text journal-empty "Fobs tried: 0" 20
unset VD_OCR_PSM

# A short production: one good fob, one whose keys differ (its one authentication fails, and
# no attempt follows).
click_tab "Production (Files)" "(Files)"
ctl place 04b1c2d3e4f5a6 default >/dev/null
wait_for_text produced "PROVISIONED SUCCESSFULLY" 60
ctl lift >/dev/null
wait_for_text production-reset "Processing starts automatically." 45
ctl place 04b1c2d3e4f5a7 keys-differ >/dev/null
wait_for_text production-failed "PROVISIONING FAILED" 90
ctl lift >/dev/null
wait_for_text production-reset-2 "Processing starts automatically." 45

# The Journal tab reads anew when chosen: this shift's counts and the failing fob's stage
# (the set-up fails the first authentication, the sleep-mode step's).
click_tab Journal
VD_OCR_PSM=6
wait_for_text journal-counts "Fobs tried: 2" 30
# Each figure is looked for until it is read: OCR misreads a lone digit now and then.
for expected in "Passed: 1" "Failed: 1" "Yield: 50.0 %" "Failures by stage" "Fobs per hour" "Time per fob"; do
  wait_for_text journal-figure "$expected" 15
done
# OCR reads the underscore of the stage name as a blank as often as not.
text_in_file "sleep_mode" "$last_shot.txt" || text_in_file "sleep mode" "$last_shot.txt" ||
  gui_fail "the failing stage is not shown (see $last_shot)"

# Another process writes the journal: the command-line station makes a fob from the last
# container while the window shows the tab (which starts no work of its own). The tab sees
# the journal change and reads it anew by itself.
[[ -x $STATION_CLI ]] || gui_fail "no command-line station at $STATION_CLI (set VX_STATION_CLI)"
ctl place 04b1c2d3e4f5a8 default >/dev/null
# The window identifies every card laid down; the command line starts once it is done.
for _ in $(seq 1 100); do
  grep -q "key fob on .*04b1c2d3e4f5a8" "$station_log" && break
  sleep 0.1
done
cli_status=0
timeout 90 "$STATION_CLI" --json production --attempts 1 --journal "$work/journal.sqlite" \
  --certs "$work/data/certs" --containers "$work/data/containers" >"$artifacts/$TEST_NAME-cli.json" \
  2>"$artifacts/$TEST_NAME-cli.log" || cli_status=$?
ctl lift >/dev/null
[[ $cli_status -eq 0 ]] || gui_fail "the command-line station failed ($cli_status): $(tail -n 5 "$artifacts/$TEST_NAME-cli.log")"
wait_for_text journal-other-process "Fobs tried: 3" 20
wait_for_text journal-other-process-passed "Passed: 2" 15
unset VD_OCR_PSM

# The newest good fob's row, clicked by its result in the operations table (the first
# "success" the tab draws): its operation opens with the audit record and a Copy button.
read -r left top width height < <(word_box success 180) || true
[[ -n ${left:-} ]] || gui_fail "the good fob's row is not in the operations table"
vd_click $((left + width / 2)) $((top + height / 2))
# "source path" is a line of the operation read back (not of the "Reading…" placeholder).
wait_for_text audit-record "source path" 20
text_in_file "Audit record" "$last_shot.txt" || gui_fail "the operation shows no audit record (see $last_shot)"
text_in_file "Copy" "$last_shot.txt" || gui_fail "the operation has no Copy button (see $last_shot)"
echo "1 passed, 0 failed"
