#!/usr/bin/env bash
# Restarts the pcscd that lib.sh started (same run directory and configuration; starting
# stops the running one first), leaving the
# virtual fob bridge running: it reconnects to the new vpcd by itself.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
vr_start_pcscd
vr_wait_reader >/dev/null
