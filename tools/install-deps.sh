#!/usr/bin/env bash
# Installs the Debian packages that are missing for: build (the image), test (the host and
# end-to-end tests), run (booting the firmware), sign (make sign), secure (the firmware that
# enforces Secure Boot), stick (make stick and make verify: the disk image's tools and the screen
# check), report (the matrix report's browser check) or farm, farm-test (make farm, make
# farm-test). As root it installs them
# with apt-get; otherwise
# it prints the one command to run and fails.
set -euo pipefail

need=()
want() { # want COMMAND-OR-FILE PACKAGE
  if [[ $1 == /* ]]; then [[ -e $1 ]] || need+=("$2"); else command -v "$1" > /dev/null || need+=("$2"); fi
}

# Screens are compared with numpy and read and written with PIL: Debian's, for its own Python.
py_modules() {
  [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import numpy' 2> /dev/null || need+=(python3-numpy)
  [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import PIL' 2> /dev/null || need+=(python3-pil)
}

for purpose in "$@"; do
  case $purpose in
    build)
      want clang++ clang; want lld-link lld; want cmake cmake; want ninja ninja-build
      want python3 python3 ;; # sets the 32-bit ARM image's machine field after linking
    test)
      want llvm-objdump llvm; want /usr/bin/python3 python3; py_modules
      want /usr/include/gtest/gtest.h libgtest-dev; want /usr/src/googletest googletest
      compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a" > /dev/null ||
        need+=(libclang-rt-dev)
      # The unit tests also run as a 32-bit program.
      compgen -G "/usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.so" > /dev/null || need+=(g++-multilib)
      # The 32-bit ARM division helpers also run on a bare emulated processor.
      want qemu-system-arm qemu-system-arm ;;
    run-ia32)
      want /usr/bin/python3 python3; py_modules; want qemu-system-i386 qemu-system-x86
      want /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ovmf-ia32 ;;
    run-x64)
      want /usr/bin/python3 python3; py_modules; want qemu-system-x86_64 qemu-system-x86
      want /usr/share/OVMF/OVMF_CODE_4M.fd ovmf ;;
    run-aa64)
      want /usr/bin/python3 python3; py_modules; want qemu-system-aarch64 qemu-system-arm
      want /usr/share/AAVMF/AAVMF_CODE.fd qemu-efi-aarch64 ;;
    run-arm)
      want /usr/bin/python3 python3; py_modules; want qemu-system-arm qemu-system-arm
      want /usr/share/AAVMF/AAVMF32_CODE.fd qemu-efi-arm ;;
    sign)
      want python3 python3; want sbsign sbsigntool; want sbverify sbsigntool; want openssl openssl ;;
    stick)
      want /usr/bin/python3 python3; py_modules; want /usr/sbin/sfdisk fdisk; want /usr/sbin/mkfs.fat dosfstools
      want mcopy mtools ;;
    # The enforcing firmware: Debian's variable store with its test key comes with ovmf.
    secure-ia32)
      want /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ovmf-ia32
      want /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd ovmf ;;
    secure-x64)
      want /usr/share/OVMF/OVMF_CODE_4M.secboot.fd ovmf; want /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd ovmf ;;
    secure-aa64)
      want /usr/share/AAVMF/AAVMF_CODE.snakeoil.fd qemu-efi-aarch64
      want /usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key qemu-efi-aarch64 ;;
    # Debian builds no 32-bit ARM firmware that enforces Secure Boot.
    secure-arm) ;;
    # make farm writes YAML; make farm-test renders LAVA's device templates and runs lava-run
    # (lava-dispatcher brings lava-common, whose schema check the suite uses where it is found).
    farm)
      want /usr/bin/python3 python3
      /usr/bin/python3 -c 'import yaml' 2> /dev/null || need+=(python3-yaml) ;;
    farm-test)
      /usr/bin/python3 -c 'import jinja2' 2> /dev/null || need+=(python3-jinja2)
      want lava-run lava-dispatcher; want /usr/share/lava-common/lava-schema.py lava-common ;;
    report)
      want chromium chromium ;;
    *) echo "install-deps: unknown purpose '$purpose'" >&2; exit 2 ;;
  esac
done

((${#need[@]} == 0)) && exit 0
mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install ${need[*]}" >&2
  exit 1
fi
echo "Installing ${need[*]} ..." >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
