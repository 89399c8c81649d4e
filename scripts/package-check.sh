#!/usr/bin/env bash
# Checks a built vx-station package:
#   - lintian finds no error and no warning (what it still says at info level is below);
#   - the package holds exactly the files of packaging/expected-files, and the sample
#     configuration is its one conffile and sets nothing;
#   - unpacked, the programs start and find their libraries, vx-station-cli says its version,
#     its manual page renders, its bash completion offers the commands and each command's
#     options, and the desktop entry is valid and names the packaged program and icon.
#
#   bash scripts/package-check.sh build/package/package/vx-station_VERSION_amd64.deb
#
# lintian's info tags on a package from the test command's build (build/main), and why they
# stay:
#   hardening-no-fortify-functions, hardening-no-bindnow: build/main is built without Debian's
#     hardening flags; scripts/package.sh's own build has them.
#   binary-has-unneeded-section .comment: the compiler's and linker's names, left by CPack's
#     plain strip.
#   spelling-error-in-binary (reseted, ontainer, warnin): a message inside SQLiteCpp, and
#     pieces of strings the linker merged.
# The one warning overridden is in packaging/lintian-overrides, with its reason.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: bash scripts/package-check.sh PACKAGE.deb" >&2
  exit 2
fi
deb="$1"
for tool in lintian dpkg-deb desktop-file-validate man; do
  command -v "$tool" >/dev/null || { echo "package-check: $tool is missing (run scripts/bootstrap.sh)" >&2; exit 1; }
done

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
failures=0
fail() { echo "package-check: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "package-check: ok: $*"; }

check_lintian() {
  local output status=0
  # Info tags are shown, not failed on; a warning or an error fails the check.
  output="$(lintian --display-info --fail-on error,warning "$deb" 2>&1)" || status=$?
  output="$(grep -v '^running with root privileges' <<<"$output" || true)"
  [ -z "$output" ] || printf '%s\n' "$output" | sed 's/^/  lintian: /'
  if ((status == 0)); then pass "lintian: no error, no warning"; else fail "lintian (status $status)"; fi
}

check_contents() {
  local expected actual
  expected="$(grep -Ev '^[[:space:]]*(#|$)' "$root/packaging/expected-files" | sort)"
  # Files and links only: the folders follow from them.
  actual="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort)"
  if [ "$expected" = "$actual" ]; then
    pass "the package holds the $(wc -l <<<"$actual") expected files"
  else
    fail "files differ from packaging/expected-files (- expected, + in the package):"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | grep '^[<>]' |
      sed -e 's/^</  -/' -e 's/^>/  +/' >&2 || true
  fi
  local conffiles
  conffiles="$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)"
  if [ "$conffiles" = "/etc/vx-station/station.toml" ]; then
    pass "conffiles: /etc/vx-station/station.toml"
  else
    fail "conffiles should be /etc/vx-station/station.toml alone, is: ${conffiles:-(none)}"
  fi
}

check_sample_config() {  # the installed configuration is a sample: every setting commented out
  local live
  live="$(grep -nEv '^[[:space:]]*(#|$)' "$unpacked/etc/vx-station/station.toml" || true)"
  if [ -z "$live" ]; then pass "station.toml sets nothing"; else fail "station.toml has live settings: $live"; fi
}

# check_program EXPECTED PROGRAM [ARGS...]: runs the unpacked usr/bin/PROGRAM, which must end
# with status 0 and print EXPECTED (a fixed string) on stdout.
check_program() {
  local expected="$1" program="$2" output status=0
  shift 2
  output="$("$unpacked/usr/bin/$program" "$@" 2>&1)" || status=$?
  if ((status != 0)); then
    fail "$program $*: status $status: $(head -n 3 <<<"$output")"
  elif ! grep -qF -- "$expected" <<<"$output"; then
    fail "$program $*: no \"$expected\" in its output: $(head -n 3 <<<"$output")"
  else
    pass "$program $*"
  fi
}

check_libraries() {  # check_libraries PROGRAM: every shared library it needs is found
  local missing
  missing="$(ldd "$unpacked/usr/bin/$1" | grep 'not found' || true)"
  if [ -z "$missing" ]; then pass "$1 finds its libraries"; else fail "$1: $missing"; fi
}

check_manual_page() {  # it renders, without a warning from man's formatter
  local page="$unpacked/usr/share/man/man1/vx-station-cli.1.gz" output warnings
  output="$(MANWIDTH=100 man -l "$page" 2>"$unpacked/man.err")" || { fail "man -l: $(cat "$unpacked/man.err")"; return; }
  warnings="$(cat "$unpacked/man.err")"
  [ -z "$warnings" ] || fail "man -l warns: $warnings"
  if grep -q "EXIT STATUS" <<<"$output" && grep -q "production" <<<"$output"; then
    pass "man -l vx-station-cli.1.gz renders"
  else
    fail "man -l: the page lacks its sections: $(head -n 5 <<<"$output")"
  fi
}

# complete WORDS...: what the packaged completion offers for the last word of the line.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vx_station_cli; printf "%s\n" "${COMPREPLY[@]}"' \
    complete "$unpacked/usr/share/bash-completion/completions/vx-station-cli" "$@"
}

check_completion() {
  local commands options
  commands="$(complete_words vx-station-cli "")"
  for command in readers identify provision validate reinstall production ulvo journal; do
    grep -qx "$command" <<<"$commands" || fail "completion: no command $command offered"
  done
  options="$(complete_words vx-station-cli production --)"
  for option in --certs --containers --attempts --line-mode --json; do
    grep -qx -- "$option" <<<"$options" || fail "completion: production does not offer $option"
  done
  if grep -qx -- "--config" <<<"$options"; then fail "completion: production offers ulvo's --config"; fi
  [ "$(complete_words vx-station-cli production --line-mode "")" = "$(printf 'standard\nfast')" ] ||
    fail "completion: --line-mode does not offer standard and fast"
  pass "bash completion offers the commands and each command's options"
}

check_desktop_entry() {
  local entry="$unpacked/usr/share/applications/vx-dev-station.desktop" output exec icon
  if output="$(desktop-file-validate "$entry" 2>&1)" && [ -z "$output" ]; then
    pass "desktop-file-validate vx-dev-station.desktop"
  else
    fail "desktop-file-validate: $output"
  fi
  exec="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")"
  icon="$(sed -n 's/^Icon=//p' "$entry")"
  [ -x "$unpacked/usr/bin/$exec" ] || fail "the desktop entry runs \"$exec\", which is not in usr/bin"
  [ -f "$unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the desktop entry's icon \"$icon\" is not in the package"
}

check_lintian
check_contents
dpkg-deb -x "$deb" "$unpacked"
check_sample_config
check_program "usage: vx-station-cli" vx-station-cli --help
check_program "vx-station-cli 0." vx-station-cli --version
check_manual_page
check_completion
check_libraries vx-station-cli
check_libraries vx-dev-station
check_desktop_entry

if ((failures != 0)); then
  echo "package-check: $failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package-check: $deb passed"
