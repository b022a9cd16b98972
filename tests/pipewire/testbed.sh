#!/usr/bin/env bash
# A PipeWire of the tests' own: the daemon, WirePlumber and pipewire-pulse
# (for PulseAudio clients; ALSA clients reach it through pipewire-alsa's
# plugin) in a private runtime folder, with no sound card, two null sinks as
# the output devices (Test Speakers, the default, and Test Headphones).
#
#   testbed.sh run [--session] COMMAND [ARGUMENT]...
#
# starts it, runs COMMAND with PIPEWIRE_RUNTIME_DIR and XDG_RUNTIME_DIR
# pointing at it, stops it again and exits with COMMAND's status. The folder
# (logs included) is removed afterwards unless the command failed or
# VANTREL_KEEP_TESTBED is set; a failure leaves it for a look and says where.
# With VANTREL_TESTBED_REALTIME=1 the daemon's data thread runs real-time
# (module-rt) where the system allows, as on a desktop; by default it runs
# as any other process.
#
# By default there is no D-Bus: WirePlumber runs with its D-Bus users and
# hardware monitors turned off. With --session it runs as on a desktop:
# under a session bus of its own (dbus-run-session) with WirePlumber's stock
# configuration, which remembers where each app's streams went in
# $XDG_STATE_HOME/wireplumber (VANTREL_TESTBED_STATE names that folder's
# parent for COMMAND to read).
set -euo pipefail

usage() { echo "usage: $0 run [--session] COMMAND [ARGUMENT]..." >&2; exit 2; }
[ "${1:-}" = run ] || usage
shift
session=""
if [ "${1:-}" = --session ]; then
  session=1
  shift
fi
[ $# -ge 1 ] || usage

if [ -n "$session" ] && [ -z "${VANTREL_TESTBED_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null ||
    { echo "testbed: dbus-run-session is missing (scripts/setup installs dbus-daemon)" >&2; exit 1; }
  # The bus is the session's own, and goes with it.
  unset DBUS_SESSION_BUS_ADDRESS
  VANTREL_TESTBED_BUS=1 exec dbus-run-session -- "$0" run --session "$@"
fi

for tool in pipewire wireplumber pw-cli pw-metadata; do
  command -v "$tool" >/dev/null || { echo "testbed: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

bed=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-pipewire.XXXXXX")
mkdir -p "$bed"/{run,config/wireplumber/main.lua.d,config/wireplumber/bluetooth.lua.d,state}
chmod 700 "$bed/run"
export PIPEWIRE_RUNTIME_DIR=$bed/run XDG_RUNTIME_DIR=$bed/run XDG_CONFIG_HOME=$bed/config XDG_STATE_HOME=$bed/state
export VANTREL_TESTBED_STATE=$bed/state
# Nothing of the user's session may leak in, nor be touched (a session bus
# is the test bed's own).
[ -n "$session" ] || unset DBUS_SESSION_BUS_ADDRESS
unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_RUNTIME_PATH ALSA_CONFIG_PATH

pids=()
status=1
finish() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -eq 0 ] && [ -z "${VANTREL_KEEP_TESTBED:-}" ]; then
    rm -rf "$bed"
  else
    echo "testbed: its folder, logs included, is kept in $bed" >&2
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# A null sink that stays when the client that made it leaves, as a sound
# card's sink would.
sink() {
  echo "{ factory = adapter args = { factory.name = support.null-audio-sink
      node.name = $1 node.description = \"$2\" media.class = Audio/Sink
      audio.position = [ FL FR ] audio.rate = 48000 object.linger = true
      priority.session = $3 priority.driver = $3 } }"
}
realtime=""
[ "${VANTREL_TESTBED_REALTIME:-}" != 1 ] ||
  realtime="{ name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }"
cat >"$bed/pipewire.conf" <<CONF
context.properties = { core.daemon = true core.name = pipewire-0 default.clock.rate = 48000 }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [ $realtime
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory } { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device } { name = libpipewire-module-access }
  { name = libpipewire-module-adapter } { name = libpipewire-module-link-factory }
  { name = libpipewire-module-session-manager } ]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = testbed_clock
      priority.driver = 20000 } }
  $(sink testbed_speakers "Test Speakers" 1000)
  $(sink testbed_headphones "Test Headphones" 900) ]
CONF
# WirePlumber's stock configuration gives up without a D-Bus session and
# looks for hardware; these turn both off. A session keeps it as it is.
if [ -z "$session" ]; then
  cat >"$bed/config/wireplumber/main.lua.d/51-testbed.lua" <<'LUA'
alsa_monitor.enabled = false
alsa_monitor.properties["alsa.reserve"] = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
LUA
  echo 'bluez_monitor.enabled = false' >"$bed/config/wireplumber/bluetooth.lua.d/51-testbed.lua"
fi

# Polls until the check passes while the daemon PID it waits on runs. The
# machines that run the tests may be busy: the minute only bounds a hang.
wait_for() {
  local what=$1 pid=$2; shift 2
  local deadline=$((SECONDS + 60))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "testbed: $what did not happen: its process ended; logs in $bed" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "testbed: $what did not happen within 60 s; logs in $bed" >&2
      return 1
    fi
    sleep 0.05
  done
}
default_sink_is_set() { pw-metadata -n default 0 default.audio.sink | grep -q testbed_speakers; }

# The daemons end with this script even when it is killed outright (a test
# runner's timeout), so none outlives the run.
with_script() { exec setpriv --pdeathsig TERM "$@"; }
with_script pipewire -c "$bed/pipewire.conf" >"$bed/pipewire.log" 2>&1 &
pids+=($!)
wait_for "the PipeWire daemon starting" "${pids[0]}" pw-cli info 0
with_script wireplumber >"$bed/wireplumber.log" 2>&1 &
pids+=($!)
wait_for "WirePlumber choosing the default sink" "${pids[1]}" default_sink_is_set

# PulseAudio's clients (paplay, pactl, GStreamer's pulsesink) talk to
# pipewire-pulse at $XDG_RUNTIME_DIR/pulse/native. Where the package is
# missing, the tests of such clients say so and are skipped.
if pipewire_pulse_conf=$(ls /usr/share/pipewire/pipewire-pulse.conf 2>/dev/null); then
  with_script pipewire -c "$pipewire_pulse_conf" >"$bed/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  wait_for "pipewire-pulse listening" "${pids[2]}" test -S "$bed/run/pulse/native"
fi

# Tests of what happens when the daemon goes, or the session manager stops
# answering, need to know which they are.
export VANTREL_TESTBED_PIPEWIRE_PID="${pids[0]}" VANTREL_TESTBED_WIREPLUMBER_PID="${pids[1]}"
set +e
"$@"
status=$?
set -e
exit "$status"
