# Front end for the CMake builds: the images (cross-compiled with clang and lld-link) and the
# host tests.
BUILD := build
ARCHES := ia32 x64
ARCH ?= ia32
MODE ?=
GOP ?= yes
WINDOW ?= 0
HOST_CXX ?= clang++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: image test host run bench deps-build deps-test format clean

deps-build:
	@tools/install-deps.sh build

deps-test:
	@tools/install-deps.sh build test $(ARCHES:%=run-%)

image: deps-build $(ARCHES:%=$(BUILD)/%/build.ninja)
	@for arch in $(ARCHES); do cmake --build $(BUILD)/$$arch || exit 1; done

$(BUILD)/%/build.ninja:
	cmake -S . -B $(BUILD)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/efi-toolchain.cmake \
	  -DEFI_ARCH=$* > /dev/null

$(BUILD)/host/build.ninja:
	CXX=$(HOST_CXX) cmake -S . -B $(BUILD)/host -G Ninja > /dev/null

host: deps-test $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host

run: image
	@tools/install-deps.sh run-$(ARCH)
	@python3 tools/run.py --arch $(ARCH) --image $(BUILD)/$(ARCH)/SquareFill.efi \
	  --helper $(BUILD)/$(ARCH)/helpers/TestHelper.efi --mode "$(MODE)" --gop $(GOP) \
	  --window $(WINDOW) --out $(BUILD)/run

# A benchmark, not a test: launch time on the real firmware, image size, clean build time, and
# make test from a clean clone of HEAD on two cores.
BENCH_CORES ?= 0,1
bench: image
	@for arch in $(ARCHES); do tools/install-deps.sh run-$$arch && \
	  python3 tools/bench.py --arch $$arch --image $(BUILD)/$$arch/SquareFill.efi || exit 1; done
	@python3 tools/bench.py --suite $(BENCH_CORES)

# The boots start as soon as the images exist, beside the host build (tools/test.sh).
test: deps-test image $(BUILD)/host/build.ninja
	@tools/test.sh $(BUILD) $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
