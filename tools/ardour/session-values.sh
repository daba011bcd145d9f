#!/usr/bin/env bash
# The built LV2 in Ardour 7, headless on its Dummy backend: inserts it on a new track, prints the
# values Ardour shows for its controls, sets GAIN 12 and CEILING -2, saves, reopens the session
# and prints them again. Needs Debian's ardour (not installed by `make deps`):
#   apt-get install --no-install-recommends ardour
# Usage: tools/ardour/session-values.sh [build folder]
# The window and its keys in Ardour's own GUI: tools/ardour/gui-keys.sh.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
lua="$(command -v ardour7-lua || true)"
if [ -z "$lua" ]; then
    echo "ardour7-lua not found: apt-get install --no-install-recommends ardour" >&2
    exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export LV2_PATH="$build/crestel_plugin_artefacts/Release/LV2"
export CRESTEL_ARDOUR_SESSION="$work/session"

# Ardour's own chatter goes to a log; the scripts' lines start with "crestel:".
"$lua" "$here/insert-and-save.lua" > "$work/insert.log" 2>&1 || { cat "$work/insert.log" >&2; exit 1; }
"$lua" "$here/reopen.lua" > "$work/reopen.log" 2>&1 || { cat "$work/reopen.log" >&2; exit 1; }
grep -h '^crestel:' "$work/insert.log" "$work/reopen.log" | sed 's/^crestel: //'
