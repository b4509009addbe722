# Entry points: make run, make test, make bench. Each one installs what it needs first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# Line tables only for the debug information (-g1): stack traces and sanitizer reports
# keep their files and lines, and the trees build in far less time than with full -g.
# A debugger's full view: configure a tree of your own without these.
DEBUG_INFO := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
CMAKE_GEN += $(DEBUG_INFO)
SANITIZED_LABELS := unit|engine

.PHONY: all bootstrap configure build program run screenshots test test-main test-asan test-tsan \
  test-fuzz test-windows windows bench format-check clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	cmake -S . -B build/main $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything of the main tree: the program and every test program.
build: configure
	cmake --build build/main -j $(JOBS)

# The program alone (and what it is built from), without the test programs.
program: configure
	cmake --build build/main -j $(JOBS) --target quellora-voxhaven

run: program
	scripts/run

# The README's screenshots of the window, into docs/.
screenshots: program
	scripts/screenshots

# One style for every C++ file (.clang-format); fails on the first file that differs.
FORMAT_DIRS := src tests bench tools
format-check: bootstrap
	find $(FORMAT_DIRS) -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) \
	  -not -path '*/node_modules/*' -print0 | sort -z | xargs -0 clang-format --dry-run -Werror

test: bootstrap test-main test-asan test-tsan test-fuzz test-windows

# The quit loop (label quit) runs once, in the ASan tree, where a freed object touched at
# exit is seen.
test-main: build
	cd build/main && ctest -j $(JOBS) -LE quit --output-on-failure --timeout 600

# The unit and engine tests again, under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, each in its own tree. The ASan tree is built by clang with
# the program too, so the whole program keeps building with both compilers. Only the
# test programs of these labels are built there, and the quit loop (label quit) runs
# the sanitized program itself.
test-asan: bootstrap
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DVOXHAVEN_GUI=ON -DVOXHAVEN_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS) --target unit_and_engine_tests quellora-voxhaven quit_loop_test
	cd build/asan && ctest -j $(JOBS) -L '$(SANITIZED_LABELS)|quit' --output-on-failure --timeout 1800

test-tsan: bootstrap
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVOXHAVEN_GUI=OFF \
	  -DVOXHAVEN_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target unit_and_engine_tests
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -j $(JOBS) -L '$(SANITIZED_LABELS)' --output-on-failure --timeout 600

# The settings-text, argument and page-call readers under libFuzzer (clang, ASan + UBSan), each
# for a bounded time; only the fuzz targets are built in this tree.
test-fuzz: bootstrap
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVOXHAVEN_GUI=OFF -DVOXHAVEN_TESTS=ON -DVOXHAVEN_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	cd build/fuzz && ctest -j $(JOBS) -L fuzz --output-on-failure --timeout 600

# The Windows program, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake), and
# its tests under Wine (label windows). Skipped where the cross compiler or Wine is
# missing (scripts/bootstrap installs both, so the check waits until it has run).
windows: bootstrap
	cmake -S . -B build/windows $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/windows -j $(JOBS)

test-windows: bootstrap
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null && test -x /usr/lib/wine/wine64; then \
	  $(MAKE) --no-print-directory windows && \
	  cd build/windows && ctest -j $(JOBS) -L windows --output-on-failure --timeout 600; \
	else echo "test-windows: skipped (no x86_64-w64-mingw32-g++-posix or wine64)"; fi

bench: bootstrap
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVOXHAVEN_BENCH=ON -DVOXHAVEN_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	@if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then $(MAKE) --no-print-directory windows; fi
	scripts/bench build/release

clean:
	rm -rf build
