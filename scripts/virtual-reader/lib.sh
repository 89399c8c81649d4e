# shellcheck shell=bash
# Functions to run a real pcscd with a vpcd virtual reader and a virtual fob (vx-vpcd-bridge)
# for tests and the demo. Source this file, then e.g.:
#
#   source scripts/virtual-reader/lib.sh
#   vr_use_build_dir build            # or set VX_VPCD_BRIDGE / VX_PCSC_WAIT
#   trap vr_stop_all EXIT
#   vr_start_pcscd && vr_start_bridge --absent && vr_wait_reader
#   vr_ctl place 04A1B2C3D4E5F6 && vr_wait_reader --card
#
# Settings (environment):
#   VR_RUN_DIR        run directory: config, logs, pid files, control socket
#                     (default /tmp/vx-virtual-reader)
#   VR_PORT           vpcd port of the first slot (default 35963 = 0x8C7B)
#   VR_READER_NAME    FRIENDLYNAME; pcscd lists "$VR_READER_NAME 00 00" and "... 00 01"
#                     (default "VX Virtual PICC")
#   VR_VPCD_LIB       vpcd driver (default /usr/lib/pcsc/drivers/serial/libifdvpcd.so)
#   VR_PCSCD          pcscd binary (default: pcscd from PATH, else /usr/sbin/pcscd)
#   VR_PCSCD_DEBUG=1  run pcscd with --debug --apdu (default: --info)
#   VR_BRIDGE_VERBOSE=1  run the bridge with --verbose (every APDU in its log)
#   VR_WAIT_TIMEOUT   default timeout of vr_wait_reader, seconds (default 10)
#   VX_VPCD_BRIDGE    path of vx-vpcd-bridge (vr_use_build_dir sets it)
#   VX_PCSC_WAIT      path of vx-pcsc-wait (vr_use_build_dir sets it)
#
# pcscd must own /run/pcscd/pcscd.comm, so vr_start_pcscd stops any other pcscd first;
# that needs the rights to do so (root in the test containers).
# Functions return non-zero on failure (and print why); they never exit the caller.

VR_RUN_DIR=${VR_RUN_DIR:-/tmp/vx-virtual-reader}
VR_PORT=${VR_PORT:-35963}
VR_READER_NAME=${VR_READER_NAME:-VX Virtual PICC}
VR_VPCD_LIB=${VR_VPCD_LIB:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
VR_WAIT_TIMEOUT=${VR_WAIT_TIMEOUT:-10}
VR_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

vr__say() { echo "virtual-reader: $*" >&2; }

# vr_use_build_dir DIR: take both programs from a CMake build tree.
vr_use_build_dir() {
  local dir=${1:?vr_use_build_dir needs the build directory}
  VX_VPCD_BRIDGE=$dir/testing/virtual-fob/vx-vpcd-bridge
  VX_PCSC_WAIT=$dir/testing/virtual-fob/vx-pcsc-wait
  export VX_VPCD_BRIDGE VX_PCSC_WAIT
  local bin
  for bin in "$VX_VPCD_BRIDGE" "$VX_PCSC_WAIT"; do
    if [[ ! -x $bin ]]; then
      vr__say "missing $bin (build targets vx-vpcd-bridge and vx-pcsc-wait first)"
      return 1
    fi
  done
}

# Name of the reader slot the bridge serves.
vr_reader_slot_name() { echo "$VR_READER_NAME 00 00"; }

vr__pcscd_bin() {
  if [[ -n ${VR_PCSCD:-} ]]; then
    echo "$VR_PCSCD"
  elif command -v pcscd >/dev/null 2>&1; then
    command -v pcscd
  else
    echo /usr/sbin/pcscd
  fi
}

# vr__alive PID [NAME]: the process exists, is no zombie and (if NAME is given) is NAME.
vr__alive() {
  local pid=$1 name=${2:-} stat
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ $stat =~ ^[0-9]+\ \((.*)\)\ ([A-Za-z]) ]] || return 1
  [[ ${BASH_REMATCH[2]} != Z ]] || return 1
  [[ -z $name || ${BASH_REMATCH[1]} == "$name" ]]
}

# vr__stop_pid PID NAME: SIGTERM, up to 5 s, then SIGKILL; reaps it when it is our child.
vr__stop_pid() {
  local pid=$1 name=$2 i
  if vr__alive "$pid" "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      if ! vr__alive "$pid"; then break; fi
      sleep 0.05
    done
    if vr__alive "$pid"; then
      vr__say "$name (pid $pid) ignored SIGTERM for 5 s; sending SIGKILL"
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 40; i++)); do
        if ! vr__alive "$pid"; then break; fi
        sleep 0.05
      done
    fi
  fi
  wait "$pid" 2>/dev/null || true  # reap our own child; harmless otherwise
}

# vr__stop_pidfile FILE NAME
vr__stop_pidfile() {
  local file=$1 name=$2 pid
  [[ -f $file ]] || return 0
  pid=$(<"$file")
  vr__stop_pid "$pid" "$name"
  rm -f "$file"
}

vr__log_tail() {
  local file=$1
  [[ -f $file ]] || return 0
  vr__say "last lines of $file:"
  tail -n 25 "$file" >&2
}

# Writes $VR_RUN_DIR/reader.conf from reader.conf.in.
vr_write_reader_conf() {
  mkdir -p "$VR_RUN_DIR"
  local port_hex
  port_hex=$(printf '0x%X' "$VR_PORT")
  sed -e "s|@NAME@|$VR_READER_NAME|g" -e "s|@PORT_HEX@|$port_hex|g" \
      -e "s|@PORT@|$VR_PORT|g" -e "s|@PORT_PLUS_1@|$((VR_PORT + 1))|g" \
      -e "s|@LIBPATH@|$VR_VPCD_LIB|g" "$VR_LIB_DIR/reader.conf.in" >"$VR_RUN_DIR/reader.conf"
}

# Stops every pcscd on this machine (ours from an earlier run included) and clears what a
# killed one leaves in /run/pcscd.
vr__stop_other_pcscd() {
  local pids pid
  pids=$(pgrep -x pcscd || true)
  for pid in $pids; do
    vr__alive "$pid" pcscd || continue
    vr__say "stopping the pcscd already running (pid $pid): it would own /run/pcscd/pcscd.comm"
    if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1 &&
       systemctl is-active --quiet pcscd.socket 2>/dev/null; then
      vr__say "stopping systemd's pcscd.socket/pcscd.service (restart them later with" \
              "'systemctl start pcscd.socket')"
      systemctl stop pcscd.socket pcscd.service || true
    fi
    vr__stop_pid "$pid" pcscd
    if vr__alive "$pid" pcscd; then
      vr__say "cannot stop pcscd pid $pid (not allowed?); run as root or stop it yourself"
      return 1
    fi
  done
  rm -f /run/pcscd/pcscd.comm /run/pcscd/pcscd.pid 2>/dev/null || true
}

# Starts pcscd in the foreground mode, in the background of this shell, with our reader
# configuration. Log (appended): $VR_RUN_DIR/pcscd.log.
vr_start_pcscd() {
  mkdir -p "$VR_RUN_DIR" || return 1
  if [[ ! -f $VR_VPCD_LIB ]]; then
    vr__say "vpcd driver not found at $VR_VPCD_LIB (install vsmartcard-vpcd)"
    return 1
  fi
  vr_write_reader_conf || return 1
  vr__stop_pidfile "$VR_RUN_DIR/pcscd.pid" pcscd
  vr__stop_other_pcscd || return 1
  if ! mkdir -p /run/pcscd 2>/dev/null; then
    vr__say "cannot create /run/pcscd (pcscd's socket directory); run as root"
    return 1
  fi

  local pcscd args=(--foreground --config "$VR_RUN_DIR/reader.conf")
  pcscd=$(vr__pcscd_bin)
  if [[ ${VR_PCSCD_DEBUG:-0} == 1 ]]; then
    args+=(--debug --apdu)
  else
    args+=(--info)
  fi
  echo "=== $(date '+%F %T') $pcscd ${args[*]}" >>"$VR_RUN_DIR/pcscd.log"
  "$pcscd" "${args[@]}" </dev/null >>"$VR_RUN_DIR/pcscd.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$VR_RUN_DIR/pcscd.pid"

  # Ready once its client socket exists (readers are loaded before it is created).
  local i
  for ((i = 0; i < 100; i++)); do
    if ! vr__alive "$pid"; then
      vr__say "pcscd exited during start-up"
      vr__log_tail "$VR_RUN_DIR/pcscd.log"
      rm -f "$VR_RUN_DIR/pcscd.pid"
      return 1
    fi
    [[ -S /run/pcscd/pcscd.comm ]] && { vr__say "pcscd running (pid $pid)"; return 0; }
    sleep 0.05
  done
  vr__say "pcscd (pid $pid) did not create /run/pcscd/pcscd.comm within 5 s"
  vr__log_tail "$VR_RUN_DIR/pcscd.log"
  return 1
}

vr__bridge_bin() {
  if [[ -z ${VX_VPCD_BRIDGE:-} || ! -x $VX_VPCD_BRIDGE ]]; then
    vr__say "vx-vpcd-bridge not found: set VX_VPCD_BRIDGE or call vr_use_build_dir BUILD_DIR"
    return 1
  fi
  echo "$VX_VPCD_BRIDGE"
}

# vr_start_bridge [BRIDGE_BINARY] [bridge options...]: starts vx-vpcd-bridge on $VR_PORT
# with its control socket $VR_RUN_DIR/bridge.sock (log, appended: $VR_RUN_DIR/bridge.log).
# Options such as --absent or --uid HEX are passed on. Stops a bridge it started before.
vr_start_bridge() {
  if [[ $# -gt 0 && $1 != -* ]]; then
    VX_VPCD_BRIDGE=$1
    export VX_VPCD_BRIDGE
    shift
  fi
  local bin
  bin=$(vr__bridge_bin) || return 1
  mkdir -p "$VR_RUN_DIR" || return 1
  vr__stop_pidfile "$VR_RUN_DIR/bridge.pid" vx-vpcd-bridge

  local args=(--port "$VR_PORT" --control "$VR_RUN_DIR/bridge.sock")
  [[ ${VR_BRIDGE_VERBOSE:-0} == 1 ]] && args+=(--verbose)
  echo "=== $(date '+%F %T') $bin ${args[*]} $*" >>"$VR_RUN_DIR/bridge.log"
  "$bin" "${args[@]}" "$@" </dev/null >>"$VR_RUN_DIR/bridge.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$VR_RUN_DIR/bridge.pid"

  local i
  for ((i = 0; i < 100; i++)); do
    if ! vr__alive "$pid"; then
      vr__say "vx-vpcd-bridge exited during start-up"
      vr__log_tail "$VR_RUN_DIR/bridge.log"
      rm -f "$VR_RUN_DIR/bridge.pid"
      return 1
    fi
    if [[ -S $VR_RUN_DIR/bridge.sock ]] &&
       "$bin" --send "$VR_RUN_DIR/bridge.sock" status >/dev/null 2>&1; then
      vr__say "vx-vpcd-bridge running (pid $pid), control socket $VR_RUN_DIR/bridge.sock"
      return 0
    fi
    sleep 0.05
  done
  vr__say "vx-vpcd-bridge (pid $pid) does not answer on $VR_RUN_DIR/bridge.sock"
  vr__log_tail "$VR_RUN_DIR/bridge.log"
  return 1
}

# vr_ctl COMMAND...: sends one control command to the bridge and prints its reply line.
# Status 0 for "ok ...", 1 for "error ...", 2 when the bridge cannot be reached.
vr_ctl() {
  local bin
  bin=$(vr__bridge_bin) || return 2
  "$bin" --send "$VR_RUN_DIR/bridge.sock" "$@"
}

# vr_wait_reader [--card | --no-card] [TIMEOUT_SECONDS]: waits until PC/SC lists the
# bridge's reader slot (and a card is, or is not, present). Prints the reader name.
vr_wait_reader() {
  local state=() timeout=$VR_WAIT_TIMEOUT
  while [[ $# -gt 0 ]]; do
    case $1 in
      --card | --no-card) state=("$1") ;;
      *) timeout=$1 ;;
    esac
    shift
  done
  if [[ -z ${VX_PCSC_WAIT:-} || ! -x $VX_PCSC_WAIT ]]; then
    vr__say "vx-pcsc-wait not found: set VX_PCSC_WAIT or call vr_use_build_dir BUILD_DIR"
    return 1
  fi
  if ! "$VX_PCSC_WAIT" --timeout "$timeout" "${state[@]}" "$(vr_reader_slot_name)"; then
    vr__log_tail "$VR_RUN_DIR/bridge.log"
    vr__log_tail "$VR_RUN_DIR/pcscd.log"
    return 1
  fi
}

# Stops the bridge, then pcscd, and waits for both. Safe to call twice; meant for
# `trap vr_stop_all EXIT`.
vr_stop_all() {
  vr__stop_pidfile "$VR_RUN_DIR/bridge.pid" vx-vpcd-bridge
  vr__stop_pidfile "$VR_RUN_DIR/pcscd.pid" pcscd
}
