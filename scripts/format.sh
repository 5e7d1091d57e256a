#!/usr/bin/env bash
# Formats the C++ (clang-format-14, .clang-format) and the front end's TypeScript and
# JavaScript (prettier, web/.prettierrc.json) in place.
#   scripts/format.sh           format every tracked source
#   scripts/format.sh --check   change nothing; list what is not formatted and exit 1
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
clang_format="$(command -v clang-format-14 || true)"
[ -n "$clang_format" ] || { echo "clang-format-14 is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }
[ -x web/node_modules/.bin/prettier ] || bash scripts/web.sh install

status=0
mapfile -t cxx < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc')
if [ "${#cxx[@]}" -gt 0 ]; then
  if [ "$check" -eq 1 ]; then
    "$clang_format" --dry-run --Werror "${cxx[@]}" || status=1
  else
    "$clang_format" -i "${cxx[@]}"
  fi
fi

mapfile -t ts < <(cd web && git ls-files -- '*.ts' '*.mts' '*.mjs' '*.js')
mapfile -t shell_js < <(git ls-files -- 'src/*.js')
if [ "$check" -eq 1 ]; then
  (cd web && node_modules/.bin/prettier --config .prettierrc.json --check "${ts[@]}" "${shell_js[@]/#/../}") || status=1
else
  (cd web && node_modules/.bin/prettier --config .prettierrc.json --write --log-level warn "${ts[@]}" "${shell_js[@]/#/../}")
fi
exit "$status"
