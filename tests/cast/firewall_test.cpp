// The firewall repairs for casting: the result-line reader, then our script run for real by
// /bin/sh inside a private network namespace (the TV's route is a real veth), with firewalld,
// ufw and pkexec as recording stand-ins on PATH. firewalld and ufw need root on the host's
// network, a system D-Bus and their own configuration folders, so they cannot run inside a
// test namespace here; the stand-ins keep the state their real command lines change and log
// every argument they get, one per line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cast/firewall.h"
#include "firewall_shims.h"
#include "lan_bed.h"
#include "test_util.h"

namespace {

using cast::FirewallStatus;

// ---- the result lines ----

struct LinesCase {
  const char* lines;
  const char* rule;
  bool is_public;
  bool allow_public;
  bool off;
};

TEST(FirewallLines, ReadLikeTheRuleTable) {
  const LinesCase cases[] = {
      {"", "none", false, false, false},
      {"Allow|Private, Domain\nNET|Private", "allow", false, false, false},
      {"Allow|Private, Public\n", "allow", false, true, false},
      {"Allow|Any\nNET|public", "allow", true, true, false},
      {"  Allow | Any  ", "allow", false, true, false},
      {"Allow|public", "allow", false, false, false},  // the profile name is matched as written
      {"Allow|Private\nBlock|Private", "block", false, false, false},
      {"Block|Any\nOFF|1", "allow", false, true, true},          // a switched-off firewall lets all in
      {"NET|Public\nNET|Private", "none", false, false, false},  // the last NET line counts
      {"NET|Private, PUBLIC", "none", true, false, false},
      {"allow|Any\nDeny|Any\nno bar here\nOFF|2", "none", false, false, false},
      {"\r\nAllow|Private\r\nNET|Public\r\n", "allow", true, false, false},
  };
  for (const auto& c : cases) {
    FirewallStatus s = cast::parse_firewall_lines(c.lines);
    EXPECT_EQ(s.rule, c.rule) << c.lines;
    EXPECT_EQ(s.is_public, c.is_public) << c.lines;
    EXPECT_EQ(s.allow_public, c.allow_public) << c.lines;
    EXPECT_EQ(s.off, c.off) << c.lines;
  }
  EXPECT_EQ(cast::parse_firewall_lines("FW|firewalld\nNET|").name, "firewalld");
  EXPECT_EQ(cast::firewall_json(cast::parse_firewall_lines("FW|ufw\nAllow|Any")).dump(),
            R"({"rule":"allow","public":false,"allow_public":true,"off":false,"name":"ufw"})");
}

TEST(FirewallLines, SubnetOfAnAddress) {
  auto ip = net::parse_ip("192.168.17.200");
  ASSERT_TRUE(ip);
  EXPECT_EQ(cast::subnet_text(*ip, 24), "192.168.17.0/24");
  EXPECT_EQ(cast::subnet_text(*ip, 20), "192.168.16.0/20");
  EXPECT_EQ(cast::subnet_text(*ip, 32), "192.168.17.200/32");
  EXPECT_EQ(cast::subnet_text(*ip, 0), "0.0.0.0/0");
}

// ---- the script with stand-ins ----

class FirewallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    LANBED_REQUIRE();
    tv_ = std::make_unique<lanbed::Tv>(41);
    ASSERT_TRUE(tv_->ok());
    testutil::write_file(dir_ / "firewall-cmd", fwshim::kFirewallCmd, true);
    testutil::write_file(dir_ / "ufw", fwshim::kUfw, true);
    testutil::write_file(dir_ / "pkexec", fwshim::kPkexec, true);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.path + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    settings_.script = OVS_FIREWALL_SCRIPT;
    settings_.pkexec = dir_ / "pkexec";
    tv_ip_ = *net::parse_ip(tv_->ip());
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  void on(const std::string& flag) { testutil::write_file(dir_ / flag, ""); }
  std::string file(const std::string& name) {
    return std::filesystem::exists(dir_ / name) ? testutil::read_file(dir_ / name) : std::string();
  }
  // The argument lists each stand-in got, in order.
  std::vector<std::vector<std::string>> calls(const std::string& program) {
    std::vector<std::vector<std::string>> out;
    std::string log = file("log");
    std::size_t pos = 0;
    bool mine = false;
    while (pos < log.size()) {
      std::size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      pos = nl == std::string::npos ? log.size() : nl + 1;
      if (line.starts_with("--- ")) {
        mine = line == "--- " + program;
        if (mine) out.emplace_back();
      } else if (mine) {
        out.back().push_back(line);
      }
    }
    return out;
  }
  std::string subnet() const { return "10.231.41.0/24"; }
  std::string rule(const std::string& s) const {
    return "rule family=\"ipv4\" source address=\"" + s + "\" service name=\"orvellascope\" accept";
  }

  std::unique_ptr<lanbed::Tv> tv_;
  testutil::TempDir dir_;
  std::string old_path_;
  cast::FirewallSettings settings_;
  net::IpAddr tv_ip_;
};

TEST_F(FirewallScript, NoFirewallReadsOffAndTheRepairsFindNothingToDo) {
  auto st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(cast::firewall_json(*st).dump(),
            R"({"rule":"allow","public":false,"allow_public":true,"off":true,"name":""})");
  EXPECT_EQ(cast::firewall_allow_blocking(settings_, {subnet()}).error(), "firewall-failed");
}

TEST_F(FirewallScript, FirewalldFromPublicZoneToAllowedAtHome) {
  on("fwd-on");
  // The TV's interface is in no zone: the default zone (public) holds it.
  auto st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(cast::firewall_json(*st).dump(),
            R"({"rule":"none","public":true,"allow_public":false,"off":false,"name":"firewalld"})");
  auto asked = calls("firewall-cmd");
  bool zone_of_route = false;
  for (const auto& c : asked)
    if (c == std::vector<std::string>{"--get-zone-of-interface=" + tv_->pc_interface()}) zone_of_route = true;
  EXPECT_TRUE(zone_of_route) << "the zone of the TV's route device was not asked";

  // A rule of someone else in "home" stays; our older one is replaced.
  testutil::write_file(dir_ / "rules-home",
                       "rule family=\"ipv4\" source address=\"10.9.0.0/16\" accept\n" + rule("10.231.99.0/24") + "\n");
  ASSERT_TRUE(cast::firewall_allow_blocking(settings_, {subnet()}));
  EXPECT_EQ(file("rules-home"), "rule family=\"ipv4\" source address=\"10.9.0.0/16\" accept\n" + rule(subnet()) + "\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "service"));
  auto elevated = calls("pkexec");
  ASSERT_EQ(elevated.size(), 1u);
  EXPECT_EQ(elevated[0], (std::vector<std::string>{"/bin/sh", settings_.script, "allow", subnet()}));

  // The rule waits in "home" while the TV's network is public: the page offers the move.
  st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rule, "allow");
  EXPECT_TRUE(st->is_public);
  EXPECT_FALSE(st->allow_public);

  ASSERT_TRUE(cast::network_private_blocking(settings_, {tv_ip_}));
  EXPECT_EQ(file("zone-" + tv_->pc_interface()), "home\n");
  st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rule, "allow");
  EXPECT_FALSE(st->is_public);

  // Once more: still one rule of ours.
  ASSERT_TRUE(cast::firewall_allow_blocking(settings_, {subnet()}));
  EXPECT_EQ(file("rules-home"), "rule family=\"ipv4\" source address=\"10.9.0.0/16\" accept\n" + rule(subnet()) + "\n");
}

TEST_F(FirewallScript, FirewalldRuleOfAnotherPrivateZoneMustCoverTheTv) {
  on("fwd-on");
  testutil::write_file(dir_ / ("zone-" + tv_->pc_interface()), "work\n");
  testutil::write_file(dir_ / "rules-home", rule(subnet()) + "\n");
  auto st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rule, "none") << "a rule in home does not let the TV into zone work";
  ASSERT_TRUE(cast::firewall_allow_blocking(settings_, {subnet()}));
  EXPECT_EQ(file("rules-work"), rule(subnet()) + "\n");
  st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rule, "allow");
  EXPECT_FALSE(st->is_public);
  // A trusted zone lets everything in.
  testutil::write_file(dir_ / ("zone-" + tv_->pc_interface()), "trusted\n");
  st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rule, "allow");
  EXPECT_TRUE(st->allow_public);
}

TEST_F(FirewallScript, UfwReplacesOnlyItsOwnTaggedRule) {
  on("ufw-on");
  testutil::write_file(dir_ / "ufw-rules",
                       "22/tcp ALLOW IN Anywhere\n1024:65535/tcp ALLOW IN 10.1.0.0/16 # orvellascope\n"
                       "80/tcp DENY IN 10.1.0.0/16 # someone else\n");
  ASSERT_TRUE(cast::firewall_allow_blocking(settings_, {subnet()}));
  EXPECT_EQ(file("ufw-rules"),
            "22/tcp ALLOW IN Anywhere\n80/tcp DENY IN 10.1.0.0/16 # someone else\n"
            "1024:65535/tcp ALLOW IN " +
                subnet() + " # orvellascope\n");
  bool added = false;
  for (const auto& c : calls("ufw"))
    if (c == std::vector<std::string>{"allow", "proto", "tcp", "from", subnet(), "to", "any", "port", "1024:65535",
                                      "comment", "orvellascope"})
      added = true;
  EXPECT_TRUE(added);
  auto st = cast::firewall_status_blocking(settings_, {tv_ip_});
  ASSERT_TRUE(st);
  EXPECT_EQ(cast::firewall_json(*st).dump(),
            R"({"rule":"allow","public":false,"allow_public":true,"off":false,"name":"ufw"})");
  // ufw has no network zones: nothing to switch.
  EXPECT_TRUE(cast::network_private_blocking(settings_, {tv_ip_}));
}

TEST_F(FirewallScript, ElevationOutcomes) {
  on("fwd-on");
  struct Case {
    const char* mode;
    const char* answer;
  };
  for (const Case& c : {Case{"dismiss", "firewall-denied"}, Case{"noauth", "firewall-denied"}}) {
    testutil::write_file(dir_ / "pkexec-mode", c.mode);
    EXPECT_EQ(cast::firewall_allow_blocking(settings_, {subnet()}).error(), c.answer) << c.mode;
    EXPECT_EQ(cast::network_private_blocking(settings_, {tv_ip_}).error(), c.answer) << c.mode;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rules-home"));

  // The backend fails inside the script.
  testutil::write_file(dir_ / "pkexec-mode", "run");
  on("fail-add");
  EXPECT_EQ(cast::firewall_allow_blocking(settings_, {subnet()}).error(), "firewall-failed");
  // No interface leads to the address.
  EXPECT_EQ(cast::network_private_blocking(settings_, {*net::parse_ip("10.77.0.9")}).error(), "firewall-failed");

  // A prompt nobody answers is ended at the time limit.
  testutil::write_file(dir_ / "pkexec-mode", "hang");
  auto quick = settings_;
  quick.elevated_limit_s = 1;
  EXPECT_EQ(cast::firewall_allow_blocking(quick, {subnet()}).error(), "timeout");

  // No pkexec at all: its start failure, not a declined prompt.
  auto none = settings_;
  none.pkexec = dir_ / "no-such-pkexec";
  auto r = cast::firewall_allow_blocking(none, {subnet()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "firewall-denied");
  EXPECT_NE(r.error(), "firewall-failed");

  // A missing script is not read as a declined prompt either (sh would exit 127).
  auto lost = settings_;
  lost.script = dir_ / "missing.sh";
  r = cast::firewall_allow_blocking(lost, {subnet()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing.sh"), std::string::npos);
  EXPECT_FALSE(cast::firewall_status_blocking(lost, {tv_ip_}));
}

TEST_F(FirewallScript, OutsideTextsStayOneArgument) {
  on("fwd-on");
  std::string marker = dir_ / "ran";
  // A rule text read back from the firewall, with our tag and shell syntax in it, is handed
  // back for removal exactly as it was.
  std::string odd =
      "rule family=\"ipv4\" source address=\"10.5.0.0/16\" service name=\"orvellascope\" log prefix=\"$(touch " +
      marker + "); `touch " + marker + "` '\" accept";
  testutil::write_file(dir_ / "rules-home", odd + "\n");
  ASSERT_TRUE(cast::firewall_allow_blocking(settings_, {subnet()}));
  bool removed = false;
  for (const auto& c : calls("firewall-cmd"))
    if (c == std::vector<std::string>{"--zone=home", "--remove-rich-rule=" + odd}) removed = true;
  EXPECT_TRUE(removed);
  EXPECT_EQ(file("rules-home"), rule(subnet()) + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A value that is no subnet reaches the script as one argument and is refused there.
  std::string hostile = "10.0.0.0/8 $(touch " + marker + ");touch " + marker;
  auto r = cast::run_firewall_script(settings_, "allow", {hostile}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 1);
  auto elevated = calls("pkexec");
  ASSERT_FALSE(elevated.empty());
  EXPECT_EQ(elevated.back(), (std::vector<std::string>{"/bin/sh", settings_.script, "allow", hostile}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---- screen casting ----

TEST(MirrorOpen, FirstProgramOnPathIsStarted) {
  testutil::TempDir dir;
  std::string marker = dir / "started";
  testutil::write_file(
      dir / "gnome-control-center",
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + marker + ".tmp\" && mv \"" + marker + ".tmp\" \"" + marker + "\"\n",
      true);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path + ":/usr/bin:/bin").c_str(), 1);
  // gnome-network-displays is not there: the display settings open.
  auto r = cast::open_first_program(cast::mirror_programs());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(std::filesystem::exists(marker) ? testutil::read_file(marker) : "", "display\n");

  ::setenv("PATH", (dir.path + "/empty").c_str(), 1);
  r = cast::open_first_program(cast::mirror_programs());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
