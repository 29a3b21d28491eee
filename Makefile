# make build: optimised build in build/release
# make test:  installs what is missing, builds with ASan/UBSan and runs every test
# make demo:  builds and runs the example collection against a local server
# make fuzz:  builds the fuzz targets with AFL++ and runs each for FUZZ_SECONDS (not in make test)
.PHONY: deps build test demo clean bench fuzz

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@scripts/run-tests.sh build/asan

# The demo needs only the program and the demo server, not the test binaries.
demo: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kestov kestov_demo_server
	@scripts/demo.sh build/release

FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh build/fuzz

clean:
	rm -rf build
