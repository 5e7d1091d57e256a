#!/usr/bin/env bash
# Installs every Debian package the build, the player and the tests need.
# Runs as root or through sudo on a fresh Debian 12 machine; safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PKGS=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates python3
  clang-format-14
  clang-14 libclang-rt-14-dev
  # shell and playback
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # the player's menus and chips show emoji
  fonts-noto-color-emoji
  # Korean, Japanese and Chinese texts of the page and of subtitles
  fonts-noto-cjk
  # native libraries
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev brotli
  libssl-dev libsecret-1-dev libpugixml-dev libidn2-dev
  # Unicode character properties (Alphabetic, White_Space) of the translation checks
  libicu-dev
  # tests
  googletest libgtest-dev
  # the downloader's release signature (gpgv), test keys (gnupg), the real downloader as a test peer
  gpgv gnupg yt-dlp
  ffmpeg curl iproute2 procps psmisc
  xvfb xauth openbox xdotool wmctrl x11-utils dbus dbus-x11
  webkit2gtk-driver chromium
  nginx-light wrk
  libarchive-tools
  # speech fixtures of the speech recognition tests
  espeak-ng
  # self-update: signing and packing test installers
  minisign makeself openssl python3
  # a comma-decimal locale for the locale tests; vfat images for the download tests
  locales dosfstools fusefat
  # the desktop entry check
  desktop-file-utils
  # web search benchmark anchor (HTML reader)
  libxml2-dev
  # network guard benchmark anchor
  tinyproxy
  # reveal: the file manager over D-Bus (gdbus), else xdg-open
  libglib2.0-bin xdg-utils
  # casting peers: a real TV (renderer) and a real media server, run only inside test namespaces
  gmediarender minidlna
  # live push peers: an RTMP ingest server (nginx's RTMP module), a TLS front for RTMPS, and a
  # Secret Service (the keyring daemon) for the stream key store
  libnginx-mod-rtmp stunnel4 gnome-keyring
  # front end
  nodejs npm
)

stamp=/var/lib/apt/periodic/orvellascope-update
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  $SUDO apt-get update -qq
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # node and npm may already come from elsewhere; do not fight them
  if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
fi
if [ "${#missing[@]}" -gt 0 ]; then
  # The casting peers must not start as system services at install (they would announce
  # themselves on the host's network): no service starts while packages go in.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || { [ -n "$made_policy" ] && $SUDO rm -f "$policy"; exit 1; }
  if [ -n "$made_policy" ]; then $SUDO rm -f "$policy"; fi
fi

# The tests run the player under a comma-decimal locale: generate it when it is missing.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  $SUDO localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 || echo "install-deps: de_DE.UTF-8 could not be generated" >&2
fi
