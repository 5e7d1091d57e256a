// The settings dialog in the real program: opened from the More menu, the navigation goes
// to a section, a switch and a slider write the stored settings at once, the backup is
// saved through the native side, and "Reset picture" puts the picture back. With
// OVS_E2E_SHOTS=<folder> it saves screenshots of the dialog.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

#ifdef OVS_PLAYER
using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayer = OVS_PLAYER;

}  // namespace

TEST(SettingsDialog, SectionsSwitchesBackupAndReset) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  // the default-player question was answered on this profile: no toast stands in front
  ASSERT_TRUE(reload_page(wd, "localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000))",
                          "window.__ctl && document.documentElement.dataset.boot === 'done'"));

  // More menu → Settings
  ASSERT_TRUE(click(wd, "#moreBtn"));
  ASSERT_TRUE(until(wd, "document.querySelector('[role=menu]')"));
  ASSERT_TRUE(click(wd, ".menu-item", "Settings"));
  ASSERT_TRUE(until(wd, "document.getElementById('setDlg') && document.getElementById('setDlg').open"));
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#setDlg .set-section').length"), 7);
  EXPECT_EQ(wd.execute("return document.querySelector('#setDlg .set-nav button.on').dataset.section"), "general");
  shot(wd, "settings-01-general");

  // The navigation scrolls to Privacy & data and marks it.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "Privacy"));
  EXPECT_TRUE(until(wd, "document.querySelector('#setDlg .set-nav button.on').dataset.section === 'privacy'"));
  EXPECT_TRUE(until(wd,
                    "(() => { const s = document.getElementById('set-privacy').getBoundingClientRect();"
                    " const v = document.querySelector('#setDlg .set-sections').getBoundingClientRect();"
                    " return Math.abs(s.top - v.top) < 40; })()"));
  // A switch writes the record at once.
  EXPECT_EQ(wd.execute("return !(JSON.parse(localStorage.getItem('qn.settings') || '{}').diag)"), true);
  ASSERT_TRUE(click(wd, "#setDlg input[data-field=diag]"));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).diag === true"));
  shot(wd, "settings-02-privacy");

  // The backup goes through the native save and says where.
  wd.execute("localStorage.setItem('qn.notes.e2e', JSON.stringify([{text: 'note', t: 1}])); return 1");
  ASSERT_TRUE(click(wd, "#setDlg .set-btn", "Back up everything"));
  ASSERT_TRUE(until(wd,
                    "(document.getElementById('toast') || {}).textContent && "
                    "document.getElementById('toast').textContent.includes('orvellascope-backup-')"))
      << wd.execute("return (document.getElementById('toast') || {}).textContent").dump();

  // Video: a slider writes its value; "Reset picture" puts it back.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "Video"));
  EXPECT_TRUE(until(wd, "document.querySelector('#setDlg .set-nav button.on').dataset.section === 'video'"))
      << wd.execute("return document.querySelector('#setDlg .set-nav button.on').dataset.section").dump();
  wd.execute(
      "const s = document.querySelector('#setDlg input[data-field=brightness]'); s.value = '150';"
      "s.dispatchEvent(new Event('input', {bubbles: true})); return 1");
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).brightness === 150"));
  EXPECT_EQ(
      wd.execute("return document.querySelector('#setDlg input[data-field=brightness]').parentElement.textContent"),
      "150%");
  shot(wd, "settings-03-video");
  ASSERT_TRUE(click(wd, "#setDlg .set-btn", "Reset picture"));
  EXPECT_TRUE(until(wd, "JSON.parse(localStorage.getItem('qn.settings')).brightness === 100"));
  EXPECT_TRUE(until(wd, "document.querySelector('#setDlg input[data-field=brightness]').value === '100'"));

  // About shows the version; the close button closes.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "About"));
  EXPECT_TRUE(until(wd, "document.querySelector('#setDlg .set-version').textContent === 'Orvellascope 0.1.80'"));
  ASSERT_TRUE(click(wd, "#setDlg .set-close"));
  EXPECT_TRUE(until(wd, "!document.getElementById('setDlg').open"));
}

// The controls of the sections beyond the basics: video effects, the equaliser's preset and
// bands, sound effects, the subtitle style, "Show tips again" and the policy links.
TEST(SettingsDialog, EffectsEqualiserSubtitleStyleTipsAndLinks) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer)) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  ASSERT_TRUE(reload_page(wd, "localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000))",
                          "window.__ctl && document.documentElement.dataset.boot === 'done'"));
  const std::string stored = "JSON.parse(localStorage.getItem('qn.settings') || '{}')";
  ASSERT_TRUE(click(wd, "#moreBtn"));
  ASSERT_TRUE(until(wd, "document.querySelector('[role=menu]')"));
  ASSERT_TRUE(click(wd, ".menu-item", "Settings"));
  ASSERT_TRUE(until(wd, "document.getElementById('setDlg') && document.getElementById('setDlg').open"));

  // Audio: a band moved by hand makes the preset "custom" and turns the equaliser on; a preset sets every band.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "Audio"));
  wd.execute(
      "const b = document.querySelector('#setDlg .set-eq-band input[data-band=\"3\"]'); b.value = '7';"
      "b.dispatchEvent(new Event('input', {bubbles: true})); return 1");
  EXPECT_TRUE(
      until(wd, stored + ".eq[3] === 7 && " + stored + ".eqPreset === 'custom' && " + stored + ".eqOn === true"))
      << wd.execute("return localStorage.getItem('qn.settings')").dump();
  EXPECT_EQ(wd.execute("return document.querySelector('#setDlg select[data-field=eqPreset]').value"), "custom");
  wd.execute(
      "const s = document.querySelector('#setDlg select[data-field=eqPreset]'); s.value = 'bass';"
      "s.dispatchEvent(new Event('change', {bubbles: true})); return 1");
  EXPECT_TRUE(until(wd, stored + ".eqPreset === 'bass' && " + stored + ".eq[0] === 6"));
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#setDlg .set-eq-db')].map(x => x.textContent)"),
            json::array({"6", "5", "4", "2", "0", "0", "0", "0", "0", "0"}));
  ASSERT_TRUE(click(wd, "#setDlg input[data-field=fxKaraoke]"));
  EXPECT_TRUE(until(wd, stored + ".fxKaraoke === true"));
  wd.execute(
      "const s = document.querySelector('#setDlg select[data-field=fxReverb]'); s.value = 'hall';"
      "s.dispatchEvent(new Event('change', {bubbles: true})); return 1");
  EXPECT_TRUE(until(wd, stored + ".fxReverb === 'hall'"));
  wd.execute("document.querySelector('#setDlg .set-eq-bands').scrollIntoView({block: 'end'}); return 1");
  shot(wd, "settings-04-audio");

  // Video: an effect is stored; "Reset picture" turns every effect off again.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "Video"));
  ASSERT_TRUE(click(wd, "#setDlg input[data-field=vSharpen]"));
  EXPECT_TRUE(until(wd, stored + ".vSharpen === true"));
  shot(wd, "settings-05-video-effects");
  ASSERT_TRUE(click(wd, "#setDlg .set-btn", "Reset picture"));
  EXPECT_TRUE(until(
      wd, stored + ".vSharpen === false && !document.querySelector('#setDlg input[data-field=vSharpen]').checked"));

  // Subtitles: the style and the letter spacing reach the overlay.
  ASSERT_TRUE(click(wd, "#setDlg .set-nav button", "Subtitles"));
  wd.execute(
      "const s = document.querySelector('#setDlg select[data-field=subFx]'); s.value = 'neon';"
      "s.dispatchEvent(new Event('change', {bubbles: true}));"
      "const r = document.querySelector('#setDlg input[data-field=subSpacing]'); r.value = '4';"
      "r.dispatchEvent(new Event('input', {bubbles: true})); return 1");
  EXPECT_TRUE(until(wd, stored + ".subFx === 'neon' && " + stored + ".subSpacing === 4"));
  EXPECT_TRUE(until(wd, "[...document.querySelectorAll('[data-fx]')].some(e => e.dataset.fx === 'neon')"));
  shot(wd, "settings-06-subtitles");

  // Playback: "Show tips again" forgets the tips already seen.
  wd.execute("localStorage.setItem('qn.tips.seen', JSON.stringify(['open', 'play'])); return 1");
  ASSERT_TRUE(click(wd, "#setDlg .set-btn", "Show tips again"));
  EXPECT_TRUE(until(wd, "localStorage.getItem('qn.tips.seen') === null"));
  EXPECT_TRUE(
      until(wd,
            "(document.getElementById('toast') || {}).textContent && "
            "document.getElementById('toast').textContent.includes('Tips for first-time use will show again')"));

  // Privacy & data: the policy pages of the current language.
  EXPECT_EQ(wd.execute("return [...document.querySelectorAll('#setDlg .set-links a')].map(a => a.href)"),
            json::array({"https://orvellascope.app/privacy/?lang=en", "https://orvellascope.app/terms/?lang=en"}));
}

#endif
