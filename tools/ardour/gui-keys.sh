#!/usr/bin/env bash
# The plug-in's window in Ardour 7's own GUI, as a user meets it. On a private X display with
# openbox, Ardour opens a session with the plug-in on a track and the window is opened from the
# mixer strip. Checks: Space starts and stops the transport after a click on an empty part of the
# face, on GAIN and after a drag on GAIN; 7 (Auto Return) reaches Ardour after a click on GAIN;
# GAIN keeps its Up arrow when pressed, and when pressed again after a key went to Ardour;
# Ardour's Reset button (a change from the host) turns it back; Ctrl+S saves (GAIN is read back
# from the saved session) and leaves no key held; Ctrl+Q quits and ends the web view helper;
# Ardour's console holds no patch:Set warning and no line from the helper. The LV2, then the
# VST3: a PASS or FAIL line per check, a non-zero exit on a failure. The transport's state is
# read from Ardour's clocks (they change while it rolls), tried first in Ardour's own window.
# Not part of `make test`: it needs Debian's ardour, xvfb, openbox, xdotool, x11-utils,
# imagemagick and python3, and takes about 45 s per format.
# Usage: tools/ardour/gui-keys.sh [-s folder for screenshots and logs] [build folder] [LV2] [VST3]
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
shots=""
if [ "${1:-}" = "-s" ]; then
    shots="$(mkdir -p "$2" && cd "$2" && pwd)"
    shift 2
fi
build="$(cd "${1:-$here/../../build}" && pwd)"
[ $# -gt 0 ] && shift
formats=("$@")
[ ${#formats[@]} -eq 0 ] && formats=(LV2 VST3)
for f in "${formats[@]}"; do
    case "$f" in
        LV2 | VST3) ;;
        *) echo "unknown format $f: LV2 or VST3" >&2; exit 2 ;;
    esac
done

for program in ardour ardour7-lua Xvfb openbox xdotool xwininfo import convert python3; do
    if ! command -v "$program" > /dev/null; then
        echo "$program not found: apt-get install --no-install-recommends ardour xvfb openbox xdotool x11-utils imagemagick python3" >&2
        exit 2
    fi
done
scanner=/usr/lib/ardour7/ardour-vst3-scanner
artefacts="$build/crestel_plugin_artefacts/Release"

# The face's designed size, and places on it as fractions: an empty part of the top bar, GAIN
# and the value written under it.
faceWidth=900 faceHeight=560
emptyX=0.25 emptyY=0.06
gainX=0.312 gainY=0.773 gainValueY=0.891
# Ardour 7.3's default layout, from the main window's top-left corner: the first mixer strip's
# first processor (the plug-in), the primary and secondary clocks, and the Auto Return button
# (which the key 7 switches).
stripPluginX=339 stripPluginY=207
clocksX=495 clocksY=28 clocksW=330 clocksH=32
autoReturnX=383 autoReturnY=57 autoReturnW=110 autoReturnH=26
# In the plug-in's window, its toolbar's Reset button (all parameters to their defaults), from
# the window's top-right corner.
resetFromRight=114 resetY=17

work="$(mktemp -d /tmp/crestel-ardour-gui-XXXXXX)"
xvfb="" windowManager="" ardourPid="" display=""
failures=0

stopProcess() { # pid [seconds]: SIGTERM, then SIGKILL if it has not ended in time
    local pid="$1" wait="${2:-5}"
    [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null || return 0
    kill -TERM "$pid" 2> /dev/null
    for _ in $(seq $((wait * 10))); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2> /dev/null
}

helpersOnDisplay() { # the web view helpers running on our display
    local pid
    for pid in $(pgrep -x crestel-webview); do
        tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | grep -qx "DISPLAY=$display" && echo "$pid"
    done
}

cleanup() {
    stopArdour
    stopProcess "$windowManager"
    stopProcess "$xvfb"
    rm -rf "$work"
}
trap cleanup EXIT

ardourEnded() { ! kill -0 "$ardourPid" 2> /dev/null; }

stopArdour() {
    [ -n "$ardourPid" ] || return 0
    stopProcess "$ardourPid" 10
    # Ardour runs in a process group of its own (setsid): anything it left behind goes with it.
    kill -TERM -- "-$ardourPid" 2> /dev/null
    ardourPid=""
}

check() { # description, command...: prints PASS or FAIL, and on failure what the command saw (why)
    local what="$1"
    shift
    why=""
    if "$@"; then
        echo "PASS  $format: $what"
        return 0
    fi
    echo "FAIL  $format: $what"
    [ -n "$why" ] && echo "      $why"
    failures=$((failures + 1))
    return 1
}

startDisplay() {
    # Xvfb picks a free display and writes its number once it is ready.
    Xvfb -displayfd 3 -screen 0 1600x1440x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
    xvfb=$!
    local number="" end=$((SECONDS + 10))
    while [ -z "$number" ] && [ $SECONDS -lt $end ]; do
        sleep 0.1
        number="$(head -1 "$work/display")"
    done
    [ -n "$number" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 2; }
    display=":$number"
    export DISPLAY="$display"
    # A window manager gives the windows focus on a click as a desktop does.
    openbox --sm-disable > "$work/openbox.log" 2>&1 &
    windowManager=$!
    sleep 1
}

waitWindow() { # seconds, xdotool search arguments...: the first viewable match
    local end=$((SECONDS + $1)) w
    shift
    while [ $SECONDS -lt $end ]; do
        w="$(xdotool search --onlyvisible "$@" 2> /dev/null | head -1)"
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.2
    done
    return 1
}

geometry() { # window: its x, y, width and height on the screen
    xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                             /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
}

waitFace() { # seconds: the helper's window of the face's size, as "id x y"
    local end=$((SECONDS + $1)) w x y width height
    while [ $SECONDS -lt $end ]; do
        for w in $(xdotool search --onlyvisible --class '^crestel-webview$' 2> /dev/null); do
            read -r x y width height < <(geometry "$w")
            [ "$width" = "$faceWidth" ] && [ "$height" = "$faceHeight" ] && { echo "$w $x $y"; return 0; }
        done
        sleep 0.2
    done
    return 1
}

at() { awk -v f="$1" -v size="$2" -v origin="$3" 'BEGIN { printf "%d", origin + f * size }'; }

pixels() { import -window root -crop "$1" rgb:- 2> /dev/null | md5sum; }

# The transport rolls while Ardour's clocks change: two looks half a second apart differ.
clocks() { pixels "${clocksW}x${clocksH}+$((mainX + clocksX))+$((mainY + clocksY))"; }
rolling() {
    local a b
    a="$(clocks)"; sleep 0.5; b="$(clocks)"
    [ "$a" != "$b" ]
}
standing() {
    local a b
    a="$(clocks)"; sleep 0.6; b="$(clocks)"
    [ "$a" = "$b" ]
}

# Stops the transport from Ardour's main window when a check left it rolling, and gives the
# plug-in's window the focus back.
stopFromMainWindow() {
    if rolling; then
        xdotool windowactivate --sync "$main" key space
        sleep 0.8
        xdotool windowactivate --sync "$pluginWindow"
    fi
}

spaceStartsAndStops() { # where the focus was put: checks Space twice
    local focus
    focus="$(focusName)"
    xdotool key space
    sleep 0.4
    check "Space starts the transport after $1" rolling || echo "      the X focus was on $focus; keys held: $(keysHeld)"
    xdotool key space
    sleep 0.8
    check "Space stops the transport after $1" standing
    stopFromMainWindow
}

focusName() { # the window with the X focus, by id and name
    local w
    w="$(xdotool getwindowfocus -f 2> /dev/null)"
    echo "${w:-none} \"$(xdotool getwindowname "$w" 2> /dev/null)\""
}

# The keys the X server holds down (XQueryKeymap), by name: none once every key was let go.
keysHeld() {
    python3 - << 'EOF'
import ctypes, ctypes.util
x = ctypes.cdll.LoadLibrary (ctypes.util.find_library ("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XKeycodeToKeysym.restype = ctypes.c_ulong
x.XKeysymToString.restype = ctypes.c_char_p
display = ctypes.c_void_p (x.XOpenDisplay (None))
keys = (ctypes.c_ubyte * 32) ()
x.XQueryKeymap (display, keys)
names = [x.XKeysymToString (x.XKeycodeToKeysym (display, code, 0)) or b"?"
         for code in range (256) if keys[code // 8] >> (code % 8) & 1]
print (" ".join (n.decode () for n in names))
EOF
}

noKeyHeld() { sleep 0.3; held="$(keysHeld)"; [ -z "$held" ]; }

# After a shortcut the face played back to Ardour: every key let go. Keys left held are released
# here so that the checks after this one stand on their own.
releaseHeldKeys() {
    check "no key is left held down after $1" noKeyHeld
    if [ -n "$held" ]; then
        echo "      held: $held (the script lets go of it)"
        # shellcheck disable=SC2086
        xdotool keyup $held
    fi
}

# A click on an empty part of the face, then on GAIN: the knob takes the keyboard.
pressGain() {
    xdotool mousemove "$(at "$1" $faceWidth "$faceX")" "$(at "$2" $faceHeight "$faceY")" click 1
    sleep 0.3
    xdotool mousemove "$3" "$4" click 1
    sleep 0.5
}

upTurnsGain() {
    local before
    before="$(pixels "$gainValue")"
    for _ in 1 2 3 4 5; do xdotool key Up; sleep 0.05; done
    sleep 0.5
    [ "$(pixels "$gainValue")" != "$before" ] && return 0
    why="the X focus was on $(focusName)"
    return 1
}

saved() { # Ctrl+S: true once Ardour has written the session file again
    local before after end=$((SECONDS + 8))
    before="$(stat -c %y "$session/crestel.ardour")"
    xdotool key ctrl+s
    while [ $SECONDS -lt $end ]; do
        sleep 0.3
        after="$(stat -c %y "$session/crestel.ardour")"
        [ "$after" != "$before" ] && { sleep 0.5; return 0; }
    done
    return 1
}

snapshot() { cp -a "$session" "$work/$format-$1"; }

gainOf() { # saved session folder: GAIN as Ardour reads it back (a VST3's from 0 to 1)
    CRESTEL_ARDOUR_SESSION="$work/$format-$1" "${formatEnv[@]}" ardour7-lua "$here/reopen.lua" > "$work/$format-$1.log" 2>&1
    sed -n 's/^crestel: reopened: GAIN = //p' "$work/$format-$1.log" | head -1
}

same() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a + 0 == b + 0) }'; }
greater() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && b != "" && a + 0 > b + 0) }'; }

runFormat() {
    format="$1"
    local home="$work/$format-home" log="$work/$format-ardour.log"
    session="$work/$format-session"
    mkdir -p "$home/.config/ardour7" "$home/.local/share" "$home/.cache"
    # Been here before (no welcome wizard); the Dummy backend started at once, as in the session.
    touch "$home/.config/ardour7/.a7"
    cat > "$home/.config/ardour7/config" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="" device="Silence" input-device="Silence" output-device="Silence" sample-rate="48000" buffer-size="1024" n-periods="2" input-latency="0" output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
EOF
    formatEnv=(env "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_CACHE_HOME=$home/.cache" NO_AT_BRIDGE=1
               "LV2_PATH=$artefacts/LV2" "VST3_PATH=$artefacts/VST3" "CRESTEL_ARDOUR_FORMAT=$format")
    if [ "$format" = VST3 ]; then
        # Ardour 7 knows a VST3 only from its scanner's cache: scan the build's bundle into ours.
        formatEnv=("${formatEnv[@]}" "LV2_PATH=$work/none")
        "${formatEnv[@]}" LD_LIBRARY_PATH=/usr/lib/ardour7 "$scanner" -q "$artefacts/VST3/Velmora Crestel Lite.vst3" \
            > "$work/scan.log" 2>&1 || { echo "FAIL  VST3: Ardour's scanner did not take the bundle: $(cat "$work/scan.log")"; failures=$((failures + 1)); return; }
    fi

    local made
    made="$(CRESTEL_ARDOUR_SESSION="$session" "${formatEnv[@]}" ardour7-lua "$here/gui-session.lua" 2>&1)"
    local initialGain
    initialGain="$(sed -n 's/^crestel: inserted: GAIN = //p' <<< "$made")"
    if [ -z "$initialGain" ]; then
        echo "FAIL  $format: no session with the plug-in: $(tail -5 <<< "$made")"
        failures=$((failures + 1))
        return
    fi

    setsid "${formatEnv[@]}" ardour -n -a "$session/crestel.ardour" > "$log" 2>&1 &
    ardourPid=$!
    main="$(waitWindow 60 --name '^crestel - Ardour$')" || { echo "FAIL  $format: Ardour's window did not open"; tail -20 "$log"; failures=$((failures + 1)); stopArdour; return; }
    xdotool windowmove --sync "$main" 0 0
    sleep 2
    read -r mainX mainY _ _ < <(geometry "$main")

    # The mixer, and a double-click on the plug-in in the track's strip opens its window.
    xdotool windowactivate --sync "$main" key alt+m
    sleep 1.5
    xdotool mousemove $((mainX + stripPluginX)) $((mainY + stripPluginY)) click --repeat 2 --delay 80 1
    pluginWindow="$(waitWindow 20 --name 'Velmora Crestel Lite.*\['"$format"'\]')"
    local face=""
    [ -n "$pluginWindow" ] && xdotool windowmove --sync "$pluginWindow" 0 $((mainY + 760)) && face="$(waitFace 20)"
    check "the plug-in's window opens from the mixer strip with the face in it" test -n "$face"
    if [ -z "$face" ]; then
        [ -n "$shots" ] && import -window root "$shots/$format-no-window.png"
        stopArdour
        return
    fi
    local faceX faceY
    read -r _ faceX faceY <<< "$face"
    sleep 3
    local colours
    colours="$(import -window root -crop "${faceWidth}x${faceHeight}+$faceX+$faceY" png:- | convert - -format %k info:)"
    check "the face is painted ($colours colours in its window)" test "$colours" -gt 500
    [ -n "$shots" ] && import -window root "$shots/$format-ardour.png"

    # The way the transport is told must work before the plug-in is judged by it.
    xdotool windowactivate --sync "$main" 2> /dev/null
    sleep 0.3
    if ! standing; then
        echo "FAIL  $format: Ardour's clocks change while the transport stands: cannot tell the transport's state"
        failures=$((failures + 1)); stopArdour; return
    fi
    xdotool key space
    sleep 0.4
    if ! rolling; then
        echo "FAIL  $format: Space in Ardour's own window did not start the transport: cannot tell the transport's state"
        failures=$((failures + 1)); stopArdour; return
    fi
    xdotool key space
    sleep 0.8
    xdotool windowactivate --sync "$pluginWindow"
    sleep 0.3

    xdotool mousemove "$(at $emptyX $faceWidth "$faceX")" "$(at $emptyY $faceHeight "$faceY")" click 1
    sleep 0.4
    spaceStartsAndStops "a click on an empty part of the face"

    # GAIN: a press focuses the knob, which keeps its Up arrow; Space still goes to Ardour.
    local gx gy
    gx="$(at $gainX $faceWidth "$faceX")" gy="$(at $gainY $faceHeight "$faceY")"
    # GAIN's value as the face writes it under the knob (the knob's own drawing also changes with
    # its focus and hover rings, which say nothing of the value).
    gainValue="90x18+$((gx - 45))+$(($(at $gainValueY $faceHeight "$faceY") - 9))"
    pressGain "$emptyX" "$emptyY" "$gx" "$gy"
    check "Up turns GAIN after a click on it (its value in the face changes)" upTurnsGain
    spaceStartsAndStops "a click on GAIN"
    xdotool mousemove "$gx" "$gy" click 1
    sleep 0.5
    check "Up turns GAIN when it is clicked again after Space went to Ardour" upTurnsGain
    pressGain "$emptyX" "$emptyY" "$gx" "$gy"
    check "Ctrl+S reaches Ardour after a click on GAIN (the session is saved)" saved
    releaseHeldKeys "Ctrl+S with GAIN focused"
    snapshot after-up

    # A plain key the face leaves unused: 7, Ardour's Auto Return on and off.
    local autoReturn before
    autoReturn="${autoReturnW}x${autoReturnH}+$((mainX + autoReturnX))+$((mainY + autoReturnY))"
    pressGain "$emptyX" "$emptyY" "$gx" "$gy"
    before="$(pixels "$autoReturn")"
    xdotool key 7
    sleep 0.6
    check "7 reaches Ardour after a click on GAIN (Auto Return switched)" test "$(pixels "$autoReturn")" != "$before"
    xdotool key 7
    sleep 0.6
    check "7 again switches Auto Return back" test "$(pixels "$autoReturn")" = "$before"

    # A drag upwards turns GAIN further.
    xdotool mousemove "$gx" "$gy"
    before="$(pixels "$gainValue")"
    xdotool mousedown 1
    for step in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove "$gx" $((gy - 4 * step)); sleep 0.03; done
    xdotool mouseup 1
    sleep 0.5
    check "a drag turns GAIN (its value in the face changes)" test "$(pixels "$gainValue")" != "$before"
    spaceStartsAndStops "a drag on GAIN"
    pressGain "$emptyX" "$emptyY" "$gx" "$gy"
    check "Ctrl+S reaches Ardour after a drag on GAIN" saved
    releaseHeldKeys "Ctrl+S after the drag"
    snapshot after-drag

    # A shortcut played back to Ardour took the keyboard from the knob; a click gives it back.
    xdotool mousemove "$gx" "$gy" click 1
    sleep 0.5
    check "Up turns GAIN when it is clicked again after Ctrl+S went to Ardour" upTurnsGain
    [ -n "$shots" ] && import -window root "$shots/$format-ardour-after.png"
    check "Ctrl+S reaches Ardour after GAIN was clicked again" saved
    releaseHeldKeys "Ctrl+S after GAIN was clicked again"
    snapshot after-click-again

    # A change from the host: Ardour's Reset button in the plug-in's window puts GAIN back.
    local pluginX pluginY pluginW
    read -r pluginX pluginY pluginW _ < <(geometry "$pluginWindow")
    before="$(pixels "$gainValue")"
    xdotool mousemove $((pluginX + pluginW - resetFromRight)) $((pluginY + resetY)) click 1
    sleep 1
    check "Ardour's Reset (a change from the host) turns GAIN in the face" test "$(pixels "$gainValue")" != "$before"
    check "Ctrl+S reaches Ardour after Ardour's Reset" saved
    snapshot after-reset

    # Ctrl+Q from the plug-in's window quits Ardour, and the helper ends with it.
    xdotool key ctrl+q
    local end=$((SECONDS + 20))
    while [ $SECONDS -lt $end ] && kill -0 "$ardourPid" 2> /dev/null; do sleep 0.2; done
    check "Ctrl+Q quits Ardour from the plug-in's window" ardourEnded
    stopArdour
    sleep 1
    check "no web view helper outlives Ardour" test -z "$(helpersOnDisplay)"

    local upGain dragGain againGain resetGain
    upGain="$(gainOf after-up)" dragGain="$(gainOf after-drag)" againGain="$(gainOf after-click-again)"
    resetGain="$(gainOf after-reset)"
    [ -z "$upGain" ] && { echo "      Ardour did not read the saved session back:"; tail -5 "$work/$format-after-up.log" | sed 's/^/        /'; }
    check "GAIN in Ardour's saved session rose on Up: $initialGain -> ${upGain:-?}" greater "$upGain" "$initialGain"
    check "GAIN in Ardour's saved session rose on the drag: ${upGain:-?} -> ${dragGain:-?}" greater "$dragGain" "$upGain"
    check "GAIN in Ardour's saved session rose on Up after GAIN was clicked again: ${dragGain:-?} -> ${againGain:-?}" greater "$againGain" "$dragGain"
    check "GAIN in Ardour's saved session is back at its default after Reset: ${resetGain:-?}" same "$resetGain" "$initialGain"

    # The console: no patch:Set warning, nothing from the helper or its WebKit processes.
    local patchSet helper
    patchSet="$(grep -i 'patch:set' "$log")"
    helper="$(grep -E 'crestel-webview|\(WebKit[A-Za-z]*:[0-9]+\)' "$log")"
    check "no patch:Set warning in Ardour's console" test -z "$patchSet"
    [ -n "$patchSet" ] && sed 's/^/      /' <<< "$patchSet"
    check "no line from the web view helper in Ardour's console" test -z "$helper"
    [ -n "$helper" ] && sed 's/^/      /' <<< "$helper"
    local others
    others="$(grep -i -E 'warning|critical|error' "$log" | grep -v -i -E 'patch:set|crestel-webview|locked memory|/dev/snd/seq')"
    [ -n "$others" ] && { echo "      other warnings in Ardour's console (not judged):"; sed 's/^/        /' <<< "$others"; }
    [ -n "$shots" ] && cp "$log" "$shots/$format-ardour.log"
}

startDisplay
for f in "${formats[@]}"; do
    runFormat "$f"
done
if [ "$failures" -eq 0 ]; then
    echo "PASS  all checks (${formats[*]})"
else
    echo "FAIL  $failures check(s) failed"
fi
[ -n "$shots" ] && echo "screenshots and Ardour's console: $shots"
[ "$failures" -eq 0 ]
