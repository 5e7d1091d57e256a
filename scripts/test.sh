#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test: the front end's unit and browser tests,
# then the native tests (unit, integration and end-to-end under Xvfb) through CTest.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
bash scripts/build.sh test

echo "== formatting"
bash scripts/format.sh --check

echo "== front end tests"
bash scripts/web.sh test

if [ -x scripts/run-fuzz.sh ] || [ -f scripts/run-fuzz.sh ]; then
  echo "== fuzz targets (short runs)"
  bash scripts/run-fuzz.sh
fi

echo "== native tests"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
ctest --preset test --output-on-failure -j "${OVS_TEST_JOBS:-$(nproc)}"
