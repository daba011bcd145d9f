#!/usr/bin/env bash
# The stand-alone application starts whatever its settings file holds: a damaged file (one JUCE's
# reader would loop on for ever or overflow its stack on) is kept beside it as NAME.settings.damaged,
# byte for byte, and the program starts on fresh settings; a sound file is left as it is.
#   tests/host/standalone-settings-test.sh STANDALONE_PROGRAM
# The window is up once the program has started its web view helper; a start that hangs is caught
# by a deadline only a hang misses.
set -euo pipefail

program=$1
helper=$(dirname "$program")/crestel-webview
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed (make deps installs xvfb)"; exit 77; }

work=$(mktemp -d)
app=
xvfb=
stop_app() {
    [ -n "$app" ] || return 0
    kill -KILL "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=
}
cleanup() {
    stop_app
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
    # WebKit's processes may still be writing their caches into a home as they leave.
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
xvfb=$!
read -r display_number < "$work/display"

name="Velmora Crestel Lite"
# The window has opened once the program runs its helper: 60 s, a deadline only a hang misses.
window_opened() {
    for _ in $(seq 600); do
        for child in $(ps --ppid "$app" -o pid= 2>/dev/null); do
            [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$(readlink -f "$helper")" ] && return 0
        done
        kill -0 "$app" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

deep() { printf '<PROPERTIES>'; for _ in $(seq 40000); do printf '<a>'; done; for _ in $(seq 40000); do printf '</a>'; done; printf '</PROPERTIES>\n'; }

# What the program itself writes as it quits, with a device type chosen.
sound='<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="filterState" val="193.VMjLgfK....O+fWarAhckI2bo8la8HRLt.iHfTlai8FYo41Y8HRUTYTK3HxO9.BOBcETLU0QI4DH0kVOhHBH2klaSMVXrUVOhDiKvHBHk41Y8HhH9vCTAIUPMARZj0iHhkGbgM2bh.hcgwVck0iHv3BLh7hO7.UPRETSfjFY8HxXkkFao41Yh.hcgwVck0iHsDiKvHxK9vCTAIUPMARZj0iHmEVZtIBH1EFa0UVOhXiKvHxK9vyKBcETLU0QI4jO.."/>
  <VALUE name="windowX" val="189"/>
  <VALUE name="windowY" val="91"/>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="ALSA" audioOutputDeviceName="" audioInputDeviceName=""/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="1"/>
</PROPERTIES>
'

# case name | how the file is made | whether it is damaged
cases=(
    "processing instruction before text|printf '<PROPERTIES>a<?x?>b</PROPERTIES>'|damaged"
    "40000 nested elements|deep|damaged"
    "audio set-up text that loops the reader|printf '<PROPERTIES><VALUE name=\"audioSetup\" val=\"&lt;A&gt;a&lt;?x?&gt;b&lt;/A&gt;\"/></PROPERTIES>'|damaged"
    "an audio set-up with text before an element|printf '<PROPERTIES><VALUE name=\"audioSetup\"><A>t<B><C/></B></A></VALUE></PROPERTIES>'|damaged"
    "not a settings document|printf '<OTHER/>'|damaged"
    "the program's own settings|printf '%s' \"\$sound\"|sound"
)

failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r label make kind <<< "$entry"
    home=$work/home
    rm -rf "$home"
    mkdir -p "$home/.config"
    file="$home/.config/$name.settings"
    eval "$make" > "$file"
    cp "$file" "$work/original"
    # An older damaged copy is never replaced by a newer one.
    [ "$kind" = damaged ] && printf 'an older copy\n' > "$file.damaged"

    env HOME="$home" DISPLAY=":$display_number" NO_AT_BRIDGE=1 "$program" > "$work/app.log" 2>&1 &
    app=$!
    if ! window_opened; then
        if kill -0 "$app" 2>/dev/null; then
            echo "FAIL: $label: no window within 60 s (the program hangs)"
        else
            wait "$app" && status=0 || status=$?
            app=
            echo "FAIL: $label: the program ended (status $status) before its window opened"
        fi
        tail -5 "$work/app.log"
        failures=$((failures + 1))
        stop_app
        continue
    fi
    stop_app

    if [ "$kind" = damaged ]; then
        kept=$(find "$home/.config" -maxdepth 1 -name "$name.settings*.damaged" ! -name "$name.settings.damaged")
        if [ "$(cat "$file.damaged")" != "an older copy" ]; then
            echo "FAIL: $label: the older damaged copy was replaced"; failures=$((failures + 1))
        elif [ "$(echo "$kept" | grep -c .)" -ne 1 ] || ! cmp -s "$kept" "$work/original"; then
            echo "FAIL: $label: no copy of the damaged file beside it"; ls -la "$home/.config"; failures=$((failures + 1))
        elif [ -e "$file" ] && cmp -s "$file" "$work/original"; then
            echo "FAIL: $label: the damaged file is still where the program reads it"; failures=$((failures + 1))
        else
            echo "$label: started, the damaged file kept as $(basename "$kept")"
        fi
    else
        # (The program may have written its settings again since: that is its own file.)
        if [ ! -s "$file" ] || [ -n "$(find "$home/.config" -name '*.damaged')" ]; then
            echo "FAIL: $label: a sound settings file was moved aside"; ls -la "$home/.config"; failures=$((failures + 1))
        else
            echo "$label: started, the file left as it was"
        fi
    fi
done

[ $failures -eq 0 ] || exit 1
