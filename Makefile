# Front end for the CMake builds: the images (cross-compiled with clang and lld-link) and the
# host tests.
BUILD := build
# Debian's own Python: numpy and PIL exist only for it, whatever python3 comes first on PATH.
PYTHON := /usr/bin/python3
ifeq ($(wildcard $(PYTHON)),)
$(error $(PYTHON) is missing: install Debian's python3 (apt-get install python3), or run tools/install-deps.sh build)
endif
# A command of the tools' package: $(TOOL).run is tools/squarefill/cmd/run.py.
TOOL := PYTHONPATH='$(subst ','\'',$(CURDIR))/tools' $(PYTHON) -m squarefill.cmd
# The targets and the default one: the target table's (tools/squarefill/targets.py).
TARGET_FACTS := $(shell $(PYTHON) tools/facts.py make)
ARCHES := $(filter-out default=%,$(TARGET_FACTS))
DEFAULT_ARCH := $(patsubst default=%,%,$(filter default=%,$(TARGET_FACTS)))

# The options, checked by tools/squarefill/options.py before anything is built or booted: each one the user
# gave as one NAME=VALUE argument (env:NAME=VALUE from the environment, where one the goal takes
# no notice of is no mistake), single-quoted for the shell.
OPTIONS := ARCH MODE DISPLAY GOP WINDOW SECUREBOOT FIRMWARE VARS JOBS FUZZ_SECONDS FUZZ_JOBS \
  BENCH_CORES KEY CERT KEY_PASSWORD_FILE STICK STICK_IMAGE STICK_URL BOARD_DEVICE_TYPE SCREEN \
  RESULTS TEXT MODES WAIT IDENTITY DRIVER CONFORM QEMU
# DISPLAY= names a graphics device only when given on the command line: in the environment it is
# the X display, which make would otherwise hand on to QEMU's window overwritten by the device.
given = $(if $(filter DISPLAY,$1),$(filter command line,$(origin $1)),$(filter command line environment environment override override,$(origin $1)))
quote = '$(subst ','\'',$1)'
from_environment = $(if $(filter environment%,$(origin $1)),env:)
# Every other variable set on the command line (mode=800x600 for MODE=, say): the check judges
# them, not make's own; the environment's are none of its business.
command_line_others = $(foreach name,$(.VARIABLES),$(if $(filter command line,$(origin $(name))),$(if $(filter $(OPTIONS),$(name)),,$(name))))
CHECKED_GOALS := image run matrix test fuzz bench sign stick verify farm farm-test conform
ifneq ($(filter $(CHECKED_GOALS),$(MAKECMDGOALS)),)
OPTION_PROBLEM := $(shell $(TOOL).check_options $(filter $(CHECKED_GOALS),$(MAKECMDGOALS)) \
  $(foreach option,$(OPTIONS),$(if $(call given,$(option)),$(call quote,$(call from_environment,$(option))$(option)=$($(option))))) \
  $(foreach name,$(command_line_others),$(call quote,other:$(name)=$(value $(name)))))
ifneq ($(OPTION_PROBLEM),)
$(error $(OPTION_PROBLEM))
endif
endif

ARCH ?= $(DEFAULT_ARCH)
MODE ?=
GOP ?= yes
WINDOW ?= 0
HOST_CXX ?= clang++
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# make sign: the user's key, its certificate and a file with the key's passphrase. tools/squarefill/sign.py
# reads them from the environment, so no shell ever parses them.
KEY ?=
CERT ?=
KEY_PASSWORD_FILE ?=
export KEY CERT KEY_PASSWORD_FILE
SECUREBOOT ?= 0
SECURE := $(filter 1,$(SECUREBOOT))

ifeq ($(origin DISPLAY),command line)
export SQUAREFILL_DISPLAY := $(DISPLAY)
X_DISPLAY := $(shell printenv DISPLAY)
override DISPLAY := $(if $(filter-out $(SQUAREFILL_DISPLAY),$(X_DISPLAY)),$(X_DISPLAY))
endif
# FIRMWARE= and VARS= reach the tools through the environment only, never through a shell line.
# So does QEMU= (7.2 or 10: tools/squarefill/firmware/qemu.py), down to every boot of make test.
export FIRMWARE VARS QEMU
# Firmware and QEMU of another Debian release, fetched once into the user's cache, which all their
# clones share and make clean leaves (tools/squarefill/firmware/fetch.py; a private one: set it).
export SQUAREFILL_FIRMWARE_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/squarefill/firmware
# make stick's settings and make verify's files: through the environment too.
# No defaults here (tools/squarefill/stick/build.py has them: MODES=current, WAIT=60): a default exported would
# reach a make run inside as an option given.
export MODES WAIT IDENTITY SCREEN STICK RESULTS TEXT
# The driver under test (make run, make conform, make stick) and the stick's conformance checks:
# through the environment too.
export DRIVER CONFORM

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 6
# make bench times make test on these cores; empty: two of the cores make may run on.
BENCH_CORES ?=

.PHONY: help image test-builds test host fuzz run matrix bench sign stick dist dist-check verify deps-build deps-test deps-sign \
  deps-stick format clean farm farm-test conform

help:
	@echo "make run      boot the firmware under QEMU and run SquareFill in its UEFI Shell"
	@echo "make test     build everything and run the host and end-to-end tests"
	@echo "make matrix   every target x graphics device x a few modes, with build/matrix/report.html"
	@echo "make conform  SquareConform's graphics output checks in the firmware's shell (ARCH= FIRMWARE="
	@echo "              DISPLAY= MODE= or MODES=all, DRIVER=driver.efi loaded first): build/conform/"
	@echo "make sign     sign the images for Secure Boot (KEY=... CERT=...; without KEY a throwaway pair)"
	@echo "make stick    build/stick/SquareFill.img, a USB stick that proves any UEFI machine"
	@echo "make dist     build/dist/squarefill-VERSION/ and its .tar.xz: images, stick, README, SHA256SUMS"
	@echo "make dist-check RELEASE=PATH  rebuild a downloaded release (folder or .tar.xz) from its commit, compare every file"
	@echo "make verify   re-check saved screens (SCREEN=, STICK= or RESULTS=); report in build/verify/"
	@echo "make fuzz     every fuzz target for FUZZ_SECONDS each: executions and findings"
	@echo "make bench    launch time, image sizes, build time, SquareCheck's check time, and make test's time on BENCH_CORES"
	@echo "make farm     LAVA jobs that boot the stick: build/farm/"
	@echo "make farm-test  run each target's job with LAVA's dispatcher here (root; installs it)"
	@echo "make image | host | format | clean"
	@echo
	@echo "options of run:"
	@echo "  ARCH=$(subst $() ,|,$(ARCHES))  the target (default $(DEFAULT_ARCH))"
	@echo "  MODE=WxH  the graphics mode (each side 101 to 8192); DISPLAY=device (below); GOP=none  no graphics"
	@echo "  WINDOW=1  QEMU's window (needs qemu-system-gui and a display)"
	@echo "  SECUREBOOT=1  the enforcing firmware's verdict on the signed image (KEY= CERT= as for sign)"
	@echo "  QEMU=7.2|10  the QEMU it boots on (7.2: Debian 12's, installed, the default; 10: Debian 13's,"
	@echo "            fetched into $(SQUAREFILL_FIRMWARE_CACHE)/ and never installed); make matrix and make test take it too"
	@echo "  FIRMWARE=edk2|edk2-2025  an EDK2 build by name (edk2: Debian 12's, the default; edk2-2025: Debian 13's, fetched)"
	@echo "  FIRMWARE=edk2-2025-strictnx  the stick on Debian 13's EDK2 that enforces no-execute on data (ia32, x64, aa64; as STICK=1)"
	@echo "  FIRMWARE=CODE.fd [VARS=VARS.fd]  your own firmware build, on ARCH's QEMU machine"
	@echo "  FIRMWARE=u-boot|u-boot-2025|u-boot.bin  the stick on U-Boot for ARCH (as STICK=1)"
	@echo "  FIRMWARE=rpi3 ARCH=aa64  the stick as the SD card of a Raspberry Pi 3 on its U-Boot (as STICK=1)"
	@echo "  STICK=1   boot a stick made for the run as a USB stick (ARCH= MODE= DISPLAY= WINDOW="
	@echo "            SECUREBOOT= MODES= KEY= FIRMWARE=NAME: edk2-2025's build without a shell), print its"
	@echo "            results and verify them"
	@echo "options of stick: MODES=current|all|1024x768,640x480  WAIT=60 (seconds; 0: power off at once)"
	@echo "  IDENTITY=basic|full  full: the machines' serial numbers and UUID in results.json too"
	@echo "  KEY= CERT= KEY_PASSWORD_FILE=  every image signed and verified, as by make sign"
	@echo "  CONFORM=1  SquareConform's checks on each machine after the picture runs (conformance.json)"
	@echo "  DRIVER=driver.efi  loaded and started by SquareBoot first, on the machines of its target"
	@echo "            (also on make run STICK=1, with CONFORM=1)"
	@echo "options of verify: SCREEN=FILE (BMP or PNG; TEXT=100x31 the console's size), STICK=IMAGE"
	@echo "  (or the stick's device) or RESULTS=FOLDER (a mounted stick's SquareFill/results)"
	@echo "options of matrix: ARCH= (one target; default all) FIRMWARE=NAME (one build; default every build by name)"
	@echo "  or FIRMWARE=PATH VARS= (one target) JOBS=N runs at once"
	@echo "options of test: JOBS=N  build jobs and CTest jobs (default: the number of processors)"
	@echo "options of sign: KEY=key.pem CERT=cert.pem KEY_PASSWORD_FILE=file (its passphrase, first line)"
	@echo "options of farm: STICK_URL=URL (default file:// of STICK_IMAGE)  STICK_IMAGE=IMAGE (its checksum)  BOARD_DEVICE_TYPE=type"
	@echo "options of farm-test: STICK_IMAGE=IMAGE (default build/stick/SquareFill.img)  JOBS=N jobs at once"
	@echo "options of fuzz: FUZZ_SECONDS=N seconds per fuzz target (default 60)  FUZZ_JOBS=N at once (default 6)"
	@echo "options of bench: BENCH_CORES=0,1  the cores make test is timed on (default: two of those make may use)"
	@echo "also: HOST_CXX=clang++  the host tests' compiler (the fuzz targets need clang)"
	@echo
	@$(TOOL).run --list-displays

deps-build:
	@tools/install-deps.sh build

deps-test:
	@tools/install-deps.sh build test sign stick report $(ARCHES:%=run-%) $(ARCHES:%=secure-%) \
	  builds

deps-stick:
	@tools/install-deps.sh stick

# Quiet: SquareBoot's commit is looked at on every build, which would print a line per target for
# nothing; a failing step still prints its command and output. The targets build at once, each
# with its share of ninja's usual JOBS + 2 jobs: one after another, each build's last steps (its
# links) leave cores idle; all at once with ninja's usual jobs each, the compilers crowd out each
# other (a tenth more processor time on two cores).
build_images = share=$$(( ($(JOBS) + 2 + $(words $(ARCHES)) - 1) / $(words $(ARCHES)) )); \
  builds=; for arch in $(ARCHES); do cmake --build $(BUILD)/$$arch -- --quiet -j $$share & \
  builds="$$builds $$!"; done; failed=0; for build in $$builds; do wait $$build || failed=1; done; \
  exit $$failed
image: deps-build $(ARCHES:%=$(BUILD)/%/build.ninja)
	@$(build_images)

# make test's builds before its boots, configured at once: not the goal image, whose options
# check would judge again what make test hands on (QEMU=, say), and refuse it.
test-builds: $(ARCHES:%=$(BUILD)/%/build.ninja) $(BUILD)/host/build.ninja
	@$(build_images)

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

# STICK=1: a stick of its own, build/run/SquareFill.img (MODES=, wait 0, signed with KEY), booted
# as a USB stick, its results printed and verified; with SECUREBOOT=1 and no KEY, signed with the
# test key. make stick's image stays as it was made.
# FIRMWARE=u-boot (a named build of a family without a UEFI Shell, or a file of one): the stick
# runs there as with STICK=1, its build's packages installed (or fetched, for another release).
STICK_FIRMWARE := $(if $(and $(FIRMWARE),$(filter run,$(MAKECMDGOALS))),$(shell $(PYTHON) \
  tools/facts.py stick-firmware $(call quote,$(ARCH)) $(call quote,$(FIRMWARE))))
ifneq ($(filter 1,$(STICK))$(STICK_FIRMWARE),)
run: image deps-stick $(if $(or $(SECURE),$(KEY)),deps-sign)
	@tools/install-deps.sh stick run-$(ARCH) $(if $(SECURE),secure-$(ARCH)) \
	  $(if $(STICK_FIRMWARE),$(filter $(FIRMWARE)-$(ARCH),$(shell $(PYTHON) tools/facts.py purposes)))
	@$(TOOL).run_stick --arch $(ARCH) --mode "$(MODE)" --window $(WINDOW) \
	  --build $(BUILD) --out $(BUILD)/run \
	  $(if $(SECURE),--secureboot $(if $(KEY),,--test-sign))
else
# SECUREBOOT=1: the image signed by make sign with KEY; without KEY, signed for this run only with
# the test key that Debian's test firmware trusts.
run: image $(if $(SECURE),$(if $(KEY),sign,deps-sign))
	@tools/install-deps.sh run-$(ARCH) $(if $(SECURE),secure-$(ARCH))
	@$(TOOL).run --arch $(ARCH) --mode "$(MODE)" --gop $(GOP) --window $(WINDOW) \
	  --out $(BUILD)/run --helper $(BUILD)/$(ARCH)/helpers/TestHelper.efi \
	  $(if $(SECURE),--secureboot $(if $(KEY),--image $(BUILD)/$(ARCH)/SquareFill.signed.efi,\
	  --test-sign --image $(BUILD)/$(ARCH)/SquareFill.efi),--image $(BUILD)/$(ARCH)/SquareFill.efi)
endif

deps-sign:
	@tools/install-deps.sh sign

# SquareConform in the firmware's UEFI Shell, after DRIVER= when given. The command's status is 0
# (every check passed), 1 (the firmware does not conform) or 2 (the checks could not run); make's
# own is 2 for both failures, so the last line gives the command's.
# FIRMWARE= of a family without a shell (u-boot, rpi3): the checks run from a stick of the run's
# own, after SquareBoot's picture run, with the build's packages installed.
CONFORM_FIRMWARE := $(if $(and $(FIRMWARE),$(filter conform,$(MAKECMDGOALS))),$(shell $(PYTHON) \
  tools/facts.py stick-firmware $(call quote,$(ARCH)) $(call quote,$(FIRMWARE))))
conform: image deps-stick
	@tools/install-deps.sh stick run-$(ARCH) \
	  $(if $(CONFORM_FIRMWARE),$(filter $(FIRMWARE)-$(ARCH),$(shell $(PYTHON) tools/facts.py purposes)))
	@$(TOOL).conform --arch $(ARCH) --mode "$(MODE)" --image $(BUILD)/$(ARCH)/SquareConform.efi \
	  --build $(BUILD) --out $(BUILD)/conform || { status=$$?; echo "make conform: the check exited $$status (1: the" \
	  "firmware does not conform; 2: the checks could not run); make exits 2 for both" >&2; \
	  exit $$status; }

# Signs each image into build/ARCH/SquareFill.signed.efi (KEY, CERT; without KEY a throwaway
# test pair in build/keys/).
sign: image deps-sign
	@$(TOOL).sign --keys-dir $(BUILD)/keys $(ARCHES:%=$(BUILD)/%/SquareFill.efi)

# build/stick/SquareFill.img: the loaders, every target's images, settings.txt and README.txt
# (MODES, WAIT and the key checked first, by tools/squarefill/options.py).
stick: deps-stick $(if $(KEY),deps-sign) image
	@$(TOOL).stick --build $(BUILD) --out $(BUILD)/stick/SquareFill.img

# The download: every target's images, the stick's image (xz), README.txt and SHA256SUMS in
# build/dist/squarefill-VERSION/, and its .tar.xz; the same bytes for the same commit.
dist: deps-stick image
	@$(TOOL).dist --build $(BUILD) --out $(BUILD)/dist --source $(call quote,$(CURDIR))

# RELEASE= (a downloaded release's folder or .tar.xz) rebuilt from this clone, at its commit, and
# compared file by file; through the environment, never a shell line.
export RELEASE
dist-check: deps-stick image
	@$(TOOL).dist --check --build $(BUILD) --out $(BUILD)/dist --source $(CURDIR)

# Re-checks SCREEN=, or every saved screen of STICK= or RESULTS=; the report in build/verify/.
# make's own status is 2 for any failed command: the last line gives the check's own.
verify: deps-stick
	@$(TOOL).verify --out $(BUILD)/verify || { status=$$?; echo "make verify: the check exited" \
	  "$$status (1: a run is not exact; 2: the results cannot be judged); make exits 2 for both" >&2; \
	  exit $$status; }

# Every firmware build by name (or FIRMWARE=) x every target it has (or ARCH=; FIRMWARE=PATH is for
# one, the default target without ARCH=) x every device its firmware drives x a few modes.
MATRIX_ONE := $(call given,ARCH)
MATRIX_ARCHES := $(if $(MATRIX_ONE),$(ARCH),$(ARCHES))
matrix: image deps-stick
	@tools/install-deps.sh report $(MATRIX_ARCHES:%=run-%) builds
	@$(TOOL).matrix --build $(BUILD) --jobs $(JOBS) --out $(BUILD)/matrix \
	  $(if $(MATRIX_ONE),--arch $(ARCH))

# A benchmark, not a test: launch time on the real firmware, image size, clean build time,
# SquareCheck's check time, the same bytes from two clean clones, and make test from a clean clone
# of HEAD on BENCH_CORES.
bench: image
	@for arch in $(ARCHES); do tools/install-deps.sh run-$$arch && \
	  $(TOOL).bench --arch $$arch --image $(BUILD)/$$arch/SquareFill.efi \
	  --check $(BUILD)/$$arch/SquareCheck.efi || exit 1; done
	@$(TOOL).bench --same-bytes
	@$(TOOL).bench --out $(BUILD)/bench --suite $(BENCH_CORES)

# The boots start as soon as the images exist, beside the host build (tools/test.sh).
test: deps-test
	@$(MAKE) --no-print-directory -j $(JOBS) test-builds
	@tools/test.sh $(BUILD) $(JOBS)

# Board farms (docs/farms.md). The stick's URL and the board's device type reach the tools through
# the environment only; STICK_IMAGE is the built stick (its checksum goes into the jobs; the
# tools' default is build/stick/SquareFill.img, so that none is exported to a make inside).
export STICK_URL BOARD_DEVICE_TYPE STICK_IMAGE
farm:
	@tools/install-deps.sh farm
	@$(TOOL).farm --out $(BUILD)/farm

# Not part of make test: it needs root, and installing lava-dispatcher upgrades system packages.
farm-test:
	@$(TOOL).farm_test --out $(BUILD)/farm-test --jobs $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
