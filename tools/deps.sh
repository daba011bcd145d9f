#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when everything is there.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git patch
    juce-modules-source libhwy-dev libflac-dev libvorbis-dev libogg-dev libasound2-dev
    libfreetype-dev libfontconfig1-dev libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    # crestel-render's codec round trip (Debian's FFmpeg carries the AAC, Opus, MP3 and Vorbis encoders)
    libavcodec-dev libavutil-dev libswresample-dev
    # native tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev xvfb lv2-dev sordi
    # a host reading the LV2 bundle through lilv
    liblilv-dev lilv-utils
    # the hosted plug-ins under memcheck
    valgrind
    # sanitizer and fuzz builds: clang, and its runtimes (ASan, UBSan, TSan, libFuzzer)
    clang libclang-rt-14-dev
    # the DSP library and its tests for 64-bit ARM, run under emulation (make test-arm64)
    crossbuild-essential-arm64 qemu-user
    libhwy-dev:arm64 libgtest-dev:arm64 libebur128-dev:arm64 zlib1g-dev:arm64
    # page tests
    chromium
    # window pictures (make screenshot)
    imagemagick
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

# The :arm64 packages need the architecture known to dpkg (apt-get update below then lists them).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
        missing+=("$p")
    fi
done

# Debian 12's own Node.js where the machine has none.
if ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
