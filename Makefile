# make run   : set up, build the optimised server alone and start it on the default data folder
# make test  : set up, build everything and pass every test
# make build : build everything, the executable at build/bin/vantrel-server
# make bench : build and run the benchmarks (optimised build)
# make bench-memory : build optimised and print the memory of the largest requests beside their targets
# make check-style : check the C++ layout (.clang-format); make fix-style lays it out
PRESET ?= dev
# The folder a preset configures (CMakePresets.json: release has its own).
preset_dir = $(if $(filter release,$(1)),build-release,build)
BUILD_DIR := $(call preset_dir,$(PRESET))
JOBS ?= $(shell nproc)
# A user's first run is the optimised program, built without the tests, the
# benchmarks and the sanitizers: only the executable and what it links.
RUN_PRESET := release
RUN_DIR := $(call preset_dir,$(RUN_PRESET))

.PHONY: all bootstrap configure build run test bench bench-memory check-style fix-style clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

# dev and ci share build/: the preset last configured is recorded there, and
# another one starts from a fresh cache, so no setting of the old preset
# (warnings as errors, say) stays behind.
# $(1) preset, $(2) its folder.
define configure_preset
	@if [ ! -f $(2)/build.ninja ] || [ "$$(cat $(2)/.qv-preset 2>/dev/null)" != "$(1)" ]; then \
	  cmake --preset $(1) --fresh && echo "$(1)" > $(2)/.qv-preset; fi
endef

configure: bootstrap
	$(call configure_preset,$(PRESET),$(BUILD_DIR))

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: bootstrap
	$(call configure_preset,$(RUN_PRESET),$(RUN_DIR))
	@cmake --build $(RUN_DIR) -j $(JOBS) --target vantrel-server
	@$(RUN_DIR)/bin/vantrel-server $(ARGS)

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

# A test that fails is run once more before it counts: on a loaded machine
# a browser page can lose a race of timing that the test does not judge.
test: build
	@cd $(BUILD_DIR) && env $(TEST_HOSTS) ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2

check-style:
	@bash scripts/check_style.sh

fix-style:
	@bash scripts/check_style.sh --fix

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@for b in build-release/bin/qv_bench_*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2; done
	@echo "== bench/ui_registers.js"; node bench/ui_registers.js
	@echo "== bench/ui_register_save.js"; node bench/ui_register_save.js
	@echo "== bench/ui_downloads.js"; node bench/ui_downloads.js
	@echo "== build-release/bin/qv_memory_bench"; build-release/bin/qv_memory_bench

bench-memory:
	@$(MAKE) --no-print-directory build PRESET=release
	@build-release/bin/qv_memory_bench

clean:
	rm -rf $(BUILD_DIR) build-release
