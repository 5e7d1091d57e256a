// A stand-in for the speech engine's command-line transcriber, speaking its interface:
// "-m model -f file.wav [-l lang] [-t n] [-pp] [-osrt] [-of base] [-dl]". It reads the WAV
// (16 kHz mono 16-bit PCM, as the pipeline writes it) and:
//   with -dl: prints "auto-detected language: <STANDIN_LANG or en> (p = <STANDIN_P or 0.97>)"
//     on standard error;
//   else: prints "progress =  N%" lines on standard error and writes <base>.srt with one cue
//     per voiced stretch (100 ms frames above an energy threshold), and one invented cue in
//     the longest silent stretch of at least 3 s, as the real engine does in silence.
// STANDIN_LOG appends its arguments (one line per run); STANDIN_EXIT ends it with that
// code after the progress; STANDIN_HANG makes it sleep after the first progress line.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string stamp(double t) {
  auto ms = static_cast<long long>(std::llround(t * 1000));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, wav, base, lang = "auto";
  bool detect = false, srt = false;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    line += (i > 1 ? " " : "") + a;
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-m") model = next(), line += " " + model;
    else if (a == "-f") wav = next(), line += " " + wav;
    else if (a == "-of") base = next(), line += " " + base;
    else if (a == "-l") lang = next(), line += " " + lang;
    else if (a == "-t") line += " " + next();
    else if (a == "-dl") detect = true;
    else if (a == "-osrt") srt = true;
  }
  if (!env("STANDIN_LOG").empty()) {
    char cwd[4096];
    std::ofstream(env("STANDIN_LOG"), std::ios::app)
        << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?") << " " << line << "\n";
  }
  std::ifstream mf(model);
  if (!mf) {
    std::cerr << "error: failed to load model '" << model << "'\n";
    return 2;
  }
  std::ifstream f(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    std::cerr << "error: failed to read WAV file '" << wav << "'\n";
    return 3;
  }
  // The data chunk.
  std::size_t pos = 12, data = 0, size = 0;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t len;
    std::memcpy(&len, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      data = pos + 8;
      size = std::min<std::size_t>(len, bytes.size() - data);
      break;
    }
    pos += 8 + len;
  }
  std::size_t samples = size / 2;
  if (detect) {
    std::cerr << "whisper_full_with_state: auto-detected language: " << env("STANDIN_LANG", "en")
              << " (p = " << env("STANDIN_P", "0.970000") << ")\n";
    return 0;
  }
  // 100 ms frames: voiced when the RMS is above about -35 dBFS.
  const std::size_t frame = 1600;
  std::vector<bool> voiced;
  for (std::size_t s = 0; s + frame <= samples; s += frame) {
    double sum = 0;
    for (std::size_t k = 0; k < frame; ++k) {
      std::int16_t v;
      std::memcpy(&v, bytes.data() + data + 2 * (s + k), 2);
      sum += double(v) * v;
    }
    voiced.push_back(std::sqrt(sum / frame) > 32768 * 0.018);
  }
  // Pauses under half a second belong to the sentence around them.
  for (std::size_t a = 0; a < voiced.size();) {
    std::size_t b = a;
    while (b < voiced.size() && !voiced[b]) ++b;
    if (a > 0 && b < voiced.size() && b - a < 5) std::fill(voiced.begin() + a, voiced.begin() + b, true);
    a = b + 1;
  }
  struct Cue {
    double from, to;
    std::string text;
  };
  std::vector<Cue> cues;
  std::size_t i = 0, longest_from = 0, longest_len = 0;
  while (i < voiced.size()) {
    std::size_t j = i;
    while (j < voiced.size() && voiced[j] == voiced[i]) ++j;
    if (voiced[i]) cues.push_back({i * 0.1, j * 0.1, "speech"});
    else if (j - i > longest_len) longest_from = i, longest_len = j - i;
    i = j;
  }
  if (longest_len >= 30)
    cues.push_back({longest_from * 0.1 + 0.5, (longest_from + longest_len) * 0.1 - 0.5, "Thank you."});
  for (int p : {0, 40, 80}) {
    std::cerr << "whisper_print_progress_callback: progress = " << (p < 10 ? " " : "") << p << "%\n" << std::flush;
    if (p == 40 && !env("STANDIN_HANG").empty()) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!env("STANDIN_EXIT").empty()) return std::atoi(env("STANDIN_EXIT").c_str());
  std::cerr << "whisper_print_progress_callback: progress = 100%\n";
  if (srt) {
    std::sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.from < b.from; });
    std::ofstream out(base + ".srt", std::ios::binary);
    int n = 0;
    for (const auto& c : cues)
      out << ++n << "\n" << stamp(c.from) << " --> " << stamp(c.to) << "\n" << c.text << "\n\n";
  }
  return 0;
}
