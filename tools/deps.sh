#!/usr/bin/env bash
# Installs the Debian packages a door needs, and only those: each door asks for its own. Quick
# when everything is there. Recommended packages stay out; what the tests use of them is named.
#   tools/deps.sh            the product, its tests and benchmarks (make deps, make test)
#   tools/deps.sh product    only what building the product needs: the plug-ins, the web view helper
#                            and crestel-render (make demo, the install doors)
#   tools/deps.sh package    the product's and what CPack uses to make the .deb (make package)
#   tools/deps.sh arm64      the arm64 architecture in dpkg, the cross compilers, the emulator and
#                            the :arm64 libraries (make test-arm64, make deps-arm64)
set -euo pipefail

mode=${1:-all}

# Debian 12 (bookworm) and Debian 13 (trixie) name a few packages differently; the rest is shared.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $codename in
    bookworm)
        fontconfig=libfontconfig1-dev
        clang_runtimes=libclang-rt-14-dev
        jack_tools=()
        ;;
    trixie)
        # libfontconfig1-dev is only a transitional package there; clang is 19
        fontconfig=libfontconfig-dev
        clang_runtimes=libclang-rt-19-dev
        # jack_lsp and jack_wait left jackd2 for a package it only recommends
        jack_tools=(jack-example-tools)
        ;;
    *)
        echo "tools/deps.sh knows Debian 12 (bookworm) and 13 (trixie), not '${codename:-an unnamed release}'" >&2
        exit 2
        ;;
esac

# What building the product needs (configured without tests and benchmarks).
product=(
    build-essential cmake ninja-build pkg-config git patch
    juce-modules-source libhwy-dev libflac-dev libvorbis-dev libogg-dev libasound2-dev
    libfreetype-dev "$fontconfig" libcurl4-openssl-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    # JACK beside ALSA in the stand-alone application (headers only: libjack is loaded at run time)
    libjack-jackd2-dev
    # the web view helper
    libgtk-3-dev libwebkit2gtk-4.1-dev
    # crestel-render's codec round trip (Debian's FFmpeg carries the AAC, Opus, MP3 and Vorbis encoders)
    libavcodec-dev libavutil-dev libswresample-dev
    # the build fetches the face's fonts from the npm registry over HTTPS
    ca-certificates
)

# What `make package` adds: CPack reads the binaries' dependencies with file and dpkg-shlibdeps
# (dpkg-dev, in build-essential).
package=(file)

# What the tests and benchmarks add.
tests=(
    # native tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev xvfb lv2-dev sordi
    # the window tests' mouse and keyboard (XTest) and their count of keys given (RECORD)
    libxtst-dev
    # a host reading the LV2 bundle through lilv
    liblilv-dev lilv-utils
    # LV2 hosts that give only urid:map: ffmpeg's lv2 filter, lv2file, PipeWire's filter-chain
    ffmpeg lv2file pipewire pipewire-bin wireplumber
    # a host not written with JUCE (jalv) on a private JACK server, and the stand-alone app on JACK
    jalv jackd2 "${jack_tools[@]}" openbox
    # the window as a screen reader meets it: a session bus, the accessibility bus, libatspi
    dbus-daemon at-spi2-core libatspi2.0-dev
    # a real screen reader on those buses, speaking into a null audio driver (its log is read)
    orca speech-dispatcher speech-dispatcher-espeak-ng
    # the hosted plug-ins under memcheck
    valgrind
    # sanitizer and fuzz builds: clang, and its runtimes (ASan, UBSan, TSan, libFuzzer)
    clang "$clang_runtimes"
    # page tests; Chromium's default families (recommended by it), for the text the page's own
    # fonts do not cover
    chromium fonts-liberation
    # window pictures (make screenshot)
    imagemagick
    # the .deb's own test (make package-test)
    "${package[@]}"
)

# The DSP library and its tests for 64-bit ARM, run under emulation (make test-arm64), with the
# build tools and JUCE's sources that project needs of its own.
arm64=(
    cmake ninja-build juce-modules-source
    crossbuild-essential-arm64 qemu-user
    libhwy-dev:arm64 libgtest-dev:arm64 libebur128-dev:arm64 zlib1g-dev:arm64
)

case $mode in
    all) packages=("${product[@]}" "${tests[@]}") ;;
    product) packages=("${product[@]}") ;;
    package) packages=("${product[@]}" "${package[@]}") ;;
    arm64) packages=("${arm64[@]}") ;;
    *) echo "usage: $0 [all | product | package | arm64]" >&2; exit 2 ;;
esac

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

# The :arm64 packages need the architecture known to dpkg (apt-get update below then lists them).
if [ "$mode" = arm64 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
        missing+=("$p")
    fi
done

# Debian's own Node.js where the machine has none: the build stages the face's fonts from npm,
# and the page tests run on it.
if [ "$mode" != arm64 ] && ! command -v node >/dev/null 2>&1; then
    missing+=(nodejs)
fi
if [ "$mode" != arm64 ] && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
