// Casting from the page of the real program to a real TV: the test runs in a network
// namespace of its own with gmediarender in a sibling one (see tests/cast/lan_bed.h). The
// cast button opens the dialog, discovery lists the TV, "Cast" sends the clip, the bar
// follows the TV's state through the status poll, pause and seek reach the TV, and
// "Stop casting" ends it.
#include <gtest/gtest.h>

#include "../cast/lan_bed.h"
#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kBooted = "return document.documentElement.dataset.boot === 'done' && !!(window.__qn && window.__qn.pb)";
const char* kState = "return window.__cast.active()?.state ?? null";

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

#endif

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
