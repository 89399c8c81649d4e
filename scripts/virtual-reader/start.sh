#!/usr/bin/env bash
# Demo launcher: runs a private pcscd with the virtual reader and a virtual fob until Ctrl-C
# (the machine's own pcscd is left alone; clients use the PCSCLITE_CSOCK_NAME printed).
# usage: start.sh BUILD_DIR [bridge options, e.g. --absent or --uid HEX]
# Control it from another shell with the control command it prints.
set -euo pipefail

build_dir=${1:?usage: start.sh BUILD_DIR [bridge options]}
shift
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

vr_use_build_dir "$build_dir"
trap vr_stop_all EXIT
trap 'exit 130' INT TERM
vr_start_pcscd
vr_start_bridge "$@"
vr_wait_reader "$VR_WAIT_TIMEOUT" >/dev/null

cat <<INFO
Virtual reader "$(vr_reader_slot_name)" is up ($(vr_ctl status)).
  control:  $VX_VPCD_BRIDGE --send $VR_RUN_DIR/bridge.sock place|lift|swap [UID]|status
  logs:     $VR_RUN_DIR/pcscd.log  $VR_RUN_DIR/bridge.log
  clients:  export PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME
Ctrl-C stops pcscd and the bridge.
INFO
while vr__recorded bridge.pid vx-vpcd-bridge >/dev/null; do sleep 1; done
echo "the bridge stopped; shutting down" >&2
