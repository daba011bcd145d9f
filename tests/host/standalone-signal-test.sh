#!/usr/bin/env bash
# The stand-alone application ended by a signal keeps its settings as if it had been closed: SIGINT
# (Ctrl-C in a terminal) and SIGTERM (what a desktop session sends at logout).
#   tests/host/standalone-signal-test.sh STANDALONE_PROGRAM
# First it is started with no settings and ended by SIGINT: its state must be saved. Then it is
# started from that state with a window scale of 1.5; the face's window-size menu (at 100 %) takes
# the window to 1.0, a change made while it runs; ended by SIGTERM, it must have kept 1.0.
set -euo pipefail

program=$1
for tool in Xvfb xwininfo python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (make deps installs xvfb and x11-utils)"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # WebKit's processes may still be writing their caches into the home as they leave.
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 2400x1600x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
pids+=($!)
read -r display_number < "$work/display"
export DISPLAY=":$display_number"

name="Velmora Crestel Lite"
settings="$work/home/.config/$name.settings"
mkdir -p "$work/home/.config"

# The saved plug-in state's window scale: JUCE's Base64 of its binary XML, under "filterState".
# With a second argument, the scale is set to it and the file written back.
state_scale() {
    python3 - "$settings" "${1:-}" <<'PY'
import re, sys, xml.etree.ElementTree as ET
TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
def decode(text):
    size, chars = text.split(".", 1)
    out, bit = bytearray(int(size)), 0
    for ch in chars:
        v = TABLE.index(ch)
        for i in range(6):
            if (v >> i) & 1 and (bit + i) // 8 < len(out):
                out[(bit + i) // 8] |= 1 << ((bit + i) % 8)
        bit += 6
    return bytes(out)
def encode(data):
    chars, bits = [], len(data) * 8
    for start in range(0, bits, 6):
        v = 0
        for i in range(6):
            b = start + i
            if b < bits and (data[b // 8] >> (b % 8)) & 1:
                v |= 1 << i
        chars.append(TABLE[v])
    return str(len(data)) + "." + "".join(chars)
try:
    tree = ET.parse(sys.argv[1])
except (OSError, ET.ParseError):
    print("no settings file"); sys.exit(0)
value = tree.getroot().find("VALUE[@name='filterState']")
if value is None:
    print("no saved state"); sys.exit(0)
block = decode(value.get("val"))
text = block[8:].rstrip(b"\0").decode()
if block[:4] != b"VC2!":
    print("not a state block"); sys.exit(0)
found = re.search(r'winScale="([^"]*)"', text)
if len(sys.argv) > 2 and sys.argv[2]:
    text = re.sub(r'winScale="[^"]*"', 'winScale="%s"' % sys.argv[2], text) if found else text.replace("<BWPLUGIN ", '<BWPLUGIN winScale="%s" ' % sys.argv[2], 1)
    body = text.encode() + b"\0"
    value.set("val", encode(b"VC2!" + len(body).to_bytes(4, "little") + body))
    tree.write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
print(found.group(1) if found else "no window scale")
PY
}

# The width of the application's window, or nothing while it has none.
window_width() {
    { xwininfo -root -tree 2>/dev/null || true; } | sed -n "s/^ *0x[0-9a-f]* \"$name\": ([^)]*)  *\([0-9]*\)x.*/\1/p" | head -n 1
}

# Waits (up to a minute: a busy machine) until the face's helper shows its window and the
# application's window is `test` (a comparison on its width).
wait_for() {
    local test=$1 width
    for _ in $(seq 600); do
        kill -0 "$app" 2>/dev/null || { cat "$work/app.log" >&2; echo "FAIL: the application ended by itself" >&2; exit 1; }
        width=$(window_width)
        if [ -n "$width" ] && { xwininfo -root -tree 2>/dev/null || true; } | grep -q '"crestel-webview"' && [ "$width" $test ]; then
            echo "$width"
            return 0
        fi
        sleep 0.1
    done
    cat "$work/app.log" >&2
    echo "FAIL: the application's window never had its face with a width $test (last: ${width:-none})" >&2
    exit 1
}

start_app() {
    env HOME="$work/home" NO_AT_BRIDGE=1 "$program" > "$work/app.log" 2>&1 &
    app=$!
    pids+=($app)
}

end_app() {
    local signal=$1
    kill -"$signal" "$app"
    for _ in $(seq 300); do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$app" 2>/dev/null; then
        echo "FAIL: SIG$signal did not end the application within 30 s"
        exit 1
    fi
    wait "$app" 2>/dev/null || true
}

failures=0

start_app
wait_for "-gt 0" > /dev/null
end_app INT
scale=$(state_scale)
if [[ $scale =~ ^[0-9.]+$ ]]; then
    echo "SIGINT: the state was saved (window scale $scale)"
else
    echo "FAIL: SIGINT: $scale in $settings"
    failures=$((failures + 1))
    cat "$settings" 2>/dev/null || true
fi

if [ $failures -eq 0 ]; then
    state_scale 1.5 > /dev/null
    start_app
    # Opened at 1.5 (1350 wide), then at the menu's 100 % (900 wide).
    width=$(wait_for "-lt 1100")
    end_app TERM
    scale=$(state_scale)
    if [[ $scale =~ ^1(\.0*)?$ ]]; then
        echo "SIGTERM: the window scale changed while it ran (to $scale, $width wide) was kept"
    else
        echo "FAIL: SIGTERM: the window scale changed to 1 while it ran ($width wide) was not kept: $scale"
        failures=$((failures + 1))
    fi
fi

[ $failures -eq 0 ] && echo "PASS: settings kept through SIGINT and SIGTERM"
[ $failures -eq 0 ]
