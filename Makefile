# Entry points for people and CI. Each target installs what it needs on a fresh Debian 12 machine.
SHELL := /bin/bash
# What the programs need to build and run: the demo and `make run` install these alone.
# The window is drawn in Liberation Sans, loaded from its files.
APP_PACKAGES := cmake ninja-build g++ qt6-base-dev qt6-serialport-dev qt6-svg-dev qt6-charts-dev \
	libqt6sql6-sqlite fonts-liberation2 qt6-httpserver-dev qt6-websockets-dev libzint-dev \
	libsodium-dev pkg-config
# The package is checked with lintian.
PACKAGE_PACKAGES := $(APP_PACKAGES) lintian
# The tests add GoogleTest, clang for the fuzzers and the leak checker, a records database
# (PostgreSQL), ser2net in front of the simulator for the network port tests, dmtxread to read the
# labels' DataMatrix back, pdftotext to read the certificates' pages, and Chromium with
# node and npm for the line view's page (npm installs playwright-core when the tests run). npm
# comes with some builds of nodejs (which then conflict with Debian's npm): Debian's is installed
# only when there is no npm command. pytest runs the Python client against the server.
TEST_PACKAGES := $(PACKAGE_PACKAGES) libgtest-dev libgmock-dev clang libclang-rt-14-dev \
	postgresql libqt6sql6-psql ser2net chromium nodejs dmtx-utils python3-pytest poppler-utils
# The bench adds Google Benchmark, perf for the system calls, callgrind, and a display for the
# screenshots.
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev linux-perf valgrind xvfb xauth
DEBIAN_PACKAGES := $(BENCH_PACKAGES)
FUZZ_SECONDS ?= 20
SIM := build-app/ssi-encoder-sim
PROGRAMMER := build-app/ssi-programmer

.PHONY: deps deps-app deps-test deps-npm deps-bench deps-package build build-app run demo demo-line \
	test test-debug test-asan fuzz bench bench-full bench-soak package clean

# Installs the Debian packages named in $(1) that are missing (as root, or through sudo).
define install_missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(DEBIAN_PACKAGES))
	@command -v npm >/dev/null || $(MAKE) --no-print-directory deps-npm
deps-app:
	$(call install_missing,$(APP_PACKAGES))
deps-test:
	$(call install_missing,$(TEST_PACKAGES))
	@command -v npm >/dev/null || $(MAKE) --no-print-directory deps-npm
deps-npm:
	$(call install_missing,npm)
deps-bench:
	$(call install_missing,$(BENCH_PACKAGES))
deps-package:
	$(call install_missing,$(PACKAGE_PACKAGES))

# Everything with the tests (the default preset).
build: deps-test
	cmake --preset default >/dev/null
	cmake --build --preset default

# The three programs alone, without tests or manual pages: what the demo and `make run` need.
build-app: deps-app
	cmake --preset app >/dev/null
	cmake --build --preset app

run: build-app
	$(PROGRAMMER)

demo: build-app
	./tools/demo.sh $(SIM) $(PROGRAMMER)

# Three simulated encoders swapped every few seconds and a production run on them.
demo-line: build-app
	./tools/demo_line.sh $(SIM) build-app/ssi-cli

test: test-debug test-asan fuzz

test-debug: build
	ctest --preset default

test-asan: deps-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

fuzz: deps-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target fuzzers
	./tools/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

# The figures that matter, within ten minutes on two cores; bench-full measures the readout in
# five pairs a speed and every speed of the command line, and adds the server's 10-minute memory
# soak, which bench-soak runs alone.
bench: deps-bench
	cmake --preset release >/dev/null
	cmake --build --preset release
	./bench/run.sh build-release

bench-full: deps-bench
	cmake --preset release >/dev/null
	cmake --build --preset release
	SSI_BENCH_FULL=1 ./bench/run.sh build-release

bench-soak: deps-bench
	cmake --preset release >/dev/null
	cmake --build --preset release
	PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/serve_memory_soak.py build-release 600

# A Release build without tests or benchmarks, stripped, checked by lintian (errors fail).
package: deps-package
	cmake --preset package >/dev/null
	cmake --build --preset package
	cd build-package && rm -f *.deb && cpack -G DEB
	lintian build-package/*.deb

clean:
	rm -rf build build-app build-asan build-fuzz build-release build-package
