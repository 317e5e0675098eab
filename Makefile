# Front door: `make run` and `make test` install what is missing, build and run.
# See the README ("Make targets") for every target and variable.
JOBS    ?= $(shell nproc)
PRESET  ?= release
BUILD   := build/$(PRESET)
CONFIG  ?=
FUZZ_SECONDS ?= 4
# Which package set `deps` installs (scripts/install-deps.sh): run, test or bench.
DEPS_SET ?= test
# Extra cmake arguments for the configure step (CI passes -DKORVEL_WERROR=ON).
CMAKE_ARGS ?=

# Compiler cache across clones: paths below this folder are hashed relative to it, and the
# build folder's own path is left out, so a second clone finds the first one's objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# Two builds of one tree at once take turns instead of corrupting it.
LOCKED = flock $(BUILD).lock

.PHONY: all deps configure build build-run test unit fuzz run check bench format clean

all: build

deps:
	@bash scripts/install-deps.sh $(DEPS_SET)

configure: deps
	@mkdir -p build
	@$(LOCKED) sh -c 'test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) $(CMAKE_ARGS)'

build: configure
	$(LOCKED) cmake --build $(BUILD) -j $(JOBS)

# Only what `run` and `check` need: the core and brisq-cli.
build-run: configure
	$(LOCKED) cmake --build $(BUILD) -j $(JOBS) --target core brisq-cli

unit: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Unit and integration tests, then every fuzz target for a few seconds.
test: unit fuzz

fuzz: deps
	@mkdir -p build
	@flock build/asan.lock sh -c 'test -f build/asan/build.ninja || cmake --preset asan $(CMAKE_ARGS)'
	flock build/asan.lock cmake --build build/asan --target fuzz_all -j $(JOBS)
	bash scripts/run-fuzz.sh build/asan $(FUZZ_SECONDS)

# A configuration may come with a folder of its name holding run.sh, which prepares what the
# configuration needs (a home directory, local servers) and runs it.
RUN_SCRIPT := $(if $(CONFIG),$(wildcard $(basename $(CONFIG))/run.sh))
run: DEPS_SET = run
run: build-run
ifeq ($(RUN_SCRIPT),)
	$(BUILD)/tools/brisq-cli/brisq-cli run $(CONFIG)
else
	bash $(RUN_SCRIPT) $(BUILD) $(CONFIG)
endif

# Checks a configuration without running it: make check CONFIG=path/to/config.yaml
check: DEPS_SET = run
check: build-run
	@test -n "$(CONFIG)" || { echo "usage: make check CONFIG=path/to/config.yaml" >&2; exit 2; }
	$(BUILD)/tools/brisq-cli/brisq-cli check $(CONFIG)

bench: DEPS_SET = bench
bench: build
	bash bench/run.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
