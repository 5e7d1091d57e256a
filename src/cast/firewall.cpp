/*
 * Runs the casting firewall script, reads its result lines, and gathers what the firewall commands
 * pass to it. Status checks run the script directly under the shell. The allow and private repairs
 * run it through pkexec, and repair_result maps their exit codes. renderer_addresses reads the TV
 * addresses from the shared Cast state, taking the session lock and then the device lock, each
 * released before the next. local_lan_subnets reads this machine's private IPv4 subnets, and the
 * cast_* commands join these inputs. The mirror command starts the first desktop screen-casting
 * program it finds on PATH.
 */
#include "cast/firewall.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cast/cast.h"
#include "platform/error.h"
#include "platform/launch.h"
#include "platform/text.h"
#include "tools/runner.h"

namespace cast {

namespace {

constexpr const char* kScriptName = "cast-firewall.sh";
// pkexec's exit codes for a dismissed prompt and for an authorisation it could not get.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
// The multicast group whose route stands for "the home network" when no TV is known.
constexpr const char* kFallbackAddress = "239.255.255.250";

// An explicit script path wins. Otherwise the script sits beside the executable, or in the current
// directory when the executable's directory comes back empty.
std::string script_path(const FirewallSettings& s) {
  if (!s.script.empty()) return s.script;
  std::string dir = tools::exe_dir();
  return (dir.empty() ? std::string(".") : dir) + "/" + kScriptName;
}

// True for 10/8, 172.16/12 (the top four bits of the second byte equal 16, so 16–31) and
// 192.168/16. Link-local is not counted here, unlike is_lan_ipv4.
bool private_v4(const std::uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Drops IPv6 addresses so the script only receives dotted IPv4 text, in the input's order.
std::vector<std::string> ipv4_texts(const std::vector<net::IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& ip : list)
    if (!ip.v6) out.push_back(net::ip_to_string(ip));
  return out;
}

}  // namespace

// Each line is trimmed before matching. The loop runs while pos <= size so a last line without a
// newline is read too, and pos then jumps to size+1 to end the loop. An empty output yields one
// empty line, which matches nothing.
FirewallStatus parse_firewall_lines(std::string_view out) {
  bool blocked = false, allowed = false;
  FirewallStatus st;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    line = platform::trim_ascii(line);
    // OFF|1 only sets the flag here. Its effect on rule and allow_public is applied after all
    // lines are read, so it wins wherever it appears.
    if (line == "OFF|1") {
      st.off = true;
      continue;
    }
    // Each NET line resets is_public, so only the last one counts. It is true when any
    // comma-separated zone equals Public case-insensitively: "NET|Private, public" gives true.
    if (line.starts_with("NET|")) {
      st.is_public = false;
      std::string_view rest = line.substr(4);
      while (true) {
        std::size_t comma = rest.find(',');
        if (platform::iequals(platform::trim_ascii(rest.substr(0, comma)), "Public")) st.is_public = true;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      continue;
    }
    if (line.starts_with("FW|")) {
      st.name = std::string(platform::trim_ascii(line.substr(3)));
      continue;
    }
    // Any other line with a bar is a rule line; lines without a bar are ignored.
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    std::string_view action = platform::trim_ascii(line.substr(0, bar));
    std::string_view where = line.substr(bar + 1);
    // An Allow counts for public zones when its location contains Public (case-sensitive) or is
    // exactly Any after trimming.
    if (action == "Allow") {
      allowed = true;
      if (where.find("Public") != std::string_view::npos || platform::trim_ascii(where) == "Any")
        st.allow_public = true;
    } else if (action == "Block") {
      blocked = true;
    }
  }
  // A Block anywhere outranks every Allow: lines Allow|Any and Block|Home give "block". With no
  // rule lines the answer is "none".
  st.rule = blocked ? "block" : allowed ? "allow" : "none";
  if (st.off) {
    st.rule = "allow";
    st.allow_public = true;
  }
  return st;
}

shell::ordered_json firewall_json(const FirewallStatus& s) {
  shell::ordered_json j;
  j["rule"] = s.rule;
  j["public"] = s.is_public;
  j["allow_public"] = s.allow_public;
  j["off"] = s.off;
  j["name"] = s.name;
  return j;
}

std::expected<ScriptResult, std::string> run_firewall_script(const FirewallSettings& s, const std::string& action,
                                                             const std::vector<std::string>& values, bool elevated) {
  std::string script = script_path(s);
  // sh answers a missing script with 127, which under pkexec reads as a declined prompt.
  struct stat st {};
  // The script is checked before any process starts. A missing file gives the stat error text, and
  // a path that is not a regular readable file gives the EACCES text.
  if (::stat(script.c_str(), &st) != 0) return std::unexpected(script + ": " + platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode) || ::access(script.c_str(), R_OK) != 0)
    return std::unexpected(script + ": " + platform::os_error_text(EACCES));
  std::vector<std::string> args;
  // Elevated runs become pkexec, shell, script, action, values; plain runs drop pkexec. Each value
  // stays one separate argument.
  if (elevated) args.push_back(s.shell);
  args.push_back(script);
  args.push_back(action);
  args.insert(args.end(), values.begin(), values.end());
  auto cmd = platform::make_command(elevated ? s.pkexec : s.shell, std::move(args));
  auto r = tools::run_with_timeout(std::move(cmd), elevated ? s.elevated_limit_s : s.status_limit_s);
  // A start failure or timeout returns the runner's error. A non-zero exit still comes back as a
  // ScriptResult for the caller to judge.
  if (!r) return std::unexpected(r.error());
  return ScriptResult{r->code, std::move(r->out), std::move(r->err)};
}

std::expected<void, std::string> repair_result(const std::expected<ScriptResult, std::string>& r) {
  // Start errors, such as the missing script's path error, pass through unchanged rather than
  // becoming firewall-failed.
  if (!r) return std::unexpected(r.error());
  if (r->code == 0) return {};
  if (r->code == kPkexecDismissed || r->code == kPkexecNotAuthorized)
    return std::unexpected(std::string("firewall-denied"));
  return std::unexpected(std::string("firewall-failed"));
}

std::optional<FirewallStatus> firewall_status_blocking(const FirewallSettings& s,
                                                       const std::vector<net::IpAddr>& renderers) {
  auto r = run_firewall_script(s, "status", ipv4_texts(renderers), false);
  if (!r) return std::nullopt;
  // A non-zero exit is still parsed when the script printed something. Only a failing run with
  // blank output gives nothing.
  if (r->code != 0 && platform::trim_ascii(r->out).empty()) return std::nullopt;
  return parse_firewall_lines(r->out);
}

std::expected<void, std::string> firewall_allow_blocking(const FirewallSettings& s,
                                                         const std::vector<std::string>& subnets) {
  // Without a private network the TV cannot reach the media server anyway.
  if (subnets.empty()) return std::unexpected(std::string("not-lan"));
  return repair_result(run_firewall_script(s, "allow", subnets, true));
}

std::expected<void, std::string> network_private_blocking(const FirewallSettings& s,
                                                          const std::vector<net::IpAddr>& renderers) {
  auto ips = ipv4_texts(renderers);
  // When no IPv4 TV is known the script receives only kFallbackAddress. For example, a device map
  // holding only IPv6 renderers gives that one value.
  if (ips.empty()) ips.emplace_back(kFallbackAddress);
  return repair_result(run_firewall_script(s, "private", ips, true));
}

std::string subnet_text(const net::IpAddr& ip, unsigned prefix) {
  prefix = std::min(prefix, 32u);
  std::uint32_t a = (std::uint32_t(ip.bytes[0]) << 24) | (std::uint32_t(ip.bytes[1]) << 16) |
                    (std::uint32_t(ip.bytes[2]) << 8) | ip.bytes[3];
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  a &= mask;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255) + "/" + std::to_string(prefix);
}

std::vector<std::string> local_lan_subnets() {
  struct Found {
    unsigned index;
    std::string subnet;
  };
  std::vector<Found> found;
  ifaddrs* list = nullptr;
  // A getifaddrs failure gives an empty list, which the allow command answers with not-lan.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
        (a->ifa_flags & IFF_LOOPBACK))
      continue;
    auto ip = net::ip_from_sockaddr(a->ifa_addr);
    if (!ip || !private_v4(ip->bytes)) continue;
    std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    unsigned prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
    std::string subnet = subnet_text(*ip, prefix);
    // Two addresses on the same network give one entry, even on different interfaces; the first
    // one seen keeps it.
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.subnet == subnet; })) continue;
    found.push_back({::if_nametoindex(a->ifa_name), std::move(subnet)});
  }
  ::freeifaddrs(list);
  // The sort is stable, so addresses of the same interface keep their getifaddrs order; an index
  // of 0 from if_nametoindex sorts first.
  std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.index < y.index; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.subnet));
  return out;
}

// The session's renderer comes first. A device-map address equal to one already listed is skipped.
std::vector<net::IpAddr> renderer_addresses(Cast& c) {
  std::vector<net::IpAddr> out;
  {
    std::lock_guard lk(c.session_mu);
    if (c.session) out.push_back(c.session->renderer.ip);
  }
  std::lock_guard lk(c.devices_mu);
  for (const auto& [id, r] : c.devices)
    if (std::find(out.begin(), out.end(), r.ip) == out.end()) out.push_back(r.ip);
  return out;
}

namespace {

// A name with a slash is tested directly as a path. Otherwise each PATH entry is tried, with an
// empty entry meaning the current directory, and a default list is used when PATH is unset. A
// match must be a regular, executable file.
bool on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest = rest.substr(colon + 1);
  }
}

}  // namespace

std::expected<void, std::string> open_first_program(const std::vector<std::vector<std::string>>& candidates) {
  for (const auto& argv : candidates)
    if (!argv.empty() && on_path(argv[0])) return platform::launch_detached(argv);
  // When no candidate is found, the first one is launched anyway so its launch failure becomes the
  // error text. An empty list or an empty first argv gives the ENOENT text instead.
  if (candidates.empty() || candidates.front().empty()) return std::unexpected(platform::os_error_text(ENOENT));
  return platform::launch_detached(candidates.front());
}

const std::vector<std::vector<std::string>>& mirror_programs() {
  // Order sets preference, because open_first_program takes the first program found.
  static const std::vector<std::vector<std::string>> list = {
      {"gnome-network-displays"},
      {"gnome-control-center", "display"},
      {"systemsettings", "kcm_kscreen"},
      {"systemsettings5", "kcm_kscreen"},
  };
  return list;
}

shell::Answer cmd_cast_firewall(shell::Invoke& inv, const lib::NoArgs&) {
  auto st = firewall_status_blocking(FirewallSettings{}, renderer_addresses(inv.app.state<Cast>()));
  // No usable script answer is reported as a null result, not as a failure.
  if (!st) return shell::ok_null();
  return shell::ok(firewall_json(*st));
}

shell::Answer cmd_cast_firewall_allow(shell::Invoke&, const lib::NoArgs&) {
  // The allow repair gets this machine's private subnets, not the TVs' addresses.
  auto r = firewall_allow_blocking(FirewallSettings{}, local_lan_subnets());
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

shell::Answer cmd_cast_network_private(shell::Invoke& inv, const lib::NoArgs&) {
  auto r = network_private_blocking(FirewallSettings{}, renderer_addresses(inv.app.state<Cast>()));
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

shell::Answer cmd_mirror_open(shell::Invoke&, const lib::NoArgs&) {
  auto r = open_first_program(mirror_programs());
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

}  // namespace cast
