// Sound and picture in the player itself (WebKitGTK under Xvfb, driven by WebDriver):
// a file made by ffmpeg opened from the command line plays through the page's sound
// chain, the panel's picture controls reach the element, the colour filter draws with
// WebGL (llvmpipe) as the arithmetic says, and the GPU upscaler runs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// Program handed to every WebDriver session below, taken from the OVS_PLAYER macro that the build
// defines.
const std::string kPlayer = OVS_PLAYER;

// The sound's mean volume in dB as ffmpeg's volumedetect measures it (NaN when there is none);
// `log` gets ffmpeg's report.
double mean_volume(const std::map<std::string, std::string>& env, const std::string& file, std::string& log) {
  // Decodes only the first audio stream (-map 0:a) through volumedetect into the null muxer, so
  // nothing is written; the measurement appears in ffmpeg's stderr report.
  Program level(
      {"ffmpeg", "-hide_banner", "-nostats", "-i", file, "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"}, env);
  level.wait(60s);
  log = level.stderr_text();
  // Parsing starts 13 characters past the match, the length of "mean_volume: ", so strtod reads
  // the number that follows, e.g. "-18.2 dB" gives -18.2.
  auto at = log.find("mean_volume: ");
  // No match (no audio stream, or ffmpeg failed or timed out) yields NaN, and every comparison
  // with NaN is false, so an EXPECT_GT on it fails.
  return at == std::string::npos ? std::nan("") : std::strtod(log.c_str() + at + 13, nullptr);
}

// The end of the last packet over all streams, and the streams (type:codec), as ffprobe reads a file.
struct Probe {
  // One entry per ffprobe csv line, in ffprobe's own stream order and field layout, e.g.
  // "mjpeg,video".
  std::vector<std::string> streams;
  // Maximum of pts + duration over every packet of every stream, so it is the latest stream end;
  // stays 0 for a file with no readable packets.
  double seconds = 0;
  // The end of each stream's last packet, for messages.
  std::map<int, double> ends;
};
Probe probe(const std::map<std::string, std::string>& env, const std::string& file) {
  Probe p;
  // csv=p=0 drops the section name, so each line carries just the requested fields; lines are
  // collected until the output ends or 30 s pass without one.
  Program streams({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", file},
                  env);
  while (auto l = streams.line(30s)) p.streams.push_back(*l);
  // A second ffprobe run lists every packet, one line each as
  // "stream_index,pts_time,duration_time".
  Program packets(
      {"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time", "-of", "csv=p=0", file},
      env);
  while (auto l = packets.line(30s)) {
    int index = 0;
    double pts = 0, dur = 0;
    // At least the index and pts must parse; a line whose duration does not parse keeps dur at 0,
    // so that packet counts at its start time only. Lines without a numeric pts are skipped.
    if (std::sscanf(l->c_str(), "%d,%lf,%lf", &index, &pts, &dur) >= 2) {
      // Example: a last packet at pts 2.96 with duration 0.04 makes seconds at least 3.0.
      p.seconds = std::max(p.seconds, pts + dur);
      // operator[] creates a stream's entry at 0 on first sight, so max works without a prior
      // insert.
      p.ends[index] = std::max(p.ends[index], pts + dur);
    }
  }
  return p;
}

// Compares two JSON [r, g, b] triples channel by channel, allowing up to `tol` of difference in
// each.
bool near(const json& a, const json& b, int tol) {
  // Anything that is not a pair of three-element arrays counts as a mismatch instead of throwing,
  // so a missing "drawn" or "want" just fails the expectation.
  if (!a.is_array() || !b.is_array() || a.size() != 3 || b.size() != 3) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i].get<int>() - b[i].get<int>()) > tol) return false;
  return true;
}

// Makes a test clip (a flat colour, or with `quad` red with a blue top-right quarter) and starts the
// player on it, playing; answers false when it does not play.
bool start_playing(WebDriver& wd, const std::map<std::string, std::string>& env, const std::string& file,
                   std::string& why, bool quad = false) {
  // Three lavfi sources at 25 fps for 20 s: input 0 the 320x180 main colour, input 1 a 160x90 blue
  // block, input 2 a 440 Hz sine at 48 kHz; the blue input is always given but used only when
  // `quad` is set.
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   quad ? "color=c=red:s=320x180:r=25:d=20" : "color=c=0x996633:s=320x180:r=25:d=20",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=blue:s=160x90:r=25:d=20",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=20"};
  // With `quad`, overlay puts the blue block at x 160, y 0, exactly the top-right quarter of
  // 320x180; otherwise the null filter passes input 0 through. -qp 0 asks libx264 for lossless
  // coding and yuv444p keeps full colour resolution, so the colours and edges checked later are
  // not blurred; +faststart puts the index at the file's front.
  for (const char* a :
       {"-filter_complex", quad ? "[0][1]overlay=160:0[v]" : "[0]null[v]", "-map", "[v]", "-map", "2:a", "-c:v",
        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p", "-qp", "0", "-c:a", "aac", "-movflags", "+faststart"})
    args.push_back(a);
  // The output path goes last, after all options.
  args.push_back(file);
  Program make(args, env);
  // A nonzero exit, or a wait that does not end in 120 s, reports ffmpeg's stderr as the reason.
  if (make.wait(120s) != 0) {
    why = make.stderr_text();
    return false;
  }
  // The player is started with the clip on its command line, plus --automation.
  if (!wd.new_session(kPlayer, {"--automation", file})) {
    why = wd.last_error;
    return false;
  }
  // Polled for up to 90 s: false until the page exposes window.__qn.fx and the video has at least
  // current data (readyState 2); a paused video gets play() and the poll value is that promise's
  // outcome, with a rejection's text kept in window.__playErr for the failure message.
  json playing = poll(
      wd,
      "const v = document.getElementById('video'); if (!(window.__qn && window.__qn.fx && v && v.readyState >= 2)) "
      "return false;"
      "if (v.paused) return v.play().then(() => !v.paused, (e) => { window.__playErr = String(e); return false; }); "
      "return true",
      [](const json& v) { return v == true; }, 90s);
  // On timeout the reason is a JSON snapshot of the element's state, including its error code and
  // the stored play() rejection.
  if (playing != true) {
    why = wd.execute(
                "const v = document.getElementById('video'); return {rs: v.readyState, paused: v.paused, src: v.src, "
                "err: v.error && v.error.code,"
                " playErr: window.__playErr}")
              .dump();
    return false;
  }
  return true;
}

}  // namespace

// The pixels of an image file (through ffmpeg), row-major RGB.
std::string rgb_of(const std::map<std::string, std::string>& env, const std::string& image, const std::string& raw) {
  // Decodes the image to headerless packed RGB, three bytes per pixel row by row, into the file
  // `raw`, which is then read back whole.
  Program conv(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", image, "-f", "rawvideo", "-pix_fmt", "rgb24", raw},
      env);
  // The exit code is not looked at; a failed conversion shows up as a wrong size in the caller's
  // ASSERT_EQ.
  conv.wait(60s);
  std::ifstream f(raw, std::ios::binary);
  // Reads the whole file byte for byte; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Applies rotate, mirror and inversion, pauses, takes a screenshot through the capture module,
// then reads its pixels back with ffmpeg.
TEST(PlayerFx, ScreenshotIsRotatedMirroredAndFilteredInWebKit) {
  // Every test here needs an X display; without one it fails at once instead of running into
  // timeouts.
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  // Set in each test's environment before the WebDriver session starts the player.
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  // The quad clip: red with a blue top-right quarter.
  ASSERT_TRUE(start_playing(wd, env, media.path + "/quad.mp4", why, true)) << why;
  // A quarter turn, mirrored and inverted: the blue top-right quarter lands top-right of the
  // 180 x 320 picture, as yellow; the red rest becomes cyan.
  json path = wd.execute(R"JS(
    const fx = window.__qn.fx;
    fx.rotate();
    fx.toggleMirror();
    fx.setPicture({ vInvert: true });
    document.getElementById('video').pause();
    return window.__qn.capture.takeScreenshot();
  )JS");
  // The screenshot call answers a file path; anything else, such as an error object or null, stops
  // the test with the driver's last error.
  ASSERT_TRUE(path.is_string()) << path.dump() << wd.last_error;
  const std::string png = path.get<std::string>();
  // The saved name starts with the clip's name, here "quad", followed by a suffix, and must end in
  // .png.
  EXPECT_NE(png.find("/Orvellascope/quad_"), std::string::npos) << png;
  EXPECT_EQ(png.substr(png.size() - 4), ".png");
  std::string rgb = rgb_of(env, png, media.path + "/shot.rgb");
  // The turned frame is 180 wide and 320 tall at 3 bytes per pixel: 172800 bytes.
  ASSERT_EQ(rgb.size(), 180u * 320u * 3u);
  auto px = [&](int x, int y) {
    // Byte offset of pixel (x, y) in a 180-wide row-major RGB buffer; unsigned char keeps values
    // above 127 from turning negative.
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * 180 + x) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Each channel may differ by up to 12 from the expected colour.
  auto close_to = [](std::vector<int> a, std::vector<int> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 12) return false;
    return true;
  };
  // (135, 80) is the centre of the top-right quarter, x 90 to 179 and y 0 to 159; inverted blue
  // (0, 0, 255) gives yellow (255, 255, 0).
  EXPECT_TRUE(close_to(px(135, 80), {255, 255, 0})) << px(135, 80)[0] << "," << px(135, 80)[1] << "," << px(135, 80)[2];
  // The bottom-left and bottom-right quarters hold inverted red, (255, 0, 0) becoming cyan (0,
  // 255, 255).
  EXPECT_TRUE(close_to(px(45, 240), {0, 255, 255})) << px(45, 240)[0] << "," << px(45, 240)[1] << "," << px(45, 240)[2];
  EXPECT_TRUE(close_to(px(135, 240), {0, 255, 255}));
}

// Records three seconds of a canvas copy of the playing video plus the sound tap through the
// page's Recorder, streams the pieces to disk, then checks the file with ffprobe and ffmpeg.
TEST(PlayerFx, RecorderFallbackWritesAPlayableFileInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  ASSERT_TRUE(start_playing(wd, env, media.path + "/clip.mp4", why)) << why;
  // WebKit here: MediaRecorder's self-test fails, so the frame recorder runs, with the sound chain's output.
  EXPECT_EQ(wd.execute("return window.__qn.fx.mediaRecorderWorks()"), false);
  // The pieces go to disk as they come (save_stream), as the player's recordings do.
  json r = wd.execute(R"JS(
    const v = document.getElementById('video');
    const tap = window.__qn.fx.audioTap();
    const canvas = document.createElement('canvas');
    canvas.width = 640; canvas.height = 360;
    const g = canvas.getContext('2d');
    let on = true;
    const draw = () => { if (!on) return; g.drawImage(v, 0, 0, 640, 360); requestAnimationFrame(draw); };
    draw();
    const sink = new window.__qn.fx.DiskSink('Rec: test.mkv');
    let pieces = 0;
    const rec = new window.__qn.fx.Recorder({ canvas, fps: 25, audio: tap }, (b) => { pieces++; return sink.write(b); });
    let t0 = 0, elapsed = 0;
    return rec.start().then((way) => { t0 = performance.now(); return new Promise((res) => setTimeout(res, 3000)).then(() => {
      elapsed = (performance.now() - t0) / 1000;
      return rec.stop();
    }).then((done) => sink.finish(done.mime).then((path) => { on = false; return { way, done, tap: !!tap, elapsed, pieces, path }; })); });
  )JS");
  // The script's result must be an object with a path; otherwise its first 400 characters and the
  // driver error are shown.
  ASSERT_TRUE(r.is_object() && r.contains("path")) << r.dump().substr(0, 400) << wd.last_error;
  // start() resolved with "frames", the frame recorder's way.
  EXPECT_EQ(r["way"], "frames");
  EXPECT_EQ(r["tap"], true);
  EXPECT_EQ(r["done"]["ext"], "mkv");
  // More than two pieces shows data reached the sink in several writes during recording, not in
  // one at the end.
  EXPECT_GT(r["pieces"].get<int>(), 2);
  ASSERT_TRUE(r["path"].is_string()) << r.dump();
  const std::string file = r["path"].get<std::string>();
  // The saved name is "Rec_ test.mkv": the colon of 'Rec: test.mkv' comes out as an underscore.
  EXPECT_NE(file.find("/Orvellascope/Rec_ test.mkv"), std::string::npos) << file;
  ASSERT_TRUE(std::filesystem::exists(file));
  // The size on disk equals the byte count the recorder reported, so every piece written reached
  // the file.
  EXPECT_EQ(std::filesystem::file_size(file), r["done"]["bytes"].get<std::uint64_t>());
  Probe p = probe(env, file);
  // Motion JPEG video and 16-bit PCM sound, in that order.
  EXPECT_EQ(p.streams, (std::vector<std::string>{"mjpeg,video", "pcm_s16le,audio"}));
  const double end = p.seconds;
  // As long as it really recorded (a busy machine may fire the 3 s timer late).
  double recorded = r["done"]["seconds"].get<double>();
  // The recorder's own length is at least the 3 s the page waited.
  EXPECT_GE(recorded, 3.0);
  // The last packet end read by ffprobe agrees with that length within 0.3 s.
  EXPECT_NEAR(end, recorded, 0.3);
  // The sound was really recorded: not silence.
  std::string log;
  // Mean volume above -40 dB; a file with no sound stream gives NaN, which fails as well.
  EXPECT_GT(mean_volume(env, file, log), -40.0) << log;
}

// Plays a colour clip and walks the effects panel: sound chain and analyser level, each picture
// filter against the CSS filter and the drawn colour, rotation, then the GPU upscaler.
TEST(PlayerFx, SoundChainPictureFiltersAndUpscalerInTheRealProgram) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  const std::string file = media.path + "/colour.mp4";
  // Same colour and sine as start_playing's flat clip, but yuv420p without -qp 0; the colour
  // checks below compare against values the page itself reports.
  Program make({"ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-f",
                "lavfi",
                "-i",
                "color=c=0x996633:s=320x180:r=25:d=20",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440:sample_rate=48000:duration=20",
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-movflags",
                "+faststart",
                file},
               env);
  // The clip must exist before the player is started with it.
  ASSERT_EQ(make.wait(120s), 0) << make.stderr_text();

  WebDriver wd(env);
  ASSERT_TRUE(wd.new_session(kPlayer, {"--automation", file})) << wd.last_error;
  // The same readiness and play() poll as start_playing, here with a larger failure dump that
  // includes the start of the page's text.
  json playing = poll(
      wd,
      "const v = document.getElementById('video'); if (!(window.__qn && window.__qn.fx && v && v.readyState >= 2)) "
      "return false;"
      "if (v.paused) return v.play().then(() => !v.paused, (e) => { window.__playErr = String(e); return false; }); "
      "return true",
      [](const json& v) { return v == true; }, 90s);
  ASSERT_EQ(playing, true) << wd.execute(
                                    "const v = document.getElementById('video'); return {rs: v.readyState, paused: "
                                    "v.paused, src: v.src, err: v.error && v.error.code,"
                                    " playErr: window.__playErr, text: document.body.innerText.slice(0, 300)}")
                                  .dump();

  // WebKit counts decoded frames for the stutter monitor.
  json frames = poll(
      wd, "const q = document.getElementById('video').getVideoPlaybackQuality(); return q.totalVideoFrames",
      [](const json& v) { return v.is_number() && v.get<int>() > 0; }, 30s);
  // A count above zero shows getVideoPlaybackQuality reports decoded frames on this engine.
  EXPECT_GT(frames.get<int>(), 0);

  // Sound: night mode and a preset from the panel build the chain on the playing element.
  wd.execute("document.getElementById('fxBtn').click(); return 1");
  // The panel is a dialog; [open] is present only while it is shown.
  EXPECT_EQ(wd.execute("return !!document.querySelector('#dlgFx[open]')"), true);
  wd.execute(
      "document.querySelector('#dlgFx [data-key=\"night\"]').click(); document.querySelector('#dlgFx "
      "[data-value=\"rock\"]').click(); return 1");
  // chain shows the sound graph was built, attached that the playing element feeds it.
  json st = wd.execute("return window.__qn.fx.fxState()");
  EXPECT_EQ(st["chain"], true) << st.dump();
  EXPECT_EQ(st["attached"], true) << st.dump();
  // The processed sound is really there (the loopback stream allows the page to read it).
  json level = poll(
      wd,
      "const a = window.__qn.fx.analyser(); if (!a) return 0; const b = new Float32Array(a.fftSize);"
      "a.getFloatTimeDomainData(b); let s = 0; for (const x of b) s += x * x; return Math.sqrt(s / b.length)",
      [](const json& v) { return v.is_number() && v.get<double>() > 0.01; }, 30s);
  // The poll computes the RMS of one analyser buffer of time-domain samples and waits up to 30 s
  // for it to pass 0.01; a sine of amplitude A has RMS A/√2, so this needs a peak above about
  // 0.014. When analyser() is null the value is 0.
  EXPECT_GT(level.get<double>(), 0.01) << wd.execute("return window.__qn.fx.fxState()").dump();
  screen_shot(wd, "fx-sound-webkit");

  // Picture: each filter reaches the element, and the WebGL colour matrix draws the colour the arithmetic wants.
  wd.execute("document.querySelector('#dlgFx [data-tab=\"picture\"]').click(); return 1");
  // The first entry, {}, is the neutral picture; each later one changes a single setting.
  for (const char* patch : {"{}", "{brightness: 150}", "{contrast: 60}", "{saturation: 0}", "{tone: 'sepia'}",
                            "{tone: 'cool'}", "{vHue: 90}", "{vInvert: true}", "{vNightVision: true}"}) {
    // Each patch is laid over a full set of neutral values with Object.assign, so a setting from
    // an earlier round never carries into the next; the script answers the video's computed CSS
    // filter.
    std::string set =
        std::string(
            "window.__qn.fx.setPicture(Object.assign({brightness: 100, contrast: 100, saturation: 100, tone: 'none',") +
        " vHue: 0, vInvert: false, vNightVision: false}, " + patch +
        ")); return getComputedStyle(document.getElementById('video')).filter";
    json filter = wd.execute(set);
    // The filter string the player itself intends for this setting.
    std::string want_filter = wd.execute("return window.__qn.fx.fxState().filter").get<std::string>();
    // Neutral settings must produce no filter at all; otherwise the first 10 characters of the
    // intended filter must occur in the computed one.
    if (std::string(patch) == "{}") EXPECT_EQ(want_filter, "") << patch;
    else
      EXPECT_NE(filter.get<std::string>().find(want_filter.substr(0, 10)), std::string::npos)
          << patch << " " << filter.dump();
    // frameColour(true) asks for the WebGL path, false for plain pixels; each answer holds the
    // colour drawn and the colour wanted.
    json gl = wd.execute("return window.__qn.fx.frameColour(true)");
    json px = wd.execute("return window.__qn.fx.frameColour(false)");
    // The true call must really have used WebGL, not another path.
    EXPECT_EQ(gl["how"], "gl") << gl.dump();
    // WebGL may be off by 3 per channel, the pixel path by 2.
    EXPECT_TRUE(near(gl["drawn"], gl["want"], 3)) << patch << " WebGL " << gl.dump();
    EXPECT_TRUE(near(px["drawn"], px["want"], 2)) << patch << " pixels " << px.dump();
  }

  // Rotation and mirror from the panel stay with the item.
  wd.execute("document.querySelector('#dlgFx [data-i18n=\"fx.rotate\"]').click(); return 1");
  st = wd.execute("return window.__qn.fx.fxState()");
  // One rotate click stores a 90 rotation for the item.
  EXPECT_EQ(st["overrides"]["rotate"], 90) << st.dump();
  // rfind(..., 0) == 0 is a starts-with test: the transform begins with a 90° turn and a scale
  // whose value starts with "0.", below one.
  EXPECT_EQ(st["transform"].get<std::string>().rfind("rotate(90deg) scale(0.", 0), 0u) << st.dump();

  // The GPU upscaler runs on llvmpipe and draws at the element's size.
  wd.execute("document.querySelector('#dlgFx [data-key=\"vUpscale\"]').click(); return 1");
  // Waits up to 30 s until the upscaler reports at least one drawn frame.
  st = poll(
      wd, "return window.__qn.fx.fxState()",
      [](const json& v) { return v["upscaleFrames"].is_number() && v["upscaleFrames"].get<int>() > 0; }, 30s);
  EXPECT_EQ(st["upscale"], true) << st.dump();
  EXPECT_GT(st["upscaleFrames"].get<int>(), 0) << st.dump();
  // The drawn width is at least the clip's 320 pixels.
  EXPECT_GE(st["upscaleSize"][0].get<int>(), 320) << st.dump();
  screen_shot(wd, "fx-picture-webkit");
}

namespace {

// Sets the A-B range through the player's own A-B step (the R key's action) at `a` and `b` seconds.
void set_range(WebDriver& wd, double a, double b) {
  // A then B: each point is a seek followed by one abStep, so two steps set both ends.
  for (double at : {a, b}) {
    // The seeked listener is added before currentTime changes, so the event cannot fire unseen,
    // and abStep runs only after the seek lands; the time reaches the script as arguments[0].
    wd.execute(
        "const v = document.getElementById('video'); const at = arguments[0];"
        "return new Promise((r) => { v.addEventListener('seeked', () => r(1), { once: true }); v.currentTime = at; })"
        ".then(() => window.__qn.lib.abStep())",
        json::array({at}));
  }
}

}  // namespace

// Sets an A-B range of 2 to 5 s, extracts its sound through the capture module, and checks the
// saved file's span, format, length and loudness.
TEST(PlayerFx, AudioExtractionOfTheRangeSavesAPlayableFileInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  ASSERT_TRUE(start_playing(wd, env, media.path + "/tone.mp4", why)) << why;
  set_range(wd, 2, 5);
  json ab = wd.execute("return window.__qn.lib.ab()");
  ASSERT_TRUE(ab["a"].is_number() && ab["b"].is_number()) << ab.dump();
  // The stored range is about 3 s long, within 0.5 s.
  EXPECT_NEAR(ab["b"].get<double>() - ab["a"].get<double>(), 3, 0.5);
  // From the tools menu's owner, as the user starts it; it ends by itself at B.
  json r = wd.execute(R"JS(
    const c = window.__qn.capture;
    const v = document.getElementById('video');
    // A hang answers what it saw instead of a bare script timeout.
    const stuck = new Promise((r) => setTimeout(() => r({ stuck: { starting: c.audio.starting, running: c.audio.running,
      at: v.currentTime, paused: v.paused, seeking: v.seeking, ab: window.__qn.lib.ab() } }), 25000));
    return Promise.race([stuck, c.extractAudio().then(() => ({ saved: c.audio.lastSaved, span: c.audio.lastSpan,
      busy: c.capturing(), lit: document.getElementById('moreBtn').classList.contains('recording'), seeks: c.seekLog }))]);
  )JS");
  // A 25 s timer races the extraction; if it wins, the answer has no saved path and its stuck
  // snapshot is printed.
  ASSERT_TRUE(r.is_object() && r["saved"].is_string()) << r.dump() << wd.last_error;
  // After saving, the capture is no longer busy and the menu button has lost its recording class.
  EXPECT_EQ(r["busy"], false);
  EXPECT_EQ(r["lit"], false);
  const std::string file = r["saved"].get<std::string>();
  EXPECT_NE(file.find("/Orvellascope/tone_audio.mka"), std::string::npos) << file;
  ASSERT_TRUE(std::filesystem::exists(file));
  // More than 100000 bytes rules out an empty or near-empty file.
  EXPECT_GT(std::filesystem::file_size(file), 100000u);
  // It started near A and stopped at B (the A-B loop did not jump back meanwhile).
  const double a = ab["a"].get<double>(), b = ab["b"].get<double>();
  // The span is where extraction began and ended, each within 0.3 s of A and B.
  EXPECT_NEAR(r["span"][0].get<double>(), a, 0.3) << r.dump();
  EXPECT_NEAR(r["span"][1].get<double>(), b, 0.3) << r.dump();
  Probe p = probe(env, file);
  EXPECT_EQ(p.streams, (std::vector<std::string>{"pcm_s16le,audio"}));
  // The length by ffprobe matches B minus A, e.g. 5 - 2 = 3 s, within 0.3 s.
  EXPECT_NEAR(p.seconds, b - a, 0.3);
  std::string log;
  EXPECT_GT(mean_volume(env, file, log), -40.0) << log;
}

// Builds a contact sheet of the flat-colour clip and checks its size, sample times and the colours
// of tiles and background.
TEST(PlayerFx, ContactSheetIsARealImageInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  ASSERT_TRUE(start_playing(wd, env, media.path + "/sheet.mp4", why)) << why;
  json r = wd.execute(R"JS(
    const c = window.__qn.capture;
    return c.contactSheet().then((path) => ({ path, times: c.sheet.lastTimes, mode: window.__qn.fx.road().mode }));
  )JS");
  ASSERT_TRUE(r.is_object() && r["path"].is_string()) << r.dump() << wd.last_error;
  const std::string png = r["path"].get<std::string>();
  EXPECT_NE(png.find("/Orvellascope/sheet_sheet.png"), std::string::npos) << png;
  // Sixteen frame times are taken.
  ASSERT_EQ(r["times"].size(), 16u);
  // 20 / 32 = 0.625 s, half of 20 / 16: the 20 s clip cut into 16 equal parts.
  EXPECT_DOUBLE_EQ(r["times"][0].get<double>(), 20.0 / 32);
  // 1960 x (70 + 4 x 270 + 40); tiles show the clip's colour, the rest is the sheet's own dark background.
  std::string rgb = rgb_of(env, png, media.path + "/sheet.rgb");
  ASSERT_EQ(rgb.size(), 1960u * 1190u * 3u);
  auto px = [&](int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * 1960 + x) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  auto close_to = [](std::vector<int> a, std::vector<int> b, int tol) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > tol) return false;
    return true;
  };
  for (int i : {0, 5, 15}) {
    // Samples 100 pixels into tiles 0, 5 and 15 of a 4-column grid whose columns lie 488 and rows
    // 278 apart from (8, 78): tile 5 is column 1, row 1, giving (596, 456); tile 15 gives (1572,
    // 1012).
    int x = 8 + (i % 4) * 488 + 100, y = 78 + (i / 4) * 278 + 100;
    // Each sample must be within 16 per channel of the clip's colour 0x996633.
    EXPECT_TRUE(close_to(px(x, y), {0x99, 0x66, 0x33}, 16)) << i << ": " << px(x, y)[0] << "," << px(x, y)[1];
  }
  // The bottom-right corner and a left-margin point show the background colour, within 2.
  EXPECT_TRUE(close_to(px(1955, 1185), {0x0b, 0x0d, 0x12}, 2));
  EXPECT_TRUE(close_to(px(4, 200), {0x0b, 0x0d, 0x12}, 2));
}

// Records from the studio dialog with the player as the only source, draws a pen stroke, stops,
// and checks the file's streams, length and pixels plus the cleanup.
TEST(PlayerFx, StudioRecordingFromItsDialogIsAPlayableFileInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  // The quad clip, so the frame check later can find red and blue.
  ASSERT_TRUE(start_playing(wd, env, media.path + "/lesson.mp4", why, true)) << why;
  // No camera or microphone under Xvfb: the player's picture and sound, a caption, 360p, no countdown.
  wd.execute(
      "localStorage.setItem('qn.studio', JSON.stringify({cam: false, mic: false, countdown: false, height: 360, "
      "caption: 'Lesson one'})); window.__qn.studio.open(); return 1");
  // The dialog counts as open only while it carries the open attribute.
  json open = wd.execute("return !!document.querySelector('#dlgStudio[open]')");
  ASSERT_EQ(open, true);
  // Only the player as the source: no portal to share a screen through under Xvfb.
  EXPECT_EQ(
      wd.execute("return document.querySelectorAll('#dlgStudio .studio-seg[data-field=\"source\"] button').length"), 1);
  // The dialog keeps each choice at once.
  wd.execute(
      "document.querySelector('#dlgStudio .studio-seg[data-field=\"corner\"] [data-value=\"tl\"]').click(); return 1");
  // Clicking the top-left corner is written to the stored options right away.
  EXPECT_EQ(wd.execute("return JSON.parse(localStorage.getItem('qn.studio')).corner"), "tl");
  screen_shot(wd, "studio-dialog-webkit");
  wd.execute("document.querySelector('#dlgStudio .studio-go').click(); return 1");
  // The pen (D) draws a stroke across the picture's middle: it is burnt into the recording.
  json pen = wd.execute(R"JS(
    window.__qn.studio.setPen(true);
    const c = document.querySelector('.pen-layer');
    const r = document.getElementById('video').getBoundingClientRect();
    const at = (fx) => ({ clientX: r.left + r.width * fx, clientY: r.top + r.height * 0.5, pointerId: 1, button: 0,
      bubbles: true });
    c.dispatchEvent(new PointerEvent('pointerdown', at(0.1)));
    for (let i = 2; i <= 9; i++) c.dispatchEvent(new PointerEvent('pointermove', at(i / 10)));
    c.dispatchEvent(new PointerEvent('pointerup', at(0.9)));
    const s = window.__qn.studio.pen().strokes;
    return { n: s.length, first: s[0].pts[0], last: s[0].pts[s[0].pts.length - 1], color: s[0].color };
  )JS");
  // The pointer events form exactly one stroke.
  ASSERT_EQ(pen["n"], 1) << pen.dump();
  // Points are stored as fractions of the picture: the first at 0.1 across and 0.5 down, the last
  // at 0.9, each within 0.02.
  EXPECT_NEAR(pen["first"][0].get<double>(), 0.1, 0.02) << pen.dump();
  EXPECT_NEAR(pen["first"][1].get<double>(), 0.5, 0.02) << pen.dump();
  EXPECT_NEAR(pen["last"][0].get<double>(), 0.9, 0.02) << pen.dump();
  // The stroke uses the pen's colour #ff3b6b.
  EXPECT_EQ(pen["color"], "#ff3b6b");
  // Waits up to 30 s for the recording to become active; on failure, openThings() shows which
  // resources were opened.
  json running = poll(
      wd, "return window.__qn.studio.studio.active", [](const json& v) { return v == true; }, 30s);
  ASSERT_EQ(running, true) << wd.execute("return window.__qn.studio.studio.openThings()").dump();
  // While recording, the studio bar is visible and the app element carries the recording class.
  EXPECT_EQ(wd.execute("return !document.getElementById('studioBar').hidden && "
                       "document.getElementById('app').classList.contains('recording')"),
            true);
  // The script returns a promise, so the driver waits the 3 s in the page.
  wd.execute("return new Promise((r) => setTimeout(r, 3000))");
  screen_shot(wd, "studio-recording-webkit");
  // elapsed is read before the stop click; a 100 ms interval then waits until the studio is
  // inactive and has a saved path.
  json r = wd.execute(R"JS(
    const s = window.__qn.studio.studio;
    const elapsed = s.elapsed();
    document.querySelector('#studioBar .rec-stop').click();
    return new Promise((res) => { const t = setInterval(() => { if (!s.active && s.last.saved) { clearInterval(t);
      res({ elapsed, last: s.last, open: s.openThings(), bar: document.getElementById('studioBar').hidden }); } }, 100); });
  )JS");
  ASSERT_TRUE(r.is_object() && r["last"]["saved"].is_string()) << r.dump() << wd.last_error;
  EXPECT_EQ(r["bar"], true);
  // After stopping, none of the five resources (camera, screen, mix, canvas, recorder) is left
  // open.
  EXPECT_EQ(r["open"],
            json({{"cam", false}, {"screen", false}, {"mix", false}, {"canvas", false}, {"recorder", false}}));
  // The saved recording is 640 × 360, matching the stored height of 360.
  EXPECT_EQ(r["last"]["width"], 640);
  EXPECT_EQ(r["last"]["height"], 360);
  const std::string file = r["last"]["saved"].get<std::string>();
  EXPECT_NE(file.find("/Orvellascope/lesson_studio_"), std::string::npos) << file;
  ASSERT_GT(std::filesystem::file_size(file), 0u);
  Probe p = probe(env, file);
  EXPECT_EQ(p.streams, (std::vector<std::string>{"mjpeg,video", "pcm_s16le,audio"}));
  // On a mismatch, the message gives the video (stream 0) and sound (stream 1) packet ends
  // separately.
  EXPECT_NEAR(p.seconds, r["last"]["done"]["seconds"].get<double>(), 0.3)
      << "video ends " << p.ends[0] << " s, sound " << p.ends[1] << " s";
  // At least 2.7 s of the 3 s wait must be in the file.
  EXPECT_GE(p.seconds, 2.7);
  // The picture holds the player's frame (red, blue quarter top right) under the caption at the top.
  Program frame({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", "1", "-i", file, "-frames:v", "1",
                 media.path + "/frame.png"},
                env);
  ASSERT_EQ(frame.wait(60s), 0);
  std::string rgb = rgb_of(env, media.path + "/frame.png", media.path + "/frame.rgb");
  // 640 × 360 × 3 = 691200 bytes.
  ASSERT_EQ(rgb.size(), 640u * 360u * 3u);
  auto px = [&](int x, int y) {
    const auto* q = reinterpret_cast<const unsigned char*>(rgb.data()) + (y * 640 + x) * 3;
    return std::vector<int>{q[0], q[1], q[2]};
  };
  // (160, 300) lies in the red lower part and (560, 120) in the blue top-right quarter, x 320 and
  // up, y below 180.
  auto red = px(160, 300), blue = px(560, 120);
  EXPECT_GT(red[0], 180) << red[0] << "," << red[1] << "," << red[2];
  EXPECT_LT(red[2], 80);
  EXPECT_GT(blue[2], 180) << blue[0] << "," << blue[1] << "," << blue[2];
  // The caption box (a violet-to-cyan band) sits at the bottom for a top corner: round(0.86 x 360) = 310.
  auto cap = px(40, 310);
  // A strong blue component marks the band at that point.
  EXPECT_GT(cap[2], 150) << cap[0] << "," << cap[1] << "," << cap[2];
  // The pen's stroke across the middle, over the blue quarter's edge and the red: its pink.
  auto ink = px(480, 180);
  // High red, some blue and low green describe pink rather than the red or blue beneath it.
  EXPECT_GT(ink[0], 200) << ink[0] << "," << ink[1] << "," << ink[2];
  EXPECT_GT(ink[2], 70) << ink[0] << "," << ink[1] << "," << ink[2];
  EXPECT_LT(ink[1], 110) << ink[0] << "," << ink[1] << "," << ink[2];
  // Stopping put the pen away and cleared its drawing.
  EXPECT_EQ(wd.execute("const p = window.__qn.studio.pen(); return [p.on, p.strokes.length]"), json::array({false, 0}));
}

// Checks the screen preset refuses without a desktop portal, then stops a start during its
// countdown and checks nothing is left active, open or written.
TEST(PlayerFx, StudioStopDuringTheCountdownLeavesNothingOpenInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  ASSERT_TRUE(start_playing(wd, env, media.path + "/count.mp4", why)) << why;
  // A bare X server has no desktop portal: the screen preset says recording cannot work here.
  json screen = poll(
      wd,
      "window.__qn.studio.screenRecording(); const t = document.getElementById('toast');"
      "return { text: t && !t.hidden ? t.textContent : '', dialog: !!document.querySelector('#dlgStudio[open]') }",
      [](const json& v) { return v["text"].get<std::string>().find("can") != std::string::npos; }, 20s);
  // The poll waited up to 20 s for a visible toast containing "can"; this checks the longer
  // phrase, and the studio dialog must stay closed.
  EXPECT_NE(screen["text"].get<std::string>().find("This browser can"), std::string::npos) << screen.dump();
  EXPECT_EQ(screen["dialog"], false);
  // start() is kept as a promise; the script watches every 20 ms for the countdown element to
  // show, then calls stop() and only afterwards awaits the start's outcome.
  json r = wd.execute(R"JS(
    const st = window.__qn.studio;
    const o = Object.assign(st.loadOptions(), { cam: false, mic: false, countdown: true });
    const started = st.studio.start(o);
    let shown = '';
    // Stop once the countdown shows.
    return new Promise((res) => { const t = setInterval(() => { const c = document.getElementById('studioCount');
      if (c && !c.hidden) { clearInterval(t); res(); } }, 20); }).then(() => {
      shown = document.getElementById('studioCount').textContent;
      return st.studio.stop();
    }).then(() => started).then((ok) => ({ ok, shown, open: st.studio.openThings(), active: st.studio.active,
      starting: st.studio.starting, count: document.getElementById('studioCount').hidden,
      bar: document.getElementById('studioBar') ? document.getElementById('studioBar').hidden : true }));
  )JS");
  ASSERT_TRUE(r.is_object()) << wd.last_error;
  // A start stopped during its countdown resolves to false.
  EXPECT_EQ(r["ok"], false);
  // The countdown showed 3 when it was caught.
  EXPECT_EQ(r["shown"], "3");
  // The countdown and bar end hidden, and neither active nor starting remains set.
  EXPECT_EQ(r["count"], true);
  EXPECT_EQ(r["bar"], true);
  EXPECT_EQ(r["active"], false);
  EXPECT_EQ(r["starting"], false);
  EXPECT_EQ(r["open"],
            json({{"cam", false}, {"screen", false}, {"mix", false}, {"canvas", false}, {"recorder", false}}));
  // Nothing was written.
  bool any = false;
  // Searches everything under the root folder for a name containing "_studio_", the part studio
  // recordings carry in the earlier test.
  for (auto& e : std::filesystem::recursive_directory_iterator(root.path))
    if (e.path().string().find("_studio_") != std::string::npos) any = true;
  EXPECT_FALSE(any);
}

// Sets an A-B range of 3 to 6 s on the quad clip, records it as a clip, and checks the sound graph
// attached, the file name, span and both streams' lengths.
TEST(PlayerFx, ClipOfTheRangeSavesAPlayableFileInWebKit) {
  if (Display::name().empty()) GTEST_FAIL() << "Xvfb did not start";
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  WebDriver wd(env);
  std::string why;
  ASSERT_TRUE(start_playing(wd, env, media.path + "/scene.mp4", why, true)) << why;
  set_range(wd, 3, 6);
  json ab = wd.execute("return window.__qn.lib.ab()");
  ASSERT_TRUE(ab["a"].is_number() && ab["b"].is_number()) << ab.dump();
  // The range as the player stored it after the seeks, used for the span checks.
  const double a = ab["a"].get<double>(), b = ab["b"].get<double>();
  // The sound graph attaches for the clip (nothing had built it): the seek to A must still land.
  json r = wd.execute(R"JS(
    const c = window.__qn.capture;
    const v = document.getElementById('video');
    const stuck = new Promise((r) => setTimeout(() => r({ stuck: { at: v.currentTime, paused: v.paused } }), 25000));
    return Promise.race([stuck, c.recordClip().then(() => ({ saved: c.clip.lastSaved, span: c.clip.lastSpan,
      attached: window.__qn.fx.fxState().attached, seeks: c.seekLog }))]);
  )JS");
  // Same 25 s race as the audio extraction; a stuck answer lacks a saved path.
  ASSERT_TRUE(r.is_object() && r["saved"].is_string()) << r.dump() << wd.last_error;
  // Recording the clip attached the sound graph to the element.
  EXPECT_EQ(r["attached"], true);
  const std::string file = r["saved"].get<std::string>();
  // The name carries the range as minutes and seconds, 0-03 to 0-06.
  EXPECT_NE(file.find("/Orvellascope/scene_0-03-0-06.mkv"), std::string::npos) << file;
  EXPECT_NEAR(r["span"][0].get<double>(), a, 0.3) << r.dump();
  EXPECT_NEAR(r["span"][1].get<double>(), b, 0.3) << r.dump();
  Probe p = probe(env, file);
  EXPECT_EQ(p.streams, (std::vector<std::string>{"mjpeg,video", "pcm_s16le,audio"}));
  // The length the capture reports as its own span, end minus start.
  const double span = r["span"][1].get<double>() - r["span"][0].get<double>();
  // The whole file's last packet end matches the span.
  EXPECT_NEAR(p.seconds, span, 0.3) << "video ends " << p.ends[0] << " s, sound " << p.ends[1] << " s";
  // The sound stream (index 1) alone must also reach the span, so sound is not cut short.
  EXPECT_NEAR(p.ends[1], span, 0.3);
}
