# The two commands of the README. Each rule is one step that CI and people run alike.
.PHONY: run test fuzz deps build-dev build-asan build-ci build-fuzz format format-check layers

# Only the program and what it is built from (the page among them): no tests, no benchmarks.
run: deps
	cmake --preset dev >/dev/null && cmake --build --preset dev -j$$(nproc) --target kelo
	./build/dev/app/kelo

# The sanitizer build with warnings as errors (the "ci" preset), then every suite.
test: format-check layers build-ci build-fuzz
	ctest --preset fuzz
	scripts/test-env ctest --preset ci

# Each fuzz target for FUZZ_SECONDS (default 300) beyond its seed corpus.
fuzz: build-fuzz
	fuzz/run-long $(FUZZ_SECONDS)

deps:
	scripts/install-deps

build-dev: deps
	cmake --preset dev >/dev/null && cmake --build --preset dev -j$$(nproc)

build-asan: deps
	cmake --preset asan >/dev/null && cmake --build --preset asan -j$$(nproc)

build-ci: deps
	cmake --preset ci >/dev/null && cmake --build --preset ci -j$$(nproc)

build-fuzz: deps
	cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j$$(nproc) --target kelo_fuzzers

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# No folder under src/ includes one above it (scripts/check-layers holds the order).
layers:
	scripts/check-layers

# Every C++ file as `make format` leaves it.
format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
