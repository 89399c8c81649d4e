#!/usr/bin/env bash
# Restarts the private pcscd that lib.sh started, in the same namespaces and on the same
# socket (VR_RUN_DIR names the run directory; starting stops the running one first),
# leaving the virtual fob bridge running: it reconnects to the new vpcd by itself.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
: "${VR_RUN_DIR:?VR_RUN_DIR must name the run directory of the running stack}"
vr_start_pcscd
vr_wait_reader >/dev/null
