#!/bin/sh
# The installer's script (run by the self-extracting archive from its unpacked folder).
# Installs this release into ~/.local/opt/orvellascope/<version>, switches the "current"
# link to it in one step, and links ~/.local/bin/orvellascope. Switches:
#   --update   an update started by the running player (no questions, nothing printed)
#   --restart  start the new version once the old one has let go of its instance lock
set -eu
version="$(cat ./VERSION)"
restart=0
for a in "$@"; do
  case "$a" in
    --restart) restart=1 ;;
    --update) ;;
    *) echo "unknown switch: $a" >&2; exit 2 ;;
  esac
done
base="$HOME/.local/opt/orvellascope"
dest="$base/$version"
mkdir -p "$base"
rm -rf "$dest.new"
mkdir "$dest.new"
cp ./orvellascope "$dest.new/orvellascope"
chmod 755 "$dest.new/orvellascope"
# The firewall script for casting sits beside the program that runs it.
cp ./cast-firewall.sh "$dest.new/cast-firewall.sh"
chmod 644 "$dest.new/cast-firewall.sh"
rm -rf "$dest"
mv "$dest.new" "$dest"
ln -sfn "$version" "$base/current.new"
mv -T "$base/current.new" "$base/current"
mkdir -p "$HOME/.local/bin"
ln -sfn "$base/current/orvellascope" "$HOME/.local/bin/orvellascope.new"
mv -T "$HOME/.local/bin/orvellascope.new" "$HOME/.local/bin/orvellascope"
"$dest/orvellascope" --install-desktop-entry >/dev/null 2>&1 || true
if [ "$restart" = 1 ]; then
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    lock="$XDG_RUNTIME_DIR/app.quintora.player/instance.lock"
  else
    lock="${TMPDIR:-/tmp}/app.quintora.player-$(id -u)/instance.lock"
  fi
  # The old player ends right after starting us; wait for its lock, then start the new one.
  if [ -e "$lock" ]; then flock -w 60 "$lock" true || true; fi
  setsid "$base/current/orvellascope" </dev/null >/dev/null 2>&1 &
fi
