#!/usr/bin/env bash
# Builds everything from scratch and runs every test: unit and simulator tests, the same
# under AddressSanitizer + UndefinedBehaviorSanitizer and (for the threaded parts)
# ThreadSanitizer, short fuzzing runs, and the end-to-end tests against a real pcscd with
# the vpcd virtual reader and the virtual fob.
#
# Environment: VX_TEST_STAGES (default "main asan tsan fuzz e2e") picks stages;
# VX_FUZZ_SECONDS (default 20) is each fuzzer's run time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
stages="${VX_TEST_STAGES:-main asan tsan fuzz e2e}"
fuzz_seconds="${VX_FUZZ_SECONDS:-20}"
jobs="$(nproc)"

"$root/scripts/bootstrap.sh"

# ccache keys on paths relative to the tree, so a fresh clone elsewhere reuses earlier builds.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

has_stage() { [[ " $stages " == *" $1 "* ]]; }

build() {  # build DIR [cmake args...] [-- ninja targets...]
  local dir="$1"; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  ninja -C "$dir" -j "$jobs" "${targets[@]}"
}

run_ctest() {  # run_ctest DIR [ctest args...]
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

if has_stage main || has_stage e2e; then
  echo "== build (RelWithDebInfo)"
  build "$root/build/main"
fi

if has_stage main; then
  echo "== unit and simulator tests"
  run_ctest "$root/build/main" -LE e2e
fi

if has_stage asan; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  build "$root/build/asan" -DVX_SANITIZE="address;undefined" -DVX_BUILD_BENCHMARKS=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$root/build/asan" -LE e2e
fi

if has_stage tsan; then
  echo "== ThreadSanitizer (channel, logging, presence monitor and dispatch, journal)"
  build "$root/build/tsan" -DVX_SANITIZE=thread -DVX_BUILD_BENCHMARKS=OFF \
    -- vx_base_tests vx_transport_sim_tests vx_dev_station_tests vx_ulvo_tests vx_journal_tests
  TSAN_OPTIONS=halt_on_error=1 run_ctest "$root/build/tsan" -LE e2e -R 'Channel|LogPipeline|Monitor|NfcDispatch|^Tokens\.|^Journal'
fi

if has_stage fuzz; then
  echo "== fuzzing (${fuzz_seconds}s per target)"
  # libstdc++ 12 offers <expected> only to compilers that advertise C++20 concepts in full;
  # clang 16 implements what it needs without saying so.
  fuzz_dir="$root/build/fuzz"
  rm -rf "$fuzz_dir"
  cmake -S "$root" -B "$fuzz_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_CXX_FLAGS="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L" \
    -DVX_SANITIZE="address;undefined" -DVX_BUILD_FUZZERS=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCHMARKS=OFF >/dev/null
  # Only the fuzz targets and what they link: the window and the tools are not fuzzed.
  mapfile -t fuzz_targets < <(ninja -C "$fuzz_dir" -t targets all | sed -n 's/^\(vx_fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
  ninja -C "$fuzz_dir" -j "$jobs" "${fuzz_targets[@]}"
  for fuzzer in $(find "$root/build/fuzz" -name 'vx_fuzz_*' -type f -perm -u+x | sort); do
    echo "-- $(basename "$fuzzer")"
    corpus="$(mktemp -d)"
    if ! "$fuzzer" -max_total_time="$fuzz_seconds" "$corpus" >"$corpus.log" 2>&1; then
      tail -n 60 "$corpus.log"
      echo "fuzzer $(basename "$fuzzer") failed" >&2
      exit 1
    fi
    grep -E '^Done' "$corpus.log" | tail -n 1 || true
    rm -rf "$corpus" "$corpus.log"
  done
fi

if has_stage e2e; then
  echo "== end to end: a private pcscd + vpcd + virtual fob (the machine's pcscd is left alone)"
  # shellcheck source=virtual-reader/lib.sh
  source "$root/scripts/virtual-reader/lib.sh"
  # shellcheck source=virtual-display/lib.sh
  source "$root/scripts/virtual-display/lib.sh"
  # A private stack: its own pcscd (socket exported as PCSCLITE_CSOCK_NAME) and vpcd port in
  # namespaces of their own, in a run directory from mktemp -d (see virtual-reader/lib.sh).
  vr_use_build_dir "$root/build/main"
  export VX_VPCD_BRIDGE VX_PCSC_WAIT
  # The run directory (logs) stays when something failed.
  trap 'status=$?; ((status == 0)) || VR_KEEP_RUN_DIR=1; vr_stop_all; vd_stop' EXIT
  vd_start
  export VX_GUI_ARTIFACTS="$root/build/gui-artifacts"
  rm -rf "$VX_GUI_ARTIFACTS"
  echo "window tests on display $DISPLAY; screenshots in $VX_GUI_ARTIFACTS"
  vr_start_pcscd
  vr_start_bridge --absent
  vr_wait_reader >/dev/null
  export PCSCLITE_CSOCK_NAME VR_RUN_DIR
  echo "private pcscd on $PCSCLITE_CSOCK_NAME; run directory $VR_RUN_DIR"
  export VX_E2E_CONTROL="$VR_RUN_DIR/bridge.sock"
  export VX_E2E_RESTART_PCSCD="bash $root/scripts/virtual-reader/restart-pcscd.sh"
  run_ctest "$root/build/main" -L e2e -j 1
fi

echo "== all test stages passed: $stages"
