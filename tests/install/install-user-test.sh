#!/usr/bin/env bash
# make install-user then make uninstall-user in a home folder of its own: the install puts every
# file where hosts and menus look, and the uninstall leaves the home exactly as it was.
#   tests/install/install-user-test.sh SOURCE_DIR BUILD_DIR
# Installs what the build made; it never builds (make is told install-build is up to date).
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every path under the home with its type and mode, hidden files included.
listing() {
    (cd "$1" && find . -mindepth 1 -printf '%y %m %p\n' | LC_ALL=C sort)
}

user_make() {
    env -i PATH="$PATH" HOME="$home" make --no-print-directory -C "$source_dir" \
        -o install-build BUILD_DIR="$build_dir" "$@"
}

# One home as a fresh account has it (nothing at all), one with the shared folders and a file of
# the user's own already there, which must survive.
for kind in empty lived-in; do
    home=$work/$kind
    mkdir -p "$home"
    if [ $kind = lived-in ]; then
        mkdir -p "$home/.local/bin" "$home/.local/share/applications" "$home/.vst3" "$home/.lv2"
        echo "#!/bin/sh" > "$home/.local/bin/own-script"
        echo "keep" > "$home/.profile"
    fi
    listing "$home" > "$work/$kind.before"

    user_make install-user > "$work/$kind.install.log" 2>&1 || { cat "$work/$kind.install.log"; fail "$kind: make install-user failed"; continue; }

    # What hosts, menus and man look for, in the places they look.
    expected_executables=(
        ".vst3/Velmora Crestel Lite.vst3/Contents/x86_64-linux/Velmora Crestel Lite.so"
        ".vst3/Velmora Crestel Lite.vst3/Contents/x86_64-linux/crestel-webview"
        ".lv2/Velmora Crestel Lite.lv2/crestel-webview"
        ".local/bin/velmora-crestel-lite"
        ".local/bin/crestel-webview"
        ".local/bin/crestel-render")
    expected_files=(
        ".lv2/Velmora Crestel Lite.lv2/manifest.ttl"
        ".lv2/Velmora Crestel Lite.lv2/libVelmora Crestel Lite.so"
        ".local/share/applications/velmora-crestel-lite.desktop"
        ".local/share/icons/hicolor/scalable/apps/velmora-crestel-lite.svg"
        ".local/share/man/man1/crestel-render.1")
    for f in "${expected_executables[@]}"; do
        [ -f "$home/$f" ] && [ -x "$home/$f" ] || fail "$kind: $f missing or not executable"
    done
    for f in "${expected_files[@]}"; do
        [ -s "$home/$f" ] || fail "$kind: $f missing or empty"
    done
    grep -qx "Exec=$home/.local/bin/velmora-crestel-lite" "$home/.local/share/applications/velmora-crestel-lite.desktop" \
        || fail "$kind: the desktop entry does not start $home/.local/bin/velmora-crestel-lite"
    "$home/.local/bin/crestel-render" --version > /dev/null || fail "$kind: the installed crestel-render does not run"
    # Nothing was written outside the home's user folders.
    stray=$(cd "$home" && find . -mindepth 1 -maxdepth 1 ! -name .vst3 ! -name .lv2 ! -name .local ! -name .profile)
    [ -z "$stray" ] || fail "$kind: install wrote $stray"

    user_make uninstall-user > "$work/$kind.uninstall.log" 2>&1 || { cat "$work/$kind.uninstall.log"; fail "$kind: make uninstall-user failed"; continue; }
    listing "$home" > "$work/$kind.after"
    if ! diff -u "$work/$kind.before" "$work/$kind.after"; then
        fail "$kind: the home after uninstall-user differs from before install-user (diff above)"
    fi
    echo "$kind home: $(wc -l < "$work/$kind.before") paths before, install checked, $(wc -l < "$work/$kind.after") after uninstall"
done

# Installing twice, then uninstalling once, still restores the home.
home=$work/twice
mkdir -p "$home"
listing "$home" > "$work/twice.before"
if user_make install-user > "$work/twice.log" 2>&1 && user_make install-user >> "$work/twice.log" 2>&1 \
   && user_make uninstall-user >> "$work/twice.log" 2>&1; then
    listing "$home" > "$work/twice.after"
    diff -u "$work/twice.before" "$work/twice.after" || fail "twice: the home differs after install, install, uninstall"
else
    cat "$work/twice.log"
    fail "twice: a make step failed"
fi

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "install-user / uninstall-user: all homes restored"
