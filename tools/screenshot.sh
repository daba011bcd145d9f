#!/usr/bin/env bash
# Opens the stand-alone application on a private X server and saves a picture of its window.
#   tools/screenshot.sh <stand-alone binary> <out.png> [seconds to wait]
set -euo pipefail

app=$1
out=$2
wait=${3:-6}

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$fifo" 2>/dev/null &
xvfb=$!
read -r number < "$fifo"
rm -f "$fifo"
export DISPLAY=":$number"

home=$(mktemp -d)
cleanup() {
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT

# A home of its own, so the picture never depends on (or changes) the user's saved settings.
HOME=$home "$app" >/dev/null 2>&1 &
app_pid=$!
sleep "$wait"
import -window root "$out"
echo "saved $out"
