// Casting from the page of the real program to a real TV: the test runs in a network
// namespace of its own with gmediarender in a sibling one (see tests/cast/lan_bed.h). The
// cast button opens the dialog, discovery lists the TV, "Cast" sends the clip, the bar
// follows the TV's state through the status poll, pause and seek reach the TV, and
// "Stop casting" ends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../cast/firewall_shims.h"
#include "../cast/lan_bed.h"
#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kBooted = "return document.documentElement.dataset.boot === 'done' && !!(window.__qn && window.__qn.pb)";
const char* kState = "return window.__cast.active()?.state ?? null";
const char* kToast = "return (document.querySelector('#toast .toast-msg')?.textContent ?? '')";

void write_file(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// firewalld and pkexec stand-ins on the program's PATH (see tests/cast/firewall_shims.h).
std::string firewall_path(const std::string& dir) {
  write_file(dir + "/firewall-cmd", fwshim::kFirewallCmd, true);
  write_file(dir + "/pkexec", fwshim::kPkexec, true);
  write_file(dir + "/fwd-on", "");
  const char* path = std::getenv("PATH");
  return dir + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace

TEST(CastPage, DiscoverSendPauseSeekAndStopOnARealTv) {
  LANBED_REQUIRE();
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  lanbed::Tv tv(7);
  ASSERT_TRUE(tv.ok()) << "could not build the TV namespace";
  TempDir root, work;
  ASSERT_TRUE(
      tv.start({"gmediarender", "-I", tv.interface(), "-f", "Bed TV", "-u", "6f7a1c2e-0000-4000-8000-00000000c0d7",
                "-p", "49497", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
               work.path + "/tv.log"));
  std::string clip = work.path + "/Holiday clip.mp4";
  ASSERT_EQ(make_clip(clip, 40), "");

  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(OVS_PLAYER, {"--automation", clip})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s));
  ASSERT_TRUE(until_script(wd, "const s = window.__qn.pb.snap(); return s.src !== null && s.state !== 'loading'", 90s));

  // The cast button opens the dialog and discovery finds the TV (its address as the tooltip).
  ASSERT_TRUE(click(wd, "#castBtn"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('dlgCast')?.open ?? false", true), true);
  ASSERT_EQ(wait_for(wd, "return document.querySelector('#castList .cast-name')?.textContent ?? null", "Bed TV", 60s),
            "Bed TV");
  EXPECT_EQ(wd.execute("return document.querySelector('#castList .cast-name').title"), tv.ip());
  EXPECT_EQ(wd.execute("return document.getElementById('castMsg').textContent"), "Found 1");
  screen_shot(wd, "cast-dialog");

  // "Cast" closes the dialog, pauses the local player and the TV plays the clip.
  ASSERT_TRUE(click(wd, "#castList .cast-send"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('dlgCast').open", false), false);
  ASSERT_EQ(wait_for(wd, kState, "PLAYING", 90s), "PLAYING") << wd.execute("return window.__cast.active()").dump();
  EXPECT_EQ(wd.execute("return document.getElementById('video').paused"), true);
  EXPECT_EQ(wd.execute("return document.getElementById('castName').textContent"), "Playing on Bed TV");
  EXPECT_EQ(wd.execute("return document.getElementById('castState').textContent.startsWith('Playing · ')"), true);
  EXPECT_EQ(wd.execute("return document.getElementById('castBtn').getAttribute('aria-pressed')"), "true");
  EXPECT_EQ(wd.execute("return window.__cast.active().requests > 0"), true);
  screen_shot(wd, "cast-bar-playing");

  // Pause on the bar reaches the TV: the poll reads PAUSED_PLAYBACK back from it.
  ASSERT_TRUE(click(wd, "#castPlay"));
  EXPECT_EQ(wait_for(wd, kState, "PAUSED_PLAYBACK", 30s), "PAUSED_PLAYBACK");
  // And play again.
  ASSERT_TRUE(click(wd, "#castPlay"));
  EXPECT_EQ(wait_for(wd, kState, "PLAYING", 30s), "PLAYING");

  // A seek to 75 % moves the TV's own position there.
  wd.execute(
      "const s = document.getElementById('castSeek'); s.value = '750'; s.dispatchEvent(new Event('input'));"
      "s.dispatchEvent(new Event('change')); return 1");
  EXPECT_TRUE(until_script(wd, "const c = window.__cast.active(); return !!c && c.pos >= 31 && c.pos < 40", 60s))
      << wd.execute("return window.__cast.active()").dump();

  // The keys seek the TV too while casting: Shift+Left goes 30 s back on the TV, the local
  // player stays paused.
  wd.execute("document.activeElement?.blur(); return 1");
  press(wd, {kShift, kArrowLeft});
  EXPECT_TRUE(until_script(wd, "const c = window.__cast.active(); return !!c && c.pos < 15", 60s))
      << wd.execute("return window.__cast.active()").dump();
  EXPECT_EQ(wd.execute("return document.getElementById('video').paused"), true);

  const double tv_pos = wd.execute("return window.__cast.active().pos").get<double>();
  ASSERT_GT(tv_pos, 0);
  // "Stop casting" ends it: the bar goes, the TV stops, the local player goes on from the TV's position.
  ASSERT_TRUE(click(wd, "#castStop"));
  EXPECT_EQ(wait_for(wd, "return window.__cast.active() === null && document.getElementById('castBar').hidden", true),
            true);
  EXPECT_EQ(wd.execute("return document.getElementById('castBtn').getAttribute('aria-pressed')"), "false");
  EXPECT_TRUE(until_script(
      wd, "const v = document.getElementById('video'); return !v.paused && v.currentTime >= " + std::to_string(tv_pos),
      30s));
}

// The firewall note in the cast dialog with firewalld (a recording stand-in) and pkexec on the
// program's PATH: a declined prompt is told apart, the allow rule and the move to a private
// zone are made by our script and the note follows; the TV help dialog explains mirroring.
TEST(CastPage, FirewallRepairsAndTvHelp) {
  LANBED_REQUIRE();
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  lanbed::Tv tv(8);
  ASSERT_TRUE(tv.ok()) << "could not build the TV namespace";
  TempDir root, work, shims;
  std::string clip = work.path + "/Repair clip.mp4";
  ASSERT_EQ(make_clip(clip, 10), "");
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  env["PATH"] = firewall_path(shims.path);
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(OVS_PLAYER, {"--automation", clip})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s));

  ASSERT_TRUE(click(wd, "#castBtn"));
  // The TV's network is in no zone: firewalld's default zone, public, holds it.
  ASSERT_EQ(wait_for(wd,
                     "return document.getElementById('castFw')?.hidden === false ? "
                     "document.getElementById('castFwTitle').textContent : null",
                     "The firewall (firewalld) hasn't allowed Orvellascope yet", 30s),
            "The firewall (firewalld) hasn't allowed Orvellascope yet");
  EXPECT_EQ(wd.execute("return document.getElementById('castFwAllow').hidden"), false);
  EXPECT_EQ(wd.execute("return document.getElementById('castFwPrivate').hidden"), true);
  screen_shot(wd, "cast-firewall-none");

  // The administrator prompt is declined.
  write_file(shims.path + "/pkexec-mode", "dismiss");
  ASSERT_TRUE(click(wd, "#castFwAllow"));
  EXPECT_TRUE(until_script(wd, kToast + std::string(".startsWith('Administrator permission was declined')"), 30s))
      << wd.execute(kToast).dump();
  EXPECT_EQ(read_file(shims.path + "/rules-home"), "");

  // Allowed: the rule is made for the TV's subnet and waits in zone home; the network is still public.
  write_file(shims.path + "/pkexec-mode", "run");
  ASSERT_TRUE(click(wd, "#castFwAllow"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('castFwTitle').textContent",
                     "This network is set to \"Public\" in the firewall (firewalld)", 30s),
            "This network is set to \"Public\" in the firewall (firewalld)");
  EXPECT_EQ(read_file(shims.path + "/rules-home"),
            "rule family=\"ipv4\" source address=\"10.231.8.0/24\" service name=\"orvellascope\" accept\n");
  EXPECT_EQ(wd.execute("return document.getElementById('castFwAllow').hidden"), true);
  EXPECT_EQ(wd.execute("return document.getElementById('castFwPrivate').hidden"), false);
  screen_shot(wd, "cast-firewall-public");

  // "Make network Private" moves the interface that leads to the multicast route into zone home.
  ASSERT_TRUE(click(wd, "#castFwPrivate"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('castFwTitle').textContent",
                     "The firewall (firewalld) allows Orvellascope", 30s),
            "The firewall (firewalld) allows Orvellascope");
  EXPECT_EQ(read_file(shims.path + "/zone-" + tv.pc_interface()), "home\n");
  EXPECT_EQ(wd.execute("return document.getElementById('castFw').classList.contains('good')"), true);
  screen_shot(wd, "cast-firewall-good");

  // The TV help: the steps for this desktop, and Full screen closes it.
  ASSERT_TRUE(click(wd, "#castTvHelp"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('dlgTv')?.open ?? false", true), true);
  EXPECT_EQ(wd.execute("return document.getElementById('tvTitle').textContent"), "Watch it big on a smart TV");
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#tvSteps li')].map((li) => li.textContent.slice(0, 6))"),
            json::parse(R"(["Linux:", "Chrome"])"));
  screen_shot(wd, "tv-help");
  ASSERT_TRUE(click(wd, "#tvFull"));
  EXPECT_EQ(wait_for(wd, "return document.getElementById('dlgTv').open", false), false);
  EXPECT_EQ(wait_for(wd, "return document.documentElement.dataset.full === '1'", true), true);
}

// Two items in the playlist: when the TV finishes the first, the second goes to the same TV.
TEST(CastPage, NextItemGoesToTheSameTv) {
  LANBED_REQUIRE();
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  lanbed::Tv tv(9);
  ASSERT_TRUE(tv.ok()) << "could not build the TV namespace";
  TempDir root, work;
  ASSERT_TRUE(
      tv.start({"gmediarender", "-I", tv.interface(), "-f", "Next TV", "-u", "6f7a1c2e-0000-4000-8000-00000000c0d9",
                "-p", "49499", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
               work.path + "/tv.log"));
  std::string first = work.path + "/Part 1.mp4", second = work.path + "/Part 2.mp4";
  ASSERT_EQ(make_clip(first, 6), "");
  ASSERT_EQ(make_clip(second, 30), "");
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(OVS_PLAYER, {"--automation", first, second})) << wd.last_error;
  ASSERT_TRUE(until_script(wd, kBooted, 90s));
  ASSERT_TRUE(until_script(wd, "const s = window.__qn.pb.snap(); return s.src !== null && s.state !== 'loading'", 90s));

  ASSERT_TRUE(click(wd, "#castBtn"));
  ASSERT_EQ(wait_for(wd, "return document.querySelector('#castList .cast-name')?.textContent ?? null", "Next TV", 60s),
            "Next TV");
  ASSERT_TRUE(click(wd, "#castList .cast-send"));
  ASSERT_EQ(wait_for(wd, kState, "PLAYING", 90s), "PLAYING") << wd.execute("return window.__cast.active()").dump();
  EXPECT_EQ(wd.execute("return document.title.startsWith('Part 1')"), true);

  // The TV plays Part 1 to its end; Part 2 follows on the TV, not here.
  EXPECT_TRUE(until_script(wd, "return document.title.startsWith('Part 2')", 120s)) << wd.execute(kToast).dump();
  ASSERT_EQ(
      wait_for(wd, "const c = window.__cast.active(); return !!c && c.seenPlay && c.state === 'PLAYING'", true, 90s),
      true)
      << wd.execute("return window.__cast.active()").dump();
  EXPECT_EQ(wd.execute("return window.__cast.active().name"), "Next TV");
  EXPECT_EQ(wd.execute("return document.getElementById('video').paused"), true);
  EXPECT_EQ(wd.execute("return document.getElementById('castBar').hidden"), false);
  screen_shot(wd, "cast-next-item");
  ASSERT_TRUE(click(wd, "#castStop"));
  EXPECT_EQ(wait_for(wd, "return window.__cast.active() === null", true), true);
}

#endif

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
