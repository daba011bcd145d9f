#!/usr/bin/env bash
# The built LV2 bundle in LV2 hosts as their users run them, none of which offers more than
# urid:map or connects more than the audio and control ports:
#   lv2-hosts-test.sh ffmpeg    BUNDLE URI   ffmpeg's lv2 filter on a file
#   lv2-hosts-test.sh lv2file   BUNDLE URI   lv2file on a file
#   lv2-hosts-test.sh pipewire  BUNDLE URI   PipeWire's filter-chain in a private PipeWire, a stream
#                                            played through it and recorded after it
# Each drives a loud stereo 48 kHz sine (peak -0.5 dBFS) with 12 dB of gain into a -1 dB ceiling:
# the output must be there, under the ceiling (a passed-through or unlimited signal is over it),
# and loud enough to show the plug-in ran. A host that is not installed fails the test (make deps).
set -euo pipefail

host=${1:?host: ffmpeg, lv2file or pipewire}
bundle=${2:?the .lv2 bundle}
uri=${3:?the plug-in URI}

# PipeWire's run gets a session bus of its own, which ends with it.
if [ "$host" = pipewire ] && [ -z "${CRESTEL_OWN_SESSION_BUS:-}" ]; then
    if ! command -v dbus-run-session >/dev/null; then
        echo "FAIL: dbus-run-session is not installed (make deps)"
        exit 1
    fi
    CRESTEL_OWN_SESSION_BUS=1 exec dbus-run-session -- bash "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

need() {
    for program in "$@"; do
        if ! command -v "$program" >/dev/null; then
            echo "FAIL: $program is not installed (make deps)"
            exit 1
        fi
    done
}
need ffmpeg python3

# Only this bundle on the LV2 path: other installed bundles are not under test.
mkdir "$work/lv2"
ln -s "$(cd "$bundle" && pwd)" "$work/lv2/crestel.lv2"
export LV2_PATH="$work/lv2"

ffmpeg -hide_banner -loglevel error -y -f lavfi \
    -i "sine=frequency=997:sample_rate=48000:duration=3,volume=17.56dB,aformat=sample_fmts=flt:channel_layouts=stereo" \
    -c:a pcm_f32le "$work/in.wav"

# Peak (dBFS) and length (seconds) of a sound file.
measure() {
    ffmpeg -hide_banner -loglevel error -y -i "$1" -f f32le -acodec pcm_f32le -ac 2 -ar 48000 "$work/measure.raw"
    python3 - "$work/measure.raw" <<'EOF'
import math, struct, sys
data = open(sys.argv[1], 'rb').read()
samples = struct.unpack('<%df' % (len(data) // 4), data)
peak = max((abs(s) for s in samples), default=0.0)
print('%.3f %.3f' % (20 * math.log10(peak) if peak > 0 else -999.0, len(samples) / 2 / 48000))
EOF
}

# The output of a run: present, at least `seconds` long, under the ceiling, and limited hard.
check() {
    local file=$1 seconds=$2
    if [ ! -s "$file" ]; then
        echo "FAIL: $host wrote no output"
        exit 1
    fi
    read -r peak length < <(measure "$file")
    echo "$host: output peak $peak dBFS over $length s"
    python3 - "$peak" "$length" "$seconds" <<'EOF'
import sys
peak, length, seconds = map(float, sys.argv[1:])
ceiling = -1.0
if length < seconds:
    sys.exit('FAIL: %.3f s of output, expected at least %.3f' % (length, seconds))
if peak > ceiling + 0.01:
    sys.exit('FAIL: output peak %.3f dBFS is over the %.1f dB ceiling' % (peak, ceiling))
if peak < ceiling - 1.0:
    sys.exit('FAIL: output peak %.3f dBFS: the limited signal should sit at the ceiling' % peak)
EOF
}

run_ffmpeg() {
    local escaped=${uri//:/\\\\:}
    ffmpeg -hide_banner -loglevel error -y -i "$work/in.wav" \
        -af "lv2=plugin=$escaped:controls=gain=12|ceiling=-1" -c:a pcm_f32le "$work/out.wav"
    check "$work/out.wav" 2.9
}

run_lv2file() {
    need lv2file
    lv2file -i "$work/in.wav" -o "$work/out.wav" -p gain:12 -p ceiling:-1 "$uri"
    check "$work/out.wav" 2.9
}

# A private PipeWire: a daemon with a dummy driver and a null sink, the filter-chain as a process
# of its own (as desktop users run it from pipewire.conf.d, and as the system's filter-chain
# service does), WirePlumber to link streams to it, all on a runtime folder and session bus of the
# test's own (the script runs itself again under dbus-run-session for that). A stream is played
# into the filter's sink while another records its source. PipeWire 1.x (Debian 13) runs the
# filter's graph from a SPA library of its own (filter.graph); 0.3 ignores that entry.
run_pipewire() {
    need pipewire wireplumber pw-play pw-record pw-cli
    export XDG_RUNTIME_DIR="$work/run"
    export PIPEWIRE_RUNTIME_DIR="$XDG_RUNTIME_DIR"
    export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" HOME="$work"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    local core=crestel-test-$$
    export PIPEWIRE_REMOTE=$core

    cat >"$work/daemon.conf" <<EOF
context.properties = {
    core.daemon = true
    core.name = $core
    default.clock.rate = 48000
    default.clock.quantum = 1024
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager flags = [ ifexists nofail ] }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = crestel-null-sink
                 media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 } }
]
EOF
    cat >"$work/filter.conf" <<EOF
context.properties = { core.daemon = false support.dbus = false }
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
    filter.graph = filter-graph/libspa-filter-graph
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-filter-chain
        args = {
            node.description = "Crestel limiter"
            filter.graph = {
                nodes = [
                    { type = lv2 name = limiter plugin = "$uri" control = { gain = 12 ceiling = -1 } }
                ]
            }
            audio.channels = 2
            audio.position = [ FL FR ]
            capture.props = { node.name = crestel-filter-in media.class = Audio/Sink }
            playback.props = { node.name = crestel-filter-out media.class = Audio/Source }
        }
    }
]
EOF
    pipewire -c "$work/daemon.conf" >"$work/daemon.log" 2>&1 &
    pids+=($!)
    wait_for "the PipeWire daemon" node_exists Dummy-Driver

    wireplumber >"$work/wireplumber.log" 2>&1 &
    pids+=($!)
    pipewire -c "$work/filter.conf" >"$work/filter.log" 2>&1 &
    local filter=$!
    pids+=("$filter")
    wait_for "the filter's nodes" node_exists crestel-filter-in crestel-filter-out

    pw-record --target crestel-filter-out --rate 48000 --channels 2 --format f32 "$work/out.wav" \
        >"$work/record.log" 2>&1 &
    local record=$!
    pids+=("$record")
    wait_for "the recording stream" node_exists pw-record
    if ! timeout 60 pw-play --target crestel-filter-in "$work/in.wav" >"$work/play.log" 2>&1; then
        echo "FAIL: pw-play did not play through the filter"
        cat "$work/play.log"
        exit 1
    fi
    sleep 1
    kill -INT "$record"
    wait "$record" || true

    if ! kill -0 "$filter" 2>/dev/null; then
        wait "$filter" && status=0 || status=$?
        echo "FAIL: the filter-chain process ended (status $status) while the stream played"
        tail -20 "$work/filter.log"
        exit 1
    fi
    check "$work/out.wav" 2.5
}

node_exists() {
    local dump
    dump=$(pw-cli ls Node </dev/null 2>/dev/null) || return 1
    for name in "$@"; do
        grep -q "node.name = \"$name\"" <<<"$dump" || return 1
    done
}

# Polls until a command succeeds; the deadline only catches a hang.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 300); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "FAIL: $what did not come up"
    tail -20 "$work"/*.log 2>/dev/null || true
    exit 1
}

case $host in
    ffmpeg) run_ffmpeg ;;
    lv2file) run_lv2file ;;
    pipewire) run_pipewire ;;
    *) echo "unknown host $host" >&2; exit 2 ;;
esac
echo "PASS: $host"
