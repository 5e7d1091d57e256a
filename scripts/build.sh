#!/usr/bin/env bash
# Builds the front end and the native program.
#   scripts/build.sh [release|test]     (default: release)
# release: build/release (optimised, with debug info); test: build/test (ASan + UBSan).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-release}"
cd "$here"
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  bash scripts/web.sh install
fi
bash scripts/web.sh build
cmake --preset "$preset" >/dev/null
jobs="${OVS_JOBS:-$(nproc)}"
cmake --build --preset "$preset" -j "$jobs"
