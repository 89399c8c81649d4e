#!/usr/bin/env bash
# The Production (ULVO) tab end to end: the real station with pcscd + vpcd + the virtual fob
# and the local key server over mutual TLS. The operator types the key passphrase (the
# station connects), places a fob and reads "ULVO Provisioning OK".
# usage: ulvo.sh STATION BRIDGE KEY_SERVER MAKE_PKI
TEST_NAME=ulvo
STATION=$1 BRIDGE=$2 KEY_SERVER=$3 MAKE_PKI=$4
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
work=$(mktemp -d /tmp/vx-gui-ulvo.XXXXXX)
server_pid=""
trap 'stop_station; [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The key server on a free port, then its PKI's station settings pointed at that port.
export VX_GUI_PKI_PASSPHRASE=gui-test-passphrase
bash "$MAKE_PKI" "$work/pki" --passphrase-env VX_GUI_PKI_PASSPHRASE >/dev/null
"$KEY_SERVER" --pki "$work/pki" --port 0 --port-file "$work/port" >"$artifacts/$TEST_NAME-key-server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || gui_fail "the key server did not start"
bash "$MAKE_PKI" "$work/pki" --port "$(cat "$work/port")" --passphrase-env VX_GUI_PKI_PASSPHRASE >/dev/null
mkdir -p "$work/data"
cp "$work/pki/ulvo-config.toml" "$work/data/ulvo-config.toml"  # the path the tab starts with

lift_settled
start_station "$STATION" "$work"
click_tab "Production (ULVO)" "(ULVO)"
wait_for_text tab "Enter config path and key passphrase to connect."

# Type the passphrase into its field (to the right of its label).
click_label_offset "passphrase:" 120
xdotool type --delay 30 "$VX_GUI_PKI_PASSPHRASE"
wait_for_text connected "CONNECTED" 60
# Once connected the passphrase is wiped: the field is empty again and shows its hint.
text_in_file "enter passphrase to connect" "$last_shot.txt" ||
  wait_for_text passphrase-wiped "enter passphrase to connect" 20

ctl place 04c1d2e3f4a5b6 default >/dev/null
wait_for_text provisioned "ULVO Provisioning OK" 90
for line in "PROVISIONED SUCCESSFULLY" "Chip UID: 04c1d2e3f4a5b6" "Card UID: 04c1d2e3f4a5b6" "APDU exchanges:"; do
  text_in_file "$line" "$last_shot.txt" || gui_fail "'$line' is not shown with the outcome (see $last_shot)"
done
ctl lift >/dev/null
echo "1 passed, 0 failed"
