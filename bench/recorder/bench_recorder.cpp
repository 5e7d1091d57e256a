// The frame recorder (JPEG frames and PCM into Matroska, what the player records with in
// WebKitGTK) in the player itself under Xvfb: a 30 fps clip made by ffmpeg plays, each frame is
// drawn onto a canvas of 1280 x 720 or 1920 x 1080 and recorded for 5 s at 30 fps.
// Printed: the frames per second recorded and the ratio against the clip's 30.
//
//   build/release/bench/recorder/bench_recorder
#include <cstdio>
#include <string>

#include "harness.h"

using namespace e2e;
using namespace std::chrono_literals;

int main() {
  if (Display::name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  TempDir root, media;
  auto env = gui_env(root.path);
  env["OVS_AUTOMATION"] = "1";
  const std::string clip = media.path + "/clip.mp4";
  if (std::string err = make_clip(clip, 30, true, "1920x1080", 30); !err.empty()) {
    std::fprintf(stderr, "ffmpeg: %s\n", err.c_str());
    return 1;
  }
  WebDriver wd(env);
  if (!wd.new_session(OVS_PLAYER, {"--automation", clip})) {
    std::fprintf(stderr, "no session: %s\n", wd.last_error.c_str());
    return 1;
  }
  until_script(wd,
               "const v = document.getElementById('video'); return !!(window.__qn && window.__qn.fx && v && "
               "v.readyState >= 2 && !v.paused)",
               90s);
  std::printf("frame recorder in the player (WebKitGTK), 5 s at 30 fps of a 30 fps clip\n");
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    std::string script =
        "const v = document.getElementById('video'); const tap = window.__qn.fx.audioTap();"
        "const canvas = document.createElement('canvas'); canvas.width = " +
        std::to_string(w) + "; canvas.height = " + std::to_string(h) +
        "; const g = canvas.getContext('2d'); let on = true;"
        "const draw = () => { if (!on) return; g.drawImage(v, 0, 0, canvas.width, canvas.height); "
        "requestAnimationFrame(draw); };"
        "draw(); let bytes = 0; const rec = new window.__qn.fx.Recorder({ canvas, fps: 30, audio: tap }, (b) => { "
        "bytes += b.length; });"
        "let t0 = 0; return rec.start('frames').then(() => { t0 = performance.now(); return new Promise((r) => "
        "setTimeout(r, 5000)); })"
        ".then(() => { const s = (performance.now() - t0) / 1000; return rec.stop().then((d) => { on = false; return { "
        "frames: d.frames, s, bytes }; }); })";
    json r = wd.execute(script);
    if (!r.is_object() || !r.contains("frames")) {
      std::fprintf(stderr, "recording failed: %s %s\n", r.dump().c_str(), wd.last_error.c_str());
      return 1;
    }
    double fps = r["frames"].get<double>() / r["s"].get<double>();
    std::printf("  %dx%d: %.1f frames per second, %.1f MB/s written; ratio recorded / clip rate: %.2f\n", w, h, fps,
                r["bytes"].get<double>() / r["s"].get<double>() / 1e6, fps / 30.0);
  }
  return 0;
}
