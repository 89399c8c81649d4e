#!/usr/bin/env bash
# Test of the private PC/SC stack (lib.sh), run by ctest (label e2e; needs root):
#  - with a "system" pcscd on the default socket (the machine's own if it runs, else a bare
#    one this test starts), the private stack starts, a client on its socket sees the virtual
#    reader and reads the fob, vpcd's port is reachable inside the namespace and not from
#    here, a restart lands on the same socket; the system pcscd is the same process before
#    and after, keeps its socket, and still answers on it without listing our reader;
#  - run directories another user could have prepared, and symbolic links or foreign PIDs
#    under our file names, are refused or ignored: nothing behind them is written or killed.
# usage: stack-test.sh VX_VPCD_BRIDGE VX_PCSC_WAIT
set -euo pipefail

export VX_VPCD_BRIDGE=${1:?usage: stack-test.sh VX_VPCD_BRIDGE VX_PCSC_WAIT}
export VX_PCSC_WAIT=${2:?usage: stack-test.sh VX_VPCD_BRIDGE VX_PCSC_WAIT}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Run inside test.sh's end-to-end stage, whose own stack must not be reused.
unset VR_RUN_DIR PCSCLITE_CSOCK_NAME VR_KEEP_RUN_DIR
# A port of its own: the checks below must not meet another vpcd on the machine.
export VR_PORT=35981 VR_READER_NAME="VX Stack Test PICC"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

if [[ $(id -u) -ne 0 ]]; then
  fail "needs root (the private stack runs pcscd in namespaces of its own)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-stack-test.XXXXXX")
chmod 755 "$work"  # nobody must reach the folders of the refusal cases below
standin_pid=""
victim_pid=""
cleanup() {
  if [[ -n $victim_pid ]]; then kill "$victim_pid" 2>/dev/null || true; wait "$victim_pid" 2>/dev/null || true; fi
  if declare -F vr_stop_all >/dev/null; then vr_stop_all; fi
  if [[ -n $standin_pid ]]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT

# default_answer: what a client of the default socket (no PCSCLITE_CSOCK_NAME) is told when it
# looks for our reader: "listed" or the reason it gave up.
default_answer() {
  local out
  if out=$(env -u PCSCLITE_CSOCK_NAME "$VX_PCSC_WAIT" --timeout 1 "$VR_READER_NAME" 2>&1); then
    echo listed
  else
    echo "$out"
  fi
}
# The system pcscd answers: its reply is not "Service not available".
system_answers() { [[ $(default_answer) != *"Service not available"* ]]; }

# tcp_open HOST PORT: something accepts a TCP connection there.
tcp_open() { bash -c 'exec 3<>"/dev/tcp/$1/$2"' tcp_open "$1" "$2" 2>/dev/null; }

step "a system pcscd on the default socket"
default_sock=/run/pcscd/pcscd.comm
if system_answers; then
  echo "the machine's own pcscd answers on $default_sock"
else
  pcscd_bin=$(command -v pcscd || echo /usr/sbin/pcscd)
  : >"$work/empty.conf"  # no readers of its own
  "$pcscd_bin" --foreground --info --config "$work/empty.conf" </dev/null >"$work/standin.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 100); do [[ -S $default_sock ]] && break; sleep 0.05; done
  system_answers || fail "the stand-in system pcscd does not answer: $(default_answer); $(tail -n 5 "$work/standin.log")"
  echo "stand-in system pcscd pid $standin_pid on $default_sock"
fi
# The process behind the socket. A pcscd that systemd starts on demand may end when idle and
# come back under another PID: then only its socket and its answers are compared.
system_pcscd=$standin_pid
if [[ -z $system_pcscd ]] && ! systemctl is-active --quiet pcscd.socket 2>/dev/null; then
  system_pcscd=$(tr -d '\0\n' </run/pcscd/pcscd.pid 2>/dev/null || true)
  [[ $(cat "/proc/$system_pcscd/comm" 2>/dev/null) == pcscd ]] ||
    fail "no pcscd named by /run/pcscd/pcscd.pid ('$system_pcscd') runs, yet $default_sock answers"
fi
system_sock_before=$(stat -c %i "$default_sock")
[[ $(default_answer) != listed ]] || fail "our reader is listed before our stack started"

# shellcheck source=lib.sh
source "$here/lib.sh"

step "the private stack"
! tcp_open 127.0.0.1 $((VR_PORT + 1)) || fail "something on this machine already listens on port $((VR_PORT + 1))"
vr_start_pcscd || fail "the private pcscd did not start"
vr_start_bridge --absent || fail "the bridge did not start"
[[ $PCSCLITE_CSOCK_NAME == "$VR_RUN_DIR"/* ]] || fail "PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME is not in $VR_RUN_DIR"
[[ $(stat -c '%u %a' "$VR_RUN_DIR") == "0 700" ]] || fail "run directory $VR_RUN_DIR is $(stat -c '%u %a' "$VR_RUN_DIR")"
[[ $(vr_wait_reader --no-card) == "$(vr_reader_slot_name)" ]] || fail "the private socket does not list the reader"
[[ $(vr_ctl place 04A1B2C3D4E5F6) == ok ]] || fail "place refused"
[[ $("$VX_PCSC_WAIT" --timeout 5 --quiet --apdu FFCA000000 "$(vr_reader_slot_name)") == 04A1B2C3D4E5F69000 ]] ||
  fail "the fob's UID was not read through the private socket"
# vpcd's second slot waits for a card on VR_PORT+1: only inside the namespace.
# shellcheck disable=SC2016  # expanded by the inner shell
vr_in_namespace bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port "$((VR_PORT + 1))" ||
  fail "vpcd's port is not open inside the namespace (the check below would prove nothing)"
! tcp_open 127.0.0.1 $((VR_PORT + 1)) || fail "vpcd's port is reachable from the machine's network"

answer=$(default_answer)
[[ $answer != listed ]] || fail "the system pcscd lists our private reader"
[[ $answer != *"Service not available"* ]] || fail "the system pcscd stopped answering: $answer"

step "a restart lands on the same socket"
old_pcscd=$(vr__recorded pcscd.pid pcscd) || fail "no record of our pcscd"
bash "$here/restart-pcscd.sh" || fail "restart-pcscd.sh failed"
new_pcscd=$(vr__recorded pcscd.pid pcscd) || fail "no record of the restarted pcscd"
[[ $new_pcscd != "$old_pcscd" ]] || fail "pcscd was not restarted"
! vr__alive "$old_pcscd" pcscd || fail "the old private pcscd $old_pcscd still runs"
vr_wait_reader --card >/dev/null || fail "the reader and its fob are not back after the restart"

step "stopping the private stack"
bridge_pid=$(vr__recorded bridge.pid vx-vpcd-bridge) || fail "no record of the bridge"
run_dir=$VR_RUN_DIR
vr_stop_all
for pid in "$new_pcscd" "$bridge_pid"; do
  ! vr__alive "$pid" || fail "process $pid of the private stack still runs"
done
[[ ! -e $run_dir ]] || fail "the run directory $run_dir made by mktemp was left behind"

step "the system pcscd is untouched"
if [[ -n $system_pcscd ]]; then
  vr__alive "$system_pcscd" pcscd || fail "the system pcscd (pid $system_pcscd) was stopped"
  [[ $(tr -d '\0\n' </run/pcscd/pcscd.pid) == "$system_pcscd" ]] || fail "/run/pcscd/pcscd.pid no longer names the system pcscd"
fi
[[ $(stat -c %i "$default_sock" 2>/dev/null) == "$system_sock_before" ]] || fail "$default_sock was replaced or removed"
system_answers || fail "the system pcscd no longer answers: $(default_answer)"

step "run directories that are refused"
victim=$work/victim
echo "victim" >"$victim"
# case name | how the folder is prepared | what the refusal says
cases=(
  "other owner|mkdir -m 700 \$d && chown nobody \$d|belongs to uid"
  "world-writable|mkdir -m 777 \$d|writable by group or others"
  "group-writable|mkdir -m 770 \$d|writable by group or others"
  "sticky world-writable|mkdir -m 1777 \$d|writable by group or others"
  "a symbolic link|mkdir -m 700 \$d.real && ln -s \$d.real \$d|not a directory"
  "reader.conf a link|mkdir -m 700 \$d && ln -s $victim \$d/reader.conf|symbolic link named reader.conf"
  "pcscd.pid a link|mkdir -m 700 \$d && ln -s $victim \$d/pcscd.pid|symbolic link named pcscd.pid"
  "pcscd-run a link|mkdir -m 700 \$d && ln -s $work \$d/pcscd-run|symbolic link named pcscd-run"
)
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r name prepare expected <<<"$case"
  n=$((n + 1))
  d=$work/case$n
  eval "$prepare"
  set +e
  # (should a fault let it start, it is stopped again at once)
  out=$(VR_RUN_DIR=$d bash -c 'source "$1/lib.sh" || exit 9; vr_start_pcscd; s=$?; vr_stop_all; exit $s' refused "$here" 2>&1)
  status=$?
  set -e
  [[ $status -ne 0 ]] || fail "$name: the stack started in $d"
  [[ $out == *"$expected"* ]] || fail "$name: expected '$expected', got: $out"
  [[ ! -e $d/holder.pid && ! -e $d.real/holder.pid ]] || fail "$name: the namespaces were started in $d"
  [[ $(<"$victim") == victim ]] || fail "$name: the file behind the link was written"
  echo "refused: $name"
done

step "records naming other processes are ignored"
# A folder of ours (so it passes the checks) whose records name processes that are not
# our stack's: a sleep of this shell, and the system pcscd with its true start time.
sleep 300 &
victim_pid=$!
d=$work/records
mkdir -m 700 "$d"
echo "$victim_pid $(vr__start_time "$victim_pid") $(vr__net "$victim_pid")" >"$d/holder.pid"
echo "$victim_pid 1 $(vr__net "$victim_pid")" >"$d/bridge.pid"
# (the stand-in, or the machine's pcscd when it has a steady PID, else this shell's sleep)
target=${system_pcscd:-$victim_pid}
target_name=$(cat "/proc/$target/comm")
echo "$target $(vr__start_time "$target") $(vr__net "$target")" >"$d/pcscd.pid"
VR_RUN_DIR=$d bash -c 'source "$1/lib.sh" && vr_stop_all' stop "$here" ||
  fail "vr_stop_all failed on a folder of foreign records"
vr__alive "$victim_pid" sleep || fail "vr_stop_all killed a process its records did not start"
vr__alive "$target" "$target_name" || fail "vr_stop_all killed $target_name (pid $target) named in pcscd.pid"
system_answers || fail "the system pcscd no longer answers"

echo "OK"
