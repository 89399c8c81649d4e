#!/usr/bin/env bash
# The window's cost: CPU while idle (a repaint every 100 ms), frame times, and memory over
# many fobs placed and lifted, on a virtual display (software OpenGL, so drawing costs CPU that
# a real graphics card would take) with pcscd + vpcd + the virtual fob.
# usage: bench-window.sh BUILD_DIR   (with vx-dev-station, vx-vpcd-bridge and vx-pcsc-wait built)
# VX_BENCH_WINDOW_ROUNDS (default 20) sets the place/lift rounds of the memory check.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:?usage: bench-window.sh BUILD_DIR}" && pwd)
rounds=${VX_BENCH_WINDOW_ROUNDS:-20}
# shellcheck source=virtual-reader/lib.sh
source "$root/scripts/virtual-reader/lib.sh"
# shellcheck source=virtual-display/lib.sh
source "$root/scripts/virtual-display/lib.sh"
export VR_RUN_DIR="${VR_RUN_DIR:-$(mktemp -d /tmp/vx-bench-window.XXXXXX)}"
vr_use_build_dir "$build"
station_pid=""
work=$(mktemp -d /tmp/vx-bench-window-work.XXXXXX)
finish() {
  [ -n "$station_pid" ] && kill "$station_pid" 2>/dev/null && wait "$station_pid" 2>/dev/null
  vr_stop_all
  vd_stop
  [ -n "${VX_BENCH_KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT
vr_start_pcscd
vr_start_bridge --absent
vr_wait_reader >/dev/null
vd_start

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

(cd "$work" && NO_COLOR=1 VX_LOG="vx_dev_station=info,vx_dev_station::app::frames=debug" \
  exec "$build/vx-dev-station/app/vx-dev-station") >"$work/station.log" 2>&1 &
station_pid=$!
vd_wait_window Pelmark >/dev/null
sleep 3

hz=$(getconf CLK_TCK)
idle_seconds=20
before=$(cpu_ticks "$station_pid")
sleep "$idle_seconds"
after=$(cpu_ticks "$station_pid")
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN { printf "idle CPU: %.1f%% of one core over %d s (%.1f ms of CPU per second)\n", 100*t/hz/s, s, 1000*t/hz/s }'

place_lift() {
  local i
  for ((i = 0; i < $1; i++)); do
    vr_ctl place default >/dev/null; sleep 2
    vr_ctl lift >/dev/null; sleep 1.5
  done
}
place_lift 3
rss_start=$(rss_kib "$station_pid")
before=$(cpu_ticks "$station_pid")
start=$SECONDS
place_lift "$rounds"
after=$(cpu_ticks "$station_pid")
rss_end=$(rss_kib "$station_pid")
awk -v t=$((after - before)) -v hz="$hz" -v s=$((SECONDS - start)) -v n="$rounds" \
  'BEGIN { printf "with fobs placed and lifted: %.1f%% of one core (%d rounds in %d s)\n", 100*t/hz/s, n, s }'
echo "memory (RSS): ${rss_start} KiB after 3 fobs, ${rss_end} KiB after $((rounds + 3)) fobs" \
  "($((rss_end - rss_start)) KiB difference)"
grep -c "key fob on" "$work/station.log" | xargs echo "fobs identified:"
grep "frames:" "$work/station.log" | sed 's/.*frames:/frames:/' | tail -n 4
