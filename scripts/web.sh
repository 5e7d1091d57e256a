#!/usr/bin/env bash
# Front-end helper: install, build and test the web project in web/.
#   scripts/web.sh install   # npm ci (uses web/package-lock.json)
#   scripts/web.sh build     # type check + vite build into web/dist
#   scripts/web.sh test      # unit tests (vitest) and browser tests (chromium)
#   scripts/web.sh unit | e2e
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here/web"
cmd="${1:-all}"
case "$cmd" in
  install) npm ci --no-audit --no-fund ;;
  build)   npm run build ;;
  unit)    npm test ;;
  e2e)     [ -f dist/app/index.html ] || npm run build; npm run test:e2e ;;
  test)    [ -d node_modules ] || npm ci --no-audit --no-fund
           [ -f dist/app/index.html ] || npm run build
           npm test && npm run test:e2e ;;
  all)     npm ci --no-audit --no-fund && npm run build && npm test && npm run test:e2e ;;
  *) echo "usage: $0 install|build|test|unit|e2e|all" >&2; exit 2 ;;
esac
