// The firewall and network zone that casting needs, and the desktop's screen casting.
//
// The checks and repairs run our script "cast-firewall.sh" (shipped beside the executable)
// with /bin/sh; the two repairs run it through pkexec, so the desktop asks for the
// administrator's password. Values reach the script only as arguments. The script speaks in
// result lines: "Action|where" for our rule, "NET|Public,Private…" for the zones of the
// networks that lead to the TVs, "OFF|1" when no firewall runs, "FW|name" for the firewall's
// own name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "net/net.h"
#include "shell/shell.h"

namespace cast {

struct Cast;

// What cast_firewall answers.
struct FirewallStatus {
  std::string rule = "none";  // "block", "allow" or "none"
  bool is_public = false;     // a network leading to the TVs is in a public zone
  bool allow_public = false;  // our allow rule also applies there (or the firewall is off)
  bool off = false;           // no firewall runs
  std::string name;           // "firewalld", "ufw", or empty when none runs
};

// Reads the script's result lines; never fails (unknown lines are ignored).
FirewallStatus parse_firewall_lines(std::string_view out);
// {"rule", "public", "allow_public", "off", "name"}.
shell::ordered_json firewall_json(const FirewallStatus& s);

// Where the script and the elevation helper are, and how long a run may take.
struct FirewallSettings {
  std::string script;  // empty: "cast-firewall.sh" beside the executable
  std::string shell = "/bin/sh";
  std::string pkexec = "pkexec";  // looked up on PATH
  std::uint64_t status_limit_s = 30;
  // The administrator prompt is open during an elevated run; a run past this is ended.
  std::uint64_t elevated_limit_s = 180;
};

struct ScriptResult {
  int code = 0;
  std::string out;
  std::string err;
};
// Runs the script with the action and values as separate arguments, through pkexec when
// elevated. Fails with the start failure's text, "timeout", or the missing script's path
// error.
std::expected<ScriptResult, std::string> run_firewall_script(const FirewallSettings& s, const std::string& action,
                                                             const std::vector<std::string>& values, bool elevated);

// The answer of an elevated run: null for 0, "firewall-denied" when pkexec reports the
// prompt declined or no authorisation (126, 127), "firewall-failed" for any other code.
std::expected<void, std::string> repair_result(const std::expected<ScriptResult, std::string>& r);

// The firewall as seen from the networks that lead to these TVs (none known: the network
// of the multicast route). Nothing when the script gave no usable answer.
std::optional<FirewallStatus> firewall_status_blocking(const FirewallSettings& s,
                                                       const std::vector<net::IpAddr>& renderers);
// Our allow rule for these local subnets ("a.b.c.d/n"), replacing our earlier rules.
std::expected<void, std::string> firewall_allow_blocking(const FirewallSettings& s,
                                                         const std::vector<std::string>& subnets);
// Moves the interfaces that lead to these TVs out of a public zone (IPv6 addresses are
// left out; none left: the network of the multicast route).
std::expected<void, std::string> network_private_blocking(const FirewallSettings& s,
                                                          const std::vector<net::IpAddr>& renderers);

// The subnets of this computer's private IPv4 addresses ("10.1.2.0/24"), in interface
// order, without repeats: the only networks the casting media server answers.
std::vector<std::string> local_lan_subnets();
// The network of an address with a prefix length, as "a.b.c.d/n".
std::string subnet_text(const net::IpAddr& ip, unsigned prefix);

// The TVs' addresses: the active session's renderer first, then the device map's, each once.
std::vector<net::IpAddr> renderer_addresses(Cast& c);

// Opens the desktop's screen casting: the first program of the list found on PATH is
// started detached. Fails with the start failure's text (the first program's when none is
// found).
std::expected<void, std::string> open_first_program(const std::vector<std::vector<std::string>>& candidates);
// gnome-network-displays, else the display settings of GNOME or KDE.
const std::vector<std::vector<std::string>>& mirror_programs();

shell::Answer cmd_cast_firewall(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_cast_firewall_allow(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_cast_network_private(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_mirror_open(shell::Invoke& inv, const lib::NoArgs& a);

}  // namespace cast
