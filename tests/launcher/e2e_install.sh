#!/usr/bin/env bash
# The real OrviLauncher, orvi-update-server and IconRegistrar under Xvfb: fetch the catalogue,
# install an application through the manager window, run it, remove it.
#   e2e_install.sh <OrviLauncher> <orvi-update-server> <recording library>
# IconRegistrar is the one beside the launcher. The registration runs elevated, which without
# a polkit agent only works as root: other users skip (exit 77).
set -euo pipefail
launcher=$1
server_program=$2
recording=$3
[ "$(id -u)" = 0 ] || { echo "skipped: the elevated registration needs root here"; exit 77; }

. "$(dirname "$0")/e2e_common.sh"
# The all-users menu and MIME database of this run.
export XDG_DATA_DIRS=$work/system-share
mkdir -p "$XDG_DATA_DIRS"

# The publish folder: one application with a document type, one version with a library, a
# larger data file (so that the progress shows) and an install script.
pub=$work/pub
mkdir -p "$pub/apps/rec/1.0.0.0"
printf '<app start="rec" name="Recorder" file_extension="rtx" file_description="Recorder document" app_icon="icon.png" file_icon="icon.png"/>' > "$pub/apps/rec/app.xml"
convert -size 32x32 xc:blue "$pub/apps/rec/icon.png"
printf '<version start_file="rec.so" install_script="install.sh"/>' > "$pub/apps/rec/1.0.0.0/version.xml"
cp "$recording" "$pub/apps/rec/1.0.0.0/rec.so"
head -c 3000000 /dev/urandom > "$pub/apps/rec/1.0.0.0/data.bin"
printf '#!/bin/sh\nprintf %%s "$1" > "$1/install-ran"\n' > "$pub/apps/rec/1.0.0.0/install.sh"

"$server_program" --root "$pub" --listen 127.0.0.1:0 --self-signed "$work/ca.pem" --rate-limit 2000000 > "$work/server.log" 2>&1 &
address=""
for _ in $(seq 100); do
  address=$(grep -o 'https://[^ ]*/bin/' "$work/server.log" 2>/dev/null | head -n1) && [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || fail "the update server did not start"

data=$XDG_DATA_HOME/OrVi
lib=$data/orvi.apps
mkdir -p "$lib"
printf '\xEF\xBB\xBF<orvi_start_cfg lib_path="%s"/>' "$lib" > "$data/starter_config.xml"
printf '\xEF\xBB\xBF<config>\r\n\t<param name="UPDATES_SERVER_ADDRESS" type="0" value="%s"/>\r\n\t<param name="UPDATES_SERVER_CA_FILE" type="0" value="%s"/>\r\n\t<param name="REMIND_UPDATES" type="3" value="0"/>\r\n</config>\r\n' \
  "$address" "$work/ca.pem" > "$data/global.cfg"
export ORVI_FIXTURE_LOG=$work/app.log ORVI_FIXTURE_EXIT=1

# Geometry of the manager window's action buttons (the right column starts at x 187).
click() { # window x y
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

"$launcher" 2>"$work/launcher.log" &
pid=$!
# The empty catalogue: the launcher offers to fetch it; Yes is the default button.
box=$(wait_window '^Установка$') || fail "no question about the empty catalogue"
press "$box" Return || fail "the question did not close"
manager=$(wait_window 'Управление приложениями') || fail "no manager window"
for _ in $(seq 100); do grep -q 'apps.php' "$work/server.log" && break; sleep 0.1; done
sleep 1

# Install the application.
click "$manager" $((187 + 248 + 37)) $((68 + 31))
dialog=$(wait_window '^Установка/Удаление$') || fail "no installer dialog"
press "$dialog" Return || true # OK; the dialog stays open on its progress page
for _ in $(seq 300); do [ -f "$lib/orvi.rec/1.0.0.0/rec.so" ] && break; sleep 0.1; done
[ -f "$lib/orvi.rec/1.0.0.0/rec.so" ] || fail "the version was not installed"
sleep 1
press "$dialog" Escape || fail "the installer dialog did not close"
# After the dialog the window fetches the catalogue again and saves the catalogue file.
for _ in $(seq 200); do grep -q 'rec.so' "$data/starter_config.xml" && break; sleep 0.1; done
grep -q 'start_version="1.0.0.0"' "$data/starter_config.xml" || fail "the catalogue does not record the default version"

for f in rec.so data.bin install.sh; do
  cmp -s "$pub/apps/rec/1.0.0.0/$f" "$lib/orvi.rec/1.0.0.0/$f" || fail "$f differs from the published file"
done
[ ! -e "$lib/.staging" ] || fail "the staging folder was left behind"
for _ in $(seq 100); do [ -f "$data/install-ran" ] && break; sleep 0.1; done
[ "$(cat "$data/install-ran" 2>/dev/null)" = "$data/" ] || fail "the install script did not run with the data folder"
grep -q '^\*\*\* START INSTALL LOG \[APP: Recorder, VER(s): 1.0.0.0\] \*\*\*' "$data/OrviInstallLogs.txt" || fail "no install log block"
grep -q 'Установка успешно завершена' "$data/OrviInstallLogs.txt" || fail "the install log does not end well"
menu="$XDG_DATA_DIRS/applications/ОрВи Онлайн"
for _ in $(seq 100); do [ -n "$(find "$menu" -name '*.desktop' 2>/dev/null)" ] && break; sleep 0.1; done
[ -n "$(find "$menu" -name '*.desktop' 2>/dev/null)" ] || fail "IconRegistrar wrote no menu entry"
while IFS= read -r -d '' entry; do
  desktop-file-validate "$entry" || fail "invalid desktop entry $entry"
done < <(find "$menu" "$HOME" -name '*.desktop' -print0)

# Run it: the run button, bottom right; its exitApp asks for the manager again.
eval "$(xdotool getwindowgeometry --shell "$manager")"
click "$manager" $((187 + 327 + 38)) $((HEIGHT - 84 + 10 + 31))
for _ in $(seq 100); do grep -q '^runApp' "$work/app.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^runApp' "$work/app.log" || fail "the installed version did not run"
manager=$(wait_window 'Управление приложениями') || fail "no manager window after the run"
sleep 1

# Remove the application.
click "$manager" $((187 + 328 + 36)) $((68 + 31))
dialog=$(wait_window '^Установка/Удаление$') || fail "no dialog for the removal"
press "$dialog" Return || true
for _ in $(seq 200); do [ ! -f "$lib/orvi.rec/1.0.0.0/rec.so" ] && break; sleep 0.1; done
[ ! -f "$lib/orvi.rec/1.0.0.0/rec.so" ] || fail "the version was not removed"
sleep 1
press "$dialog" Escape || fail "the removal dialog did not close"
for _ in $(seq 200); do grep -q 'rec.so' "$data/starter_config.xml" || break; sleep 0.1; done
grep -q 'START UNINSTALL LOG' "$data/OrviInstallLogs.txt" || fail "no removal log block"

press "$manager" Escape || fail "the manager window did not close"
gone_within "$pid" 20 || fail "the launcher did not end"
wait "$pid" || fail "the launcher ended with an error"
echo "e2e install: all checks passed"
