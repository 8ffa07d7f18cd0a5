# Entry points for people; CMake presets do the work.
.PHONY: setup build play test test-default test-asan test-tsan fuzz fuzz-short bench server clean

JOBS ?= $(shell nproc)

setup:
	./scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

play: build
	./scripts/play.sh

server: build
	./build/default/cmd/quadrel-server/quadrel-server --listen-tcp :1984

# Every test, in the sanitizer builds (they compile in large units to keep CI short); the
# plain debug build is the one `make build` and `make play` use.
test: setup test-asan fuzz-short test-tsan

test-default:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Fuzzing from each target's seed corpus (the targets are built with the asan preset):
# a short bounded run in the test suite, a longer one on demand.
fuzz-short: test-asan
	./scripts/fuzz.sh build/asan 20

fuzz:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	./scripts/fuzz.sh build/asan 600

bench:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build/release

clean:
	rm -rf build
