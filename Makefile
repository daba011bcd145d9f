# The doors: `make demo`, `make test`, `make deps`, `make bench`.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test test-native bench demo clean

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

demo: build
	@echo "The demo renders the built-in loop through the limiter; it arrives with crestel-render." >&2
	@exit 1

clean:
	rm -rf $(BUILD_DIR)
