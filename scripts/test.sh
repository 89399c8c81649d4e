#!/usr/bin/env bash
# Builds everything from scratch and runs every test: unit and simulator tests, the same
# under AddressSanitizer + UndefinedBehaviorSanitizer and (for the threaded parts)
# ThreadSanitizer, short fuzzing runs, and the end-to-end tests against a real pcscd with
# the vpcd virtual reader and the virtual fob. The main build's programs are also packaged as
# the Debian package and checked (lintian, its files, the unpacked programs).
#
# Environment: VX_TEST_STAGES (default "main package asan tsan fuzz e2e") picks stages;
# VX_FUZZ_SECONDS (default 6) is each fuzzer's run time; VX_TEST_SERIAL=1 runs the sanitizer
# and fuzz stages after the end-to-end stage instead of beside it.
#
# The journal's tests of its PostgreSQL back end run on private servers this script starts
# (scripts/postgres/lib.sh: initdb into a run folder, a Unix socket there and no TCP port),
# named to them by VX_TEST_POSTGRES; the test of a server that goes away and comes back has a
# second one of its own (VX_TEST_POSTGRES_RESTARTABLE, restarted through VX_TEST_POSTGRES_CTL).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
stages="${VX_TEST_STAGES:-main package asan tsan fuzz e2e}"
fuzz_seconds="${VX_FUZZ_SECONDS:-6}"
jobs="$(nproc)"
serial="${VX_TEST_SERIAL:-0}"

"$root/scripts/bootstrap.sh"

# ccache keys on paths relative to the tree, so a fresh clone elsewhere reuses earlier builds.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

has_stage() { [[ " $stages " == *" $1 "* ]]; }
# A stage's heading, with the minutes and seconds since the command started.
stage() { printf '== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

configure() {  # configure DIR [cmake args...]: a new, empty build directory
  local dir="$1"; shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() {  # build DIR [cmake args...] [-- ninja targets...]
  local dir="$1"; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  configure "$dir" "${args[@]}"
  ninja -C "$dir" -j "$jobs" "${targets[@]}"
}

run_ctest() {  # run_ctest DIR [ctest args...]
  local dir="$1"; shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

main_build() {
  stage "build (RelWithDebInfo, GCC)"
  # Line tables only (-g1): backtraces keep file and line; full debug info took a third of
  # the build's time. The code under test at -O1 and the test programs' own code at -O0: the
  # build is the tests', and a cold run on two cores must stay within its budget (the package
  # scripts/package.sh builds on its own is -O2). The benchmarks are scripts/bench.sh's to build.
  build "$root/build/main" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVX_TEST_COMPILE_OPTIONS=-O0 -DVX_BUILD_BENCHMARKS=OFF
}

main_tests() {
  stage "unit and simulator tests"
  run_ctest "$root/build/main" -LE e2e
}

package_stage() {
  stage "the Debian package, from the main build's programs"
  local deb
  deb="$(bash "$root/scripts/package.sh" --from-build "$root/build/main")"
  echo "package: $deb"
  bash "$root/scripts/package-check.sh" "$deb"
}

# The sanitizer builds use clang at -O1 with line tables only (-g1): reports still name file
# and line, and the build takes a fraction of GCC's at -O2 -g. The test programs' own code is
# compiled at -O0 (the code under test stays at -O1). The ASan + UBSan build also holds the
# fuzz targets, so the libraries are compiled once for both.
sanitizer_flags=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DVX_BUILD_BENCHMARKS=OFF -DVX_TEST_COMPILE_OPTIONS=-O0)
asan_dir="$root/build/asan"

asan_stage() {
  stage "AddressSanitizer + UndefinedBehaviorSanitizer (clang; the fuzz targets too)"
  build "$asan_dir" "${sanitizer_flags[@]}" -DVX_SANITIZE="address;undefined" -DVX_BUILD_FUZZERS=ON
  # libpqxx's own leak on a broken connection is suppressed (see postgres/lsan.supp).
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="suppressions=$root/scripts/postgres/lsan.supp" \
    run_ctest "$asan_dir" -LE e2e
}

fuzz_build() {  # the fuzz targets alone, when the ASan + UBSan stage is not run
  stage "the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
  configure "$asan_dir" "${sanitizer_flags[@]}" -DVX_SANITIZE="address;undefined" -DVX_BUILD_FUZZERS=ON -DVX_BUILD_TESTS=OFF
  local targets
  mapfile -t targets < <(ninja -C "$asan_dir" -t targets all | sed -n 's/^\(vx_fuzz_[A-Za-z0-9_]*\): phony$/\1/p')
  ninja -C "$asan_dir" -j "$jobs" "${targets[@]}"
}

tsan_stage() {
  stage "ThreadSanitizer (channel, logging, presence monitor and dispatch, journal, the command line's readers)"
  build "$root/build/tsan" "${sanitizer_flags[@]}" -DVX_SANITIZE=thread \
    -- vx_base_tests vx_transport_sim_tests vx_dev_station_tests vx_ulvo_tests vx_journal_tests vx_station_cli_tests vx_station_cli_ulvo_tests
  TSAN_OPTIONS=halt_on_error=1 run_ctest "$root/build/tsan" -LE e2e \
    -R 'Channel|LogPipeline|Monitor|ReaderScope|NfcDispatch|^Tokens\.|^Journal|^CliReaders\.|^FobTally\.|^StatusBoard\.|^CliUlvo\.TwoReaders'
}

run_fuzzer() {  # run_fuzzer PATH: a short run from an empty corpus; its log on failure
  local fuzzer=$1 corpus status=0
  corpus="$(mktemp -d)"
  "$fuzzer" -max_total_time="$fuzz_seconds" "$corpus" >"$corpus.log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$corpus.log"
    echo "fuzzer $(basename "$fuzzer") failed" >&2
  else
    echo "-- $(basename "$fuzzer"): $(grep -E '^Done' "$corpus.log" | tail -n 1)"
  fi
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}

fuzz_stage() {
  stage "fuzzing (${fuzz_seconds}s per target, $jobs at a time)"
  export -f run_fuzzer
  export fuzz_seconds
  find "$asan_dir" -name 'vx_fuzz_*' -type f -perm -u+x | sort |
    xargs -P "$jobs" -I{} bash -c 'run_fuzzer "$1"' _ {}
}

sanitizer_stages() {
  if has_stage asan; then asan_stage; elif has_stage fuzz; then fuzz_build; fi
  if has_stage tsan; then tsan_stage; fi
  if has_stage fuzz; then fuzz_stage; fi
}

e2e_stage() {
  stage "end to end: a private pcscd + vpcd + virtual fob (the machine's pcscd is left alone)"
  # shellcheck source=virtual-reader/lib.sh
  source "$root/scripts/virtual-reader/lib.sh"
  # shellcheck source=virtual-display/lib.sh
  source "$root/scripts/virtual-display/lib.sh"
  # A private stack: its own pcscd (socket exported as PCSCLITE_CSOCK_NAME) and vpcd port in
  # namespaces of their own, in a run directory from mktemp -d (see virtual-reader/lib.sh).
  vr_use_build_dir "$root/build/main"
  export VX_VPCD_BRIDGE VX_PCSC_WAIT
  e2e_running=1
  vd_start
  export VX_GUI_ARTIFACTS="$root/build/gui-artifacts"
  rm -rf "$VX_GUI_ARTIFACTS"
  echo "window tests on display $DISPLAY; screenshots in $VX_GUI_ARTIFACTS"
  vr_start_pcscd
  vr_start_bridge --absent
  # A second fob on the reader's second slot, for the tests of two stations on one line.
  VR_BRIDGE_SLOT=1 vr_start_bridge --absent
  vr_wait_reader >/dev/null
  export PCSCLITE_CSOCK_NAME VR_RUN_DIR
  echo "private pcscd on $PCSCLITE_CSOCK_NAME; run directory $VR_RUN_DIR"
  export VX_E2E_CONTROL="$VR_RUN_DIR/bridge.sock"
  export VX_E2E_CONTROL_SECOND="$VR_RUN_DIR/bridge1.sock"
  export VX_E2E_RESTART_PCSCD="bash $root/scripts/virtual-reader/restart-pcscd.sh"
  run_ctest "$root/build/main" -L e2e -j 1
}

# Both servers run from before the first test stage to the end of the script.
postgres_dirs=()
postgres_start() {
  stage "private PostgreSQL servers for the journal tests"
  # shellcheck source=postgres/lib.sh
  source "$root/scripts/postgres/lib.sh"
  pg_start --fast || return 1
  postgres_dirs+=("$PG_RUN_DIR")
  local shared=$VX_TEST_POSTGRES passfile=$PGPASSFILE
  pg_start --fast || return 1
  postgres_dirs+=("$PG_RUN_DIR")
  export VX_TEST_POSTGRES_RESTARTABLE=$VX_TEST_POSTGRES
  export VX_TEST_POSTGRES_CTL="bash $root/scripts/postgres/ctl.sh $PG_RUN_DIR"
  cat "$PGPASSFILE" >>"$passfile"
  export VX_TEST_POSTGRES=$shared PGPASSFILE=$passfile
  echo "PostgreSQL on $VX_TEST_POSTGRES (run folders ${postgres_dirs[*]})"
}
postgres_stop() {
  local dir
  for dir in "${postgres_dirs[@]}"; do PG_RUN_DIR=$dir pg_stop; done
  postgres_dirs=()
}

e2e_running=0
background=""
finish() {
  local status=$?
  ((${#postgres_dirs[@]} == 0)) || { ((status == 0)) || PG_KEEP_RUN_DIR=1; postgres_stop; }
  if [[ -n $background ]]; then kill -- "-$background" 2>/dev/null || true; fi
  if ((e2e_running)); then
    # The run directory (logs) stays when something failed.
    ((status == 0)) || VR_KEEP_RUN_DIR=1
    vr_stop_all
    vd_stop
  fi
}
trap finish EXIT

if has_stage main || has_stage e2e || has_stage package; then main_build; fi
if has_stage main || has_stage asan || has_stage tsan || has_stage e2e; then postgres_start; fi
if has_stage main; then main_tests; fi
if has_stage package; then package_stage; fi

sanitizers_wanted=0
if has_stage asan || has_stage tsan || has_stage fuzz; then sanitizers_wanted=1; fi

if has_stage e2e && ((sanitizers_wanted)) && [[ $serial != 1 ]]; then
  # The end-to-end stage mostly waits on the reader and the window: the sanitizer and fuzz
  # stages run beside it at the lowest CPU and I/O priority, on what it leaves idle, with
  # their output kept and shown once they end.
  sanitizer_log="$root/build/sanitizer-stages.log"
  stage "sanitizer and fuzz stages beside the end-to-end stage (output in $sanitizer_log)"
  set -m  # the background stages get a process group of their own, so that they can be stopped
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    ionice -c 3 -p "$BASHPID" 2>/dev/null || true
    sanitizer_stages
  ) >"$sanitizer_log" 2>&1 &
  background=$!
  set +m
  e2e_stage
  stage "end to end passed; waiting for the sanitizer and fuzz stages"
  sanitizer_status=0
  wait "$background" || sanitizer_status=$?
  background=""
  cat "$sanitizer_log"
  if ((sanitizer_status != 0)); then
    echo "the sanitizer or fuzz stages failed (status $sanitizer_status)" >&2
    exit "$sanitizer_status"
  fi
else
  if ((sanitizers_wanted)); then sanitizer_stages; fi
  if has_stage e2e; then e2e_stage; fi
fi

stage "all test stages passed: $stages"
