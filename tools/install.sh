#!/usr/bin/env bash
# Installs the built plug-ins and programs, or removes them again.
#   tools/install.sh install BUILD_DIR PREFIX      system layout under PREFIX (DESTDIR honoured)
#   tools/install.sh install BUILD_DIR --user      per-user layout under $HOME
#   tools/install.sh uninstall PREFIX | --user
#
# Installing notes which folders it had to create; removing takes away exactly the installed files
# (the bundles as whole folders), then those folders if they are empty. Shared folders that were
# already there (~/.local/bin, /usr/local/share/man) are never removed. Under DESTDIR (a staging
# tree for a package) nothing is noted.
set -euo pipefail

usage() {
    echo "usage: $0 install BUILD_DIR (PREFIX | --user)" >&2
    echo "       $0 uninstall (PREFIX | --user)" >&2
    exit 2
}

[ $# -ge 1 ] || usage
action=$1
shift
case $action in
    install) [ $# -eq 2 ] || usage; build=$1; where=$2 ;;
    uninstall) [ $# -eq 1 ] || usage; where=$1 ;;
    *) usage ;;
esac

destdir=${DESTDIR:-}
if [ "$where" = --user ]; then
    [ -n "${HOME:-}" ] && [ -d "$HOME" ] || { echo "$0: HOME is not a folder" >&2; exit 2; }
    [ -z "$destdir" ] || { echo "$0: DESTDIR does not apply to a per-user install" >&2; exit 2; }
    prefix=$HOME
    vst3=.vst3 lv2=.lv2 bin=.local/bin data=.local/share
else
    case $where in
        /*) prefix=${where%/} ;;
        *) echo "$0: PREFIX must be an absolute path, not '$where'" >&2; exit 2 ;;
    esac
    vst3=lib/vst3 lv2=lib/lv2 bin=bin data=share
fi

name=velmora-crestel-lite
bundle="Velmora Crestel Lite"
root=$destdir$prefix
record_dir=$root/$data/$name
record=$record_dir/created-folders

# Every folder the install writes into, the record's own included.
folders=("$root/$vst3" "$root/$lv2" "$root/$bin" "$root/$data/applications"
         "$root/$data/icons/hicolor/scalable/apps" "$root/$data/man/man1" "$root/$data/doc/$name"
         "$record_dir")

if [ "$action" = install ]; then
    [ -f "$build/cmake_install.cmake" ] || { echo "$0: $build is not a configured build folder (run make build)" >&2; exit 1; }

    # The folders missing now, down from the first one that exists.
    created=()
    for folder in "${folders[@]}"; do
        while [ ! -d "$folder" ]; do
            created+=("$folder")
            folder=$(dirname "$folder")
        done
    done

    cmake -DCMAKE_INSTALL_PREFIX="$prefix" \
          -DCRESTEL_VST3_DIR="$vst3" -DCRESTEL_LV2_DIR="$lv2" \
          -DCRESTEL_BIN_DIR="$bin" -DCRESTEL_DATA_DIR="$data" \
          -P "$build/cmake_install.cmake"

    if [ -z "$destdir" ]; then
        mkdir -p "$record_dir"
        # A second install keeps what the first one noted.
        { [ -f "$record" ] && cat "$record"; [ ${#created[@]} -eq 0 ] || printf '%s\n' "${created[@]}"; } \
            | sort -u > "$record.new"
        mv "$record.new" "$record"
    fi
    exit 0
fi

rm -rf "$root/$vst3/$bundle.vst3" "$root/$lv2/$bundle.lv2"
rm -f "$root/$bin/$name" "$root/$bin/crestel-webview" "$root/$bin/crestel-render" \
      "$root/$data/applications/$name.desktop" \
      "$root/$data/icons/hicolor/scalable/apps/$name.svg" \
      "$root/$data/man/man1/crestel-render.1" "$root/$data/doc/$name/copyright"

if [ -f "$record" ]; then
    mapfile -t created < "$record"
    rm -f "$record"
    # Deepest first, so a folder's own folders go before it; one that is no longer empty stays.
    printf '%s\n' "${created[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2- \
        | while IFS= read -r folder; do
              [ -d "$folder" ] && rmdir --ignore-fail-on-non-empty -- "$folder"
              true
          done
fi
