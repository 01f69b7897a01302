# Front door: `make run` opens the meter on a simulated 100 nF probe,
# `make test` builds and passes every test, `make package` builds and checks
# the Debian package. Each installs what it needs.
BUILD ?= build
JOBS ?= $(shell nproc)
DEB_BUILD ?= $(BUILD)-deb

.PHONY: deps deps-run deps-package program build run test test-sanitize test-tsan fuzz bench package clean

deps-run:
	bash scripts/install-deps.sh run

deps-package:
	bash scripts/install-deps.sh package

deps:
	bash scripts/install-deps.sh test

# Only the program: a tree configured here first has no tests or benchmarks.
program: deps-run
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD) -j $(JOBS) --target tovraks

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTOVRAKS_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

run: program
	$(BUILD)/tovraks --sim 100n

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: deps
	cmake -S . -B $(BUILD)-san -DCMAKE_BUILD_TYPE=Debug -DTOVRAKS_SANITIZE=ON
	cmake --build $(BUILD)-san -j $(JOBS)
	cd $(BUILD)-san && ctest --output-on-failure -j $(JOBS)

# The program and the tests that run threads (CMake's threads label), under
# ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRAKS_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS) --target threaded_tests
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS) -L threads

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DTOVRAKS_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target kor_fuzz
	$(BUILD)-fuzz/tests/fuzz/kor_fuzz -runs=20000 -seed=1

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Debian's hardening flags (bind now included) for a tree of the program alone.
package: deps-package
	bash scripts/package.sh $(DEB_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-san $(BUILD)-fuzz $(DEB_BUILD)
