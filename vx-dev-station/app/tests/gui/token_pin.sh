#!/usr/bin/env bash
# The window end to end with the A73C keys in a SoftHSM2 token and no VX_TOKEN_PIN: a fob laid
# on the reader makes identification ask for the token's PIN in a prompt over the window; the
# PIN typed there logs in (the fob authenticates with the token's keys) and is never logged.
# usage: token_pin.sh STATION BRIDGE
TEST_NAME=token-pin
STATION=$1 BRIDGE=$2
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
command -v softhsm2-util >/dev/null || { echo "softhsm2-util is not installed: scripts/bootstrap.sh installs softhsm2"; exit 0; }
work=$(mktemp -d /tmp/vx-gui-token.XXXXXX)
trap 'stop_station; rm -rf "$work"' EXIT

# A token store of the test's own, holding the development keys the virtual fob uses.
mkdir -p "$work/tokens" "$work/data"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
unset VX_TOKEN_PIN
pin=$(printf '%010d' "$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n')")
softhsm2-util --init-token --free --label vx-gui --so-pin "${pin}0" --pin "$pin" >/dev/null
profiles=$gui_root/data/dev_profiles.toml
id=0
for key in enc mac dek; do
  value=$(sed -n '/oef_id = "A73C"/,/s_dek/p' "$profiles" | sed -n "s/^s_$key = \"\([0-9A-Fa-f]*\)\"/\1/p")
  [[ ${#value} -eq 32 ]] || gui_fail "no A73C $key key in $profiles"
  printf '%s' "$value" | xxd -r -p >"$work/$key.key"
  softhsm2-util --import "$work/$key.key" --aes --token vx-gui --label "a73c-$key" --id "0$((++id))" \
    --pin "$pin" >/dev/null || gui_fail "SoftHSM2 did not take the $key key"
  rm -f "$work/$key.key"
done
cat >"$work/data/dev_profiles.toml" <<TOML
[[profiles]]
label = "A73C line keys"
oef_id = "A73C"
pkcs11_module = "/usr/lib/softhsm/libsofthsm2.so"
s_enc = "pkcs11:token=vx-gui;object=a73c-enc"
s_mac = "pkcs11:token=vx-gui;object=a73c-mac"
s_dek = "pkcs11:token=vx-gui;object=a73c-dek"
TOML

lift_settled
start_station "$STATION" "$work"
wait_for_text waiting "Waiting for key fob..."

ctl place 04c0ffee123456 default >/dev/null
wait_for_text prompt "PIN of token vx-gui"
text_in_file "Waiting for the PIN of token vx-gui" "$last_shot.txt" ||
  gui_fail "the tab does not say it waits for the PIN (see $last_shot)"
text_in_file "$pin" "$last_shot.txt" && gui_fail "the PIN shows before it is typed (see $last_shot)"

# The field takes the keyboard in the frame after the prompt first shows; on a loaded machine
# that frame can come late, so a harmless key makes it come before the PIN is typed. Enter is OK.
xdotool key End
sleep 1
xdotool type --delay 30 "$pin"
shot typed
vd_ocr "$last_shot" >"$last_shot.txt" || true
text_in_file "$pin" "$last_shot.txt" && gui_fail "the PIN shows as it is typed (see $last_shot)"
xdotool key Return
wait_for_text authenticated "Authenticated (local keys)"
tab_shot after-ok  # above the log panel, whose lines name the token too
text_in_file "PIN of token" "$last_shot.txt" && gui_fail "the prompt stays after OK (see $last_shot)"

ctl lift >/dev/null
wait_for_text lifted "Waiting for key fob..."
stop_station
grep -qF -- "$pin" "$station_log" && gui_fail "the PIN is in the station's log ($station_log)"
echo "1 passed, 0 failed"
