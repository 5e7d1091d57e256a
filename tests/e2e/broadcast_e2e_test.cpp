// The broadcast studio in the real program (WebKitGTK under Xvfb, driven by WebDriver): the
// studio opens, takes a text layer and a video file, goes live to nginx's RTMP module on
// 127.0.0.1 through the real push session, shows the destination as live, stops, and the
// stream nginx recorded is read back with ffprobe.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/base64.h"
#include "rig.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const std::string kPlayer = OVS_PLAYER;

// The streams (codec,type) and the duration of a file, as ffprobe reads it.
std::vector<std::string> streams_of(const std::map<std::string, std::string>& env, const std::string& file,
                                    double& seconds) {
  std::vector<std::string> out;
  Program p({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0", file}, env);
  while (auto l = p.line(30s)) out.push_back(*l);
  // The end of the last packet (a file written as it came has no duration in its header).
  Program d({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file}, env);
  seconds = 0;
  while (auto l = d.line(30s)) {
    double pts = 0, dur = 0;
    if (std::sscanf(l->c_str(), "%lf,%lf", &pts, &dur) >= 1) seconds = std::max(seconds, pts + dur);
  }
  return out;
}

// The player's start-up toast (default player) lies over the dialog's lower edge: out of the way.
void hide_startup_toast(WebDriver& wd) {
  wd.execute(
      "const s = document.createElement('style'); s.textContent = '#toast { display: none !important; }'; "
      "document.head.append(s); return true;");
}

}  // namespace

TEST(BroadcastStudio, GoesLiveToNginxFromTheStudioAndStops) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  const std::string stream_key = "studio-e2e-key-7f3a";
  pushrig::Nginx nginx;
  ASSERT_TRUE(nginx.start(stream_key)) << nginx.error_log();

  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  env["PATH"] = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  const std::string clip = media.path + "/clip.mp4";
  ASSERT_EQ(make_clip(clip, 4, true, "320x240", 25), "");
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation"})) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.broadcast")) << wd.last_error;
  hide_startup_toast(wd);

  // Opened as the tools menu and the start link do; an empty stage says how to begin.
  wd.execute("window.__qn.broadcast.open(); return true;");
  ASSERT_TRUE(until(wd, "document.querySelector('#dlgBs[open] .bs-stage')"));
  EXPECT_EQ(wd.execute("return document.querySelector('.bs-empty').hidden"), false);
  shot(wd, "broadcast-empty");

  // A text layer from its button, then a video file (the page gets the bytes as a file would come).
  ASSERT_TRUE(click(wd, "#dlgBs [data-add=text]"));
  json added = wd.execute(R"JS(
    const bin = atob(arguments[0]);
    const u8 = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u8[i] = bin.charCodeAt(i);
    return window.__qn.broadcast.addFile('video', new File([u8], 'clip.mp4', { type: 'video/mp4' }))
      .then(() => window.__qn.broadcast.mixer().scene.layers.map((l) => l.kind));
  )JS",
                          json::array({platform::base64_encode(bytes)}));
  ASSERT_EQ(added, json::array({"text", "video"})) << added.dump() << wd.last_error;
  // The video plays and its frames reach the canvas; its sound shows in the mixer.
  ASSERT_TRUE(until(wd, "window.__qn.broadcast.mixer().frames > 30", 30s));
  EXPECT_GE(wd.execute("return document.querySelectorAll('#dlgBs .bs-mixrow').length").get<int>(), 1);
  EXPECT_EQ(wd.execute("return document.querySelector('.bs-empty').hidden"), true);

  // One destination: the local nginx and its key.
  const std::string server = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port) + "/live";
  json filled = wd.execute(R"JS(
    const row = document.querySelector('#dlgBs .bs-dest');
    const set = (sel, v) => { const i = row.querySelector(sel); i.value = v; i.dispatchEvent(new Event('input')); };
    set('.bs-server', arguments[0]);
    set('.bs-key', arguments[1]);
    return row.querySelector('.bs-key').type;
  )JS",
                           json::array({server, stream_key}));
  EXPECT_EQ(filled, "password");
  shot(wd, "broadcast-ready");

  ASSERT_TRUE(click(wd, "#dlgBs .bs-pushbtn"));
  // No keyring runs here: the key could not be stored, and the page says so instead of believing it was.
  json said = poll(
      wd, "return document.querySelector('#dlgBs .bs-msg').textContent;",
      [](const json& v) {
        return v.is_string() && v.get<std::string>().find("could not be saved") != std::string::npos;
      },
      60s);
  EXPECT_NE(said.get<std::string>().find("could not be saved"), std::string::npos) << said.dump();

  json live = poll(
      wd,
      "const s = window.__qn.broadcast.state(); const t = s.status && s.status.targets; "
      "return { pushing: s.pushing, state: t && t[0] ? t[0].state : '', msg: s.message, err: s.status && s.status.err "
      "};",
      [](const json& v) { return v.is_object() && v.value("state", "") == "live"; }, 180s);
  ASSERT_TRUE(live.is_object() && live.value("state", "") == "live") << live.dump() << "\n" << nginx.error_log();
  ASSERT_TRUE(until(wd, "document.querySelector('#dlgBs .bs-state.live') && document.querySelector('.bs-pill.on')"));
  EXPECT_NE(wd.execute("return document.querySelector('.bs-pill').textContent").get<std::string>().find("Streaming"),
            std::string::npos);
  // Fields are locked while streaming.
  EXPECT_EQ(wd.execute("return document.querySelector('#dlgBs .bs-server').disabled"), true);
  shot(wd, "broadcast-live");
  screen_shot(wd, "broadcast-live-screen");

  // Closing the studio while streaming keeps the stream going; it reopens as it was.
  ASSERT_TRUE(click(wd, "#dlgBs .bs-close"));
  ASSERT_TRUE(until(wd, "!document.querySelector('#dlgBs').open"));
  EXPECT_EQ(wd.execute("return window.__qn.broadcast.state().pushing"), true);
  wd.execute("window.__qn.broadcast.open(); return true;");
  ASSERT_TRUE(
      until(wd, "document.querySelector('#dlgBs').open && document.querySelectorAll('#dlgBs .bs-layer').length === 2"));

  // Some seconds on air, then stop.
  ASSERT_TRUE(until(wd, "(window.__qn.broadcast.state().status || {}).secs >= 6", 60s));
  ASSERT_TRUE(click(wd, "#dlgBs .bs-pushbtn"));
  ASSERT_TRUE(until(wd, "!window.__qn.broadcast.state().pushing && !window.__qn.broadcast.busy()", 30s))
      << wd.execute(
               "return JSON.stringify(window.__qn.broadcast.state()) + document.querySelector('#dlgBs "
               ".bs-pushbtn').outerHTML")
             .dump();
  EXPECT_NE(wd.execute("return document.querySelector('.bs-pill').textContent").get<std::string>().find("Off air"),
            std::string::npos);
  shot(wd, "broadcast-stopped");

  // nginx got the real key and recorded the stream: H.264 with the mixer's sound as AAC.
  EXPECT_NE(nginx.access_log().find("name=" + stream_key), std::string::npos) << nginx.access_log();
  std::string rec;
  for (int i = 0; i < 50 && (rec = nginx.recording(stream_key)).empty(); ++i) usleep(100000);
  ASSERT_FALSE(rec.empty()) << nginx.error_log();
  double seconds = 0;
  auto streams = streams_of(env, rec, seconds);
  EXPECT_EQ(streams, (std::vector<std::string>{"h264,video", "aac,audio"})) << rec;
  EXPECT_GE(seconds, 4.0) << rec;
  wd.end_session();
}

TEST(BroadcastStudio, RecordsToDiskAndKeepsItsLimits) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation"})) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.broadcast")) << wd.last_error;
  hide_startup_toast(wd);
  wd.execute("window.__qn.broadcast.open(); return true;");
  ASSERT_TRUE(until(wd, "document.querySelector('#dlgBs[open] .bs-stage')"));

  // Nothing to show yet: recording says what to add first.
  ASSERT_TRUE(click(wd, "#dlgBs .bs-rec"));
  EXPECT_TRUE(until(
      wd, "document.querySelector('#dlgBs .bs-msg').textContent.includes('Add a screen, camera or video first.')"));

  // A text layer dragged by the pointer near the centre line snaps to it; arrows nudge it.
  ASSERT_TRUE(click(wd, "#dlgBs [data-add=text]"));
  json box = wd.execute(R"JS(
    const r = document.querySelector('#dlgBs .bs-stage canvas').getBoundingClientRect();
    const l = window.__qn.broadcast.mixer().scene.layers[0];
    return [r.left, r.top, r.width, r.height, l.x, l.y, l.w, l.h];
  )JS");
  ASSERT_TRUE(box.is_array() && box.size() == 8) << box.dump();
  const double L = box[0], T = box[1], W = box[2], H = box[3], lx = box[4], ly = box[5], lw = box[6], lh = box[7];
  EXPECT_NEAR(ly, 0.8, 1e-9);
  // Grab the middle of the layer and move it up to 0.006 short of the centred place.
  const int x0 = int(L + (lx + lw / 2) * W), y0 = int(T + (ly + lh / 2) * H);
  const int y1 = int(y0 + ((1 - lh) / 2 + 0.006 - ly) * H);
  wd.actions(json::array(
      {{{"type", "pointer"},
        {"id", "mouse"},
        {"parameters", {{"pointerType", "mouse"}}},
        {"actions",
         {{{"type", "pointerMove"}, {"x", x0}, {"y", y0}, {"origin", "viewport"}, {"duration", 0}},
          {{"type", "pointerDown"}, {"button", 0}},
          {{"type", "pointerMove"}, {"x", x0}, {"y", (y0 + y1) / 2}, {"origin", "viewport"}, {"duration", 50}},
          {{"type", "pointerMove"}, {"x", x0}, {"y", y1}, {"origin", "viewport"}, {"duration", 50}},
          {{"type", "pointerUp"}, {"button", 0}}}}}}));
  wd.release_actions();
  json moved = wd.execute("const l = window.__qn.broadcast.mixer().scene.layers[0]; return [l.x, l.y];");
  EXPECT_NEAR(moved[0].get<double>(), lx, 1e-9) << moved.dump();
  EXPECT_NEAR(moved[1].get<double>(), (1 - lh) / 2, 1e-9) << moved.dump();
  press(wd, {kArrowLeft});
  json nudged = wd.execute("return window.__qn.broadcast.mixer().scene.layers[0].x;");
  EXPECT_NEAR(nudged.get<double>(), lx - 0.01, 1e-9);
  shot(wd, "broadcast-text");

  // Eight scenes at most, twelve layers a scene; the refusal is said in the message line.
  json limits = wd.execute(R"JS(
    const m = window.__qn.broadcast.mixer();
    const out = { scenes: 0, layers: 0, sceneErr: '', layerErr: '' };
    for (let i = 0; i < 8; i++) { try { m.addScene(); } catch (e) { out.sceneErr = e.key; } }
    out.scenes = m.scenes.length;
    for (let i = 0; i < 13; i++) { try { m.addText(); } catch (e) { out.layerErr = e.key; } }
    out.layers = m.scene.layers.length;
    return out;
  )JS");
  EXPECT_EQ(limits, json({{"scenes", 8}, {"sceneErr", "bs.noRoom"}, {"layers", 12}, {"layerErr", "bs.noRoom"}}))
      << limits.dump();
  ASSERT_TRUE(click(wd, "#dlgBs [data-add=text]"));
  EXPECT_TRUE(until(wd, "document.querySelector('#dlgBs .bs-msg').textContent.startsWith('No room for more.')"));
  shot(wd, "broadcast-full");

  // Record a few seconds: the pieces go to disk as they come, into an .mkv named by the time.
  ASSERT_TRUE(click(wd, "#dlgBs .bs-rec"));
  ASSERT_TRUE(until(wd, "window.__qn.broadcast.state().recording && window.__qn.broadcast.busy()"));
  // While the recorder starts (its first start checks which way works) the button waits.
  EXPECT_TRUE(until(wd, "!document.querySelector('#dlgBs .bs-rec').disabled", 30s));
  ASSERT_TRUE(until(wd, "document.querySelector('#dlgBs .bs-rec').textContent.includes('00:03')", 30s));
  ASSERT_TRUE(click(wd, "#dlgBs .bs-rec"));
  json saved = poll(
      wd, "return document.querySelector('#dlgBs .bs-msg').textContent;",
      [](const json& v) { return v.is_string() && v.get<std::string>().find("Recording saved") != std::string::npos; },
      30s);
  ASSERT_NE(saved.get<std::string>().find("broadcast-"), std::string::npos)
      << saved.dump()
      << wd.execute(
               "return JSON.stringify(window.__qn.broadcast.state()) + document.querySelector('#dlgBs "
               ".bs-rec').textContent")
             .dump();
  std::string file;
  for (auto& e : std::filesystem::recursive_directory_iterator(root.path + "/home"))
    if (e.path().filename().string().rfind("broadcast-", 0) == 0) file = e.path().string();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.substr(file.size() - 4), ".mkv") << file;
  double seconds = 0;
  auto streams = streams_of(env, file, seconds);
  ASSERT_FALSE(streams.empty()) << file;
  EXPECT_EQ(streams[0], "mjpeg,video");
  EXPECT_GE(seconds, 2.5) << file;

  // Closing an idle studio that holds work asks first.
  EXPECT_EQ(wd.execute("return window.__qn.broadcast.busy()"), false);
  ASSERT_TRUE(click(wd, "#dlgBs .bs-close"));
  EXPECT_TRUE(until(
      wd, "[...document.querySelectorAll('dialog[open]')].some((d) => d.textContent.includes('Closing the studio'))"));
  wd.end_session();
}

TEST(BroadcastStudio, RefusesABadServerAndShowsARefusedKey) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  pushrig::Nginx nginx;
  ASSERT_TRUE(nginx.start("the-right-key")) << nginx.error_log();
  TempDir root;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation"})) << wd.last_error;
  ASSERT_TRUE(until(wd, "window.__qn && window.__qn.broadcast")) << wd.last_error;
  hide_startup_toast(wd);
  wd.execute("window.__qn.broadcast.open(); return true;");
  ASSERT_TRUE(until(wd, "document.querySelector('#dlgBs[open] .bs-dest')"));
  ASSERT_TRUE(click(wd, "#dlgBs [data-add=text]"));
  const std::string fill = R"JS(
    const row = document.querySelector('#dlgBs .bs-dest');
    const set = (sel, v) => { const i = row.querySelector(sel); i.value = v; i.dispatchEvent(new Event('input')); };
    set('.bs-server', arguments[0]);
    set('.bs-key', arguments[1]);
    return true;
  )JS";

  // Not an rtmp(s) address: refused before anything starts.
  wd.execute(fill, json::array({"http://127.0.0.1/live", "k"}));
  ASSERT_TRUE(click(wd, "#dlgBs .bs-pushbtn"));
  EXPECT_TRUE(until(
      wd,
      "document.querySelector('#dlgBs .bs-msg').textContent.startsWith('The server URL for YouTube is not valid.')"));
  EXPECT_EQ(wd.execute("return window.__qn.broadcast.state().pushing"), false);

  // A key the server refuses: never live. nginx drops the refused publisher, which the push reads
  // as a lost connection and retries ("Reconnecting…"); a server that answers the publish with an
  // error ends in "error" ("Cannot connect — …").
  const std::string server = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port) + "/live";
  wd.execute(fill, json::array({server, "a-wrong-key"}));
  ASSERT_TRUE(click(wd, "#dlgBs .bs-pushbtn"));
  json seen = poll(
      wd,
      "const s = window.__qn.broadcast.state(); const t = s.status && s.status.targets; "
      "const e = document.querySelector('#dlgBs .bs-state'); "
      "return { state: t && t[0] ? t[0].state : '', text: e ? e.textContent : '', tip: e ? e.title : '' };",
      [](const json& v) {
        return v.is_object() && (v.value("state", "") == "retry" || v.value("state", "") == "error") &&
               v.value("text", "") != "Connecting…";
      },
      180s);
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  const std::string state = seen.value("state", "");
  if (state == "retry") EXPECT_EQ(seen.value("text", ""), "Reconnecting…") << seen.dump();
  else EXPECT_EQ(seen.value("text", ""), "Cannot connect — check the server URL and stream key") << seen.dump();
  // The tooltip carries the push's error text, and the key never shows in it.
  EXPECT_EQ(seen.value("tip", "").find("a-wrong-key"), std::string::npos) << seen.dump();
  EXPECT_NE(nginx.access_log().find("name=a-wrong-key"), std::string::npos);
  shot(wd, "broadcast-refused");
  EXPECT_EQ(nginx.recording("a-wrong-key"), "");
  if (wd.execute("return window.__qn.broadcast.state().pushing") == true) {
    ASSERT_TRUE(click(wd, "#dlgBs .bs-pushbtn"));
    EXPECT_TRUE(until(wd, "!window.__qn.broadcast.busy()", 30s));
  }
  wd.end_session();
}
