# Shared by the end-to-end scripts: a temporary HOME, Xvfb, and helpers that find windows and
# press keys in them with xdotool. Sourced; sets $work and $DISPLAY.
work=$(mktemp -d)
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  if [ -n "${xvfb:-}" ]; then
    kill "$xvfb" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$xvfb" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=xcb

exec 3> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/displayfd")

fail() {
  echo "FAIL: $*" >&2
  for w in $(xdotool search --name . 2>/dev/null); do
    echo "  window $w '$(xdotool getwindowname "$w" 2>/dev/null)' $(xwininfo -id "$w" 2>/dev/null | grep -o 'Is[A-Za-z]*')" >&2
  done
  jobs -l >&2 || true
  if [ -n "${pid:-}" ] && ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; echo "  the launcher ended with status $?" >&2
  fi
  sed 's/^/  launcher: /' "$work/launcher.log" >&2 || true
  exit 1
}

# Waits for a window whose title matches; prints its id.
wait_window() {
  local id
  for _ in $(seq 200); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
gone_within() { # pid seconds
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}
# No window manager runs, so the window gets the input focus directly and the key goes through
# XTEST. A window that has just appeared may not take keys yet: press until it is gone.
press() {
  for _ in $(seq 5); do
    if xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; then
      xdotool windowfocus --sync "$1" 2>/dev/null && xdotool key --clearmodifiers "$2" 2>/dev/null || true
    fi
    # A second key only after a long wait: it must not reach the window that comes next.
    for _ in $(seq 30); do
      xwininfo -id "$1" 2>/dev/null | grep -q IsViewable || return 0
      sleep 0.1
    done
  done
  return 1
}

