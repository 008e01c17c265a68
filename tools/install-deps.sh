#!/usr/bin/env bash
# Installs the Debian packages that are missing for: build (the images), test (the host and
# end-to-end tests), sign (make sign), stick (make stick and make verify), report (the matrix
# report's browser check), farm and farm-test (make farm, make farm-test), run-TARGET (booting
# the firmware), secure-TARGET (the firmware that enforces Secure Boot), BUILD-TARGET and builds
# (FIRMWARE=BUILD's named builds: u-boot-x64, every one), or all of them.
# Which package provides what is tools/squarefill/firmware/debian.py's table (from the target rows), read
# with Debian's Python, which is therefore installed first. As root it installs them with
# apt-get; otherwise it prints the one command to run and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

install() { # install PACKAGE...
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install $*" >&2
    exit 1
  fi
  echo "Installing $* ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$@" > /dev/null
}

[[ -x /usr/bin/python3 ]] || install python3
missing=$(/usr/bin/python3 "$here/facts.py" missing "$@") || exit 2
[[ -z $missing ]] && exit 0
mapfile -t need <<< "$missing"
install "${need[@]}"
