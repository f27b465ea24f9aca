# make run   : set up, build and start the desktop server on the default data folder
# make test  : set up, build and pass every test
# make build : build the executable at build/bin/vantrel-server
# make bench : build and run the benchmarks (optimised build)
PRESET ?= dev
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

configure: bootstrap
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/vantrel-server $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: bootstrap
	@if [ ! -f build-release/build.ninja ]; then cmake --preset release; fi
	@cmake --build build-release -j $(JOBS)
	@for b in build-release/bin/qv_bench_*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

clean:
	rm -rf $(BUILD_DIR) build-release
