# make run   : set up, build and start the desktop server on the default data folder
# make test  : set up, build and pass every test
# make build : build the executable at build/bin/vantrel-server
# make bench : build and run the benchmarks (optimised build)
PRESET ?= dev
# The folder the preset configures (CMakePresets.json: release has its own).
BUILD_DIR := $(if $(filter release,$(PRESET)),build-release,build)
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

# dev and ci share build/: the preset last configured is recorded there, and
# another one starts from a fresh cache, so no setting of the old preset
# (warnings as errors, say) stays behind.
configure: bootstrap
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || [ "$$(cat $(BUILD_DIR)/.qv-preset 2>/dev/null)" != "$(PRESET)" ]; then \
	  cmake --preset $(PRESET) --fresh && echo "$(PRESET)" > $(BUILD_DIR)/.qv-preset; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/vantrel-server $(ARGS)

# Tests never reach outside hosts: an address a test forgets to point at a
# fake goes to a closed loopback port instead.
TEST_HOSTS := QUORVANE_SUNAT_SECURITY_URL=http://127.0.0.1:9 QUORVANE_SUNAT_API_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_SIRE_URL=http://127.0.0.1:9 QUORVANE_SUNAT_WEB_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_DOWNLOAD_URL=http://127.0.0.1:9 QUORVANE_CENTRAL_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_SOL_MENU_URL=http://127.0.0.1:9 QUORVANE_SUNAT_SOL_RXH_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_SOL_LOGIN_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_TC_URL=http://127.0.0.1:9 QUORVANE_LOOKUP_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_EFACT_PORTAL_URL=http://127.0.0.1:9 QUORVANE_SUNAT_CONSULTA_RUC_URL=http://127.0.0.1:9 \
	QUORVANE_SUNAT_CONSULTA_URL=http://127.0.0.1:9 QUORVANE_SUNAT_APPS_URL=http://127.0.0.1:9

test: build
	@cd $(BUILD_DIR) && env $(TEST_HOSTS) ctest --output-on-failure -j $(JOBS) --timeout 600

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build-release/bin/qv_bench_*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done
	@echo "== bench/ui_registers.js"; node bench/ui_registers.js

clean:
	rm -rf $(BUILD_DIR) build-release
