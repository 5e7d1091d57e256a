// Recording stand-ins for firewalld's and ufw's command lines and for pkexec, shared by the
// firewall tests and the page's end-to-end test. Each logs its arguments one per line after a
// "--- <name>" line into "log" beside itself and keeps its state in files there.
#pragma once

namespace fwshim {

// firewalld as its command line behaves: zones of interfaces, rich rules per zone (the
// running firewall; the saved configuration only records), our service.
inline constexpr const char* kFirewallCmd = R"SH(#!/bin/sh
d=$(dirname "$0")
{ echo "--- firewall-cmd"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$d/log"
[ -e "$d/fwd-on" ] || { echo "not running"; exit 252; }
perm=0; zone=""
for a in "$@"; do
  case "$a" in
    --permanent) perm=1 ;;
    --zone=*) zone=${a#--zone=} ;;
  esac
done
for a in "$@"; do
  case "$a" in
    --state) echo running; exit 0 ;;
    --get-default-zone) echo public; exit 0 ;;
    --get-zone-of-interface=*)
      f="$d/zone-${a#*=}"; [ -e "$f" ] && { cat "$f"; exit 0; }; echo "no zone"; exit 2 ;;
    --info-service=*) [ -e "$d/service" ] && exit 0; exit 101 ;;
    --new-service=*) touch "$d/service"; exit 0 ;;
    --reload) exit 0 ;;
    --list-all-zones)
      [ $perm = 1 ] && exit 0
      for z in home public trusted work; do
        echo "$z"; echo "  target: default"; echo "  rich rules: "
        [ -e "$d/rules-$z" ] && sed 's/^/\t/' "$d/rules-$z"
        echo
      done
      exit 0 ;;
    --add-rich-rule=*)
      [ -e "$d/fail-add" ] && { echo "Error: INVALID_RULE" >&2; exit 122; }
      [ $perm = 1 ] && exit 0
      printf '%s\n' "${a#*=}" >> "$d/rules-$zone"; exit 0 ;;
    --remove-rich-rule=*)
      [ $perm = 1 ] && exit 0
      r=${a#*=}; touch "$d/rules-$zone"
      grep -vxF -- "$r" "$d/rules-$zone" > "$d/rules.tmp"; mv "$d/rules.tmp" "$d/rules-$zone"; exit 0 ;;
    --query-rich-rule=*) grep -qxF -- "${a#*=}" "$d/rules-$zone" 2>/dev/null && exit 0; exit 1 ;;
    --change-interface=*)
      [ $perm = 1 ] && exit 0
      printf '%s\n' "$zone" > "$d/zone-${a#*=}"; exit 0 ;;
  esac
done
exit 0
)SH";

// ufw as its command line behaves for root: numbered rules with their comments.
inline constexpr const char* kUfw = R"SH(#!/bin/sh
d=$(dirname "$0")
{ echo "--- ufw"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$d/log"
[ -e "$d/ufw-on" ] || { echo "Status: inactive"; exit 0; }
touch "$d/ufw-rules"
case "$1" in
  status)
    echo "Status: active"; echo
    if [ "${2:-}" = numbered ]; then
      awk '{ printf "[%2d] %s\n", NR, $0 }' "$d/ufw-rules"
    else
      cat "$d/ufw-rules"
    fi ;;
  --force)
    sed -i "${3}d" "$d/ufw-rules" ;;
  allow)
    # allow proto tcp from S to any port P comment C
    echo "$9/tcp ALLOW IN $5 # ${11}" >> "$d/ufw-rules" ;;
esac
exit 0
)SH";

// pkexec: runs the program as if authorised, or answers as the mode file says.
inline constexpr const char* kPkexec = R"SH(#!/bin/sh
d=$(dirname "$0")
{ echo "--- pkexec"; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$d/log"
mode=$(cat "$d/pkexec-mode" 2>/dev/null)
case "$mode" in
  dismiss) exit 126 ;;
  noauth) exit 127 ;;
  hang) exec sleep 600 ;;
esac
exec "$@"
)SH";

}  // namespace fwshim
