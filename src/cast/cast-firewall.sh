#!/bin/sh
# Firewall and network zone for TV casting. Shipped beside the player's executable; the
# player runs it with /bin/sh, elevated through pkexec for "allow" and "private".
#
#   cast-firewall.sh status  [TV-IPV4...]   prints result lines, never asks for rights
#   cast-firewall.sh allow   SUBNET...      our allow rule for the local subnets (root)
#   cast-firewall.sh private TV-IPV4...     moves the TVs' interfaces out of a public zone (root)
#
# Result lines of "status": "FW|<firewall>", "NET|<Public or Private>,...", "Allow|<where>"
# for our allow rule ("Private", or "Any" where everything is let in), "OFF|1" when no
# firewall runs. Exit codes: 0 done, 1 failed, 2 the rule is missing afterwards or no
# interface leads to a TV. The script never exits 126 or 127 itself: pkexec uses them for a
# declined or impossible authorisation.
#
# Every value arrives as an argument, is checked against its form and is only ever passed on
# as one argument. Only rules carrying our tag are changed or removed: the firewalld service
# "orvellascope" and the ufw comment "orvellascope".

TAG=orvellascope
PUBLIC_ZONES=" public external block drop "

fail() {
  printf 'cast-firewall: %s\n' "$*" >&2
  exit 1
}

is_ipv4() {
  case "$1" in
    '' | *[!0-9.]* | .* | *. | *..*) return 1 ;;
  esac
  old_ifs=$IFS
  IFS=.
  # shellcheck disable=SC2086
  set -- $1
  IFS=$old_ifs
  [ $# -eq 4 ] || return 1
  for part in "$@"; do
    [ ${#part} -le 3 ] && [ "$part" -le 255 ] || return 1
  done
  return 0
}

is_subnet() {
  case "$1" in
    */*) ;;
    *) return 1 ;;
  esac
  bits=${1#*/}
  case "$bits" in
    '' | *[!0-9]*) return 1 ;;
  esac
  [ "$bits" -le 32 ] && is_ipv4 "${1%/*}"
}

# The interface of the first route to an address ("" when there is none).
route_dev() {
  ip -o route get "$1" 2>/dev/null | sed -n 's/.* dev \([^ ]*\).*/\1/p' | head -n 1
}

# The distinct interfaces that lead to the given addresses, one per line.
devices_for() {
  for a in "$@"; do
    route_dev "$a"
  done | awk 'NF && !seen[$0]++'
}

is_public_zone() {
  case "$PUBLIC_ZONES" in
    *" $1 "*) return 0 ;;
  esac
  return 1
}

# ---- which firewall runs ----

backend() {
  if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
    echo firewalld
  elif command -v ufw >/dev/null 2>&1 && ufw_active; then
    echo ufw
  else
    echo off
  fi
}

ufw_active() {
  if ufw status 2>/dev/null | grep -q '^Status: active'; then
    return 0
  fi
  # Reading the rules needs root; the switch in ufw.conf is readable by everyone.
  grep -q '^ENABLED=yes' /etc/ufw/ufw.conf 2>/dev/null
}

# ---- firewalld ----

fwd_zone_of() {
  zone=$(firewall-cmd --get-zone-of-interface="$1" 2>/dev/null) || zone=""
  case "$zone" in
    '' | 'no zone') zone=$(firewall-cmd --get-default-zone 2>/dev/null) ;;
  esac
  printf '%s\n' "$zone"
}

# Lines "zone<TAB>rule" for every rich rule of ours in the listing on standard input.
fwd_our_rules() {
  awk -v tag="service name=\"$TAG\"" '
    /^[^ \t]/ { zone = $1; next }
    {
      line = $0
      sub(/^[ \t]+/, "", line)
      if (index(line, "rule ") == 1 && index(line, tag) > 0) print zone "\t" line
    }'
}

fwd_status() {
  echo "FW|firewalld"
  ours=$(firewall-cmd --list-all-zones 2>/dev/null | fwd_our_rules | cut -f1 | sort -u)
  net=""
  any_private=0
  covered=1
  any=0
  for dev in $(devices_for "$@"); do
    zone=$(fwd_zone_of "$dev")
    [ -n "$zone" ] || continue
    if is_public_zone "$zone"; then
      net="$net,Public"
      continue
    fi
    net="$net,Private"
    if [ "$zone" = trusted ]; then
      any=1
      continue
    fi
    any_private=1
    printf '%s\n' "$ours" | grep -qx -- "$zone" || covered=0
  done
  echo "NET|${net#,}"
  [ "$any" = 1 ] && echo "Allow|Any"
  if [ "$any_private" = 1 ]; then
    [ "$covered" = 1 ] && echo "Allow|Private"
  elif printf '%s\n' "$ours" | grep -qx home; then
    # Only public zones lead to the TVs: the rule waits in "home" for the move there.
    echo "Allow|Private"
  fi
  return 0
}

# Runs a firewall-cmd change in the running firewall and in its saved configuration.
fwd_both() {
  firewall-cmd "$@" >/dev/null || return 1
  firewall-cmd --permanent "$@" >/dev/null 2>&1 || true
  return 0
}

fwd_allow() {
  if ! firewall-cmd --permanent --info-service="$TAG" >/dev/null 2>&1; then
    firewall-cmd --permanent --new-service="$TAG" >/dev/null || fail "cannot create the service"
    firewall-cmd --permanent --service="$TAG" --set-description="Orvellascope: TV casting on the home network" >/dev/null
    firewall-cmd --permanent --service="$TAG" --add-port=1024-65535/tcp >/dev/null || fail "cannot set the ports"
    # A new service is known to the running firewall only after a reload.
    firewall-cmd --reload >/dev/null || fail "reload failed"
  fi
  # Our earlier rules go first, in the running firewall and in the saved configuration.
  firewall-cmd --list-all-zones 2>/dev/null | fwd_our_rules | while IFS="$(printf '\t')" read -r zone rule; do
    firewall-cmd --zone="$zone" --remove-rich-rule="$rule" >/dev/null 2>&1
  done
  firewall-cmd --permanent --list-all-zones 2>/dev/null | fwd_our_rules | while IFS="$(printf '\t')" read -r zone rule; do
    firewall-cmd --permanent --zone="$zone" --remove-rich-rule="$rule" >/dev/null 2>&1
  done
  # The rule goes into "home" and into every private zone a local subnet arrives in.
  zones="home"
  for s in "$@"; do
    dev=$(route_dev "${s%/*}")
    [ -n "$dev" ] || continue
    zone=$(fwd_zone_of "$dev")
    [ -n "$zone" ] && ! is_public_zone "$zone" && zones="$zones $zone"
  done
  zones=$(printf '%s\n' $zones | awk 'NF && !seen[$0]++')
  for zone in $zones; do
    for s in "$@"; do
      fwd_both --zone="$zone" --add-rich-rule="rule family=\"ipv4\" source address=\"$s\" service name=\"$TAG\" accept" ||
        fail "cannot add the rule to zone $zone"
    done
  done
  for s in "$@"; do
    firewall-cmd --zone=home --query-rich-rule="rule family=\"ipv4\" source address=\"$s\" service name=\"$TAG\" accept" \
      >/dev/null 2>&1 || exit 2
  done
  exit 0
}

fwd_private() {
  devs=$(devices_for "$@")
  [ -n "$devs" ] || exit 2
  for dev in $devs; do
    zone=$(fwd_zone_of "$dev")
    is_public_zone "$zone" || continue
    fwd_both --zone=home --change-interface="$dev" || fail "cannot move $dev to zone home"
  done
  exit 0
}

# ---- ufw ----

ufw_status_lines() {
  echo "FW|ufw"
  echo "NET|"
  # Without root the rules cannot be read: then nothing is said about them.
  out=$(ufw status 2>/dev/null) || return 0
  printf '%s\n' "$out" | grep -q "ALLOW.*# $TAG\$" && echo "Allow|Any"
  return 0
}

ufw_allow() {
  # Our earlier rules go first, the highest number first so the others keep theirs.
  ufw status numbered 2>/dev/null | sed -n "s/^\[ *\([0-9][0-9]*\)\].*# $TAG\$/\1/p" | sort -rn |
    while read -r n; do
      ufw --force delete "$n" >/dev/null || exit 1
    done || fail "cannot remove the old rules"
  for s in "$@"; do
    ufw allow proto tcp from "$s" to any port 1024:65535 comment "$TAG" >/dev/null || fail "cannot add the rule"
  done
  ufw status 2>/dev/null | grep -q "# $TAG\$" || exit 2
  exit 0
}

# ---- main ----

action=${1:-}
[ $# -gt 0 ] && shift
case "$action" in
  status)
    for a in "$@"; do is_ipv4 "$a" || fail "not an IPv4 address: $a"; done
    [ $# -gt 0 ] || set -- 239.255.255.250
    case "$(backend)" in
      firewalld) fwd_status "$@" ;;
      ufw) ufw_status_lines ;;
      *) echo "OFF|1" ;;
    esac
    exit 0
    ;;
  allow)
    [ $# -gt 0 ] || fail "no subnet"
    for s in "$@"; do is_subnet "$s" || fail "not an IPv4 subnet: $s"; done
    case "$(backend)" in
      firewalld) fwd_allow "$@" ;;
      ufw) ufw_allow "$@" ;;
      *) exit 2 ;;
    esac
    ;;
  private)
    [ $# -gt 0 ] || fail "no address"
    for a in "$@"; do is_ipv4 "$a" || fail "not an IPv4 address: $a"; done
    case "$(backend)" in
      firewalld) fwd_private "$@" ;;
      # ufw knows no network zones: there is nothing to switch.
      ufw) exit 0 ;;
      *) exit 2 ;;
    esac
    ;;
  *)
    fail "unknown action: $action"
    ;;
esac
exit 1
