#!/usr/bin/env bash
# Checks a Debian package of the launcher: lintian, the desktop files' validators, and the
# programs run from the unpacked package.
#
#   check-package.sh [--release] [--cpack] SOURCE_DIR BUILD_DIR VERSION [DEB]
#
# --cpack   first packages BUILD_DIR's own programs (for the test build)
# --release the binaries are a release build: no source or build path may remain in them
#           (an instrumented build keeps its source paths for its reports)
# Everything is written below BUILD_DIR/package-check.
set -euo pipefail

release=0 cpack=0
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=1; shift ;;
    --cpack) cpack=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || { echo "usage: $0 [--release] [--cpack] SOURCE_DIR BUILD_DIR VERSION [DEB]" >&2; exit 2; }
source_dir=$(realpath "$1") build_dir=$(realpath "$2") version=$3 deb=${4:-}

work=$build_dir/package-check
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if [ "$cpack" = 1 ]; then
  "${CPACK:-cpack}" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
  deb=$(echo "$work"/deb/*.deb)
fi
[ -f "$deb" ] || { echo "no package: $deb" >&2; exit 1; }
echo "checking $deb"

package=$(dpkg-deb -f "$deb" Package)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
# What the binaries link, and what they only open at run time.
for dependency in libqt6widgets6 libcurl4 qt6-qpa-plugins libqt6svg6; do
  dpkg-deb -f "$deb" Depends | grep -Eq "(^|, )$dependency( |,|$)" ||
    fail "Depends lacks $dependency"
done

# Warnings fail too: a new one is a change to look at, not noise.
lintian --fail-on error,warning "$deb" || fail "lintian"

root=$work/root
dpkg-deb -x "$deb" "$root"

# Install into and remove from a scratch root: removal leaves nothing of the package and
# keeps a user's data folder.
scratch=$work/dpkg-root
mkdir -p "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/info" "$scratch/home/user/.local/share/OrVi"
touch "$scratch/var/lib/dpkg/status"
echo data >"$scratch/home/user/.local/share/OrVi/catalogue"
dpkg_scratch=(dpkg "--root=$scratch" --force-depends --force-not-root "--log=$work/dpkg.log")
if "${dpkg_scratch[@]}" -i "$deb" >"$work/dpkg-install.log" 2>&1 &&
  [ -x "$scratch/usr/lib/$package/IconRegistrar" ] &&
  "${dpkg_scratch[@]}" -r "$package" >"$work/dpkg-remove.log" 2>&1; then
  left=$(cd "$scratch" && find . ! -path './var/lib/dpkg*' \( -type f -o -type l \))
  [ "$left" = ./home/user/.local/share/OrVi/catalogue ] || fail "after removal: $left"
else
  cat "$work"/dpkg-*.log >&2
  fail "installing or removing the package in a scratch root"
fi

desktop=$root/usr/share/applications/ru.orvi.OrviLauncher.desktop
metainfo=$root/usr/share/metainfo/ru.orvi.OrviLauncher.metainfo.xml
policy=$root/usr/share/polkit-1/actions/ru.orvi.OrviLauncher.policy
policy_example=$root/usr/share/doc/$package/examples/global.cfg
for f in "$desktop" "$metainfo" "$policy" "$policy_example"; do
  [ -f "$f" ] || fail "missing ${f#"$root"}"
done
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
newest=$(xmllint --xpath 'string(/component/releases/release[1]/@version)' "$metainfo")
[ "$newest" = "$version" ] || fail "the newest release in the metainfo is '$newest', not $version"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "xmllint"

# The desktop entry starts a command of the package and shows its icon.
exec_command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_command" ] || fail "Exec=$exec_command is not a command of the package"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in scalable 16x16 24x24 32x32 48x48 64x64 128x128 256x256; do
  ext=png; [ $size = scalable ] && ext=svg
  file=$root/usr/share/icons/hicolor/$size/apps/$icon.$ext
  if [ ! -s "$file" ]; then
    fail "missing icon $size"
  elif [ $ext = png ] && ! file "$file" | grep -q ", ${size/x/ x },"; then
    fail "icon $size has another size: $(file -b "$file")"
  fi
done

# The launcher starts the helper from its own folder, the folder /proc/self/exe names.
launcher=$(realpath "$root/usr/bin/OrviLauncher")
case $launcher in "$root"/*) ;; *) fail "the OrviLauncher command leads out of the package: $launcher" ;; esac
helper=$(dirname "$launcher")/IconRegistrar
[ -x "$helper" ] || fail "IconRegistrar is not beside the launcher ($launcher)"
# pkexec shows the policy's message only for the path it is started with.
helper_in_policy=$(xmllint --xpath \
  'string(//action/annotate[@key="org.freedesktop.policykit.exec.path"])' "$policy")
[ "$root$helper_in_policy" = "$helper" ] ||
  fail "the policy names $helper_in_policy, the helper is ${helper#"$root"}"
[ "$(xmllint --xpath 'string(//action/defaults/allow_active)' "$policy")" = auth_admin_keep ] ||
  fail "the policy does not keep the authorisation"
[ -n "$(xmllint --xpath 'string(//action/message[@xml:lang="ru"])' "$policy")" ] ||
  fail "the policy has no Russian message"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_DATA_DIRS=$work/home/share
mkdir -p "$HOME"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/OrviLauncher" --version) ||
  fail "OrviLauncher --version failed"
[ "$out" = "OrviLauncher $version" ] || fail "OrviLauncher --version printed '$out'"
# Without arguments it refuses: one error line and status 1.
status=0
out=$("$helper") || status=$?
[ "$status" = 1 ] || fail "IconRegistrar without arguments ended with status $status, not 1"
[ "$out" = 'ERROR: parameter "task" is invalid or empty' ] ||
  fail "IconRegistrar without arguments printed '$out'"

# Nothing of the build machine: no run path, no path of the source or build folder.
while IFS= read -r -d '' f; do
  if file -b "$f" | grep -q '^ELF'; then
    readelf -d "$f" | grep -Eq 'RPATH|RUNPATH' && fail "${f#"$root"} has a run path"
    [ "$release" = 1 ] || continue
  fi
  for p in "$source_dir" "$build_dir"; do
    if [[ $f == *.gz ]]; then
      gzip -dc "$f" | grep -qaF "$p" && fail "${f#"$root"} names $p"
    else
      grep -qaF "$p" "$f" && fail "${f#"$root"} names $p"
    fi
  done
done < <(find "$root" -type f -print0)

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $package $version: all checks passed"
