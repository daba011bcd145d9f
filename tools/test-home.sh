#!/usr/bin/env bash
# Runs a test command with a home of its own, and leaves the user's home and machine as they were.
#   tools/test-home.sh COMMAND [ARG...]
# The command gets a fresh HOME with its own XDG config, data, cache, state and runtime folders,
# so that nothing it starts (JUCE's web view folders, Chromium, PulseAudio's cookie, speech
# settings) writes into the real ones. When it ends, passed or failed or interrupted, every
# process still running with that home in its environment (a private X server, JACK, a session
# bus, web processes) is ended, and the home is removed. The command's exit status is kept.
set -uo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test-home.XXXXXX") || exit 1
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$home/run"
chmod 700 "$home/run"

# The processes whose environment names the home: what the command started and left behind.
left_behind() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" = $$ ] && continue
        if grep -qszxF "VELMORA_TEST_HOME=$home" "$environ"; then
            echo "$pid"
        fi
    done
}

finish() {
    local pids left
    pids=$(left_behind)
    if [ -n "$pids" ]; then
        echo "test-home: ending what the tests left running:" $(for p in $pids; do cat "/proc/$p/comm" 2>/dev/null; done) >&2
        kill -TERM $pids 2>/dev/null
        for _ in $(seq 50); do
            left=$(left_behind)
            [ -z "$left" ] && break
            sleep 0.1
        done
        [ -n "$left" ] && kill -KILL $left 2>/dev/null
    fi
    rm -rf "$home"
}

trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM

env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    VELMORA_TEST_HOME="$home" "$@"
status=$?
finish
exit "$status"
