# The doors: `make demo`, `make test`, `make deps`, `make bench`.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
# Compile jobs: the cores, or fewer where the memory holds fewer at 1.5 GB a job (tools/jobs.sh;
# MEM_GB=N takes N GB as the memory). JOBS=N sets the count itself.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell bash tools/jobs.sh $(MEM_GB))
endif

.PHONY: all deps deps-product deps-package deps-arm64 configure configure-product build build-product test test-native test-sanitize test-tsan test-arm64 test-arm64-targets arm64-build fuzz bench compare demo demo-render validate-lv2 bench-face screenshot clean

all: build

# The packages each door needs (tools/deps.sh): deps the build's, its tests' and benchmarks';
# deps-product only what building the product needs; deps-package that and what makes the .deb;
# deps-arm64 the arm64 architecture, cross compilers and emulator of test-arm64 alone.
deps:
	@bash tools/deps.sh

deps-product:
	@bash tools/deps.sh product

deps-package:
	@bash tools/deps.sh package

deps-arm64:
	@bash tools/deps.sh arm64

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

# Everything: the product, its tests and benchmarks. A build folder set up for the product alone
# (by `make demo`) is set up again with them.
configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ] \
	    || ! grep -qs '^VELMORA_TESTS:BOOL=ON$$' $(BUILD_DIR)/CMakeCache.txt \
	    || ! grep -qs '^VELMORA_BENCH:BOOL=ON$$' $(BUILD_DIR)/CMakeCache.txt; then \
	    echo $(CMAKE_CONFIGURE) -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON; \
	    $(CMAKE_CONFIGURE) -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON; \
	fi

# The product alone: a build folder made here leaves out the tests and benchmarks, whose packages
# `make demo` does not install; a folder that already has them keeps them.
configure-product:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	    echo $(CMAKE_CONFIGURE) -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF; \
	    $(CMAKE_CONFIGURE) -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# What ships: the plug-in formats, the web view helper and the renderer, without tests or benchmarks.
PRODUCT_TARGETS := crestel_plugin_VST3 crestel_plugin_LV2 crestel_plugin_Standalone crestel-render crestel-webview

build-product: configure-product
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PRODUCT_TARGETS)

# Each test run has a home of its own, removed after it, and leaves nothing running (tools/test-home.sh).
TEST_HOME := bash $(CURDIR)/tools/test-home.sh

test-native: build
	$(TEST_HOME) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The native tests again under AddressSanitizer with UndefinedBehaviorSanitizer, and the
# concurrency test under ThreadSanitizer: clang builds of their own, without the plug-in formats.
# RelWithDebInfo, because JUCE's recommended flags put -O3 over the sanitizers' -O1 in Release.
# NO_AT_BRIDGE: GTK's accessibility bridge in the web view helper leaks its D-Bus connection at exit.
SAN_DIR ?= build-san
TSAN_DIR ?= build-tsan
SAN_CONFIGURE = CC=clang CXX=clang++ cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DVELMORA_PLUGIN_FORMATS=OFF -DVELMORA_BENCH=OFF

test-sanitize:
	$(SAN_CONFIGURE) -B $(SAN_DIR) -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON
	cmake --build $(SAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 NO_AT_BRIDGE=1 \
	    $(TEST_HOME) ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)

test-tsan:
	$(SAN_CONFIGURE) -B $(TSAN_DIR) -DVELMORA_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target crestel_concurrency_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    $(TEST_HOME) ctest --test-dir $(TSAN_DIR) --output-on-failure -R '^Concurrency[./]'

# The DSP library and its tests cross-built for 64-bit ARM and run under qemu-user: a project of
# its own (tests/arm64) with the toolchain in cmake/. Every test runs on an emulated processor
# without SVE (NEON the widest target, the SVE targets skipped by name; the neighbour in
# SimdGuest then has one target only, so its forcing test waits for SVE). Then, with SVE there, the
# detection, the measures' agreement and the engine's at qemu's 512-bit vectors (SVE, SVE2), at
# 128 bits (SVE2_128) and at 256 bits (SVE_256): apart, as qemu emulates SVE some twenty times
# slower than NEON. The arm64 packages come with this door alone (deps-arm64).
ARM64_DIR ?= build-arm64
ARM64_CTEST = $(TEST_HOME) ctest --test-dir $(ARM64_DIR) --output-on-failure -j $(JOBS)

arm64-build: deps-arm64
	cmake -S tests/arm64 -B $(ARM64_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake
	cmake --build $(ARM64_DIR) -j $(JOBS)

test-arm64: arm64-build
	QEMU_CPU=max,sve=off $(ARM64_CTEST) -E 'SimdGuest\.ForcedLevels'
	QEMU_CPU=max $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE|EnginesAgree\..*/SVE2_'
	QEMU_CPU=max,sve128=on $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE2_128|EnginesAgree\..*/SVE2_128'
	QEMU_CPU=max,sve256=on $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE_256'

# The part of test-arm64 that CI runs: the detection and the measures' agreement at each target,
# on the same four emulated processors, without the engine's longer agreement runs.
test-arm64-targets: arm64-build
	QEMU_CPU=max,sve=off $(ARM64_CTEST) -R 'SimdGuest\.Detection|AtLevel\.'
	QEMU_CPU=max $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE'
	QEMU_CPU=max,sve128=on $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE2_128'
	QEMU_CPU=max,sve256=on $(ARM64_CTEST) -R 'SimdGuest\.|AtLevel\..*/SVE_256'

# The fuzz targets for FUZZ_SECONDS each in the address,undefined build (`make test` runs them
# briefly): new inputs go to $(SAN_DIR)/fuzz-corpus, failing ones to $(SAN_DIR)/fuzz-artifacts.
# Each takes its dictionary (tests/fuzz/NAME.dict) and inputs up to FUZZ_MAX_LEN bytes, so a state
# or a message nested tens of thousands deep is within reach.
FUZZ_SECONDS ?= 60
FUZZ_MAX_LEN ?= 131072
FUZZ_TARGETS = fuzz_state fuzz_face_events fuzz_pipe fuzz_param_text

fuzz:
	$(SAN_CONFIGURE) -B $(SAN_DIR) -DVELMORA_SANITIZE=address,undefined -DVELMORA_FUZZ=ON
	cmake --build $(SAN_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@mkdir -p $(SAN_DIR)/fuzz-artifacts
	@failed=; for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(SAN_DIR)/fuzz-corpus/$$t; \
	    echo "== $$t for $(FUZZ_SECONDS) s"; \
	    dict=; if [ -f tests/fuzz/$$t.dict ]; then dict=-dict=tests/fuzz/$$t.dict; fi; \
	    $(SAN_DIR)/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	        -max_len=$(FUZZ_MAX_LEN) $$dict \
	        -artifact_prefix=$(SAN_DIR)/fuzz-artifacts/$$t- \
	        $(SAN_DIR)/fuzz-corpus/$$t tests/fuzz/corpus/$$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "Failed:$$failed (inputs in $(SAN_DIR)/fuzz-artifacts)"; exit 1; fi

-include mk/web.mk

# Native tests, the page tests, then the native tests again under the sanitizers (their own
# clang builds, so they come last: a plain failure shows without waiting for them). The arm64 run
# (test-arm64, about 10 minutes of tests under emulation on two jobs) is a door of its own.
test: deps
	$(MAKE) test-native $(if $(wildcard mk/web.mk),test-web) test-sanitize test-tsan

bench: build
	$(BUILD_DIR)/bench/bw_bench --benchmark_min_time=0.5

# The built VST3 and LV2 side by side on the drum loop and three made signals (drive +12 dB,
# ceiling -1 dB): latency, speed, output true peak over the ceiling and loudness, as a table.
COMPARE_DIR := $(BUILD_DIR)/compare

compare: build
	@mkdir -p $(COMPARE_DIR)
	$(BUILD_DIR)/tools/render/crestel-render --quiet --bypass --bits 32 --demo $(COMPARE_DIR)/drum-loop.wav
	$(BUILD_DIR)/tests/host/crestel-compare $(COMPARE_DIR)/drum-loop.wav

# A picture of the stand-alone window, opened on a private X server.
screenshot: build
	bash tools/screenshot.sh "$(STANDALONE)" $(BUILD_DIR)/standalone.png

# CPU of the open plug-in window (this process, the web view helper, the page, X), idle and with
# meters moving, at scale 1 and at scale 2 (GDK_SCALE=2: four times the pixels). One scale alone:
# `$(BUILD_DIR)/bench/crestel_face_cost --scale 2`.
bench-face: build
	$(BUILD_DIR)/bench/crestel_face_cost

# The LV2 bundle's Turtle against the LV2 vocabularies (also a ctest case, lv2_bundle_validates).
validate-lv2: build
	bash tests/host/validate-lv2.sh "$(BUILD_DIR)/crestel_plugin_artefacts/$(BUILD_TYPE)/LV2/Velmora Crestel Lite.lv2" /usr/lib/lv2

DEMO_DIR := $(BUILD_DIR)/demo
STANDALONE := $(BUILD_DIR)/crestel_plugin_artefacts/$(BUILD_TYPE)/Standalone/Velmora Crestel Lite

# The built-in drum loop through the limiter, with a plot and the report: only the packages and the
# targets the product needs, so the first sound comes quickly on a fresh machine.
demo: deps-product
	@$(MAKE) --no-print-directory demo-render

demo-render: build-product
	@mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/tools/render/crestel-render --demo $(DEMO_DIR)/crestel-demo.wav --plot $(DEMO_DIR)/crestel-demo.png
	@echo
	@echo "Rendered: $(DEMO_DIR)/crestel-demo.wav"
	@echo "Plot:     $(DEMO_DIR)/crestel-demo.png"
	@echo "Renderer: $(BUILD_DIR)/tools/render/crestel-render --help"
	@if [ -x "$(STANDALONE)" ]; then echo "Stand-alone app: $(STANDALONE)"; \
	 else echo "Stand-alone app: not built (expected at $(STANDALONE))"; fi

# Installing. `make install` puts everything under PREFIX (DESTDIR for a staging tree);
# `make install-user` puts the plug-ins in ~/.vst3 and ~/.lv2 and the programs in ~/.local.
# The uninstall doors remove exactly what was installed (tools/install.sh).
PREFIX ?= /usr/local
DESTDIR ?=
.PHONY: install-build install uninstall install-user uninstall-user package package-test
# What gets installed, built without the tests and benchmarks.
install-build: build-product

install: install-build
	DESTDIR="$(DESTDIR)" bash tools/install.sh install "$(BUILD_DIR)" "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" bash tools/install.sh uninstall "$(PREFIX)"

install-user: install-build
	bash tools/install.sh install "$(BUILD_DIR)" --user

uninstall-user:
	bash tools/install.sh uninstall --user

# The Debian package, $(BUILD_DIR)/velmora-crestel-lite_<version>_<arch>.deb.
package: deps-package
	@$(MAKE) --no-print-directory install-build
	cd $(BUILD_DIR) && cpack -G DEB

# The package installed, used and removed in a fresh root of the release it is built on (Debian 12
# or 13; debootstrap, as root). Downloads from the Debian archive; not part of `make test`.
package-test: configure
	BUILD_DIR="$(BUILD_DIR)" JOBS="$(JOBS)" RELEASE="$(RELEASE)" bash tests/package/package-test.sh

clean:
	rm -rf $(BUILD_DIR)
