#!/usr/bin/env bash
# The real OrviLauncher under Xvfb, its message boxes answered with xdotool.
#   e2e.sh <OrviLauncher> <recording library>
set -euo pipefail
launcher=$1
recording=$2

. "$(dirname "$0")/e2e_common.sh"

# A catalogue with one installed application whose start file is the recording library.
data=$XDG_DATA_HOME/OrVi
mkdir -p "$data/orvi.apps/orvi.rec/1.0.0.0"
cp "$recording" "$data/orvi.apps/orvi.rec/1.0.0.0/rec.so"
size=$(stat -c %s "$recording")
hash=$(md5sum "$recording" | cut -c1-32)
printf '\xEF\xBB\xBF<orvi_start_cfg lib_path="%s/orvi.apps"><app start="rec" name="Recorder"><version value="1.0.0.0" start_file="rec.so"><files><file name="rec.so" size="%s" hash="%s"/></files></version></app></orvi_start_cfg>' \
  "$data" "$size" "$hash" > "$data/starter_config.xml"

# 1. "app=" of an unknown application: the not-found message, then the manager window.
"$launcher" app=nothing 2>"$work/launcher.log" &
pid=$!
box=$(wait_window '^OrviLauncher$') || fail "no message box for an unknown application"
xdotool search --onlyvisible --name 'Управление приложениями' >/dev/null 2>&1 && fail "manager shown before the message"
press "$box" Return || fail "the message box did not close"
manager=$(wait_window 'Управление приложениями') || fail "no manager window after the message"

# 2. A second launcher while the first runs: one message, and no file is touched.
before=$(find "$work/home" -type f -printf '%p %s %T@\n' | sort)
"$launcher" &
second=$!
box=$(wait_window '^OrviLauncher$') || fail "the second launcher showed no message"
press "$box" Return || fail "the second launcher's message box did not close"
gone_within "$second" 20 || fail "the second launcher did not end"
wait "$second" || fail "the second launcher ended with an error"
after=$(find "$work/home" -type f -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "the second launcher touched files"
[ "$(xdotool search --onlyvisible --name 'Управление приложениями' | wc -l)" = 1 ] || fail "a second manager window appeared"

# Closing the manager without running anything ends the first launcher.
press "$manager" Escape || fail "the manager window did not close"
gone_within "$pid" 20 || fail "the launcher did not end after the manager closed"
wait "$pid" || fail "the launcher ended with an error"
echo "e2e: all checks passed"
