# Front end for the CMake builds: the images (cross-compiled with clang and lld-link) and the
# host tests.
BUILD := build
ARCHES := ia32
HOST_CXX ?= clang++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: image test host run bench format clean

image: $(ARCHES:%=$(BUILD)/%/build.ninja)
	@for arch in $(ARCHES); do cmake --build $(BUILD)/$$arch || exit 1; done

$(BUILD)/%/build.ninja:
	cmake -S . -B $(BUILD)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/efi-toolchain.cmake \
	  -DEFI_ARCH=$* > /dev/null

$(BUILD)/host/build.ninja:
	CXX=$(HOST_CXX) cmake -S . -B $(BUILD)/host -G Ninja > /dev/null

host: $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host

test: image host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
