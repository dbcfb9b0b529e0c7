# The project's commands. `make test` and `make demo` each work alone on a
# fresh Debian 12 machine: they install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# uci values read through libuci (CORVANTA_UCI_LIBRARY), as the OpenWrt
# package builds it: the router tools tier and the uci bench run it too.
UCI_BUILD  ?= build-uci
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
DEPS       := libboost1.81-dev libboost-json1.81-dev cmake ninja-build g++ ccache \
              googletest libgtest-dev libbenchmark-dev python3 clang-format
BENCH_DEPS := wrk nginx-light valgrind strace
# The index page and the demo are looked at in a real browser by the
# integration tests; the manifest schema is checked by python3-jsonschema;
# the OpenWrt init script runs under busybox's ash; musl-dev's libc.a lists
# the C library functions that the router's musl provides; OpenWrt's ubus,
# rpcd and uci are built (gcc, pkg-config, libjson-c-dev) for the router
# tools tier; nginx plays the router's web front in front of the supervisor
# (nginx-light: its proxy module is all the route uses).
TEST_DEPS  := chromium python3-jsonschema busybox musl-dev gcc pkg-config libjson-c-dev nginx-light \
              openssl curl iproute2
# Apps that router users run, started behind the gateway by `make test-apps`.
APPS_DEPS  := transmission-daemon netdata syncthing
# Their sources: read-only archives beside the clone, absent in a fresh clone.
OPENWRT_SRC ?= $(abspath $(CURDIR)/../shared/openwrt-src)
# OpenWrt's LuCI, uhttpd, rpcd, ubusd and procd for the luci tier, beside the
# clone too; its build needs cmake, gcc, pkg-config, libjson-c-dev, busybox,
# openssl and curl, and its namespaces ip (iproute2).
OPENWRT_WEB ?= $(abspath $(CURDIR)/../shared/openwrt-web)
# libFuzzer comes with clang's runtime; clang 19 is the first to read
# libstdc++ 12's <expected>.
FUZZ_DEPS  := clang-19 libclang-rt-19-dev
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Cross builds for the router's CPUs, built with Debian's cross toolchains into
# build-<arch>/ and tested under qemu-user: ARCH=mips (big-endian, ath79),
# ARCH=mipsel (ramips) or ARCH=arm64.
ARCH            ?= mips
CROSS_BUILD     := build-$(ARCH)
TRIPLET_mips    := mips-linux-gnu
TRIPLET_mipsel  := mipsel-linux-gnu
TRIPLET_arm64   := aarch64-linux-gnu
QEMU_mips       := mips
QEMU_mipsel     := mipsel
QEMU_arm64      := aarch64
TRIPLET         := $(TRIPLET_$(ARCH))
CROSS_DEPS      := g++-mips-linux-gnu g++-mipsel-linux-gnu g++-aarch64-linux-gnu \
                   libboost1.81-dev googletest cmake ninja-build ccache \
                   qemu-user qemu-user-binfmt binfmt-support
# All are the router build; the big-endian one (the one CI runs) also goes
# without the precompiled header, so every file keeps including what it uses.
CROSS_FLAGS_mips   := -DCORVANTA_PCH=OFF
CROSS_FLAGS_mipsel :=
CROSS_FLAGS_arm64  :=

# Let ccache share objects between checkouts in different folders, and cache
# the compiles that use the precompiled header (ccache refuses them otherwise).
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps bench-deps test-deps fuzz-deps cross-deps build build-asan build-fuzz test \
        test-fast test-router-tools cross test-cross demo bench fuzz format format-check clean \
        build-uci test-uci

all: build

# Installs the Debian packages that are missing; does nothing when all are there.
deps:
	@./scripts/install-deps $(DEPS)

bench-deps:
	@./scripts/install-deps $(BENCH_DEPS)

test-deps:
	@./scripts/install-deps $(TEST_DEPS)

fuzz-deps:
	@./scripts/install-deps $(FUZZ_DEPS)

cross-deps:
	@./scripts/install-deps $(CROSS_DEPS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANTA_OPENWRT_SRC=$(OPENWRT_SRC) -DCORVANTA_OPENWRT_WEB=$(OPENWRT_WEB)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVANTA_SANITIZE=ON -DCORVANTA_BENCH=OFF -DCORVANTA_OPENWRT_SRC=$(OPENWRT_SRC) \
	  -DCORVANTA_OPENWRT_WEB=$(OPENWRT_WEB)

$(UCI_BUILD)/build.ninja:
	cmake -S . -B $(UCI_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_UCI_LIBRARY=ON \
	  -DCORVANTA_OPENWRT_SRC=$(OPENWRT_SRC)

$(FUZZ_BUILD)/build.ninja:
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_FUZZ=ON -DCORVANTA_BENCH=OFF

$(CROSS_BUILD)/build.ninja:
	@[ -n "$(TRIPLET)" ] || { echo "ARCH must be mips, mipsel or arm64"; exit 2; }
	cmake -S . -B $(CROSS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$(ARCH).cmake \
	  -DCORVANTA_ROUTER=ON -DCORVANTA_BENCH=OFF $(CROSS_FLAGS_$(ARCH))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-uci: deps test-deps $(UCI_BUILD)/build.ninja
	cmake --build $(UCI_BUILD) -j $(JOBS)

build-fuzz: deps fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzz_all -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS under ASan and UBSan, starting from the
# checked-in corpora (which it leaves as they are).
fuzz: build-fuzz
	./fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The tier against OpenWrt's real ubus, rpcd and uci (ctest label router_tools)
# runs when their sources are there, and is left out, saying so, otherwise.
# The apps tier has its own target; the others are left out of every test
# target in one pattern (ctest honours a single -LE).
EXCLUDED_LABELS := apps
ifneq ($(wildcard $(OPENWRT_SRC)/build.sh),)
ROUTER_TOOLS_NOTE  := @echo "router tools tier: run, with OpenWrt tools built from $(OPENWRT_SRC)"
# Its uci cases against libuci too, in the build that reads uci through it.
ROUTER_TOOLS_UCI   := $(MAKE) build-uci && cd $(UCI_BUILD) && ctest --output-on-failure -j $(JOBS) -L router_tools
else
EXCLUDED_LABELS += router_tools
ROUTER_TOOLS_UCI   := true
ROUTER_TOOLS_NOTE  := @echo "router tools tier: SKIPPED, no OpenWrt tool sources in $(OPENWRT_SRC)"
endif
# The tier on OpenWrt's LuCI, uhttpd, rpcd, ubusd and procd (ctest label luci;
# it needs root and says when it skipped for want of it) likewise.
ifneq ($(wildcard $(OPENWRT_WEB)/setup.sh),)
LUCI_NOTE := @echo "luci tier: run (as root), with OpenWrt's LuCI, uhttpd, rpcd, ubusd and procd from $(OPENWRT_WEB)"
else
EXCLUDED_LABELS += luci
LUCI_NOTE := @echo "luci tier: SKIPPED, no OpenWrt web stack in $(OPENWRT_WEB)"
endif
empty :=
space := $(empty) $(empty)
ROUTER_TOOLS_CTEST := -LE '^($(subst $(space),|,$(strip $(EXCLUDED_LABELS))))$$'
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# All tests (the fuzz corpora replayed among them), then all tests again under
# AddressSanitizer + UBSan.
test: format-check build build-asan test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(ROUTER_TOOLS_CTEST)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) $(ROUTER_TOOLS_CTEST)
	$(ROUTER_TOOLS_UCI)
	$(ROUTER_TOOLS_NOTE)
	$(LUCI_NOTE)

# The executable and the tests for ARCH, with the router's build options.
cross: cross-deps $(CROSS_BUILD)/build.ninja
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# The whole suite under qemu-user. Tests that start the built executable as a
# child need the kernel to hand it to the emulator (binfmt_misc). The router
# tools and luci tiers build OpenWrt's tools for the host and belong to `make test`.
test-cross: cross test-deps
	./scripts/setup-binfmt $(QEMU_$(ARCH)) $(TRIPLET)
	cd $(CROSS_BUILD) && QEMU_LD_PREFIX=/usr/$(TRIPLET) ctest --output-on-failure -j $(JOBS) \
	  -LE '^(router_tools|luci|apps)$$'

# musl builds: the router's C library, with the pinned Zig (clang 16,
# libc++ 16, musl 1.2.4) into build-musl-<arch>/, the router's build options,
# static executables. ARCH=x86_64 runs natively; mipsel, mips (big-endian)
# and arm64 under qemu-user, which needs no C library root for them.
MUSL_BUILD      := build-musl-$(ARCH)
MUSL_QEMU       := $(if $(filter x86_64,$(ARCH)),,$(if $(filter arm64,$(ARCH)),aarch64,$(ARCH)))
MUSL_BINUTILS_x86_64 := binutils-x86-64-linux-gnu
MUSL_BINUTILS_mipsel := binutils-mipsel-linux-gnu
MUSL_BINUTILS_mips   := binutils-mips-linux-gnu
MUSL_BINUTILS_arm64  := binutils-aarch64-linux-gnu
MUSL_DEPS       := libboost1.81-dev googletest cmake ninja-build ccache $(MUSL_BINUTILS_$(ARCH)) \
                   qemu-user qemu-user-binfmt binfmt-support
.PHONY: musl-deps musl test-musl
# ccache would know the compiler by the wrapper's file time, which is new in
# every clone; the pinned release's hash names it instead.
musl test-musl: export CCACHE_COMPILERCHECK := string:$(shell grep -o 'sha512-[^"]*' tools/zig/package-lock.json)

musl-deps:
	@./scripts/install-deps $(MUSL_DEPS)
	@./scripts/install-zig

$(MUSL_BUILD)/build.ninja:
	@case "$(ARCH)" in x86_64|mipsel|mips|arm64) ;; \
	  *) echo "ARCH must be x86_64, mipsel, mips or arm64"; exit 2 ;; esac
	cmake -S . -B $(MUSL_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-musl.cmake \
	  -DCORVANTA_MUSL_ARCH=$(ARCH) -DCORVANTA_ROUTER=ON -DCORVANTA_BENCH=OFF -DCORVANTA_PCH=OFF

musl: musl-deps $(MUSL_BUILD)/build.ninja
	cmake --build $(MUSL_BUILD) -j $(JOBS)

# The whole suite against musl; the router tools and luci tiers belong to `make test`.
test-musl: musl test-deps
	$(if $(MUSL_QEMU),./scripts/setup-binfmt $(MUSL_QEMU))
	cd $(MUSL_BUILD) && ctest --output-on-failure -j $(JOBS) -LE '^(router_tools|luci|apps)$$'

# The router's own toolchain combination, GCC 12 + libstdc++ + musl 1.2.5,
# built by the script in GCC_MUSL_SRC (read-only, beside the clone, absent in
# a fresh clone) into GCC_MUSL_CACHE, once per machine and kept by `make
# clean`. The OpenWrt package's own CMake options (with its tests on) build
# into build-gcc-musl-<arch>/; ARCH=mips (ath79, under qemu-user) or x86_64
# (natively).
GCC_MUSL_SRC    ?= $(abspath $(CURDIR)/../shared/gcc-musl)
GCC_MUSL_CACHE  ?= /var/cache/corvanta/gcc-musl
GCC_MUSL_BUILD  := build-gcc-musl-$(ARCH)
GCC_MUSL_TRIPLET := $(if $(filter mips x86_64,$(ARCH)),$(ARCH)-linux-musl)
GCC_MUSL_DEPS   := gcc-12-source binutils-source libgmp-dev libmpfr-dev libmpc-dev flex bison \
                   make g++ linux-libc-dev linux-libc-dev-mips-cross libboost1.81-dev googletest \
                   cmake ninja-build ccache qemu-user qemu-user-binfmt binfmt-support
.PHONY: gcc-musl-deps gcc-musl-toolchain gcc-musl test-gcc-musl

gcc-musl-deps:
	@./scripts/install-deps $(GCC_MUSL_DEPS)

gcc-musl-toolchain: gcc-musl-deps
	@[ -n "$(GCC_MUSL_TRIPLET)" ] || { echo "ARCH must be mips or x86_64"; exit 2; }
	./scripts/gcc-musl-toolchain $(GCC_MUSL_SRC) $(GCC_MUSL_CACHE) $(GCC_MUSL_TRIPLET)

# Configured every time, so a change of the package's options reaches it.
gcc-musl: gcc-musl-toolchain
	GCC_MUSL_CACHE=$(GCC_MUSL_CACHE) OPENWRT_SRC=$(OPENWRT_SRC) \
	  ./scripts/gcc-musl-configure $(ARCH) $(GCC_MUSL_BUILD) host-run --tests
	cmake --build $(GCC_MUSL_BUILD) -j $(JOBS)

# The whole suite in the package's configuration; the router tools, luci and
# apps tiers belong to `make test`. Skipped, saying so, without the
# toolchain script.
ifneq ($(wildcard $(GCC_MUSL_SRC)/build.sh),)
test-gcc-musl: gcc-musl test-deps
	$(if $(filter mips,$(ARCH)),./scripts/setup-binfmt mips)
	cd $(GCC_MUSL_BUILD) && ctest --output-on-failure -j $(JOBS) -LE '^(router_tools|luci|apps)$$'
else
test-gcc-musl:
	@echo "gcc-musl tier: SKIPPED, no toolchain script in $(GCC_MUSL_SRC)"
endif

# The package build's flash cost for mips and its memory (natively, x86_64),
# each link choice, with the router's toolchain.
.PHONY: bench-package
bench-package:
	$(MAKE) gcc-musl-toolchain ARCH=mips
	$(MAKE) gcc-musl-toolchain ARCH=x86_64
	GCC_MUSL_CACHE=$(GCC_MUSL_CACHE) ./bench/size.sh mips
	GCC_MUSL_CACHE=$(GCC_MUSL_CACHE) ./bench/memory.sh

# The plain build's tests only, for quick rounds while developing.
test-fast: build test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(ROUTER_TOOLS_CTEST)
	$(ROUTER_TOOLS_NOTE)
	$(LUCI_NOTE)

# The luci tier alone, in the plain build.
.PHONY: test-luci
test-luci: build test-deps
	@test -x $(OPENWRT_WEB)/setup.sh || \
	  { echo "luci tier: no OpenWrt web stack in $(OPENWRT_WEB)"; exit 1; }
	cd $(BUILD) && ctest --output-on-failure -L luci

# The apps tier (ctest label apps, left out of the other test targets): each
# app of APPS_DEPS that is installed, behind the gateway; one that is not is
# skipped, and the list at the end says so (`make apps-deps` installs them).
.PHONY: apps-deps test-apps
apps-deps:
	@./scripts/install-deps $(APPS_DEPS)

test-apps: build test-deps
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^apps$$'
	@for p in $(APPS_DEPS); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | \
	  grep -q 'install ok installed' && echo "apps tier: $$p run" || \
	  echo "apps tier: $$p SKIPPED, not installed"; done

# The router tools tier alone, in both builds, and in the build that reads
# uci through libuci (its uci cases against the library).
test-router-tools: build build-asan test-deps
	@test -x $(OPENWRT_SRC)/build.sh || \
	  { echo "router tools tier: no OpenWrt tool sources in $(OPENWRT_SRC)"; exit 1; }
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L router_tools
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) -L router_tools
	$(ROUTER_TOOLS_UCI)

# The whole suite in the build that reads uci through libuci.
test-uci: build-uci
	cd $(UCI_BUILD) && ctest --output-on-failure -j $(JOBS) $(ROUTER_TOOLS_CTEST)

# The OpenWrt package's own configuration (its CMAKE_OPTIONS, read by
# scripts/package-cmake-options), tests and benchmarks on, in build-package/,
# with the whole suite: its session checks go over the bus socket, to the
# bus stand-in of the tests.
PACKAGE_BUILD ?= build-package
.PHONY: test-package
$(PACKAGE_BUILD)/build.ninja:
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja $$(./scripts/package-cmake-options --tests --bench) \
	  -DCORVANTA_OPENWRT_SRC=$(OPENWRT_SRC)

test-package: deps test-deps $(PACKAGE_BUILD)/build.ninja
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && ctest --output-on-failure -j $(JOBS) $(ROUTER_TOOLS_CTEST)
	$(ROUTER_TOOLS_NOTE)

demo: build
	./examples/demo.sh $(BUILD)/corvanta-app-entry

bench: build bench-deps
	./bench/run.sh $(BUILD)
	$(BUILD)/bench/registry_bench
	./bench/catalogue_instructions.sh $(BUILD)
	./bench/session_watch_instructions.sh $(BUILD)
	./bench/dispatch.sh $(BUILD)
	./bench/proxy.sh $(BUILD)
	./bench/static_memory.sh $(BUILD)
	./bench/retention.sh $(BUILD)
	./bench/instructions.sh $(BUILD)
	./bench/session.sh $(BUILD)
	$(MAKE) build-uci
	./bench/uci.sh $(BUILD) $(UCI_BUILD)

# The executable under PREFIX/bin and the gateway's registration directories
# under PREFIX/share (the program's defaults when PREFIX is /usr).
PREFIX  ?= /usr
DESTDIR ?=
.PHONY: install
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The release tarball the OpenWrt package builds from: the committed tree
# (HEAD) as dist/corvanta-app-entry-VERSION.tar.gz, the same bytes for the
# same commit, and its SHA-256 (the package's PKG_HASH). VERSION is the one
# in CMakeLists.txt; the package's PKG_VERSION must be the same.
VERSION := $(shell sed -n '/^project/{s/.* VERSION //;s/ .*//;p;}' CMakeLists.txt)
DIST    := dist/corvanta-app-entry-$(VERSION).tar.gz
.PHONY: dist
dist:
	@pkg=$$(sed -n 's/^PKG_VERSION:=//p' packaging/openwrt/corvanta-app-entry/Makefile); \
	  [ "$$pkg" = "$(VERSION)" ] || \
	  { echo "the package's PKG_VERSION $$pkg is not the project's $(VERSION)"; exit 1; }
	@git diff --quiet HEAD || echo "note: uncommitted changes are not in the tarball"
	mkdir -p dist
	git archive --format=tar --prefix=corvanta-app-entry-$(VERSION)/ HEAD | gzip -n -9 >$(DIST).tmp
	mv $(DIST).tmp $(DIST)
	@sha256sum $(DIST)

# Every C++ file the project keeps, as `.clang-format` lays it out.
FORMAT_FILES = git ls-files -- '*.cpp' '*.hpp' | grep -E '^(cmd|src|tests|bench|fuzz)/'

format:
	$(FORMAT_FILES) | xargs clang-format -i

# Fails, naming the files, when any of them is not laid out as `make format` would.
format-check: deps
	@$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD) $(UCI_BUILD) build-mips build-mipsel build-arm64 \
	  build-gcc-musl-mips build-gcc-musl-x86_64 build-size-mips build-memory-x86_64
