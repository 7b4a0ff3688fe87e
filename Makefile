# The two commands of the README. Each rule is one step that CI and people run alike.
.PHONY: run test deps build-dev build-asan format

run: build-dev
	./build/dev/app/kelo

test: build-asan
	scripts/test-env ctest --preset asan

deps:
	scripts/install-deps

build-dev: deps
	cmake --preset dev >/dev/null && cmake --build --preset dev -j$$(nproc)

build-asan: deps
	cmake --preset asan >/dev/null && cmake --build --preset asan -j$$(nproc)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
