#!/usr/bin/env bash
# Runs popover_check.py as a screen reader would meet the program: on an X
# server of its own and in a D-Bus session of its own (which starts the
# accessibility bus and registry on demand), so that nothing of the user's
# desktop is read or disturbed.
#
# usage: run-popover-check.sh VANTREL DEMO_SETTINGS_FOLDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

missing=()
for tool in Xvfb dbus-run-session /usr/libexec/at-spi-bus-launcher; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
# The distribution's Python: pyatspi is a Debian package, not in other Pythons.
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0"); import pyatspi' 2>/dev/null \
  || missing+=("pyatspi for /usr/bin/python3")
if [ ${#missing[@]} -gt 0 ]; then
  echo "atspi: missing ${missing[*]}; scripts/setup installs them" >&2
  exit 1
fi

# The server picks a free display itself and names it once it listens, so
# checks running side by side never meet on one display. Without -noreset it
# starts afresh whenever its last client leaves (the accessibility bus
# touches it and goes), refusing whoever connects meanwhile. The screen is
# large enough for the panel wherever it is placed.
xvfb_log="$(mktemp)"
coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$xvfb_log"; }
xvfb_pid=$XVFB_PID
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -f "$xvfb_log"' EXIT
if ! read -r -t 30 -u "${XVFB[0]}" display; then
  echo "atspi: the X server did not start:" >&2
  cat "$xvfb_log" >&2
  exit 1
fi

# The session bus after the X server: it hands DISPLAY on to the
# accessibility registry it starts, which makes the pointer events.
DISPLAY=":$display" dbus-run-session -- /usr/bin/python3 "$here/popover_check.py" "$@"
