#!/usr/bin/env bash
# ctl.sh RUN_DIR start|stop: starts or stops the test server of a run folder that
# lib.sh's pg_start made, keeping its data, socket and password (for the test of a journal
# whose server goes away and comes back).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pg_ctl_run "${1:?ctl.sh needs the run folder}" "${2:?ctl.sh needs start or stop}"
