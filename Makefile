# The project's commands. `make test` and `make demo` each work alone on a
# fresh Debian 12 machine: they install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
DEPS       := libboost1.81-dev libboost-json1.81-dev cmake ninja-build g++ ccache \
              googletest libgtest-dev libbenchmark-dev python3
BENCH_DEPS := wrk nginx-light
# The index page is looked at in a real browser by the integration tests.
TEST_DEPS  := chromium
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Cross builds for the router's CPUs, built with Debian's cross toolchains into
# build-<arch>/ and tested under qemu-user: ARCH=mipsel or ARCH=arm64.
ARCH            ?= mipsel
CROSS_BUILD     := build-$(ARCH)
TRIPLET_mipsel  := mipsel-linux-gnu
TRIPLET_arm64   := aarch64-linux-gnu
QEMU_mipsel     := mipsel
QEMU_arm64      := aarch64
TRIPLET         := $(TRIPLET_$(ARCH))
CROSS_DEPS      := g++-mipsel-linux-gnu g++-aarch64-linux-gnu libboost1.81-dev googletest \
                   cmake ninja-build ccache qemu-user qemu-user-binfmt binfmt-support
# Both are the router build; the mipsel one (the one CI runs) also goes
# without the precompiled header, so every file keeps including what it uses.
CROSS_FLAGS_mipsel := -DCORVANTA_PCH=OFF
CROSS_FLAGS_arm64  :=

# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps bench-deps test-deps cross-deps build build-asan test test-fast cross test-cross \
        demo bench format clean

all: build

# Installs the Debian packages that are missing; does nothing when all are there.
deps:
	@./scripts/install-deps $(DEPS)

bench-deps:
	@./scripts/install-deps $(BENCH_DEPS)

test-deps:
	@./scripts/install-deps $(TEST_DEPS)

cross-deps:
	@./scripts/install-deps $(CROSS_DEPS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANTA_SANITIZE=ON -DCORVANTA_BENCH=OFF

$(CROSS_BUILD)/build.ninja:
	@[ -n "$(TRIPLET)" ] || { echo "ARCH must be mipsel or arm64"; exit 2; }
	cmake -S . -B $(CROSS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$(ARCH).cmake \
	  -DCORVANTA_ROUTER=ON -DCORVANTA_BENCH=OFF $(CROSS_FLAGS_$(ARCH))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# All tests, then all tests again under AddressSanitizer + UBSan.
test: build build-asan test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The executable and the tests for ARCH, with the router's build options.
cross: cross-deps $(CROSS_BUILD)/build.ninja
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# The whole suite under qemu-user. Tests that start the built executable as a
# child need the kernel to hand it to the emulator (binfmt_misc).
test-cross: cross test-deps
	./scripts/setup-binfmt $(QEMU_$(ARCH)) $(TRIPLET)
	cd $(CROSS_BUILD) && QEMU_LD_PREFIX=/usr/$(TRIPLET) ctest --output-on-failure -j $(JOBS)

# The plain build's tests only, for quick rounds while developing.
test-fast: build test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	./examples/demo.sh $(BUILD)/corvanta-app-entry

bench: build bench-deps
	./bench/run.sh $(BUILD)
	$(BUILD)/bench/registry_bench
	./bench/dispatch.sh $(BUILD)
	./bench/proxy.sh $(BUILD)
	./bench/static_memory.sh $(BUILD)

format:
	find cmd src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-mipsel build-arm64
