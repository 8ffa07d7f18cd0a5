# Entry points for people; CMake presets do the work.
.PHONY: setup build play play-build test test-default test-asan test-tsan fuzz fuzz-short bench server install package clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

setup:
	./scripts/setup.sh

build: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# A player's build: only the two programs, optimised with debug information, in a few large
# units, without tests, benchmarks or tools (the "play" preset); then the client in this
# terminal.
play: play-build
	./scripts/play.sh

play-build: setup
	cmake --preset play
	cmake --build --preset play -j $(JOBS)

server: build
	./build/default/cmd/quadrel-server/quadrel-server --listen-tcp :1984

# Every test, in the sanitizer builds (they compile in large units to keep CI short); the
# plain debug build is the one `make build` and `make server` use.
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

# Release build of both programs with their manual pages and documents, installed under
# PREFIX (bin/, share/man/man6/, share/doc/quadrel/); DESTDIR is honoured for staging.
install: setup
	cmake --preset release -DQUADREL_PROGRAM_DIR=bin
	cmake --build --preset release -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX)

# The Debian package (build/package/quadrel_VERSION_ARCH.deb), installing under /usr with the
# programs in /usr/games, built with Debian's hardening flags; only what it installs is built.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package: setup
	cmake --preset release -B build/package -DQUADREL_PROGRAM_DIR=games \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) LDFLAGS)"
	cmake --build build/package -j $(JOBS) --target package_files
	cd build/package && cpack -G DEB

clean:
	rm -rf build
