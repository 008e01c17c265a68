#!/usr/bin/env bash
# make fuzz: runs every fuzz target for FUZZ_SECONDS (default 60), at most FUZZ_JOBS (default 6)
# at once, each from its committed seed corpus into a working corpus under build/fuzz/ (the
# committed one is only read), then prints each target's executions and findings.
# Usage: run.sh HOST_BUILD_DIR OUT_DIR
set -euo pipefail
host=${1:?host build directory}
out=${2:?output directory}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-6}
for option in FUZZ_SECONDS:"$seconds" FUZZ_JOBS:"$jobs"; do
  value=${option#*:}
  [[ $value =~ ^[0-9]+$ && $value -ge 1 ]] ||
    { echo "${option%%:*}=$value: not a whole number of at least 1" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")" && pwd)

targets=()
for binary in "$host"/fuzz/fuzz_*; do
  [[ -x $binary ]] && targets+=("$binary")
done
((${#targets[@]} > 0)) || { echo "no fuzz targets under $host/fuzz: run make host" >&2; exit 1; }

run_one() { # run_one BINARY
  local binary=$1 name width dir
  name=$(basename "$binary")          # fuzz_print64
  width=${name##*[a-z]}               # 64
  name=${name#fuzz_}; name=${name%"$width"} # print
  dir=$out/host$width.$name
  mkdir -p "$dir/corpus" "$dir/findings"
  "$binary" -max_total_time="$seconds" -timeout=10 -max_len=1024 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "$here/corpus/$name" > "$dir/log" 2>&1 || true
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at once; logs in $out"
running=0
for binary in "${targets[@]}"; do
  run_one "$binary" &
  if ((++running >= jobs)); then wait -n; ((running--)); fi
done
wait

status=0
for binary in "${targets[@]}"; do
  name=$(basename "$binary"); width=${name##*[a-z]}; name=${name#fuzz_}; name=${name%"$width"}
  dir=$out/host$width.$name
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  findings=$(find "$dir/findings" -type f | wc -l)
  printf 'fuzz.host%s.%s: %s executions, %s findings\n' "$width" "$name" "${executions:-?}" "$findings"
  if ((findings > 0)) || [[ -z $executions ]]; then
    status=1
    find "$dir/findings" -type f -printf '  %p\n'
    grep -m3 -E 'ERROR|runtime error|differs|is not' "$dir/log" | sed 's/^/  /' || true
  fi
done
exit $status
