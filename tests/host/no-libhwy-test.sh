#!/usr/bin/env bash
# What ships needs nothing of Highway's shared library: neither loads libhwy.so (whose loading runs
# a timer calibration with RDTSCP, which some processors lack, and whose dispatch state every user
# in a host shares) nor calls into it.
#   no-libhwy-test.sh CONTROL FILE-OR-BUNDLE...
# CONTROL is a program that does link libhwy.so (a test program): the check must find it there,
# or it proves nothing. A bundle (a folder) is checked for every shared object in it.
set -euo pipefail

control=$1
shift

# Prints what ties the file to Highway: its needed libraries and undefined symbols of Highway's.
ties() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(libhwy[^]]*\)\].*/needs \1/p'
    nm -D --undefined-only -C "$1" | sed -n 's/^ *U \(hwy::.*\)/calls \1/p'
}

if [ -z "$(ties "$control")" ]; then
    echo "FAIL: the control $control shows no tie to libhwy: the check cannot see one" >&2
    exit 1
fi

failed=0
checked=0
for item in "$@"; do
    if [ -d "$item" ]; then
        mapfile -t files < <(find "$item" -type f -name '*.so')
    else
        files=("$item")
    fi
    if [ ${#files[@]} -eq 0 ]; then
        echo "FAIL: no shared object in $item" >&2
        failed=1
    fi
    for f in "${files[@]}"; do
        found=$(ties "$f")
        checked=$((checked + 1))
        if [ -n "$found" ]; then
            echo "FAIL: $f:" >&2
            echo "$found" | sed 's/^/  /' >&2
            failed=1
        else
            echo "ok: $f"
        fi
    done
done
echo "$checked files checked"
exit $failed
