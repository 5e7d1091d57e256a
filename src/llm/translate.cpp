// Subtitle translation in checked, numbered batches, and free prompts, on the engine server
// of one job.
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "lib/busy.h"
#include "lib/dispatch.h"
#include "llm/llm.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace llm {
namespace {

// Lines per chat request; a failed batch falls back to its source lines, and each rejected line
// gets its own request.
constexpr std::size_t kBatch = 16;

// Each sequence utf8::next cannot decode becomes U+FFFD, so trim and the script checks never see
// invalid UTF-8.
std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = platform::utf8::next(s, i);
    out.push_back(c ? *c : U'\uFFFD');
  }
  return out;
}

// Unicode blocks: Hangul syllables, Hiragana plus Katakana, CJK unified ideographs and Cyrillic.
bool is_hangul(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Trims Unicode white space at both ends.
std::string trim(std::string_view s) {
  std::u32string u = decode(s);
  std::size_t a = 0, b = u.size();
  while (a < b && is_space(u[a])) ++a;
  while (b > a && is_space(u[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) platform::utf8::append(out, u[i]);
  return out;
}

// The code lower-cased and cut before its first "-" or "_".
std::string base_code(std::string_view code) {
  std::string c = platform::ascii_lower(code);
  auto cut = c.find_first_of("-_");
  return cut == std::string::npos ? c : c.substr(0, cut);
}

std::string one_line(std::string_view s) {
  // Line breaks become spaces so each subtitle stays one numbered line in the prompt.
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return trim(out);
}

// The busy guard, taken without waiting, and the busy task counted while it is held.
struct JobFrame {
  // try_to_lock makes a second job fail at once with "busy" instead of waiting; members are
  // destroyed in reverse order, so the task ends before the lock is released.
  std::unique_lock<std::mutex> busy{job_state().busy, std::try_to_lock};
  std::optional<lib::BusyTask> task;
  JobFrame() {
    if (!busy.owns_lock()) return;
    task.emplace();
    // Reset only once the guard is held, so a cancel meant for an earlier job cannot stop this
    // one, and a refused caller cannot clear a running job's cancel.
    CANCEL.store(false);
  }
  bool held() const { return busy.owns_lock(); }
};

bool is_cancel_error(const std::string& e) { return is_cancelled() || e == "cancelled"; }

// A failed request on a server that has died ends the job: the engine is gone, so its
// silence must not pass for an untranslated success.
// A server that is dying has closed its sockets a moment before it ends, so its end is
// waited for briefly before the server counts as alive.
std::optional<std::string> engine_gone(LlmServer& s) {
  // Polls up to eleven times, 50 ms apart, about half a second; an exit or failed wait gives the
  // error text, and nullopt means the engine still runs, so the failure counts as one bad request.
  for (int i = 0;; ++i) {
    auto ended = platform::try_wait(s.child);
    if (!ended) return ended.error();
    if (*ended) return "engine exit " + std::to_string(**ended);
    if (i == 10) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Installs the engine if needed, starts a server with server_threads(), runs work and stops the
// server before the result is checked for cancellation, so the engine stops however work ends;
// progress goes load, ai, then done only on success.
template <class Work>
std::expected<std::vector<std::string>, std::string> run_job(const shell::App& app, std::string_view model,
                                                             const LlmEngine& engine, Work&& work) {
  auto installed = check_cancelled(ensure_engine(app, model, engine));
  if (!installed) return std::unexpected(installed.error());
  emit_progress(app, "load", 0);
  auto server = start_server(installed->first, installed->second, server_threads());
  if (!server) return check_cancelled<std::vector<std::string>>(std::unexpected(server.error()));
  emit_progress(app, "ai", 0);
  auto out = work(*server);
  stop_server(*server);
  out = check_cancelled(std::move(out));
  if (out) emit_progress(app, "done", 100);
  return out;
}

}  // namespace

// Lookup uses the base code, so "en-US" gives "English"; a code outside the table gives nullopt.
std::optional<std::string> language_name(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"ko", "Korean"},     {"en", "English"}, {"ja", "Japanese"},   {"zh", "Chinese"}, {"es", "Spanish"},
      {"fr", "French"},     {"de", "German"},  {"pt", "Portuguese"}, {"ru", "Russian"}, {"vi", "Vietnamese"},
      {"id", "Indonesian"}, {"it", "Italian"}, {"th", "Thai"},       {"ar", "Arabic"},  {"tr", "Turkish"},
      {"pl", "Polish"},     {"nl", "Dutch"},   {"hi", "Hindi"}};
  auto it = names.find(base_code(code));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::string target_name(std::string_view code) {
  // Examples: "zh_TW" and "zh-HK" give Traditional Chinese, "zh-CN" gives Simplified Chinese, and
  // an unknown code falls back to "English".
  std::string c = platform::ascii_lower(code);
  // zh_TW and zh_HK are the underscore spellings of the same regions.
  std::replace(c.begin(), c.end(), '_', '-');
  if (c == "zh-tw" || c == "zh-hk") return "Traditional Chinese (Taiwan)";
  if (c.size() >= 2 && c.starts_with("zh")) return "Simplified Chinese";
  return language_name(c).value_or("English");
}

// The source language is named only when language_name knows it; user lines are numbered from 1,
// as in "1. Hello" then "2. Bye", which parse_numbered_lines reads back.
std::pair<std::string, std::string> translation_prompt(const std::vector<std::string>& lines, std::string_view src,
                                                       std::string_view dst) {
  std::string from;
  if (auto name = language_name(src)) from = "from " + *name + " ";
  std::string system = "You translate film and video subtitles " + from + "into natural, spoken " + target_name(dst) +
                       ". Reply with exactly the numbered lines you were given, the same numbers, one line each, and "
                       "nothing else. Keep names, numbers and tone. Never merge, split, skip or explain lines.";
  std::string user;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) user += "\n";
    user += std::to_string(i + 1) + ". " + one_line(lines[i]);
  }
  return {system, user};
}

// Each reply line is trimmed, stripped of bullets, read for a leading number, separators and bold
// stars, and its text fills slot k-1. Example: "**2.** Hola" loses both stars, reads 2, drops
// ".**" and fills slot 1 with "Hola"; unnumbered slots stay empty.
std::vector<std::string> parse_numbered_lines(std::string_view reply, std::size_t n) {
  std::vector<std::string> slots(n);
  std::vector<bool> filled(n, false);
  std::size_t pos = 0;
  // The <= lets the text after the last newline, or an empty reply, be read once; setting pos past
  // the end stops the loop.
  while (pos <= reply.size()) {
    auto nl = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? reply.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim(line);
    std::string_view v = t;
    auto skip_bullets = [&] {
      // The bullet U+2022 is three bytes in UTF-8, hence the three-byte removal.
      for (;;) {
        if (v.starts_with("*") || v.starts_with("-")) v.remove_prefix(1);
        else if (v.starts_with("\u2022")) v.remove_prefix(3);
        else break;
      }
    };
    skip_bullets();
    std::string t2 = trim(v);
    v = t2;
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0) continue;
    std::size_t k = 0;
    // More than six digits never names a valid slot and could overflow k, so such lines are read
    // but dropped.
    bool big = digits > 6;
    if (!big)
      for (std::size_t i = 0; i < digits; ++i) k = k * 10 + static_cast<std::size_t>(v[i] - '0');
    v.remove_prefix(digits);
    // The full-width colon, full-width full stop and ideographic comma are three bytes each.
    for (;;) {
      if (v.starts_with(".") || v.starts_with(")") || v.starts_with(":") || v.starts_with("*")) v.remove_prefix(1);
      else if (v.starts_with("\uFF1A") || v.starts_with("\uFF0E") || v.starts_with("\u3001")) v.remove_prefix(3);
      else break;
    }
    std::string t3 = trim(v);
    v = t3;
    while (v.starts_with("*")) v.remove_prefix(1);
    std::string text = trim(v);
    // Out-of-range numbers, empty text and repeats are skipped, so the first line for a number
    // wins.
    if (big || k < 1 || k > n || text.empty() || filled[k - 1]) continue;
    slots[k - 1] = std::move(text);
    filled[k - 1] = true;
  }
  return slots;
}

// True when the text is empty after trimming, longer than 4×source+40 code points (a 10-character
// source allows 80), one word over half of 8 or more words, lacking the target script for Korean,
// Japanese, Chinese or Russian, carrying new ideographs outside Chinese and Japanese, or Korean
// with Hangul followed by a lowercase ASCII letter.
bool rejects_translation(std::string_view source, std::string_view translated, std::string_view dst) {
  std::string t = trim(translated);
  if (t.empty()) return true;
  std::u32string src = decode(source), tr = decode(t);
  if (tr.size() > 4 * src.size() + 40) return true;
  // Repeats: the most frequent word of at least 8 takes more than half.
  {
    std::vector<std::u32string> words;
    std::u32string w;
    for (char32_t c : tr) {
      if (is_space(c)) {
        if (!w.empty()) words.push_back(std::move(w));
        w.clear();
      } else {
        w.push_back(c);
      }
    }
    if (!w.empty()) words.push_back(std::move(w));
    if (words.size() >= 8) {
      std::map<std::u32string, std::size_t> count;
      std::size_t most = 0;
      for (const auto& x : words) most = std::max(most, ++count[x]);
      // Example: "ha ha ha ha ha so very good" has 8 words with "ha" 5 times; 10 > 8 rejects.
      if (2 * most > words.size()) return true;
    }
  }
  std::string code = base_code(dst);
  std::string dst_lower = platform::ascii_lower(dst);
  bool (*script)(char32_t) = nullptr;
  if (code == "ko") script = is_hangul;
  else if (code == "ja") script = [](char32_t c) { return is_kana(c) || is_cjk(c); };
  else if (code == "zh") script = is_cjk;
  else if (code == "ru") script = is_cyrillic;
  if (script) {
    // The script test applies only when the source has at least 3 letters and none of the target
    // script, so names and already-translated lines pass.
    std::size_t letters = std::count_if(src.begin(), src.end(), is_alphabetic);
    bool src_has = std::any_of(src.begin(), src.end(), script);
    if (letters >= 3 && !src_has && !std::any_of(tr.begin(), tr.end(), script)) return true;
  }
  if (!dst_lower.starts_with("zh") && !dst_lower.starts_with("ja")) {
    if (std::any_of(tr.begin(), tr.end(), is_cjk) && !std::any_of(src.begin(), src.end(), is_cjk)) return true;
  }
  if (dst_lower.starts_with("ko")) {
    for (std::size_t i = 0; i + 1 < tr.size(); ++i)
      if (is_hangul(tr[i]) && tr[i + 1] >= 'a' && tr[i + 1] <= 'z') return true;
  }
  return false;
}

std::string cut_ask_text(std::string_view text) {
  // Text whose Asian code points exceed a quarter (size < 4×asian) is cut to 5,500, other text to
  // 22,000; 100 code points with 30 Asian ones give 100 < 120, so 5,500.
  std::u32string u = decode(text);
  std::size_t asian =
      std::count_if(u.begin(), u.end(), [](char32_t c) { return is_cjk(c) || is_kana(c) || is_hangul(c); });
  std::size_t keep = u.size() < 4 * asian ? 5'500 : 22'000;
  return platform::utf8::first_chars(text, keep);
}

// Each batch of 16 gets 80 tokens per line plus 64 (1,344 for a full batch); every path pushes
// exactly one result per source line, so results stays aligned with lines and progress never
// exceeds 100.
std::expected<std::vector<std::string>, std::string> translate_blocking(const shell::App& app,
                                                                        const std::vector<std::string>& lines,
                                                                        std::string_view src, std::string_view dst,
                                                                        std::string_view model,
                                                                        const LlmEngine& engine) {
  JobFrame frame;
  if (!frame.held()) return std::unexpected("busy");
  return run_job(app, model, engine, [&](LlmServer& server) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> results;
    results.reserve(lines.size());
    for (std::size_t start = 0; start < lines.size(); start += kBatch) {
      if (is_cancelled()) return std::unexpected("cancelled");
      std::vector<std::string> batch(
          lines.begin() + static_cast<std::ptrdiff_t>(start),
          lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), start + kBatch)));
      auto [system, user] = translation_prompt(batch, src, dst);
      auto reply = chat(server, system, user, static_cast<std::uint32_t>(80 * batch.size() + 64));
      if (!reply) {
        // A cancel ends the job, a dead engine ends it with its exit text, and any other failure
        // keeps the batch untranslated.
        if (is_cancel_error(reply.error())) return std::unexpected("cancelled");
        if (auto gone = engine_gone(server)) return std::unexpected(*gone);
        results.insert(results.end(), batch.begin(), batch.end());
        continue;
      }
      auto slots = parse_numbered_lines(*reply, batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& source = batch[i];
        // A slot that parsed and passed the checks is used; a blank source stays blank without a
        // request.
        if (!slots[i].empty() && !rejects_translation(source, slots[i], dst)) {
          results.push_back(slots[i]);
          continue;
        }
        if (trim(source).empty()) {
          results.emplace_back();
          continue;
        }
        // The retry sends the line alone with 160 tokens; the reply's first non-empty line is
        // taken, a leading "1." stripped by parse_numbered_lines, and the source kept if the
        // result is still rejected.
        auto [s1, u1] = translation_prompt({source}, src, dst);
        auto single = chat(server, s1, u1, 160);
        std::string candidate;
        if (!single) {
          if (is_cancel_error(single.error())) return std::unexpected("cancelled");
          if (auto gone = engine_gone(server)) return std::unexpected(*gone);
          candidate = source;
        } else {
          std::string_view rest = *single;
          while (!rest.empty()) {
            auto nl = rest.find('\n');
            std::string first = trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (!first.empty()) {
              candidate = first;
              break;
            }
          }
          auto parsed = parse_numbered_lines(candidate, 1);
          if (!parsed[0].empty()) candidate = parsed[0];
        }
        results.push_back(rejects_translation(source, candidate, dst) ? source : candidate);
      }
      emit_progress(app, "ai", static_cast<std::uint32_t>(results.size() * 100 / lines.size()));
    }
    return results;
  });
}

// Runs 1 to 64 prompts in order; max_tokens is clamped to 16..1024 (0 gives 16, 4000 gives 1024),
// and a failed request on a live engine yields an empty answer, so answers align with tasks.
std::expected<std::vector<std::string>, std::string> ask_blocking(const shell::App& app,
                                                                  const std::vector<AskTask>& tasks,
                                                                  std::string_view model, const LlmEngine& engine) {
  JobFrame frame;
  if (!frame.held()) return std::unexpected("busy");
  if (tasks.empty() || tasks.size() > 64) return std::unexpected("bad");
  return run_job(app, model, engine, [&](LlmServer& server) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (is_cancelled()) return std::unexpected("cancelled");
      std::uint32_t max_tokens = std::clamp<std::uint32_t>(tasks[i].max_tokens, 16, 1024);
      auto reply = chat(server, tasks[i].system, cut_ask_text(tasks[i].text), max_tokens);
      if (!reply) {
        if (is_cancel_error(reply.error())) return std::unexpected("cancelled");
        if (auto gone = engine_gone(server)) return std::unexpected(*gone);
      }
      answers.push_back(reply ? trim(*reply) : std::string());
      emit_progress(app, "ai", static_cast<std::uint32_t>((i + 1) * 100 / tasks.size()));
    }
    return answers;
  });
}

}  // namespace llm
