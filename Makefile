# Front end for the CMake builds: the images (cross-compiled with clang and lld-link) and the
# host tests.
BUILD := build
ARCHES := ia32 x64 aa64 arm
ARCH ?= ia32
MODE ?=
GOP ?= yes
WINDOW ?= 0
HOST_CXX ?= clang++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make sign: the user's key, its certificate and a file with the key's passphrase. tools/sign.py
# reads them from the environment, so no shell ever parses them.
KEY ?=
CERT ?=
KEY_PASSWORD_FILE ?=
export KEY CERT KEY_PASSWORD_FILE
SECUREBOOT ?= 0
SECURE := $(filter 1,$(SECUREBOOT))

.PHONY: image test host run bench sign deps-build deps-test deps-sign format clean

deps-build:
	@tools/install-deps.sh build

deps-test:
	@tools/install-deps.sh build test sign $(ARCHES:%=run-%) $(ARCHES:%=secure-%)

image: deps-build $(ARCHES:%=$(BUILD)/%/build.ninja)
	@for arch in $(ARCHES); do cmake --build $(BUILD)/$$arch || exit 1; done

$(BUILD)/%/build.ninja:
	cmake -S . -B $(BUILD)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/efi-toolchain.cmake \
	  -DEFI_ARCH=$* > /dev/null

$(BUILD)/host/build.ninja:
	CXX=$(HOST_CXX) cmake -S . -B $(BUILD)/host -G Ninja > /dev/null

host: deps-test $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host

# SECUREBOOT=1: the image signed by make sign with KEY; without KEY, signed for this run only with
# the test key that Debian's test firmware trusts.
run: image $(if $(SECURE),$(if $(KEY),sign,deps-sign))
	@tools/install-deps.sh run-$(ARCH) $(if $(SECURE),secure-$(ARCH))
	@python3 tools/run.py --arch $(ARCH) --mode "$(MODE)" --gop $(GOP) --window $(WINDOW) \
	  --out $(BUILD)/run $(if $(SECURE),--secureboot $(if $(KEY),\
	  --image $(BUILD)/$(ARCH)/SquareFill.signed.efi,--test-sign --image $(BUILD)/$(ARCH)/SquareFill.efi),\
	  --image $(BUILD)/$(ARCH)/SquareFill.efi)

deps-sign:
	@tools/install-deps.sh sign

# Signs each image into build/ARCH/SquareFill.signed.efi (KEY, CERT; without KEY a throwaway
# test pair in build/keys/).
sign: image deps-sign
	@python3 tools/sign.py --keys-dir $(BUILD)/keys $(ARCHES:%=$(BUILD)/%/SquareFill.efi)

# A benchmark, not a test: launch time on the real firmware, image size, clean build time.
bench: image
	@for arch in $(ARCHES); do tools/install-deps.sh run-$$arch && \
	  python3 tools/bench.py --arch $$arch --image $(BUILD)/$$arch/SquareFill.efi || exit 1; done

test: deps-test image host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
