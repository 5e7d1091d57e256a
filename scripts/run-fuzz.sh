#!/usr/bin/env bash
# Builds the libFuzzer targets (network guard, web search parsers, casting XML, SSDP answers,
# page links, push error masking, the key proxy's rewriter) with clang-14 in a build folder of
# their own and runs each one briefly, as many at once as there are cores.
#   scripts/run-fuzz.sh [seconds per target, default 20]
# Crashes are written to build/fuzz/artifacts; the exit code is non-zero when a
# target finds one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-20}"
build="$root/build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
mkdir -p "$build/artifacts"
# Each target runs on one core: as many run at once as there are cores, so the step takes
# about seconds x targets / cores.
jobs="${OVS_FUZZ_JOBS:-$(nproc)}"
run_one() {
  local t="$1" work="$build/corpus/$1"
  mkdir -p "$work"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz_$t" -max_total_time="$secs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
      "$work" "$root/tests/fuzz/corpus/$t" 2>"$build/fuzz_$t.log"; then
    echo ok >"$build/fuzz_$t.status"
  else
    echo failed >"$build/fuzz_$t.status"
  fi
}
targets=(rewrite guarded_url head web_html web_json cast_xml ssdp page_links mask rtmpkey)
running=0
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${secs}s"
  rm -f "$build/fuzz_$t.status"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz_$t.status" 2>/dev/null)" != ok ]; then
    echo "fuzz_$t FAILED; see $build/fuzz_$t.log"
    tail -40 "$build/fuzz_$t.log"
    status=1
  else
    echo "fuzz_$t:"
    grep -E "stat::number_of_executed_units|cov:" "$build/fuzz_$t.log" | tail -2 || true
  fi
done
exit $status
