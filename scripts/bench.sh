#!/usr/bin/env bash
# Prints the station's performance figures: the secure channel (opening, wrapping; per fob
# with the static keys in memory and in a SoftHSM2 token of the benchmark's own), one
# provisioning run on the in-process virtual fob, and the transport (an APDU exchange through
# the simulated service and through pcscd + vpcd + the virtual fob, and the presence
# monitor's latency from a fob placed to CardPresent, polling and on pcscd's notifications,
# against pcscd's own notice), production in the standard and the fast line mode (APDUs,
# connects, resets, the time a real reader would take by the bridge's reader model, and its
# ratio to the card's floor), fobs per hour of one command-line station
# on 1, 2 and 4 readers, and the window's CPU, frame times and memory.
# VX_BENCH_MONITOR_ROUNDS (default 20) sets the number of place/lift rounds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

"$root/scripts/bootstrap.sh"
# Tests are configured too (the key server benchmarks share their PKI support), but only the
# programs below are built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=ON >/dev/null
ninja -C "$build" -j "$(nproc)" vx_transport_bench vx_scp03_bench vx_provision_bench vx_flows_bench vx-vpcd-bridge vx-pcsc-wait \
  vx-dev-station vx-make-fixtures vx_ulvo_bench vx_ulvo_roundtrip_bench vx_ulvo_flow_bench vx_journal_bench \
  vx_readers_bench >/dev/null

echo "== secure channel (per fob: static keys in memory (/0) and in a SoftHSM2 token (/1))"
"$build/vx-scp03/vx_scp03_bench"

echo "== provisioning run (host time per fob, without the simulated card)"
"$build/vx-provision/vx_provision_bench"

echo "== key server containers (parse + signature + decrypt + unwrap, RSA-2048 and RSA-4096)"
"$build/vx-dev-station/ulvo_client/vx_ulvo_bench"

echo "== key server round trip over mutual TLS (reused connection, new handshake)"
"$build/vx-dev-station/ulvo_client/vx_ulvo_roundtrip_bench"

echo "== server-driven flow per fob (server time and card time, simulated reader)"
"$build/vx-dev-station/ulvo_flow/vx_ulvo_flow_bench"

echo "== production journal (both commits of a fob with fsync, listing 100 000 rows)"
"$build/vx-dev-station/journal/vx_journal_bench"

echo "== transport"
# shellcheck source=virtual-reader/lib.sh
source "$root/scripts/virtual-reader/lib.sh"
vr_use_build_dir "$build"
trap vr_stop_all EXIT
vr_start_pcscd
vr_start_bridge --absent
vr_wait_reader >/dev/null
VX_BENCH_CONTROL="$VR_RUN_DIR/bridge.sock" "$build/vx-transport/vx_transport_bench"

echo "== flows (APDU counts; production in both line modes: per fob on a real reader by the reader model, its"
echo "   ratio to the card's floor, and through pcscd against a raw replay of its APDUs)"
VX_BENCH_CONTROL="$VR_RUN_DIR/bridge.sock" "$build/vx-dev-station/vx_flows_bench"

echo "== one station on several readers (fobs per hour: simulated 1, 2, 4; pcscd + vpcd 1, 2)"
# vpcd's second slot gets a fob of its own.
VR_BRIDGE_SLOT=1 vr_start_bridge --absent
VX_BENCH_CONTROL="$VR_RUN_DIR/bridge.sock" VX_BENCH_CONTROL_SECOND="$VR_RUN_DIR/bridge1.sock" \
  "$build/vx-dev-station/cli/vx_readers_bench" 2>/dev/null
vr_stop_all

echo "== window (idle CPU, frame times, memory over many fobs, fob placed to verdict per tab)"
# A private stack of its own (the transport's was stopped above, with its run directory).
env -u VR_RUN_DIR -u PCSCLITE_CSOCK_NAME "$root/scripts/bench-window.sh" "$build"
