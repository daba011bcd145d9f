#!/usr/bin/env bash
# The project built and tested in a fresh root of another Debian release, as a user of that
# release would meet it. Needs root and the Debian archive.
#   tools/debian-root.sh RELEASE ROOT COMMAND     make ROOT if it is not there, clone this
#                                                 repository's committed tree to ROOT/src if it
#                                                 is not there, run the shell COMMAND in ROOT/src
#   tools/debian-root.sh --remove ROOT            remove ROOT (refused while anything is mounted)
# Into a new root go the machine's CA certificates and npm settings, through which its package
# clients reach the registries. Each run mounts /proc, /sys/fs/cgroup, /dev, /dev/pts and a tmpfs
# on /tmp and /dev/shm, and unmounts them again on every exit. Set DEBIAN_MIRROR to use another mirror.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

usage() {
    echo "usage: $0 RELEASE ROOT COMMAND | --remove ROOT" >&2
    exit 2
}

if [ "$(id -u)" -ne 0 ]; then
    echo "debian-root: debootstrap, mount and chroot need root" >&2
    exit 2
fi

# Unmounts everything under the root, deepest first.
unmount_all() {
    { grep -o " $1/[^ ]*" /proc/mounts || true; } | sort -r | while read -r mount; do
        umount "$mount" 2>/dev/null || umount -l "$mount"
    done
}

if [ "${1:-}" = --remove ]; then
    [ $# -eq 2 ] || usage
    root=$(realpath -m "$2")
    unmount_all "$root"
    if grep -q " $root/" /proc/mounts; then
        echo "debian-root: something is still mounted under $root; not removing it" >&2
        exit 1
    fi
    rm -rf "$root"
    exit 0
fi

[ $# -eq 3 ] || usage
release=$1
root=$(realpath -m "$2")
command=$3

trap 'unmount_all "$root"' EXIT

if [ ! -x "$root/bin/sh" ]; then
    command -v debootstrap > /dev/null || apt-get install -y -q debootstrap
    echo "debian-root: debootstrap $release into $root"
    mkdir -p "$root"
    debootstrap --variant=minbase "$release" "$root" "$mirror" > "$root.debootstrap.log" 2>&1 \
        || { tail -n 20 "$root.debootstrap.log" >&2; exit 1; }
    rm -f "$root.debootstrap.log"
    cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb ${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} $release-security main
EOF
    # Packages' scripts must not start services in the root.
    printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    new_root=1
fi

mount -t proc proc "$root/proc"
# The cgroups, read by the build to fit its jobs to a memory limit set on the root's processes.
mkdir -p "$root/sys/fs/cgroup"
mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
mount --make-rslave "$root/sys/fs/cgroup"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp"

in_root() {
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive CI="${CI:-}" /bin/bash -c "$1"
}

if [ "${new_root:-0}" = 1 ]; then
    in_root "apt-get update -q && apt-get install -y -q --no-install-recommends git make sudo ca-certificates"
    # After ca-certificates: the machine's own authorities beside Debian's (kept when a package
    # rebuilds the bundle), and its bundle as it is.
    if [ -d /usr/local/share/ca-certificates ]; then
        cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    fi
    cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
    for npmrc in /etc/npmrc /root/.npmrc; do
        if [ -f "$npmrc" ]; then cp "$npmrc" "$root$npmrc"; fi
    done
fi

if [ ! -d "$root/src/.git" ]; then
    git clone -q "$source_dir" "$root/src"
fi

echo "debian-root ($release)# $command"
in_root "cd /src && $command"
