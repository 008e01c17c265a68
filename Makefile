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

# Debian's own Python: numpy and PIL exist only for it, whatever python3 comes first on PATH.
PYTHON := /usr/bin/python3

# DISPLAY= names a graphics device only when given on the command line: in the environment it is
# the X display, which make would otherwise hand on to QEMU's window overwritten by the device.
ifeq ($(origin DISPLAY),command line)
export SQUAREFILL_DISPLAY := $(DISPLAY)
X_DISPLAY := $(shell printenv DISPLAY)
override DISPLAY := $(if $(filter-out $(SQUAREFILL_DISPLAY),$(X_DISPLAY)),$(X_DISPLAY))
endif
# FIRMWARE= and VARS= reach the tools through the environment only, never through a shell line.
export FIRMWARE VARS

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 6

.PHONY: help image test host fuzz run matrix bench sign stick verify deps-build deps-test deps-sign \
  deps-stick format clean farm farm-test

help:
	@echo "make run      boot the firmware under QEMU and run SquareFill in its UEFI Shell"
	@echo "make test     build everything and run the host and end-to-end tests"
	@echo "make matrix   every target x graphics device x a few modes, with build/matrix/report.html"
	@echo "make sign     sign the images for Secure Boot (KEY=... CERT=...; without KEY a throwaway pair)"
	@echo "make stick    build/stick/SquareFill.img, a USB stick that proves any UEFI machine"
	@echo "              (MODES=current|all|1024x768,640x480  WAIT=60  KEY=... CERT=... to sign)"
	@echo "make verify   re-check saved screens: SCREEN=FILE.bmp|png [TEXT=100x31], STICK=IMAGE or"
	@echo "              RESULTS=FOLDER (a mounted stick's SquareFill/results); report in build/verify/"
	@echo "make fuzz     every fuzz target for FUZZ_SECONDS (default 60) each: executions and findings"
	@echo "make farm     LAVA jobs that boot the stick (STICK_URL=, BOARD_DEVICE_TYPE=): build/farm/"
	@echo "make farm-test  run each target's job with LAVA's dispatcher here (root; installs it)"
	@echo "make image | host | bench | format | clean"
	@echo
	@echo "options of run (and matrix): ARCH=ia32|x64|aa64|arm  MODE=WxH  DISPLAY=device  GOP=none  WINDOW=1"
	@echo "  SECUREBOOT=1  the enforcing firmware's verdict on the signed image"
	@echo "  STICK=1       boot make stick's image as a USB stick instead, print and verify its results"
	@echo "  FIRMWARE=CODE.fd [VARS=VARS.fd]  your own firmware build, on ARCH's QEMU machine"
	@echo
	@$(PYTHON) tools/run.py --list-displays

deps-build:
	@tools/install-deps.sh build

deps-test:
	@tools/install-deps.sh build test sign stick report $(ARCHES:%=run-%) $(ARCHES:%=secure-%)

deps-stick:
	@tools/install-deps.sh stick

image: deps-build $(ARCHES:%=$(BUILD)/%/build.ninja)
	@for arch in $(ARCHES); do cmake --build $(BUILD)/$$arch || exit 1; done

$(BUILD)/%/build.ninja:
	cmake -S . -B $(BUILD)/$* -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/efi-toolchain.cmake \
	  -DEFI_ARCH=$* > /dev/null

$(BUILD)/host/build.ninja:
	CXX=$(HOST_CXX) cmake -S . -B $(BUILD)/host -G Ninja -DPython3_EXECUTABLE=$(PYTHON) > /dev/null

host: deps-test $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host

# Every fuzz target for FUZZ_SECONDS each (FUZZ_JOBS at once): executions and findings.
fuzz: host
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run.sh $(BUILD)/host $(BUILD)/fuzz

# STICK=1: make stick's image booted as a USB stick (a copy, build/run/SquareFill.img), its
# results printed and verified; with SECUREBOOT=1 and no KEY, a stick signed with the test key.
ifeq ($(STICK),1)
run: $(if $(and $(SECURE),$(if $(KEY),,1)),image deps-sign,stick)
	@tools/install-deps.sh stick run-$(ARCH) $(if $(SECURE),secure-$(ARCH))
	@$(PYTHON) tools/run_stick.py --arch $(ARCH) --mode "$(MODE)" --window $(WINDOW) \
	  --build $(BUILD) --out $(BUILD)/run --image $(BUILD)/stick/SquareFill.img \
	  $(if $(SECURE),--secureboot $(if $(KEY),,--test-sign))
else
# SECUREBOOT=1: the image signed by make sign with KEY; without KEY, signed for this run only with
# the test key that Debian's test firmware trusts.
run: image $(if $(SECURE),$(if $(KEY),sign,deps-sign))
	@tools/install-deps.sh run-$(ARCH) $(if $(SECURE),secure-$(ARCH))
	@$(PYTHON) tools/run.py --arch $(ARCH) --mode "$(MODE)" --gop $(GOP) --window $(WINDOW) \
	  --out $(BUILD)/run --helper $(BUILD)/$(ARCH)/helpers/TestHelper.efi \
	  $(if $(SECURE),--secureboot $(if $(KEY),--image $(BUILD)/$(ARCH)/SquareFill.signed.efi,\
	  --test-sign --image $(BUILD)/$(ARCH)/SquareFill.efi),--image $(BUILD)/$(ARCH)/SquareFill.efi)
endif

deps-sign:
	@tools/install-deps.sh sign

# Signs each image into build/ARCH/SquareFill.signed.efi (KEY, CERT; without KEY a throwaway
# test pair in build/keys/).
sign: image deps-sign
	@$(PYTHON) tools/sign.py --keys-dir $(BUILD)/keys $(ARCHES:%=$(BUILD)/%/SquareFill.efi)

# make stick's settings, and make verify's files: through the environment, never a shell line.
MODES ?= current
WAIT ?= 60
export MODES WAIT SCREEN STICK RESULTS TEXT

# build/stick/SquareFill.img: the loaders, every target's images, settings.txt and README.txt.
# The settings and the key are checked before anything is built or written.
stick: deps-stick $(if $(KEY),deps-sign)
	@$(PYTHON) tools/stick.py --check
	@$(MAKE) --no-print-directory image
	@$(PYTHON) tools/stick.py --build $(BUILD) --out $(BUILD)/stick/SquareFill.img

# Re-checks SCREEN=, or every saved screen of STICK= or RESULTS=; the report in build/verify/.
verify: deps-stick
	@$(PYTHON) tools/verify.py --out $(BUILD)/verify

# Every target (or ARCH= with FIRMWARE=) x every device its firmware drives x a few modes.
matrix: image
	@tools/install-deps.sh report $(if $(FIRMWARE),run-$(ARCH),$(ARCHES:%=run-%))
	@$(PYTHON) tools/matrix.py --build $(BUILD) --jobs $(JOBS) --out $(BUILD)/matrix \
	  $(if $(FIRMWARE),--arch $(ARCH))

# A benchmark, not a test: launch time on the real firmware, image size, clean build time, and
# make test from a clean clone of HEAD on two cores.
BENCH_CORES ?= 0,1
bench: image
	@for arch in $(ARCHES); do tools/install-deps.sh run-$$arch && \
	  $(PYTHON) tools/bench.py --arch $$arch --image $(BUILD)/$$arch/SquareFill.efi || exit 1; done
	@$(PYTHON) tools/bench.py --suite $(BENCH_CORES)

# The boots start as soon as the images exist, beside the host build (tools/test.sh).
test: deps-test
	@$(MAKE) --no-print-directory -j $(JOBS) image $(BUILD)/host/build.ninja
	@tools/test.sh $(BUILD) $(JOBS)

# Board farms (docs/farms.md). The stick's URL and the board's device type reach the tools through
# the environment only; STICK_IMAGE is the built stick (its checksum goes into the jobs).
STICK_IMAGE ?= $(BUILD)/stick/SquareFill.img
export STICK_URL BOARD_DEVICE_TYPE STICK_IMAGE
farm:
	@tools/install-deps.sh farm
	@$(PYTHON) tools/lavajob.py --out $(BUILD)/farm

# Not part of make test: it needs root, and installing lava-dispatcher upgrades system packages.
farm-test:
	@$(PYTHON) tools/farmtest.py --out $(BUILD)/farm-test --jobs $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
