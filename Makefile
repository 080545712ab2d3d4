# Entry points. Each target installs what it needs first (scripts/bootstrap).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all bootstrap build test asan tsan bench fuzz run clean pictures screenshots install deb deb-check lint

all: build

bootstrap:
	@scripts/bootstrap

build/Makefile: bootstrap
	cmake -S . -B build $(CMAKE_FLAGS)

build: bootstrap
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# The demo: the simulator and the logger on loopback in build/demo-run, rows shown
# as they are appended; Ctrl-C ends it.
run: build
	@scripts/demo

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: bootstrap
	cmake -S . -B build-asan -DVNL_SANITIZE=address,undefined -DVNL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

tsan: bootstrap
	cmake -S . -B build-tsan -DVNL_SANITIZE=thread -DVNL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS)

# Names: clang-tidy's naming check (.clang-tidy) over every source file, using the
# compile commands of a configured tree in build-lint/.
lint: bootstrap
	JOBS=$(JOBS) scripts/lint

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" || exit 1; }; done; true

# Each fuzz target runs for FUZZ_SECONDS on its own corpus folder under build-fuzz/.
fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVNL_FUZZ=ON -DVNL_TESTS=OFF -DVNL_BENCH=OFF \
		-DVNL_GUI=OFF -DVNL_SANITIZE=address,undefined,fuzzer-no-link $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/fuzz/fuzz_*; do [ -x "$$f" ] || continue; \
		n=$$(basename $$f); mkdir -p build-fuzz/corpus/$$n; \
		echo "== $$n for $(FUZZ_SECONDS) s"; \
		seeds=""; [ -d fuzz/seeds/$$n ] && seeds=fuzz/seeds/$$n; \
		$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$n $$seeds || exit 1; \
	done

# Installs under PREFIX (default /usr/local): the program, its desktop entry and icons.
install: build
	cmake --install build $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package, from a release build of its own with Debian's hardening
# flags: build/vemtanilologger_<version>_<arch>.deb.
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags
deb: bootstrap
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DVNL_SYSTEMD_UNITDIR=/lib/systemd/system -DVNL_TESTS=OFF -DVNL_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) --get CXXFLAGS) $$($(DEB_FLAGS) --get CPPFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) --get LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/vemtanilologger_*.deb
	cd build-deb && cpack -G DEB
	mkdir -p build && rm -f build/vemtanilologger_*.deb && cp build-deb/vemtanilologger_*.deb build/

# Checks the package: its files and their modes, the extracted program, lintian,
# and the service unit.
deb-check: deb
	scripts/check-deb build/vemtanilologger_*.deb

# Redraws the window and tray pictures; the PNGs are committed.
pictures: bootstrap
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build --target vnl_drawpictures -j $(JOBS)
	build/vnl_drawpictures src/frontend/desktop/images

# Renders the main window (stopped, running, error) and the about box without a
# display, and the status page in headless chromium, into build/screenshots/.
screenshots: build
	cmake --build build --target vnl_screenshots test_web -j $(JOBS)
	QT_QPA_PLATFORM=offscreen build/vnl_screenshots build/screenshots
	VNL_SCREENSHOT_DIR=$(CURDIR)/build/screenshots build/tests/test_web \
		--gtest_filter=StatusPageBrowserTest.Screenshot

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint build-deb
