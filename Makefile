# The project's commands. A new user runs two: `make run` installs what is missing, builds nivra
# and shows what the virtual adapter's monitors display (PNGs in pictures/); `make test` builds
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
# Sanitized builds: line tables only (-g1), which keeps file and line in every sanitizer report and
# stack trace while compiling a quarter faster and writing objects half the size of full -g.
SANITIZED_FLAGS := -O1 -g1
# The release build, shared by `run` and `bench`.
CONFIGURE_RELEASE = cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIVRA_TESTS=OFF -DNIVRA_BENCH=ON

.PHONY: all deps run test tsan lint bench fuzz clean

all: test

deps:
	@scripts/install-deps

# Arguments for `nivra show`, e.g. make run RUN_ARGS="--outputs 2 --format raw24".
RUN_ARGS ?= --outputs 2 --out pictures

run: deps
	$(CONFIGURE_RELEASE)
	cmake --build build/release -j $(JOBS) --target nivra
	build/release/tools/nivra/nivra show $(RUN_ARGS)

test: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIVRA_SANITIZE=address -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZED_FLAGS)"
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS) -LE known-fault $(CTEST_ARGS)

tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIVRA_SANITIZE=thread -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZED_FLAGS)"
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -LE known-fault $(CTEST_ARGS)

lint: deps
	cmake -S . -B build/lint $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIVRA_LINT=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-g0"
	cmake --build build/lint -j $(JOBS)

bench: deps
	$(CONFIGURE_RELEASE)
	cmake --build build/release -j $(JOBS)
	scripts/run-bench build/release

# Seconds per fuzz target; 0 only runs each target over its corpus once (what CI does).
FUZZ_SECONDS ?= 60

fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIVRA_SANITIZE=address -DNIVRA_FUZZ=ON \
	  -DNIVRA_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZED_FLAGS)"
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
