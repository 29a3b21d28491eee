# make build: optimised build in build/release
# make test:  installs what is missing, builds with ASan/UBSan and runs every test
# make demo:  builds and runs the example collection against a local server
.PHONY: deps build test demo clean bench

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

clean:
	rm -rf build
