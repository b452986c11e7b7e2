# `make run` and `make test` do every set-up step on a fresh Debian 12 or 13 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench sanitize tsan fuzz sweep package debian13 format-check clean

all: build

deps:
	./tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/kivora

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target $$(cd bench && ls bench_*.cpp 2>/dev/null | sed 's/\.cpp$$//')

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Leaks inside system libraries (D-Bus, for the window on X11) are not ours:
# tests/lsan.supp names them.
sanitize: deps
	cmake -S . -B build-asan -DKIVORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Under ThreadSanitizer: the engine's tests that run threads (reading ahead,
# the content index's helper, the lock's refresh thread, whole runs in process,
# and the real kivora-engine with batches forced small, so that one batch is
# flushed and named on its own thread while the next one copies), then the
# window's, since it runs the engine on a worker.
# Qt is not built with it, so what Qt does inside itself is left out. The
# window asks xdg-mime through QProcess, which forks from a process that has
# threads and then execs: the sanitizer would end such a child.
TSAN_ENGINE = test_anticipo test_blocco test_contenuti test_organizza test_cli test_cli_lotto test_cli_annulla
TSAN_APP = $$(cd tests/app && ls test_*.cpp 2>/dev/null | sed 's/\.cpp$$//')
tsan: deps
	cmake -S . -B build-tsan -DKIVORA_TSAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target kivora-engine $(TSAN_ENGINE) $(TSAN_APP)
	TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 die_after_fork=0" ctest --test-dir build-tsan --output-on-failure -j $(JOBS) \
	  -R "^($$(echo $(TSAN_ENGINE) $(TSAN_APP) | tr ' ' '|'))$$"

fuzz: deps
	./fuzz/run.sh

# Every C++ source laid out as the committed .clang-format says.
format-check: deps
	./tools/format-check.sh

sweep: build
	python3 tests/fault/sweep.py $(BUILD)/bin/kivora-engine --quick

# The Debian package, $(BUILD)/package/kivora_<version>_<arch>.deb, from the
# tree that `build` made; tests/package/check.sh checks it.
package: build
	cd $(BUILD) && cpack

# Install, build and the whole suite again in a fresh Debian 13 root
# (root and network needed; skipped with a message otherwise).
debian13:
	JOBS=$(JOBS) ./tools/debian13.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
