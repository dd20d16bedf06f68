# Entry points for people and CI. Each target installs what it needs on a fresh Debian 12 machine.
SHELL := /bin/bash
DEBIAN_PACKAGES := cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-svg-dev \
	libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev xvfb xauth
DEBIAN_PACKAGES += qt6-charts-dev
FUZZ_SECONDS ?= 20
SIM := build/ssi-encoder-sim
PROGRAMMER := build/ssi-programmer

.PHONY: deps build run demo test test-debug test-asan fuzz bench package clean

deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

run: build
	$(PROGRAMMER)

demo: build
	./tools/demo.sh $(SIM) $(PROGRAMMER)

test: test-debug test-asan fuzz

test-debug: build
	ctest --preset default

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	./tools/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	./bench/run.sh build-release

package: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	cd build-release && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz build-release
