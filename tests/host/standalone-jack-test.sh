#!/usr/bin/env bash
# The stand-alone application on JACK: set to a running JACK server (a private one on the dummy
# driver), its ports appear there; with no JACK server it still starts.
#   tests/host/standalone-jack-test.sh STANDALONE_PROGRAM
set -euo pipefail

program=$1
for tool in jackd jack_wait jack_lsp Xvfb; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (make deps installs jackd2 and xvfb)"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

server=crestel-standalone-$$
export JACK_DEFAULT_SERVER=$server JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
jackd -n "$server" --no-realtime -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -s "$server" -w -t 10 > /dev/null || { cat "$work/jackd.log"; echo "FAIL: the JACK server did not start"; exit 1; }

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
read -r display_number < "$work/display"

# The application's settings, as its Options dialog leaves them with a device type chosen.
name="Velmora Crestel Lite"
start_app() {
    local type=$1
    rm -rf "$work/home"
    mkdir -p "$work/home/.config"
    cat > "$work/home/.config/$name.settings" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="$type" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="512"/>
  </VALUE>
</PROPERTIES>
EOF
    env HOME="$work/home" DISPLAY=":$display_number" NO_AT_BRIDGE=1 "$program" > "$work/app-$type.log" 2>&1 &
    app=$!
    pids+=($app)
}

stop_app() {
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
}

our_ports() { jack_lsp 2>/dev/null | grep -F "$name:" || true; }

# Set to JACK: its ports appear.
start_app JACK
ports=
# Up to a minute: only a hang takes that long, however busy the machine.
for _ in $(seq 600); do
    ports=$(our_ports)
    [ -n "$ports" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$ports" ]; then
    echo "FAIL: set to JACK, no port of \"$name\" on the JACK server"
    jack_lsp || true
    cat "$work/app-JACK.log"
    exit 1
fi
echo "$ports"
n=$(echo "$ports" | wc -l)
[ "$n" -ge 2 ] || { echo "FAIL: only $n port(s)"; exit 1; }
stop_app

# Set to JACK with no JACK server running: it still starts.
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
start_app JACK
sleep 3
kill -0 "$app" 2>/dev/null || { cat "$work/app-JACK.log"; echo "FAIL: with no JACK server the application did not start"; exit 1; }
stop_app

echo "PASS: on JACK with $n ports, and started without a JACK server"
