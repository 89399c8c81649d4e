# shellcheck shell=bash
# Functions to run a private PC/SC stack for tests and the demo: a pcscd of our own with the
# vpcd virtual reader driver, and a virtual fob (vx-vpcd-bridge). Source this file, then e.g.:
#
#   source scripts/virtual-reader/lib.sh
#   vr_use_build_dir build            # or set VX_VPCD_BRIDGE / VX_PCSC_WAIT
#   trap vr_stop_all EXIT
#   vr_start_pcscd && vr_start_bridge --absent && vr_wait_reader
#   vr_ctl place 04A1B2C3D4E5F6 && vr_wait_reader --card
#
# The stack is private. pcscd and the bridge run in a network and mount namespace of their
# own, kept alive by a holder process (needs root and unshare): vpcd's TCP port is reachable
# only inside it, and the namespace's /run/pcscd is a folder of the run directory, so this
# pcscd neither sees nor replaces the machine's /run/pcscd/pcscd.comm. PC/SC clients reach it
# through PCSCLITE_CSOCK_NAME (vr_start_pcscd exports it), honoured by libpcsclite; the
# control socket is an ordinary path and works from outside the namespace. The machine's own
# pcscd and its systemd units are never stopped or touched.
#
# Settings (environment):
#   VR_RUN_DIR        run directory: config, logs, state, sockets. Unset: a new one from
#                     mktemp -d (exported, removed by vr_stop_all unless VR_KEEP_RUN_DIR=1).
#                     Given: it must be a directory of yours, not writable by group or
#                     others, holding no symbolic link under one of our file names.
#   VR_PORT           vpcd port of the first slot (default 35963 = 0x8C7B), inside the namespace
#   VR_READER_NAME    FRIENDLYNAME; pcscd lists "$VR_READER_NAME 00 00" and "... 00 01"
#                     (default "VX Virtual PICC")
#   VR_VPCD_LIB       vpcd driver (default /usr/lib/pcsc/drivers/serial/libifdvpcd.so)
#   VR_PCSCD          pcscd binary (default: pcscd from PATH, else /usr/sbin/pcscd)
#   VR_PCSCD_DEBUG=1  run pcscd with --debug --apdu (default: --info)
#   VR_BRIDGE_VERBOSE=1  run the bridge with --verbose (every APDU in its log)
#   VR_BRIDGE_OPTIONS more bridge options, split at spaces (no quoting, no globbing), for
#                     every bridge started while set, e.g. "--reader-model" to serve at a
#                     real reader's speed (default: none)
#   VR_WAIT_TIMEOUT   default timeout of vr_wait_reader, seconds (default 10)
#   VX_VPCD_BRIDGE    path of vx-vpcd-bridge (vr_use_build_dir sets it)
#   VX_PCSC_WAIT      path of vx-pcsc-wait (vr_use_build_dir sets it)
#
# Functions return non-zero on failure (and print why); they never exit the caller.

VR_RUN_DIR=${VR_RUN_DIR:-}
VR_PORT=${VR_PORT:-35963}
VR_READER_NAME=${VR_READER_NAME:-VX Virtual PICC}
VR_VPCD_LIB=${VR_VPCD_LIB:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
VR_WAIT_TIMEOUT=${VR_WAIT_TIMEOUT:-10}
VR_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Names this library writes in the run directory.
VR_FILES=(reader.conf pcscd.pid bridge.pid holder.pid pcscd.log bridge.log holder.log bridge.sock pcscd-run
  bridge1.pid bridge1.log bridge1.sock)
# Set when this shell made the run directory (then vr_stop_all removes it).
VR__MADE_RUN_DIR=""
VR__HOLDER_PID=""

vr__say() { echo "virtual-reader: $*" >&2; }

# vr_use_build_dir DIR: take both programs from a CMake build tree.
vr_use_build_dir() {
  local dir=${1:?vr_use_build_dir needs the build directory}
  # Absolute: programs started in the private namespaces begin in another directory.
  [[ $dir == /* ]] || dir=$PWD/$dir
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

# vr_check_run_dir DIR: DIR is a real directory owned by the caller, not writable by group
# or others, and none of our file names in it is a symbolic link. Prints why not.
vr_check_run_dir() {
  local dir=$1 owner mode name
  if [[ -L $dir || ! -d $dir ]]; then
    vr__say "run directory $dir is not a directory (a symbolic link or missing); refusing it"
    return 1
  fi
  read -r owner mode < <(stat -c '%u %a' -- "$dir") || return 1
  if [[ $owner != "$(id -u)" ]]; then
    vr__say "run directory $dir belongs to uid $owner, not to you (uid $(id -u)); refusing it"
    return 1
  fi
  if (((8#$mode & 8#022) != 0)); then
    vr__say "run directory $dir is writable by group or others (mode $mode); refusing it"
    return 1
  fi
  for name in "${VR_FILES[@]}"; do
    if [[ -L $dir/$name ]]; then
      vr__say "run directory $dir holds a symbolic link named $name; refusing it"
      return 1
    fi
  done
}

# vr_prepare_run_dir: makes VR_RUN_DIR with mktemp -d when unset (and exports it), else
# creates it (mode 0700) when missing; then checks it with vr_check_run_dir. Also exports
# PCSCLITE_CSOCK_NAME, the client socket of our pcscd.
vr_prepare_run_dir() {
  if [[ -z ${VR_RUN_DIR:-} ]]; then
    VR_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vx-virtual-reader.XXXXXX") || return 1
    VR__MADE_RUN_DIR=$VR_RUN_DIR
  elif [[ ! -e $VR_RUN_DIR && ! -L $VR_RUN_DIR ]]; then
    mkdir -m 700 -- "$VR_RUN_DIR" 2>/dev/null || true
  fi
  [[ $VR_RUN_DIR == /* ]] || VR_RUN_DIR=$PWD/$VR_RUN_DIR
  export VR_RUN_DIR
  vr_check_run_dir "$VR_RUN_DIR" || return 1
  export PCSCLITE_CSOCK_NAME=$VR_RUN_DIR/pcscd-run/pcscd.comm
}

# vr__write_file NAME: writes stdin to $VR_RUN_DIR/NAME through a fresh temporary file and a
# rename, so an existing name is replaced, never followed; a symbolic link there is refused.
vr__write_file() {
  local target=$VR_RUN_DIR/$1 tmp
  if [[ -L $target ]]; then
    vr__say "refusing to write $target: it is a symbolic link"
    return 1
  fi
  tmp=$(mktemp "$VR_RUN_DIR/.$1.XXXXXX") || return 1
  if ! cat >"$tmp" || ! mv -fT -- "$tmp" "$target"; then
    rm -f -- "$tmp"
    return 1
  fi
}

# vr__log NAME: the path of log NAME for appending; refuses a symbolic link.
vr__log() {
  local file=$VR_RUN_DIR/$1
  if [[ -L $file ]]; then
    vr__say "refusing to append to $file: it is a symbolic link"
    return 1
  fi
  echo "$file"
}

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

# vr__start_time PID: the process's start time (clock ticks since boot), which tells it
# apart from a later process given the same PID.
vr__start_time() {
  local stat rest fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo "${fields[19]}"
}

# vr__net PID: the network namespace PID runs in.
vr__net() { readlink "/proc/$1/ns/net" 2>/dev/null; }

# vr__record NAME PID: notes PID, its start time and its network namespace in
# $VR_RUN_DIR/NAME.
vr__record() {
  local start net
  start=$(vr__start_time "$2") || return 1
  net=$(vr__net "$2") || return 1
  echo "$2 $start $net" | vr__write_file "$1"
}

# vr__recorded NAME COMM: prints the PID noted in $VR_RUN_DIR/NAME when that process still
# runs under the name COMM with the start time and network namespace noted, and that
# namespace is not this shell's: only a process of our private stack. A stale or foreign
# note prints nothing.
vr__recorded() {
  local file=$VR_RUN_DIR/$1 pid start net
  [[ -f $file && ! -L $file ]] || return 1
  read -r pid start net <"$file" || return 1
  vr__alive "$pid" "$2" || return 1
  [[ -n $start && $(vr__start_time "$pid") == "$start" ]] || return 1
  [[ -n $net && $(vr__net "$pid") == "$net" && $net != "$(vr__net $$)" ]] || return 1
  echo "$pid"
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

# vr__stop_recorded NAME COMM: stops the process noted in $VR_RUN_DIR/NAME if it is still
# that process (see vr__recorded), and removes the note.
vr__stop_recorded() {
  local pid
  if pid=$(vr__recorded "$1" "$2"); then
    vr__stop_pid "$pid" "$2"
  fi
  [[ -L $VR_RUN_DIR/$1 ]] || rm -f -- "$VR_RUN_DIR/$1"
}

vr__log_tail() {
  local file=$1
  [[ -f $file && ! -L $file ]] || return 0
  vr__say "last lines of $file:"
  tail -n 25 "$file" >&2
}

# Writes $VR_RUN_DIR/reader.conf from reader.conf.in.
vr_write_reader_conf() {
  local port_hex
  port_hex=$(printf '0x%X' "$VR_PORT")
  sed -e "s|@NAME@|$VR_READER_NAME|g" -e "s|@PORT_HEX@|$port_hex|g" \
      -e "s|@PORT@|$VR_PORT|g" -e "s|@PORT_PLUS_1@|$((VR_PORT + 1))|g" \
      -e "s|@LIBPATH@|$VR_VPCD_LIB|g" "$VR_LIB_DIR/reader.conf.in" | vr__write_file reader.conf
}

# vr__holder: prints the PID of the namespace holder of this run directory, if it runs.
vr__holder() {
  if [[ -n $VR__HOLDER_PID ]] && vr__alive "$VR__HOLDER_PID" sleep; then
    echo "$VR__HOLDER_PID"
  else
    vr__recorded holder.pid sleep
  fi
}

# vr_start_namespace: starts the holder of the private namespaces (network with only
# loopback up; mount, with the run directory's pcscd-run/ on /run/pcscd), unless it runs.
vr_start_namespace() {
  vr_prepare_run_dir || return 1
  vr__holder >/dev/null && return 0
  if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null; then
    vr__say "the private smart-card stack needs root, unshare and nsenter (util-linux):" \
            "its pcscd runs in namespaces of its own so that it leaves the machine's alone"
    return 1
  fi
  if [[ ! -d $VR_RUN_DIR/pcscd-run ]]; then
    mkdir -m 700 -- "$VR_RUN_DIR/pcscd-run" || return 1
  fi
  local log
  log=$(vr__log holder.log) || return 1
  # unshare execs the shell, which execs sleep once all is set up: the PID stays the holder.
  # Without /run/pcscd on the machine, a tmpfs on the namespace's /run gives it a place.
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --net --mount --propagation private -- bash -c '
    set -e
    ip link set lo up
    if [[ ! -d /run/pcscd ]]; then mount -t tmpfs -o mode=755 vx-run /run; mkdir /run/pcscd; fi
    mount --bind "$1" /run/pcscd
    exec sleep infinity' vx-namespace "$VR_RUN_DIR/pcscd-run" </dev/null >>"$log" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 100; i++)); do
    if vr__alive "$pid" sleep; then
      VR__HOLDER_PID=$pid
      vr__record holder.pid "$pid" || return 1
      return 0
    fi
    if ! vr__alive "$pid"; then
      vr__say "cannot set up the private namespaces"
      vr__log_tail "$log"
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
  vr__say "the namespace holder (pid $pid) did not come up"
  vr__stop_pid "$pid" bash
  return 1
}

# vr__nsenter: sets VR__NSENTER to the command prefix that enters the private namespaces
# (nsenter execs the command: the PID stays the command's).
vr__nsenter() {
  local holder
  holder=$(vr__holder) || { vr__say "the private namespaces are not running"; return 1; }
  VR__NSENTER=(nsenter "--net=/proc/$holder/ns/net" "--mount=/proc/$holder/ns/mnt" --)
}

# vr_in_namespace COMMAND...: runs COMMAND in the private namespaces.
vr_in_namespace() {
  vr__nsenter || return 1
  "${VR__NSENTER[@]}" "$@"
}

# vr__ours PID: the process runs in our private network namespace.
vr__ours() {
  local holder
  holder=$(vr__holder) || return 1
  [[ $(readlink "/proc/$1/ns/net" 2>/dev/null) == "$(readlink "/proc/$holder/ns/net")" ]]
}

# Starts pcscd (foreground mode, in the background of this shell) in the private namespaces
# with our reader configuration, stopping the one this run directory started before (a
# restart). Log (appended): $VR_RUN_DIR/pcscd.log. Exports PCSCLITE_CSOCK_NAME.
vr_start_pcscd() {
  vr_prepare_run_dir || return 1
  if [[ ! -f $VR_VPCD_LIB ]]; then
    vr__say "vpcd driver not found at $VR_VPCD_LIB (install vsmartcard-vpcd)"
    return 1
  fi
  vr_start_namespace || return 1
  vr_write_reader_conf || return 1
  local old
  if old=$(vr__recorded pcscd.pid pcscd) && vr__ours "$old"; then
    vr__stop_pid "$old" pcscd
  fi
  rm -f -- "$VR_RUN_DIR/pcscd.pid" "$VR_RUN_DIR/pcscd-run/pcscd.comm" "$VR_RUN_DIR/pcscd-run/pcscd.pid"

  local pcscd log args=(--foreground --config "$VR_RUN_DIR/reader.conf")
  pcscd=$(vr__pcscd_bin)
  log=$(vr__log pcscd.log) || return 1
  if [[ ${VR_PCSCD_DEBUG:-0} == 1 ]]; then
    args+=(--debug --apdu)
  else
    args+=(--info)
  fi
  echo "=== $(date '+%F %T') $pcscd ${args[*]}" >>"$log"
  vr__nsenter || return 1
  "${VR__NSENTER[@]}" "$pcscd" "${args[@]}" </dev/null >>"$log" 2>&1 &
  local pid=$!

  # Ready once its client socket exists (readers are loaded before it is created).
  local i
  for ((i = 0; i < 100; i++)); do
    if ! vr__alive "$pid"; then
      vr__say "pcscd exited during start-up"
      vr__log_tail "$log"
      return 1
    fi
    if vr__alive "$pid" pcscd && [[ -S $PCSCLITE_CSOCK_NAME ]]; then
      vr__record pcscd.pid "$pid" || return 1
      vr__say "pcscd running (pid $pid), private socket $PCSCLITE_CSOCK_NAME"
      return 0
    fi
    sleep 0.05
  done
  vr__say "pcscd (pid $pid) did not create $PCSCLITE_CSOCK_NAME within 5 s"
  vr__log_tail "$log"
  vr__stop_pid "$pid" pcscd
  return 1
}

vr__bridge_bin() {
  if [[ -z ${VX_VPCD_BRIDGE:-} || ! -x $VX_VPCD_BRIDGE ]]; then
    vr__say "vx-vpcd-bridge not found: set VX_VPCD_BRIDGE or call vr_use_build_dir BUILD_DIR"
    return 1
  fi
  if [[ $VX_VPCD_BRIDGE == /* ]]; then echo "$VX_VPCD_BRIDGE"; else echo "$PWD/$VX_VPCD_BRIDGE"; fi
}

# vr_start_bridge [BRIDGE_BINARY] [bridge options...]: starts vx-vpcd-bridge in the private
# namespaces on $VR_PORT with its control socket $VR_RUN_DIR/bridge.sock (log, appended:
# $VR_RUN_DIR/bridge.log). Options such as --absent or --uid HEX are passed on, after those
# of $VR_BRIDGE_OPTIONS (e.g. VR_BRIDGE_OPTIONS=--reader-model). Stops a bridge it started
# before. With VR_BRIDGE_SLOT=1 it serves the reader's second slot
# ("... 00 01", port $VR_PORT + 1) instead, as bridge1.sock / bridge1.pid / bridge1.log.
vr_start_bridge() {
  if [[ $# -gt 0 && $1 != -* ]]; then
    VX_VPCD_BRIDGE=$1
    export VX_VPCD_BRIDGE
    shift
  fi
  local bin log slot=${VR_BRIDGE_SLOT:-0} name=bridge port=$VR_PORT
  if [[ $slot == 1 ]]; then
    name=bridge1
    port=$((VR_PORT + 1))
  fi
  bin=$(vr__bridge_bin) || return 1
  vr_start_namespace || return 1
  vr__stop_recorded "$name.pid" vx-vpcd-bridge
  log=$(vr__log "$name.log") || return 1

  local args=(--port "$port" --control "$VR_RUN_DIR/$name.sock") extra=()
  [[ ${VR_BRIDGE_VERBOSE:-0} == 1 ]] && args+=(--verbose)
  # Words only: read -a neither expands globs nor evaluates anything in the value.
  [[ -n ${VR_BRIDGE_OPTIONS:-} ]] && read -r -a extra <<<"$VR_BRIDGE_OPTIONS"
  args+=("${extra[@]}")
  echo "=== $(date '+%F %T') $bin ${args[*]} $*" >>"$log"
  vr__nsenter || return 1
  "${VR__NSENTER[@]}" "$bin" "${args[@]}" "$@" </dev/null >>"$log" 2>&1 &
  local pid=$!

  local i
  for ((i = 0; i < 100; i++)); do
    if ! vr__alive "$pid"; then
      vr__say "vx-vpcd-bridge exited during start-up"
      vr__log_tail "$log"
      return 1
    fi
    if [[ -S $VR_RUN_DIR/$name.sock ]] &&
       "$bin" --send "$VR_RUN_DIR/$name.sock" status >/dev/null 2>&1; then
      vr__record "$name.pid" "$pid" || return 1
      vr__say "vx-vpcd-bridge running (pid $pid), control socket $VR_RUN_DIR/$name.sock"
      return 0
    fi
    sleep 0.05
  done
  vr__say "vx-vpcd-bridge (pid $pid) does not answer on $VR_RUN_DIR/$name.sock"
  vr__log_tail "$log"
  vr__stop_pid "$pid" vx-vpcd-bridge
  return 1
}

# vr_ctl COMMAND...: sends one control command to the bridge and prints its reply line.
# Status 0 for "ok ...", 1 for "error ...", 2 when the bridge cannot be reached.
vr_ctl() {
  local bin
  bin=$(vr__bridge_bin) || return 2
  "$bin" --send "$VR_RUN_DIR/bridge.sock" "$@"
}

# vr_wait_reader [--card | --no-card] [TIMEOUT_SECONDS]: waits until our pcscd lists the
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
  if [[ -z ${PCSCLITE_CSOCK_NAME:-} ]]; then
    vr__say "PCSCLITE_CSOCK_NAME is not set: start the private pcscd first (vr_start_pcscd)"
    return 1
  fi
  if ! "$VX_PCSC_WAIT" --timeout "$timeout" "${state[@]}" "$(vr_reader_slot_name)"; then
    vr__log_tail "$VR_RUN_DIR/bridge.log"
    vr__log_tail "$VR_RUN_DIR/pcscd.log"
    return 1
  fi
}

# Stops the bridge, pcscd and the namespace holder, and waits for them; removes the run
# directory when this shell made it (unless VR_KEEP_RUN_DIR=1). Only processes this run
# directory started are stopped. Safe to call twice; meant for `trap vr_stop_all EXIT`.
vr_stop_all() {
  [[ -n ${VR_RUN_DIR:-} && -d $VR_RUN_DIR && ! -L $VR_RUN_DIR ]] || return 0
  vr__stop_recorded bridge1.pid vx-vpcd-bridge
  vr__stop_recorded bridge.pid vx-vpcd-bridge
  vr__stop_recorded pcscd.pid pcscd
  local holder
  if holder=$(vr__holder); then
    vr__stop_pid "$holder" sleep
  fi
  VR__HOLDER_PID=""
  [[ -L $VR_RUN_DIR/holder.pid ]] || rm -f -- "$VR_RUN_DIR/holder.pid"
  if [[ -n $VR__MADE_RUN_DIR && $VR__MADE_RUN_DIR == "$VR_RUN_DIR" && ${VR_KEEP_RUN_DIR:-0} != 1 ]]; then
    rm -rf -- "$VR_RUN_DIR"
    VR__MADE_RUN_DIR=""
  fi
}
