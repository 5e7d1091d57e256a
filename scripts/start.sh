#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the player and starts it. Arguments are passed
# to the player (files to open). Without a display the player runs under xvfb-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh" release
exe="$here/build/release/orvellascope"
# The desktop entry and icons for this user (the desktop's menus and "Open with" list).
"$exe" --install-desktop-entry >/dev/null || true
# WebKit's sandbox needs unprivileged user namespaces, which root and many containers lack.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$@"
fi
exec "$exe" "$@"
