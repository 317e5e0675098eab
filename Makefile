# Front door: `make run` and `make test` install what is missing, build and run.
JOBS    ?= $(shell nproc)
PRESET  ?= release
BUILD   := build/$(PRESET)
CONFIG  ?=
FUZZ_SECONDS ?= 4
# Which package set `deps` installs (scripts/install-deps.sh): run, test or bench.
DEPS_SET ?= test

.PHONY: all deps configure build test unit fuzz run bench format clean

all: build

deps:
	@bash scripts/install-deps.sh $(DEPS_SET)

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Unit and integration tests, then every fuzz target for a few seconds.
test: unit fuzz

fuzz: deps
	@test -f build/asan/build.ninja || cmake --preset asan
	cmake --build build/asan --target fuzz_all -j $(JOBS)
	bash scripts/run-fuzz.sh build/asan $(FUZZ_SECONDS)

# A configuration may come with a folder of its name holding run.sh, which prepares what the
# configuration needs (a home directory, local servers) and runs it.
RUN_SCRIPT := $(if $(CONFIG),$(wildcard $(basename $(CONFIG))/run.sh))
run: DEPS_SET = run
run: build
ifeq ($(RUN_SCRIPT),)
	$(BUILD)/tools/brisq-cli/brisq-cli run $(CONFIG)
else
	bash $(RUN_SCRIPT) $(BUILD) $(CONFIG)
endif

bench: DEPS_SET = bench
bench: build
	bash bench/run.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
