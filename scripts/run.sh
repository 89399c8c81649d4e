#!/usr/bin/env bash
# Runs the station window on a virtual reader with a virtual fob: installs what is missing,
# builds, starts a private pcscd (never the machine's) with the vpcd virtual reader and the
# virtual fob bridge, and opens the window. On a machine without a screen the window runs on a virtual display (Xvfb) whose
# number is printed, so screenshots can be taken.
#
# At a terminal, type place, put-back, lift, swap or quit (place and swap take an optional UID and a
# set-up: default, keys-differ, no-profile, payment-card, short-init-update). Without one
# (piped, scripted), fobs of each set-up are placed and lifted in turn until the window closes.
# VX_VIRTUAL_READER=0 uses the machine's own pcscd and readers instead.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/run"

"$root/scripts/bootstrap.sh"
echo "run: building into $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Ninja's progress shows: one status line on a terminal, a line per step otherwise.
ninja -C "$build" -j "$(nproc)" vx-dev-station vx-nfc-watch vx-station-cli vx-vpcd-bridge vx-pcsc-wait \
  vx-make-fixtures vx-key-server
station="$build/vx-dev-station/app/vx-dev-station"

# Demo inputs: a test PKI (certs/) and container folders for a few fobs (containers/),
# generated once; nothing in them protects anything real.
demo="$root/build/demo-data"
if [ ! -d "$demo/containers" ]; then
  "$build/testing/fixtures/vx-make-fixtures" "$demo" --count 40 >/dev/null
fi
echo "run: demo inputs in $demo (certificates in certs/, container folders in containers/)"

# The window starts with the demo folders chosen (each fob gets its own container folder from
# containers/) and a journal of the demo's own, unless the operator has chosen others since.
settings="$(dirname "$station")/vx-dev-station-config.json"
if [ ! -f "$settings" ]; then
  json_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
  printf '{\n  "certs": "%s",\n  "container": "%s",\n  "journal": "%s"\n}\n' "$(json_text "$demo/certs")" \
    "$(json_text "$demo/containers")" "$(json_text "$demo/journal.sqlite")" >"$settings"
fi
echo "run: production journal of the demo: $demo/journal.sqlite" \
  "(vx-station-cli journal --journal $demo/journal.sqlite lists it)"

station_pid=""
key_server_pid=""
cleanup() {
  if [ -n "$station_pid" ]; then kill "$station_pid" 2>/dev/null || true; wait "$station_pid" 2>/dev/null || true; fi
  if [ -n "$key_server_pid" ]; then kill "$key_server_pid" 2>/dev/null || true; wait "$key_server_pid" 2>/dev/null || true; fi
  if declare -F vr_stop_all >/dev/null; then vr_stop_all; fi
  if declare -F vd_stop >/dev/null; then vd_stop; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The window's file pickers open in the working directory: the demo inputs.
cd "$demo"

# The local key server for the Production (ULVO) tab, with a test PKI made once. The tab's
# configuration path starts as data/ulvo-config.toml under the working directory.
export VX_DEMO_PKI_PASSPHRASE="${VX_DEMO_PKI_PASSPHRASE:-vx-test-passphrase}"
make_pki="$root/testing/key-server/make-pki.sh"
bash "$make_pki" "$demo/key-server" --passphrase-env VX_DEMO_PKI_PASSPHRASE >/dev/null
rm -f "$demo/key-server/port"
"$build/testing/key-server/vx-key-server" --pki "$demo/key-server" --port 0 \
  --port-file "$demo/key-server/port" >"$demo/key-server/server.log" 2>&1 &
key_server_pid=$!
for _ in $(seq 1 100); do [ -s "$demo/key-server/port" ] && break; sleep 0.1; done
if [ -s "$demo/key-server/port" ]; then
  port="$(cat "$demo/key-server/port")"
  bash "$make_pki" "$demo/key-server" --port "$port" --passphrase-env VX_DEMO_PKI_PASSPHRASE >/dev/null
  mkdir -p "$demo/data"
  cp "$demo/key-server/ulvo-config.toml" "$demo/data/ulvo-config.toml"
  echo "run: local key server at https://127.0.0.1:$port (log: $demo/key-server/server.log)"
  echo "run: Production (ULVO): type the demo key passphrase \"$VX_DEMO_PKI_PASSPHRASE\" to connect (test PKI only)"
else
  echo "run: the local key server did not start (see $demo/key-server/server.log); Production (ULVO) cannot connect"
fi

if [ "${VX_VIRTUAL_READER:-1}" = "0" ]; then
  echo "run: using the machine's pcscd and readers; close the window to stop"
  exec "$station"
fi

# shellcheck source=virtual-reader/lib.sh
source "$root/scripts/virtual-reader/lib.sh"
# shellcheck source=virtual-display/lib.sh
source "$root/scripts/virtual-display/lib.sh"
# A private stack: pcscd and vpcd in namespaces of their own, run directory from mktemp -d;
# the machine's own pcscd keeps running untouched.
vr_use_build_dir "$build"
vr_start_pcscd
vr_start_bridge --absent
vr_wait_reader >/dev/null
export PCSCLITE_CSOCK_NAME
echo "run: private pcscd; other PC/SC programs (vx-station-cli, vx-nfc-watch) reach it with"
echo "run:   export PCSCLITE_CSOCK_NAME=$PCSCLITE_CSOCK_NAME"
echo "run: logs in $VR_RUN_DIR"

# A first demo puts a few fobs through production from the command line, one of them with
# keys that differ from the station's (it fails), so the Journal tab has figures to show.
if [ ! -e "$demo/journal.sqlite" ]; then
  echo "run: first start: four fobs through production into the demo journal (one fails on purpose)"
  PCSCLITE_CSOCK_NAME="$PCSCLITE_CSOCK_NAME" "$build/vx-dev-station/cli/vx-station-cli" --loop --count 4 \
    production --containers "$demo/containers" --certs "$demo/certs" --journal "$demo/journal.sqlite" \
    >"$demo/first-production.log" 2>&1 &
  cli_pid=$!
  for fob in "04d3e000000001 default" "04d3e000000002 default" "04d3e000000003 keys-differ" \
             "04d3e000000004 default"; do
    # shellcheck disable=SC2086 # UID and set-up are two words
    vr_ctl place $fob >/dev/null
    sleep 6
    vr_ctl lift >/dev/null
    sleep 1
  done
  if ! wait "$cli_pid"; then
    echo "run: (a failed fob makes the command line end with status 1, as it should; see $demo/first-production.log)"
  fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  vd_start
  echo "run: no screen here; the window runs on virtual display $DISPLAY"
  echo "run: screenshot: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root station.png"
fi

"$station" &
station_pid=$!
sleep 1

if [ -t 0 ]; then
  echo "run: virtual reader \"$(vr_reader_slot_name)\" is up; the window shows each fob you place."
  echo "run: commands: place [UID] [SETUP], put-back, lift, swap [UID] [SETUP], status, quit"
  echo "run: set-ups: default, keys-differ, no-profile, payment-card, short-init-update"
  while kill -0 "$station_pid" 2>/dev/null && read -r -p "fob> " command args; do
    case "$command" in
      "") ;;
      quit|exit) break ;;
      place|put-back|lift|swap|status) vr_ctl "$command" $args ;;
      *) echo "commands: place [UID] [SETUP], put-back, lift, swap [UID] [SETUP], status, quit" ;;
    esac
  done
else
  echo "run: no terminal; placing and lifting a fob of each set-up in turn until the window closes"
  while kill -0 "$station_pid" 2>/dev/null; do
    for setup in default keys-differ no-profile payment-card; do
      kill -0 "$station_pid" 2>/dev/null || break
      vr_ctl place "$setup" >/dev/null; sleep 4
      vr_ctl lift >/dev/null; sleep 2
    done
  done
fi
