#!/usr/bin/env bash
# Builds the Debian package vx-station and prints the path of the .deb on stdout (progress
# goes to stderr).
#
#   bash scripts/package.sh                    a Release build of its own in build/package, from
#                                              scratch, without tests, benchmarks or simulators
#   bash scripts/package.sh --from-build DIR   the programs an existing build folder holds (the
#                                              test command packages build/main this way); a
#                                              build that is up to date is not built again
#
# VX_JOBS (default: the number of processors) is the number of build jobs.
#
# What the package holds is in cmake/Packaging.cmake; scripts/package-check.sh checks it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() { echo "usage: bash scripts/package.sh [--from-build BUILD_DIR]"; }

from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --from-build)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      from="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# The staged tree's files and folders get the modes the install rules give, not the caller's
# umask's.
umask 022
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
programs=(vx-station-cli vx-dev-station vx_cli_docs)

if [ -z "$from" ]; then
  "$root/scripts/bootstrap.sh" >&2
  build="$root/build/package"
  echo "package: building into $build (Release, without tests)" >&2
  rm -rf "$build"
  # Debian's hardening flags: fortified libc calls, stack protector, read-only relocations
  # bound at start.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
    -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" >/dev/null
else
  if [ ! -f "$from/CMakeCache.txt" ]; then
    echo "package: $from is not a build folder (no CMakeCache.txt)" >&2
    exit 2
  fi
  build="$(cd "$from" && pwd)"
  for tool in dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null || { echo "package: $tool is missing (run scripts/bootstrap.sh)" >&2; exit 1; }
  done
  echo "package: packaging the programs built in $build" >&2
  # Configured again (a second or so, nothing is recompiled): the version follows the tree's
  # last commit, and the package's files go under /usr with the configuration in /etc.
  cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi

# Ninja's own progress: one status line on a terminal, a line per step otherwise.
ninja -C "$build" -j "${VX_JOBS:-$(nproc)}" "${programs[@]}" >&2

out="$build/package"
rm -rf "$out"
if ! (cd "$build" && cpack -G DEB --config CPackConfig.cmake) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  echo "package: cpack failed" >&2
  exit 1
fi
debs=("$out"/vx-station_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package: cpack made no single vx-station package in $out (log: $build/cpack.log)" >&2
  exit 1
fi
echo "${debs[0]}"
