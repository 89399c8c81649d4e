#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again:
# it asks apt only when something is missing, and runs `apt-get update` once before that.
# Where the image leaves out /usr/share/doc, it also unpacks Dear ImGui's back-end sources.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config ccache lld
  # libraries
  libpcsclite-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev libsqlitecpp-dev
  # the line-wide journal: libpqxx over libpq, and the server its tests start for themselves
  libpqxx-dev libpq-dev postgresql
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # sanitizer and fuzzer builds
  clang-16 libclang-rt-16-dev
  # the PC/SC service and the virtual reader driver for the end-to-end tests and the demo
  pcscd vsmartcard-vpcd
  # procps for the service scripts; iproute2 brings up loopback in the private namespace
  procps iproute2
  # the window: Dear ImGui with GLFW + OpenGL, DejaVu fonts, zenity for the pickers
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri fonts-dejavu-core zenity
  # the key server client, and the local key server the tests and the demo talk to
  libcurl4-openssl-dev libcpp-httplib-dev openssl
  # card-manager keys in a PKCS#11 token: the standard header, and SoftHSM2 as the tests' token
  libp11-kit-dev softhsm2
  # window tests: a virtual X display, input, screenshots and OCR
  xvfb xauth xdotool x11-utils imagemagick tesseract-ocr tesseract-ocr-eng
  # the Debian package: CPack's dependency list (dpkg-shlibdeps, file), its checks (lintian
  # with man-db for the manual pages, desktop-file-validate), the version from git
  dpkg-dev file lintian man-db desktop-file-utils git
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all ${#packages[@]} packages present"
else
  echo "bootstrap: installing ${missing[*]}"
  # Packages install without starting their services (PostgreSQL's would start the machine's
  # own cluster; the tests start private servers of their own): Debian's policy-rc.d says no
  # to every start while apt runs, unless the machine has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  $SUDO apt-get update -qq
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ "$own_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
fi

# Dear ImGui's GLFW and OpenGL back ends ship as documentation, which slim images leave out:
# then they are unpacked from the package itself into build/imgui-package.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
backends=/usr/share/doc/libimgui-dev/examples/backends/imgui_impl_glfw.cpp
unpacked="$root/build/imgui-package"
if [ ! -f "$backends" ] && [ ! -f "$unpacked$backends" ]; then
  echo "bootstrap: unpacking the ImGui back ends into $unpacked"
  download="$(mktemp -d)"
  (cd "$download" && apt-get download libimgui-dev >/dev/null)
  mkdir -p "$unpacked"
  dpkg-deb -x "$download"/libimgui-dev_*.deb "$unpacked"
  rm -rf "$download"
fi
