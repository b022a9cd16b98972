#!/usr/bin/env bash
# The installed program, as `cmake --install` puts it under a prefix.
#
#   install-check.sh files|validate|copy|pipewire BUILD_DIR SOURCE_DIR VERSION
#
# Each installs BUILD_DIR into a scratch prefix of its own (stripped, as the
# .deb is) and then:
#   files     checks that every file lands where it belongs, and nothing
#             that would let the updater replace the prefix's bin folder,
#             and that scripts/uninstall takes it all away again and
#             nothing else;
#   validate  runs desktop-file-validate and appstreamcli on what landed
#             (exit 77, a skip, when a validator is missing);
#   copy      copies the prefix elsewhere and starts the copy with the
#             source and build trees out of reach: no path of theirs in any
#             installed file, and (where a mount namespace can be had) both
#             trees hidden under an empty folder while it runs. It prints
#             VERSION, answers the permission probe from its own privacy
#             store, runs headless on the simulated Mac and ends in order;
#   pipewire  (in the PipeWire test bed) starts the installed program with
#             no choice of audio system: it runs on PipeWire.
set -euo pipefail

mode=${1:?mode}
build=$(realpath "${2:?build folder}")
source=$(realpath "${3:?source folder}")
version=${4:?version}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-install.XXXXXX")
child=""
cleanup() {
  [ -n "$child" ] && kill "$child" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "install-check ($mode): $*" >&2; exit 1; }

prefix=$scratch/prefix
touch "$scratch/before-install"
cmake --install "$build" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
# Installs run side by side (two prefixes, cpack beside an install) and from
# a build folder they may not write to: what the install scripts make on
# the way is made elsewhere, not in the build folder beside them.
if changed=$(cd "$build" && find resources -newer "$scratch/before-install" ! -type d | grep .); then
  fail "cmake --install wrote into the build folder: $changed"
fi

# A home of its own for every start; the permission granted, so that the
# probe's answer shows that the privacy store's library was found.
home=$scratch/home
mkdir -p "$home/config" "$home/data" "$home/state/vantrel-sim" "$home/run"
chmod 700 "$home/run"
echo '{"audioCapture": "granted"}' >"$home/state/vantrel-sim/privacy-store.json"
in_home=(env -u DISPLAY -u WAYLAND_DISPLAY -u VANTREL_PRIVACY_STORE -u VANTREL_WORLD
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state"
  VANTREL_FEED=)

# Starts COMMAND (a program, so that $child is the program itself once the
# commands before it exec it) in the background with its output in
# $scratch/run.log.
start() {
  "$@" >"$scratch/run.log" 2>&1 &
  child=$!
}
# Reads the log as it grows until a line has TEXT (bounded by a minute only
# against a hang); fails, showing the log, if the program ends first.
expect_line() {
  local text=$1
  if ! { timeout 60 tail -n +1 -f --pid="$child" "$scratch/run.log" || true; } | grep -qF -m1 -- "$text"; then
    cat "$scratch/run.log" >&2
    fail "the program never said \"$text\""
  fi
}
stop() {
  kill -TERM "$child"
  local status=0
  wait "$child" || status=$?
  child=""
  [ "$status" -eq 0 ] || { cat "$scratch/run.log" >&2; fail "the program ended with status $status after SIGTERM"; }
  grep -qF "[quit] Vantrel terminated" "$scratch/run.log" || { cat "$scratch/run.log" >&2; fail "no \"[quit] Vantrel terminated\""; }
}

case "$mode" in
files)
  expected=(
    bin/vantrel
    lib/vantrel/libvantrel-privacy-store.so
    share/applications/app.qoval.vantrel.desktop
    share/metainfo/app.qoval.vantrel.metainfo.xml
    share/icons/hicolor/scalable/apps/app.qoval.vantrel.svg
    share/icons/hicolor/symbolic/apps/app.qoval.vantrel-symbolic.svg
    share/icons/hicolor/scalable/status/vantrel-status-symbolic.svg
    share/icons/hicolor/scalable/status/vantrel-status-playing-update-symbolic.svg
    share/doc/vantrel/Inter-OFL.txt
    share/doc/vantrel/copyright
    share/bash-completion/completions/vantrel
    share/zsh/site-functions/_vantrel
    share/fish/vendor_completions.d/vantrel.fish
  )
  for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
  done
  [ -x "$prefix/bin/vantrel" ] || fail "bin/vantrel is not executable"
  # The tray's status icons, every one of them.
  for icon in "$source"/resources/icons/hicolor/scalable/status/*.svg; do
    [ -f "$prefix/share/icons/hicolor/scalable/status/$(basename "$icon")" ] || fail "$(basename "$icon") is not installed"
  done
  # The desktop entry starts the installed program, wherever the prefix's
  # bin folder is on PATH or not.
  grep -qxF "Exec=$prefix/bin/vantrel" "$prefix/share/applications/app.qoval.vantrel.desktop" ||
    fail "the desktop entry does not start $prefix/bin/vantrel: $(grep ^Exec= "$prefix/share/applications/app.qoval.vantrel.desktop")"
  grep -qF "<release version=\"${version%% *}\"" "$prefix/share/metainfo/app.qoval.vantrel.metainfo.xml" ||
    fail "the metainfo's release is not ${version%% *}"
  # The copyright file Debian's policy asks for, in its machine-readable
  # form: the program's rights reserved, the font under its own licence.
  copyright=$prefix/share/doc/vantrel/copyright
  [ "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "share/doc/vantrel/copyright is not in the machine-readable form"
  for license in "License: LicenseRef-proprietary" "License: OFL-1.1"; do
    grep -qxF "$license" "$copyright" || fail "share/doc/vantrel/copyright has no \"$license\""
  done
  # A release file in bin would make the prefix's bin folder (~/.local/bin,
  # shared with other programs) one that an update replaces whole.
  [ ! -e "$prefix/bin/vantrel-release" ] || fail "bin/vantrel-release is installed"
  [ "$(ls "$prefix/bin")" = vantrel ] || fail "bin holds more than vantrel: $(ls "$prefix/bin" | tr '\n' ' ')"
  # A prefix with a space gets a quoted Exec that the desktop still reads.
  spaced="$scratch/my programs"
  cmake --install "$build" --prefix "$spaced" >/dev/null 2>&1 || fail "cmake --install into \"$spaced\" failed"
  grep -qxF "Exec=\"$spaced/bin/vantrel\"" "$spaced/share/applications/app.qoval.vantrel.desktop" ||
    fail "the desktop entry under \"$spaced\" says $(grep ^Exec= "$spaced/share/applications/app.qoval.vantrel.desktop")"
  # Removed again, with what else lives in the prefix left alone.
  for other in bin/other lib/other.so share/applications/other.desktop share/icons/hicolor/scalable/apps/other.svg; do
    mkdir -p "$(dirname "$prefix/$other")"
    echo other >"$prefix/$other"
  done
  # What the package manager installed is its to remove: with dpkg saying a
  # package owns the program, nothing is removed.
  mkdir -p "$scratch/fake-dpkg"
  printf '#!/bin/sh\n[ "$1" = -S ] && echo "vantrel: $2"\n' >"$scratch/fake-dpkg/dpkg"
  chmod +x "$scratch/fake-dpkg/dpkg"
  before=$(cd "$prefix" && find . | sort)
  if refused=$(PATH="$scratch/fake-dpkg:$PATH" "$source/scripts/uninstall" "$prefix" 2>&1); then
    fail "scripts/uninstall removed what the package vantrel owns"
  fi
  [[ "$refused" == *"apt remove vantrel"* ]] || fail "scripts/uninstall refused without saying to use apt remove: $refused"
  [ "$(cd "$prefix" && find . | sort)" = "$before" ] || fail "scripts/uninstall removed files though it refused"
  "$source/scripts/uninstall" "$prefix" >/dev/null || fail "scripts/uninstall failed"
  left=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
  [ "$left" = "./bin/other ./lib/other.so ./share/applications/other.desktop ./share/icons/hicolor/scalable/apps/other.svg " ] ||
    fail "after scripts/uninstall the prefix holds $left"
  ;;

validate)
  for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "install-check: $tool is missing (scripts/setup installs it); skipped"; exit 77; }
  done
  desktop-file-validate "$prefix/share/applications/app.qoval.vantrel.desktop" ||
    fail "desktop-file-validate refuses the desktop entry"
  # --no-net: the screenshots' addresses are checked for form only.
  appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/app.qoval.vantrel.metainfo.xml" ||
    fail "appstreamcli refuses the metainfo"
  ;;

copy)
  copy=$scratch/elsewhere/vantrel
  mkdir -p "$(dirname "$copy")"
  cp -a "$prefix" "$copy"
  rm -rf "$prefix"
  # No installed file names the source or the build folder. A sanitizer
  # build keeps its sources' paths for its reports (and is never what a
  # person installs), so the plain build checks this.
  if [ -z "${VANTREL_SANITIZED:-}" ]; then
    for tree in "$source" "$build"; do
      if found=$(grep -rlF -- "$tree" "$copy"); then fail "installed files name $tree: $found"; fi
    done
  else
    echo "install-check (copy): a $VANTREL_SANITIZED build names its sources for its reports; the plain build checks that no installed file names them"
  fi
  # The sanitizers' suppressions, which the environment may name in the
  # source tree, come along.
  if [[ "${LSAN_OPTIONS:-}" =~ suppressions=([^:]*) ]] && [ -f "${BASH_REMATCH[1]}" ]; then
    cp "${BASH_REMATCH[1]}" "$scratch/lsan-suppressions.txt"
    export LSAN_OPTIONS=${LSAN_OPTIONS/${BASH_REMATCH[1]}/$scratch/lsan-suppressions.txt}
  fi
  # Out of reach: both trees hidden under an empty folder where a mount
  # namespace can be had; else started from elsewhere, which the path
  # check above makes enough.
  hide=()
  if unshare --mount --propagation private true 2>/dev/null; then
    hide=(unshare --mount --propagation private sh -c 'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" 2>/dev/null; shift 2; exec "$@"' sh "$source" "$build")
    if "${hide[@]}" sh -c "test -e '$source/CMakeLists.txt'" 2>/dev/null; then fail "the source tree is not hidden"; fi
    echo "install-check: the source and build trees are hidden while the copy runs"
  else
    echo "install-check: no mount namespace here; the copy runs from another folder only"
  fi
  cd "$scratch"
  printed=$("${in_home[@]}" "${hide[@]}" "$copy/bin/vantrel" --version) || fail "--version failed"
  [ "$printed" = "Vantrel $version" ] || fail "--version printed \"$printed\", not \"Vantrel $version\""
  status=0
  "${in_home[@]}" "${hide[@]}" "$copy/bin/vantrel" --check-audio-capture-permission || status=$?
  [ "$status" -eq 20 ] || fail "the permission probe answered $status, not 20 (authorized): the privacy store's library was not found"
  start "${in_home[@]}" XDG_RUNTIME_DIR="$home/run" "${hide[@]}" "$copy/bin/vantrel" --audio simulated --headless
  expect_line "[launch] Vantrel $version"
  expect_line "[launch] Running on the simulated Mac"
  stop
  if grep -F "[privacy]" "$scratch/run.log"; then fail "the privacy store was not found where the copy is"; fi
  ;;

pipewire)
  [ -n "${PIPEWIRE_RUNTIME_DIR:-}" ] || fail "run it in the PipeWire test bed (tests/pipewire/testbed.sh run ...)"
  cd "$scratch"
  start "${in_home[@]}" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" PIPEWIRE_RUNTIME_DIR="$PIPEWIRE_RUNTIME_DIR" "$prefix/bin/vantrel" --headless
  expect_line "[launch] Running on PipeWire"
  stop
  if grep -F "simulated Mac" "$scratch/run.log"; then fail "the installed program said something of the simulated Mac"; fi
  ;;

*) fail "no such mode" ;;
esac
echo "install-check ($mode): passed"
