#!/usr/bin/env bash
# The installed stand-alone program starts its web view helper from beside itself, whether it is
# started by name through PATH (as from a terminal) or by its full path (as from the desktop entry).
# Opens it on a private X server, with a home of its own.
#   tests/install/standalone-helper-test.sh SOURCE_DIR BUILD_DIR
# Installs what the build made into a temporary prefix; it never builds.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

work=$(mktemp -d)
app_pid=
xvfb_pid=
cleanup() {
    [ -z "$app_pid" ] || { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
    [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; }
    # WebKit's processes may still be writing their caches into a home as they leave.
    rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

prefix=$work/prefix
make --no-print-directory -C "$source_dir" -o install-build BUILD_DIR="$build_dir" PREFIX="$prefix" install \
    > "$work/install.log" 2>&1 || { cat "$work/install.log"; echo "FAIL: make install"; exit 1; }

mkfifo "$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
xvfb_pid=$!
read -r display_number < "$work/display"

# The helper the program started, if any within 20 s: a child running $prefix/bin/crestel-webview.
helper_of() {
    local pid=$1
    for _ in $(seq 200); do
        for child in $(ps --ppid "$pid" -o pid= 2>/dev/null); do
            if [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$prefix/bin/crestel-webview" ]; then
                echo "$child"
                return 0
            fi
        done
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

failures=0
for how in by-name by-path; do
    mkdir -p "$work/home-$how" "$work/elsewhere"
    if [ $how = by-name ]; then
        command=(velmora-crestel-lite)
    else
        command=("$prefix/bin/velmora-crestel-lite")
    fi
    # Started from an unrelated folder, as a terminal or a menu would.
    (cd "$work/elsewhere" && exec env HOME="$work/home-$how" DISPLAY=":$display_number" \
        PATH="$prefix/bin:$PATH" "${command[@]}") > "$work/$how.log" 2>&1 &
    app_pid=$!
    if helper=$(helper_of "$app_pid"); then
        echo "$how: the window's helper runs (pid $helper)"
    else
        echo "FAIL: $how: velmora-crestel-lite started no $prefix/bin/crestel-webview"
        cat "$work/$how.log"
        failures=$((failures + 1))
    fi
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
    # The helper and its web processes leave with the program's connection.
    for _ in $(seq 50); do
        [ -n "${helper:-}" ] && kill -0 "$helper" 2>/dev/null || break
        sleep 0.1
    done
done

[ $failures -eq 0 ] || exit 1
