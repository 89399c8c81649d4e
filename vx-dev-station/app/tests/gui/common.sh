# shellcheck shell=bash
# Shared steps of the window tests: start the real station on the virtual display, move fobs
# through the bridge's control socket, and wait until OCR of a screenshot finds a text.
# Run by ctest (label e2e) under scripts/test.sh, which starts pcscd + vpcd + the bridge and
# the virtual display, and sets VX_E2E_CONTROL, PCSCLITE_CSOCK_NAME (the private pcscd),
# DISPLAY, XAUTHORITY and VX_GUI_ARTIFACTS.
set -euo pipefail
: "${VX_E2E_CONTROL:?run through scripts/test.sh}"
: "${PCSCLITE_CSOCK_NAME:?run through scripts/test.sh (it starts the private pcscd)}"
: "${DISPLAY:?run through scripts/test.sh (it starts a virtual display)}"
gui_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../.." && pwd)
# shellcheck source=../../../../scripts/virtual-display/lib.sh
source "$gui_root/scripts/virtual-display/lib.sh"

artifacts=${VX_GUI_ARTIFACTS:-$(mktemp -d /tmp/vx-gui-artifacts.XXXXXX)}
mkdir -p "$artifacts"
station_pid=""
shot_no=0

gui_fail() {
  echo "FAIL: $*" >&2
  if [[ -n $station_pid ]] && ! kill -0 "$station_pid" 2>/dev/null; then
    local status=0
    wait "$station_pid" || status=$?
    echo "the station is no longer running (exit status $status)" >&2
    station_pid=""
  fi
  [[ -f ${station_log:-} ]] && tail -n 30 "$station_log" >&2
  exit 1
}

ctl() {
  local reply
  reply=$("$BRIDGE" --send "$VX_E2E_CONTROL" "$@" 2>&1) || gui_fail "the virtual fob bridge refused '$*': $reply"
  echo "$reply"
}

# lift_settled: lifts the fob and waits until pcscd reports the reader empty. When a station
# ends in the middle of a command, pcscd resets the card for it; a fob lifted during that
# reset leaves pcscd reporting a card it cannot power until the next one arrives, so then a
# fob is placed and lifted once more.
lift_settled() {
  local wait=("${VX_PCSC_WAIT:?run through scripts/test.sh}" --quiet)
  ctl lift >/dev/null
  "${wait[@]}" --timeout 3 --no-card "Virtual" >/dev/null 2>&1 && return 0
  echo "pcscd still reports a card after the lift: placing and lifting a fob once more" >&2
  ctl place 04a1b2c3d4e5ff default >/dev/null
  "${wait[@]}" --timeout 5 --card "Virtual" >/dev/null 2>&1 || true
  ctl lift >/dev/null
  "${wait[@]}" --timeout 5 --no-card "Virtual" >/dev/null 2>&1 || gui_fail "pcscd reports a card on the empty reader"
}

# What the station logs while a window test runs: card events and what the window makes of
# them at debug, so that a failed wait can be explained from the artifacts.
: "${VX_GUI_STATION_LOG:=info,vx_transport::monitor=debug,vx_dev_station::nfc_dispatch=debug,vx_dev_station::nfc_reader=debug,vx_dev_station::app=debug,vx_dev_station::app::frames=info}"

# prepare_station WORKDIR COUNT: demo inputs for COUNT fobs in WORKDIR/data, and a copy of the
# station in WORKDIR/bin whose settings file (it lives beside the program) starts with those
# folders chosen (each fob takes its own container folder) and a journal of the test's own.
prepare_station() {
  local work=$1 count=$2
  "$MAKE_FIXTURES" "$work/data" --count "$count" >/dev/null
  mkdir -p "$work/bin"
  cp "$STATION" "$work/bin/"
  printf '{\n  "certs": "%s",\n  "container": "%s",\n  "journal": "%s"\n}\n' "$work/data/certs" \
    "$work/data/containers" "$work/journal.sqlite" >"$work/bin/vx-dev-station-config.json"
}

# start_station STATION_BIN WORKDIR: runs the window in WORKDIR; sets VD_WINDOW.
start_station() {
  station_log="$artifacts/$TEST_NAME-station.log"
  # The journal (unless the settings name one) goes to the work folder, never the user's.
  (cd "$2" && NO_COLOR=1 VX_LOG="$VX_GUI_STATION_LOG" XDG_DATA_HOME="$2/data-home" exec "$1") >"$station_log" 2>&1 &
  station_pid=$!
  VD_WINDOW=$(vd_wait_window "Pelmark" 30) || gui_fail "the station window did not appear"
  xdotool windowmove "$VD_WINDOW" 0 0 >/dev/null 2>&1 || true
}

stop_station() {
  if [[ -n $station_pid ]] && kill -0 "$station_pid" 2>/dev/null; then
    kill -TERM "$station_pid" 2>/dev/null || true  # the station closes its window and ends
    local i status=0
    for ((i = 0; i < 50; i++)); do
      kill -0 "$station_pid" 2>/dev/null || break
      # While a fob is being written it asks first; a second signal closes it anyway.
      ((i == 10)) && kill -TERM "$station_pid" 2>/dev/null
      sleep 0.1
    done
    kill -KILL "$station_pid" 2>/dev/null || true
    wait "$station_pid" 2>/dev/null || status=$?
    [[ $status -eq 0 ]] || echo "note: the station ended with status $status" >&2
  fi
  station_pid=""
}

# burst_for_text NAME TEXT SECONDS: screenshots as fast as they come for SECONDS, then OCR
# them in order until one shows TEXT: for states the window shows only briefly.
burst_for_text() {
  local name=$1 text=$2 seconds=$3 deadline file found=""
  local shots=()
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    shot "$name"
    shots+=("$last_shot")
  done
  for file in "${shots[@]}"; do
    if [[ -z $found ]]; then
      vd_ocr "$file" >"$file.txt" || true
      if text_in_file "$text" "$file.txt"; then found=$file; continue; fi
    fi
    rm -f "$file" "$file.txt"
  done
  [[ -n $found ]] || gui_fail "'$text' not seen in ${#shots[@]} screenshots over ${seconds}s"
}

# word_box WORD [X_MIN X_MAX]: the window-relative box "left top width height" of the first
# word OCR reads as WORD with its left edge between X_MIN and X_MAX (default: anywhere).
word_box() {
  local word=$1 x_min=${2:-0} x_max=${3:-100000} file box="" try
  # The window may still be drawing its first frames: a few tries.
  for ((try = 0; try < 6 && ${#box} == 0; try++)); do
    ((try == 0)) || sleep 0.5
    shot "find"
    file=$last_shot
    convert "$file" -colorspace Gray -negate -resize 200% png:- 2>/dev/null |
      tesseract stdin stdout --psm 11 tsv 2>/dev/null >"$file.tsv" || true
    # Words compare without punctuation and case, as OCR reads brackets and colons loosely.
    box=$(awk -F'\t' -v w="$word" -v lo="$x_min" -v hi="$x_max" '
      function key(t) { t = tolower(t); gsub(/[^a-z0-9]/, "", t); return t }
      NR > 1 && key($12) == key(w) && $7 / 2 >= lo && $7 / 2 <= hi {
        print int($7 / 2), int($8 / 2), int($9 / 2), int($10 / 2); exit }' "$file.tsv")
    rm -f "$file" "$file.tsv"
  done
  echo "$box"
}

# click_tab LABEL [WORD]: clicks a tab in the side panel (the left 180 points), found by OCR
# of WORD (default: the label's first word).
click_tab() {
  local word=${2:-${1%% *}} left top width height
  read -r left top width height < <(word_box "$word" 0 180) || true
  [[ -n ${left:-} ]] || gui_fail "no tab '$1' found to click"
  vd_click $((left + width / 2)) $((top + height / 2))
}

# click_label_offset WORD DX: clicks DX points to the right of a label word (a text field
# beside its label), outside the side panel.
click_label_offset() {
  local left top width height
  read -r left top width height < <(word_box "$1" 180) || true
  [[ -n ${left:-} ]] || gui_fail "no '$1' found to click beside"
  vd_click $((left + width + $2)) $((top + height / 2))
}

# shot NAME: a screenshot kept as an artifact, numbered in order; its path goes to $last_shot.
last_shot=""
shot() {
  shot_no=$((shot_no + 1))
  last_shot=$(printf '%s/%s-%03d-%s.png' "$artifacts" "$TEST_NAME" "$shot_no" "$1")
  vd_screenshot "$last_shot"
}

# wait_for_text NAME TEXT [SECONDS]: screenshots until OCR reads TEXT (fixed string, case
# insensitive, OCR look-alikes folded); the last screenshot and its OCR text stay as artifacts.
wait_for_text() {
  local name=$1 text=$2 seconds=${3:-20} deadline file
  deadline=$((SECONDS + seconds))
  while :; do
    shot "$name"
    file=$last_shot
    vd_ocr "$file" >"$file.txt" || true
    if text_in_file "$text" "$file.txt"; then return 0; fi
    if ((SECONDS >= deadline)); then
      gui_fail "'$text' not read from the window after ${seconds}s (see $file and $file.txt)"
    fi
    rm -f "$file" "$file.txt"
    sleep 0.5
  done
}

# OCR confuses O (and now and then @) with 0, c with ¢, and l, I, | with 1, doubles a letter
# now and then and puts spaces into long runs of monospace: texts are compared with all that
# folded away on both sides.
ocr_fold() { sed 's/¢/c/g; s/@/0/g' | tr -d ' ' | tr 'OoIl|' '00111' | tr -s '[:alnum:]'; }

# text_in_file TEXT FILE: the OCR text in FILE holds TEXT (folded, case-insensitive).
text_in_file() {
  local needle
  needle=$(printf '%s' "$1" | ocr_fold)
  ocr_fold <"$2" | grep -qiF -- "$needle"
}

# tab_shot NAME: a screenshot whose OCR text ($last_shot.txt) covers the window above the log
# panel only: the log lines name earlier fobs too, and must not answer for the tab. The part
# read is kept beside it as $last_shot.tab.png.
tab_shot() {
  shot "$1"
  local file=$last_shot log_top="" width try
  # The log panel's "Copy" button (the only one on this tab; OCR may read its frame as "|")
  # marks its top, well below the tab's heading rows. Which scale OCR reads the button at
  # depends on the log lines around it, so several are tried.
  for try in 200% 250% 300% 350%; do
    log_top=$(convert "$file" -colorspace Gray -negate -resize "$try" png:- 2>/dev/null |
      tesseract stdin stdout --psm 11 tsv 2>/dev/null |
      awk -F'\t' -v scale="${try%\%}" 'NR > 1 && tolower($12) ~ /copy/ && $8 * 100 / scale > 300 {
        print int($8 * 100 / scale) - 8; exit }') || true
    [[ -n $log_top ]] && break
  done
  width=$(identify -format '%w' "$file")
  if [[ -n $log_top ]]; then
    convert "$file" -crop "${width}x${log_top}+0+0" +repage "$file.tab.png"
    vd_ocr "$file.tab.png" >"$file.txt" || true
  else
    echo "(the log panel's Copy button was not found: nothing read counts)" >"$file.txt"
  fi
}

drop_shot() { rm -f "$last_shot" "$last_shot.txt" "$last_shot.tab.png"; }
