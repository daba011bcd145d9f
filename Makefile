# The doors: `make demo`, `make test`, `make deps`, `make bench`.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-native bench demo demo-render validate-lv2 bench-face screenshot clean

all: build

deps:
	@bash tools/deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-native: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

-include mk/web.mk

# Native tests first, then the page tests once they exist.
test: deps
	$(MAKE) test-native $(if $(wildcard mk/web.mk),test-web)

bench: build
	$(BUILD_DIR)/bench/bw_bench --benchmark_min_time=0.5

# A picture of the stand-alone window, opened on a private X server.
screenshot: build
	bash tools/screenshot.sh "$(STANDALONE)" $(BUILD_DIR)/standalone.png

# CPU of the open plug-in window (this process and the web view helper), idle and with meters moving.
bench-face: build
	$(BUILD_DIR)/bench/crestel_face_cost

# The LV2 bundle's Turtle against the LV2 vocabularies. JUCE 7.0.5 writes a few statements the
# vocabularies reject, so this is not yet part of `make test`.
validate-lv2: build
	bash tests/host/validate-lv2.sh "$(BUILD_DIR)/crestel_plugin_artefacts/$(BUILD_TYPE)/LV2/Velmora Crestel Lite.lv2" /usr/lib/lv2

DEMO_DIR := $(BUILD_DIR)/demo
STANDALONE := $(BUILD_DIR)/crestel_plugin_artefacts/$(BUILD_TYPE)/Standalone/Velmora Crestel Lite

# The built-in drum loop through the limiter, with a plot and the report.
demo: deps
	@$(MAKE) --no-print-directory demo-render

demo-render: build
	@mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/tools/render/crestel-render --demo $(DEMO_DIR)/crestel-demo.wav --plot $(DEMO_DIR)/crestel-demo.png
	@echo
	@echo "Rendered: $(DEMO_DIR)/crestel-demo.wav"
	@echo "Plot:     $(DEMO_DIR)/crestel-demo.png"
	@echo "Renderer: $(BUILD_DIR)/tools/render/crestel-render --help"
	@if [ -x "$(STANDALONE)" ]; then echo "Stand-alone app: $(STANDALONE)"; \
	 else echo "Stand-alone app: not built (expected at $(STANDALONE))"; fi

clean:
	rm -rf $(BUILD_DIR)
