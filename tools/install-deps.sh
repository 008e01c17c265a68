#!/usr/bin/env bash
# Installs the Debian packages that are missing for: build (the image), test (the host and
# end-to-end tests), run (booting the firmware) or report (the matrix report's browser check). As root it installs them with apt-get; otherwise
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
      want clang++ clang; want lld-link lld; want cmake cmake; want ninja ninja-build ;;
    test)
      want llvm-objdump llvm; want /usr/bin/python3 python3; py_modules
      want /usr/include/gtest/gtest.h libgtest-dev; want /usr/src/googletest googletest
      compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.asan-x86_64.a" > /dev/null ||
        need+=(libclang-rt-dev)
      # The unit tests also run as a 32-bit program.
      compgen -G "/usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.so" > /dev/null || need+=(g++-multilib) ;;
    run-ia32)
      want /usr/bin/python3 python3; py_modules; want qemu-system-i386 qemu-system-x86
      want /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ovmf-ia32 ;;
    run-x64)
      want /usr/bin/python3 python3; py_modules; want qemu-system-x86_64 qemu-system-x86
      want /usr/share/OVMF/OVMF_CODE_4M.fd ovmf ;;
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
