#!/usr/bin/env bash
# make test, once the images are built and the host tree configured: the boots need nothing but
# the images, so their tests start at once, beside the host build; the host tests follow that
# build. Each half has its own CTest run over the one host tree; the last line adds them up.
#   tools/test.sh BUILD_DIR JOBS [E2E_JOBS]
# A boot needs a core, but a launch's pauses only need time (they busy-wait on the firmware's
# timer, and the tests hold QEMU to a slice of a core meanwhile): so more boots run at once than
# there are cores, two per core unless E2E_JOBS says otherwise (three starve the host build).
set -uo pipefail
# The tests run make themselves: make test's own command line (JOBS=6, which make hands its
# children in MAKEFLAGS) would reach those makes as options given to them.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
tools=$(cd "$(dirname "$0")" && pwd)
cd "$1/host"
rm -rf host-junit.xml e2e-junit.xml gtest
jobs=$2
e2e_jobs=${3:-$((2 * jobs))}

# CTest reads the list of boots as last configured; the build beside it would bring a changed
# list (a new case or target row) only after CTest had run the old one, and report no failure.
if ! cmake --build . --target build.ninja > configure.log 2>&1; then
  cat configure.log
  exit 1
fi
# The tests' temporary files go into a folder of the run's own, removed however the run ends;
# whatever a test leaves there is named at the end, a failure. Only the variable stores' cache
# (boot.formatted_store) is meant to outlive a run: it is the user's, linked in.
outer=${TMPDIR:-/tmp}
stores=squarefill-stores-$(id -u)
mkdir -p "$outer/$stores"
temporary=$(mktemp -d "$outer/squarefill-test-XXXXXX") || exit 1
ln -s "$outer/$stores" "$temporary/$stores"
export TMPDIR=$temporary

# Each half runs as a process group of its own, so that a stopped run (SIGTERM from make or CI,
# Ctrl-C) stops every test and boot it started, and its folder goes only once they have ended.
halves=()
start_half() {
  set -m
  "$@" &
  set +m
  halves+=("$!")
}
stopped() {
  trap '' TERM INT HUP
  local half
  for half in "${halves[@]}"; do kill -TERM -- "-$half" 2> /dev/null; done
  # until none of theirs runs (a zombie waiting for whoever adopted it does not)
  for _ in {1..100}; do
    pgrep -g "$(IFS=,; echo "${halves[*]}")" -r D,R,S,T,t,W > /dev/null || break
    sleep 0.05
  done
  for half in "${halves[@]}"; do kill -KILL -- "-$half" 2> /dev/null; done
  rm -rf "$temporary"
  echo "make test stopped by SIG$2: its tests stopped, their temporary files removed" >&2
  exit $((128 + $1))
}
trap 'stopped 15 TERM' TERM
trap 'stopped 2 INT' INT
trap 'stopped 1 HUP' HUP

# The build runs at the boots' own priority: niced (10) beside them, the held boots cost two to
# three times their processor time alone (the first pictures boots 17 to 20 processor-seconds,
# 5 to 7 alone; 12 to 14 at the same priority), and the run 12 s more on two cores.
host_half() {
  echo "building the host tests beside the boots (log: $PWD/build.log)"
  if cmake --build . > build.log 2>&1; then
    ctest -LE e2e --output-on-failure -j "$jobs" --output-junit host-junit.xml | tee host.log
    return "${PIPESTATUS[0]}"
  fi
  cat build.log
  : > host.log
  return 1
}
start_half host_half
host_pid=$!

# The QEMU the boots start, with its version (QEMU=10, or LoongArch's: fetched now, once, beside
# the build and before the boots).
if ! qemu=$(PYTHONPATH="$tools" /usr/bin/python3 -m squarefill.firmware.qemu); then
  kill -TERM -- "-$host_pid" 2> /dev/null
  wait "$host_pid"
  rm -rf "$temporary"
  exit 1
fi
echo "$qemu"

start_half ctest -L e2e --output-on-failure -j "$e2e_jobs" --output-junit e2e-junit.xml \
  > e2e.log 2>&1
e2e=$!
wait "$host_pid"
host=$?
wait "$e2e"
boots=$?
trap - TERM INT HUP
left=$(ls -A "$temporary" | grep -vxF "$stores" | tr '\n' ' ')
rm -rf "$temporary"
echo "end-to-end tests (log: $PWD/e2e.log):"
cat e2e.log

# CTest's summary lines: "100% tests passed, 0 tests failed out of 20".
count() { sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$1" | tail -n 1; }
read -r host_failed host_all <<< "$(count host.log)"
read -r e2e_failed e2e_all <<< "$(count e2e.log)"
failed=$(( ${host_failed:-0} + ${e2e_failed:-0} ))
all=$(( ${host_all:-0} + ${e2e_all:-0} ))
((host == 0 && boots == 0)) || failed=$(( failed > 0 ? failed : 1 ))
if [[ -n $left ]]; then
  echo "the tests left in TMPDIR: $left"
  failed=$(( failed > 0 ? failed : 1 ))
fi
echo "suite: $((all - failed)) passed, $failed failed"
# CI's view: both halves' CTest JUnit files in one (a half that wrote none shows as a failure),
# with each case of the GoogleTest programs' shards.
PYTHONPATH="$tools" /usr/bin/python3 -m squarefill.cmd.junit merge ../junit.xml \
  --property "qemu=${qemu#QEMU: }" host-junit.xml e2e-junit.xml gtest/*.xml &&
  echo "JUnit: $(cd .. && pwd)/junit.xml"
((host == 0 && boots == 0)) && [[ -z $left ]]
