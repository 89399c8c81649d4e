# shellcheck shell=bash
# A virtual X display (Xvfb) for the window tests and for running the station on a machine
# without a screen, plus the screenshot and OCR helpers the window tests read texts back with.
#
#   source scripts/virtual-display/lib.sh
#   vd_start || exit 1        # exports DISPLAY and XAUTHORITY
#   trap vd_stop EXIT
#   vd_wait_window "Pelmark"  # prints the window id
#   vd_screenshot shot.png && vd_ocr shot.png
#
# Settings: VD_SIZE (default 1400x1000x24), VD_FIRST (first display number tried, default 90).

VD_SIZE=${VD_SIZE:-1400x1000x24}
VD_FIRST=${VD_FIRST:-90}
VD_PID=${VD_PID:-}
VD_AUTH_DIR=""

vd__say() { echo "virtual-display: $*" >&2; }

# vd__cookie: 16 random bytes in hex, for the display's authority file.
vd__cookie() {
  if command -v mcookie >/dev/null 2>&1; then
    mcookie
  else
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
  fi
}

# vd_start: Xvfb on the first free display number, accepting only clients that hold its
# cookie (an authority file in a folder from mktemp -d); exports DISPLAY and XAUTHORITY.
vd_start() {
  local n auth
  if ! command -v xauth >/dev/null 2>&1; then
    vd__say "xauth not found (install the xauth package; scripts/bootstrap.sh does)"
    return 1
  fi
  VD_AUTH_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vx-display.XXXXXX") || return 1
  auth=$VD_AUTH_DIR/Xauthority
  for ((n = VD_FIRST; n < VD_FIRST + 40; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    rm -f -- "$auth"
    if ! xauth -q -f "$auth" add ":$n" MIT-MAGIC-COOKIE-1 "$(vd__cookie)" 2>/dev/null; then
      vd__say "xauth cannot write $auth"
      break
    fi
    # In a session of its own: Ctrl-C at the terminal reaches the programs drawing on the
    # display, which close their windows, and not the display itself; vd_stop ends it after.
    setsid Xvfb ":$n" -auth "$auth" -screen 0 "$VD_SIZE" -nolisten tcp >/dev/null 2>&1 &
    VD_PID=$!
    local i
    for ((i = 0; i < 100; i++)); do
      if DISPLAY=":$n" XAUTHORITY=$auth xdpyinfo >/dev/null 2>&1; then
        export DISPLAY=":$n" XAUTHORITY=$auth
        return 0
      fi
      kill -0 "$VD_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$VD_PID" 2>/dev/null || true
    wait "$VD_PID" 2>/dev/null || true
    VD_PID=""
  done
  vd__say "cannot start Xvfb (is the xvfb package installed?)"
  rm -rf -- "$VD_AUTH_DIR"
  VD_AUTH_DIR=""
  return 1
}

vd_stop() {
  if [[ -n $VD_PID ]]; then
    kill "$VD_PID" 2>/dev/null || true
    wait "$VD_PID" 2>/dev/null || true
    VD_PID=""
  fi
  if [[ -n $VD_AUTH_DIR ]]; then
    rm -rf -- "$VD_AUTH_DIR"
    VD_AUTH_DIR=""
  fi
}

# vd_wait_window NAME [SECONDS]: prints the id of the first window whose title contains NAME.
vd_wait_window() {
  local name=$1 seconds=${2:-20} i id
  for ((i = 0; i < seconds * 10; i++)); do
    id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)
    if [[ -n $id ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  vd__say "no window named '$name' after ${seconds}s"
  return 1
}

# vd_screenshot FILE: window $VD_WINDOW (else the whole display) as PNG.
vd_screenshot() { import -window "${VD_WINDOW:-root}" "$1"; }

# tesseract on one thread: its OpenMP threads spin against each other on a small machine and
# make one page take several times as long (about 9 s instead of under 2 s on two cores).
export OMP_THREAD_LIMIT=1

# vd_ocr FILE: the text tesseract reads from a screenshot. Light text on the dark window is
# inverted and enlarged first, which reads far more reliably. It is read twice, as each way
# misreads a different few characters: as it is, and thresholded by neighbourhood, which also
# reads white text on a coloured band (the verdict) as black on white like the rest.
vd_ocr() {
  local threshold
  for threshold in "" "-lat 30x30-10%"; do
    # shellcheck disable=SC2086 # the threshold is two words or none
    convert "$1" -colorspace Gray -negate -resize 200% $threshold png:- 2>/dev/null |
      tesseract stdin stdout --psm "${VD_OCR_PSM:-3}" 2>/dev/null
  done
}

# vd_click X Y: a left click at window-relative coordinates of window $VD_WINDOW.
vd_click() {
  xdotool mousemove --window "$VD_WINDOW" "$1" "$2" click 1
}
