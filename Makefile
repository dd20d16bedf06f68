# Entry points for people and CI. Each target installs what it needs on a fresh Debian 12 machine.
SHELL := /bin/bash
DEBIAN_PACKAGES := cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-svg-dev \
	libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev xvfb xauth
DEBIAN_PACKAGES += postgresql libqt6sql6-sqlite libqt6sql6-psql
# The package is checked with lintian.
DEBIAN_PACKAGES += lintian
DEBIAN_PACKAGES += qt6-charts-dev
# The network port tests run ser2net in front of the simulator.
DEBIAN_PACKAGES += ser2net
# The bench counts the readout programs' system calls with perf stat.
DEBIAN_PACKAGES += linux-perf
FUZZ_SECONDS ?= 20
SIM := build/ssi-encoder-sim
PROGRAMMER := build/ssi-programmer

.PHONY: deps build run demo demo-line test test-debug test-asan fuzz bench package clean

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

# Three simulated encoders swapped every few seconds and a production run on them.
demo-line: build
	./tools/demo_line.sh $(SIM) build/ssi-cli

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

# A Release build without tests or benchmarks, stripped, checked by lintian (errors fail).
package: deps
	cmake --preset package >/dev/null
	cmake --build --preset package
	cd build-package && rm -f *.deb && cpack -G DEB
	lintian build-package/*.deb

clean:
	rm -rf build build-asan build-fuzz build-release build-package
