#!/usr/bin/env bash
# The Debian package in a clean root of the release it is built on (Debian 12 or 13): it installs
# with apt-get (dependencies from the archive), crestel-render and both plug-in formats work there,
# and removing it leaves none of its files. Prints every command and its output. Needs root and the
# Debian archive.
#   BUILD_DIR=build tests/package/package-test.sh      (make package-test)
# Set DEBIAN_MIRROR to use another mirror, KEEP_ROOT=1 to keep the root folder for a look after.
# RELEASE names the root's release (this machine's by default): a package is made for the release
# it is built on, so another makes sense only for a build made there.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$source_dir/$build_dir ;; esac
jobs=${JOBS:-2}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
release=${RELEASE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
[ -n "$release" ] || { echo "package-test: this system names no release; set RELEASE" >&2; exit 2; }
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: debootstrap and chroot need root; run as root (sudo make package-test)" >&2
    exit 2
fi

# Prints a command, then runs it.
run() {
    printf '\n$ %s\n' "$*"
    "$@"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! command -v debootstrap > /dev/null; then
    run apt-get install -y -q debootstrap
fi

# ---- A fresh root, removed at the end whatever happens (never while anything is mounted in it).
root=$(mktemp -d /var/tmp/crestel-package-root.XXXXXX)
listed=$(mktemp)
debootstrap_log=$(mktemp)
debootstrap_pid=
cleanup() {
    rm -f "$listed" "$debootstrap_log"
    if [ -n "$debootstrap_pid" ] && kill -0 "$debootstrap_pid" 2>/dev/null; then
        kill "$debootstrap_pid" || true
        wait "$debootstrap_pid" 2>/dev/null || true
    fi
    # /proc from this script, or what debootstrap had mounted when it was stopped; deepest first.
    { grep -o " $root/[^ ]*" /proc/mounts || true; } | sort -r | while read -r mount; do
        umount "$mount" || umount -l "$mount"
        echo "unmounted $mount"
    done
    if [ "${KEEP_ROOT:-0}" = 1 ]; then
        echo "kept the root at $root"
    elif grep -q " $root/" /proc/mounts; then
        echo "package-test: something is still mounted under $root; not removing it" >&2
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT

# The root is made while the package builds: one waits on the network, the other on the compiler.
printf '\n$ debootstrap --variant=minbase %s %s %s    (in the background; output below)\n' "$release" "$root" "$mirror"
debootstrap --variant=minbase "$release" "$root" "$mirror" > "$debootstrap_log" 2>&1 &
debootstrap_pid=$!

# ---- The package and the host check, built on this machine.
run make --no-print-directory -C "$source_dir" package BUILD_DIR="$build_dir" JOBS="$jobs"
run cmake --build "$build_dir" -j "$jobs" --target crestel-host-check

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
deb_name=velmora-crestel-lite_${version}_$(dpkg --print-architecture).deb
deb=$build_dir/$deb_name
host_check=$build_dir/tests/host/crestel-host-check
[ -f "$deb" ] || { echo "package-test: $deb was not made" >&2; exit 1; }
run dpkg-deb --info "$deb"
# A real contact, and the licence notice where Debian keeps it, in its machine-readable form.
maintainer=$(dpkg-deb --field "$deb" Maintainer)
case $maintainer in
    *\<*@*.*\>*) case $maintainer in *.invalid\>*|*example.*|*localhost*) fail "placeholder Maintainer: $maintainer" ;; esac ;;
    *) fail "Maintainer without a contact: $maintainer" ;;
esac
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmora-crestel-lite/copyright 2>/dev/null || true)
if [ -z "$copyright" ]; then
    fail "no /usr/share/doc/velmora-crestel-lite/copyright in the package"
elif [ "$(printf '%s\n' "$copyright" | head -n 1)" != 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ]; then
    fail "the copyright file is not in the machine-readable format"
fi

printf '\n(waiting for debootstrap)\n'
debootstrap_status=0
wait "$debootstrap_pid" || debootstrap_status=$?
debootstrap_pid=
cat "$debootstrap_log"
[ $debootstrap_status -eq 0 ] || { echo "package-test: debootstrap failed ($debootstrap_status)" >&2; exit 1; }

cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $security_mirror $release-security main
EOF
# Packages' scripts must not start services in the root.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

run mount -t proc proc "$root/proc"
run cp "$deb" "$host_check" "$root/tmp/"

# Runs a shell command line in the root, as root, with a plain environment.
in_root() {
    printf '\n(root)# %s\n' "$1"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive /bin/sh -c "$1"
}

# ---- Install. Recommends are left out, so everything below runs on the package's own dependencies.
in_root "apt-get update -q"
in_root "cd /tmp && apt-get install -y --no-install-recommends ./$deb_name" || fail "apt-get install"
in_root "dpkg -s velmora-crestel-lite | grep -E '^(Status|Version|Depends):'" || fail "dpkg -s"
in_root "dpkg -L velmora-crestel-lite" | tee "$listed" || fail "dpkg -L"

# ---- Every installed program and plug-in, and the host check, find all their libraries.
cat > "$root/tmp/check-libraries.sh" <<'END'
status=0
for f in /usr/bin/velmora-crestel-lite /usr/bin/crestel-webview /usr/bin/crestel-render \
         "/usr/lib/vst3/Velmora Crestel Lite.vst3/Contents/x86_64-linux/Velmora Crestel Lite.so" \
         "/usr/lib/vst3/Velmora Crestel Lite.vst3/Contents/x86_64-linux/crestel-webview" \
         "/usr/lib/lv2/Velmora Crestel Lite.lv2/libVelmora Crestel Lite.so" \
         "/usr/lib/lv2/Velmora Crestel Lite.lv2/crestel-webview" \
         /tmp/crestel-host-check; do
    missing=$(ldd "$f" | grep 'not found')
    echo "$f: $(ldd "$f" | grep -c '=>') libraries, ${missing:-none missing}"
    [ -z "$missing" ] || status=1
done
exit $status
END
in_root "sh /tmp/check-libraries.sh" || fail "a binary is missing libraries in the clean root"
in_root "ldd /tmp/crestel-host-check" || fail "ldd crestel-host-check"

# ---- crestel-render.
in_root "crestel-render --version"
in_root "crestel-render --demo /tmp/d.wav" || fail "crestel-render --demo"
in_root "ls -l /tmp/d.wav && test -s /tmp/d.wav" || fail "crestel-render wrote no /tmp/d.wav"

# ---- Both formats from the system paths, through JUCE's plug-in hosting.
in_root "ls /usr/lib/lv2 /usr/lib/vst3"
in_root "/tmp/crestel-host-check" || fail "crestel-host-check"

# ---- Removal leaves no file of the package: only folders other packages own too may stay.
in_root "apt-get remove -y velmora-crestel-lite" || fail "apt-get remove"
in_root "dpkg -s velmora-crestel-lite 2>&1 | grep -E '^(Status|dpkg-query)' || true"
left_files=0
kept_folders=()
while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    if [ -d "$root$path" ] && [ ! -L "$root$path" ]; then
        if [ -n "$(ls -A "$root$path")" ] || chroot "$root" dpkg -S "$path" > /dev/null 2>&1; then
            kept_folders+=("$path")
        else
            fail "empty folder $path left behind, owned by no other package"
        fi
    elif [ -e "$root$path" ] || [ -L "$root$path" ]; then
        fail "$path left behind"
        left_files=$((left_files + 1))
    fi
done < <(grep '^/' "$listed")
printf '\n%s paths listed by dpkg -L; %s files left; folders still there (not empty, or owned by other packages too): %s\n' \
    "$(grep '^/' "$listed" | grep -vc '^/\.$')" "$left_files" "${kept_folders[*]}"

if [ $failures -ne 0 ]; then
    echo "package-test: $failures failure(s)"
    exit 1
fi
echo "package-test: passed"
