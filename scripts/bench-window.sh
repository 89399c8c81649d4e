#!/usr/bin/env bash
# The window's cost and speed on a virtual display (software OpenGL, so drawing costs CPU
# that a real graphics card would take) with pcscd + vpcd + the virtual fob: CPU while idle
# (a repaint every 100 ms), frame times, memory over many fobs placed and lifted, the time
# from a fob placed to the verdict on each card tab, and CPU while production runs.
# usage: bench-window.sh BUILD_DIR   (with vx-dev-station, vx-vpcd-bridge, vx-pcsc-wait and
# vx-make-fixtures built). VX_BENCH_WINDOW_ROUNDS (default 20): place/lift rounds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:?usage: bench-window.sh BUILD_DIR}" && pwd)
rounds=${VX_BENCH_WINDOW_ROUNDS:-20}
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

# A copy of the station whose settings (beside the program) name a demo container folder.
"$build/testing/fixtures/vx-make-fixtures" "$work/data" --count 1 >/dev/null
mkdir -p "$work/bin"
cp "$build/vx-dev-station/app/vx-dev-station" "$work/bin/"
printf '{\n  "certs": "%s",\n  "container": "%s"\n}\n' "$work/data/certs" \
  "$(ls -d "$work"/data/containers/* | head -n 1)" >"$work/bin/vx-dev-station-config.json"
(cd "$work" && NO_COLOR=1 \
  VX_LOG="vx_dev_station=info,vx_dev_station::app::frames=debug,vx_dev_station::app::results=debug" \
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

idle_seconds=20
before=$(cpu_ticks)
sleep "$idle_seconds"
echo "idle: $(cpu_share $(($(cpu_ticks) - before)) "$idle_seconds") over $idle_seconds s"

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
