#!/usr/bin/env bash
# The window's cost and speed on a virtual display (software OpenGL, so drawing costs CPU
# that a real graphics card would take) with pcscd + vpcd + the virtual fob: CPU while idle
# (NFC Info, and the Journal tab, which looks for changes to the journal once a second), frame
# times, memory over many fobs placed and lifted, the time from a fob placed to the verdict on
# each card tab, CPU while production runs (the virtual fob at full speed, and answering as
# slowly as a real chip), and from the station's own log how long the window takes to see
# what its threads send it: a fob identified until the frame that takes it (and starts the
# tab's worker), and a worker's last log line until the frame that takes its verdict.
# usage: bench-window.sh BUILD_DIR   (with vx-dev-station, vx-vpcd-bridge, vx-pcsc-wait and
# vx-make-fixtures built). VX_BENCH_WINDOW_ROUNDS (default 20): place/lift rounds;
# VX_BENCH_IDLE_SECONDS (default 20): each idle measurement.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:?usage: bench-window.sh BUILD_DIR}" && pwd)
rounds=${VX_BENCH_WINDOW_ROUNDS:-20}
idle_seconds=${VX_BENCH_IDLE_SECONDS:-20}
# shellcheck source=virtual-reader/lib.sh
source "$root/scripts/virtual-reader/lib.sh"
# shellcheck source=virtual-display/lib.sh
source "$root/scripts/virtual-display/lib.sh"
vr_use_build_dir "$build"
work=$(mktemp -d /tmp/vx-bench-window-work.XXXXXX)
pid=""
finish() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  vr_stop_all
  vd_stop
  [ -n "${VX_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT
vr_start_pcscd
vr_start_bridge --absent
vr_wait_reader >/dev/null
vd_start

# A copy of the station whose settings (beside the program) name the demo folders (each fob
# takes a container of its own) and a journal in the work folder, never the user's.
"$build/testing/fixtures/vx-make-fixtures" "$work/data" --count 8 >/dev/null
mkdir -p "$work/bin"
cp "$build/vx-dev-station/app/vx-dev-station" "$work/bin/"
printf '{\n  "certs": "%s",\n  "container": "%s",\n  "journal": "%s"\n}\n' "$work/data/certs" \
  "$work/data/containers" "$work/journal.sqlite" >"$work/bin/vx-dev-station-config.json"
(cd "$work" && NO_COLOR=1 XDG_DATA_HOME="$work/data-home" \
  VX_LOG="vx_dev_station=info,vx_provision=info,vx_dev_station::app=debug" \
  exec "$work/bin/vx-dev-station") >"$work/station.log" 2>&1 &
pid=$!
VD_WINDOW=$(vd_wait_window Pelmark)
sleep 3

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
hz=$(getconf CLK_TCK)
cpu_share() {  # cpu_share TICKS SECONDS
  awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.1f%% of one core (%.1f ms of CPU per second)", 100*t/hz/s, 1000*t/hz/s }'
}
frames_line() { grep "frames:" "$work/station.log" | sed 's/.*frames:/frames:/' | tail -n 1; }
idle() {  # idle LABEL: CPU over idle_seconds, and the last frame summary (one per 10 s)
  local before
  before=$(cpu_ticks)
  sleep "$idle_seconds"
  echo "idle, $1: $(cpu_share $(($(cpu_ticks) - before)) "$idle_seconds") over $idle_seconds s; $(frames_line)"
}
idle "NFC Info"

place_lift() {
  local i
  for ((i = 0; i < $1; i++)); do
    vr_ctl place default >/dev/null; sleep 2
    vr_ctl lift >/dev/null; sleep 1.5
  done
}
place_lift 3
rss_start=$(rss_kib)
before=$(cpu_ticks)
start=$SECONDS
place_lift "$rounds"
echo "NFC Info with fobs placed and lifted: $(cpu_share $(($(cpu_ticks) - before)) $((SECONDS - start))), $rounds rounds"
rss_end=$(rss_kib)
echo "memory (RSS): ${rss_start} KiB after 3 fobs, ${rss_end} KiB after $((rounds + 3)) fobs" \
  "($((rss_end - rss_start)) KiB difference)"
grep "frames:" "$work/station.log" | sed 's/.*frames:/frames:/' | tail -n 3

# Fob placed → verdict shown, per tab: from the place command to the frame that takes the
# worker's result.
export VX_E2E_CONTROL="$VR_RUN_DIR/bridge.sock" BRIDGE="$VX_VPCD_BRIDGE" TEST_NAME=bench \
  VX_GUI_ARTIFACTS="$work/shots"
# shellcheck source=../vx-dev-station/app/tests/gui/common.sh
source "$root/vx-dev-station/app/tests/gui/common.sh"
results() { grep -c "result taken" "$work/station.log" || true; }
wait_result() {  # wait_result COUNT_BEFORE START_NS LABEL
  while [ "$(results)" -le "$1" ]; do sleep 0.005; done
  echo "$3: $((($(date +%s%N) - $2) / 1000000)) ms from fob placed to verdict"
}
time_place() {  # time_place LABEL UID
  local before start
  before=$(results)
  start=$(date +%s%N)
  ctl place "$2" default >/dev/null
  wait_result "$before" "$start" "$1"
}
click_tab Provision
time_place "Provision" 04be0000000001
ctl lift >/dev/null
sleep 1.5
click_tab Validate
before=$(results)
start=$(date +%s%N)
ctl put-back >/dev/null
wait_result "$before" "$start" "Validate (the fob just provisioned)"
ctl lift >/dev/null
sleep 1.5
click_tab Re-install
time_place "Re-install" 04be0000000002
ctl lift >/dev/null
sleep 1.5
click_tab "Production (Files)" "(Files)"
before_cpu=$(cpu_ticks)
start_s=$(date +%s%N)
for uid in 04be0000000003 04be0000000004 04be0000000005; do
  time_place "Production (Files)" "$uid"
  ctl lift >/dev/null
  sleep 1.5
done
elapsed_ms=$((($(date +%s%N) - start_s) / 1000000))
echo "while production runs (3 fobs, lifts included): $(cpu_share $(($(cpu_ticks) - before_cpu)) \
  "$(awk -v ms="$elapsed_ms" 'BEGIN { print ms / 1000 }')")"
# The same with fobs that take 20 ms over each command, as a real chip does: runs of seconds,
# during which the window draws its frames while a worker runs (CPU from place to verdict).
run_ticks=0 run_ms=0
for uid in 04be0000000006 04be0000000007; do
  before=$(results)
  before_cpu=$(cpu_ticks)
  start=$(date +%s%N)
  ctl place "$uid" default >/dev/null
  ctl slow 20 >/dev/null
  wait_result "$before" "$start" "Production (Files), 20 ms a command"
  run_ticks=$((run_ticks + $(cpu_ticks) - before_cpu))
  run_ms=$((run_ms + ($(date +%s%N) - start) / 1000000))
  ctl lift >/dev/null
  sleep 1.5
done
echo "while production runs at 20 ms a command (placed to verdict): $(cpu_share "$run_ticks" \
  "$(awk -v ms="$run_ms" 'BEGIN { print ms / 1000 }')")"

click_tab Journal
sleep 2
idle "Journal tab"

# From the station's log (microsecond times): how long what a thread sent waited for a frame.
# A reader thread logs "key fob on …" just before it sends the fob's state; the frame that
# takes it logs "NFC message: State KeyFob" and starts the tab's worker. A worker's verdict
# comes right after its last log line (for production after the journal's commit too) and
# the frame that takes it logs "… result taken".
awk '
  function seconds(stamp,   t) { t = substr(stamp, 12, 15); return substr(t, 1, 2) * 3600 + substr(t, 4, 2) * 60 + substr(t, 7) }
  function report(label, list, n,   i, j, v, sorted) {
    if (n == 0) return
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 2; i <= n; i++) { v = sorted[i]; for (j = i - 1; j >= 1 && sorted[j] > v; j--) sorted[j + 1] = sorted[j]; sorted[j + 1] = v }
    printf "%s: median %.1f ms, max %.1f ms (%d)\n", label, sorted[int((n + 1) / 2)], sorted[n], n
  }
  { t = seconds($1) }
  /vx_dev_station::nfc_reader: key fob on / { identified = t; next }
  /vx_dev_station::app: NFC message: State KeyFob/ { if (identified) { fob[++fobs] = (t - identified) * 1000; identified = 0 } worker_line = 0; next }
  /result taken/ { if (worker_line) { verdict[++verdicts] = (t - worker_line) * 1000; worker_line = 0 } next }
  $3 ~ /^vx_dev_station::app:/ || $3 ~ /^vx_transport::/ || $3 ~ /^vx_dev_station::nfc_/ { next }
  { worker_line = t }
  END {
    report("fob identified -> taken by a frame (which starts the worker)", fob, fobs)
    report("worker'"'"'s last log line -> its verdict taken by a frame", verdict, verdicts)
  }' "$work/station.log"
