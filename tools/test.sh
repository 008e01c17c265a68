#!/usr/bin/env bash
# make test, once the images are built and the host tree configured: the boots need nothing but
# the images, so their tests start at once, beside the host build; the host tests follow that
# build. Each half has its own CTest run (and summary) over the one host tree.
#   tools/test.sh BUILD_DIR JOBS
set -uo pipefail
cd "$1/host"
jobs=$2

ctest -L e2e --output-on-failure -j "$jobs" &
e2e=$!

echo "building the host tests beside the boots (log: $PWD/build.log)"
if cmake --build . > build.log 2>&1; then
  ctest -LE e2e --output-on-failure -j "$jobs"
  host=$?
else
  cat build.log
  host=1
fi

wait "$e2e"
boots=$?
((host == 0 && boots == 0)) && exit 0
echo "make test: $( ((host)) && echo "host tests failed" ) $( ((boots)) && echo "end-to-end tests failed" )" >&2
exit 1
