# Entry points for people; CMake presets do the work.
.PHONY: setup build play test test-default test-asan test-tsan fuzz bench server clean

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

test: setup test-default test-asan test-tsan fuzz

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

# A short bounded fuzzing run of every target from its seed corpus.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz.sh build/fuzz 30

bench:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build/release

clean:
	rm -rf build
