// The downloader's queries: site search, video information, playlist entries and one
// subtitle track, with the slot gates that bound how many run at once.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "guardproxy/guardproxy.h"
#include "lib/busy.h"
#include "platform/utf8.h"
#include "tools/tools.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace ytdl {

using json = shell::json;
using ordered_json = shell::ordered_json;

// At most 3 searches run at once across the process. The gate is a function-local static, built on
// first use.
SlotGate& search_gate() {
  static SlotGate g(3);
  return g;
}
// Info, list and subtitle queries all share this gate, with at most 2 running at once.
SlotGate& info_gate() {
  static SlotGate g(2);
  return g;
}

// A request tagged with generation g is stale once search_gen() has moved past g. An untagged
// request never is.
bool search_superseded(std::optional<std::uint64_t> gen) { return gen && *gen < search_gen(); }

// Takes a slot under the gate mutex, raising count, started and peak together. Only a superseded
// generation ends in an error. Without a generation it waits until a slot frees.
std::expected<void, std::string> acquire_slot(SlotGate& gate, std::optional<std::uint64_t> gen) {
  if (gen) search_stop(*gen);  // raises the generation and wakes the waiters when it grew
  std::unique_lock lk(gate.mu);
  for (;;) {
    if (search_superseded(gen)) return std::unexpected(std::string("superseded"));
    if (gate.count < gate.limit) {
      ++gate.count;
      ++gate.started;
      gate.peak = std::max(gate.peak, gate.count);
      return {};
    }
    // The timed wait rechecks supersession at least every 500 ms, even if no notify arrives.
    gate.cv.wait_for(lk, std::chrono::milliseconds(500));
  }
}

// Without a generation acquire_slot cannot fail, so its result is dropped.
void acquire_info_slot(SlotGate& gate) { (void)acquire_slot(gate, std::nullopt); }

// count never drops below zero. All waiters wake, and each rechecks the limit under the mutex.
void release_slot(SlotGate& gate) {
  {
    std::lock_guard lk(gate.mu);
    if (gate.count > 0) --gate.count;
  }
  gate.cv.notify_all();
}

// Taking the mutex before notifying means a waiter is either already waiting or has yet to check,
// and will then see the new generation.
void wake_search_waiters() {
  auto& g = search_gate();
  { std::lock_guard lk(g.mu); }
  g.cv.notify_all();
}

namespace {

// Gives a taken slot back on every way out.
struct SlotHold {
  // The slot must already be taken when a SlotHold is made; its destructor gives exactly one back.
  SlotGate& gate;
  ~SlotHold() { release_slot(gate); }
};

// Reports "not-installed" when the path resolves but no regular file is there. Path errors pass
// through unchanged.
std::expected<std::string, std::string> installed_program() {
  auto p = tool_path();
  if (!p) return p;
  if (!is_regular_file(*p)) return std::unexpected(std::string("not-installed"));
  return p;
}

// A parse failure becomes the parser's exception text.
std::expected<json, std::string> parse_json(const std::string& out) {
  try {
    return json::parse(out);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Accepts unsigned or non-negative signed integers. Negative numbers, floats and other types give
// nullopt.
std::optional<std::uint64_t> count_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Only a JSON true counts; the string "true" or the number 1 do not.
bool is_true(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Only https URLs are kept as thumbnails.
bool is_https(const std::optional<std::string>& s) { return s && s->starts_with("https://"); }

// A non-zero exit: "drm" when the downloader said so (info and stream), else the failure text.
std::string run_error(const tools::ToolOutput& o, bool drm) {
  if (drm && platform::utf8::lossy(o.err).find("DRM") != std::string::npos) return "drm";
  return failure_text(o.err);
}

// Together with the pid, makes each subtitle folder name distinct within the process.
std::atomic<std::uint64_t> g_subs_counter{0};

}  // namespace

// Keeps at most 200 code points, dropping C0 controls, DEL and C1 controls. Undecodable input
// becomes U+FFFD. Trimming comes after the cut, so leading spaces count toward the 200. Example:
// "a\tb" becomes "ab".
std::string clean_query(std::string_view q) {
  std::string kept;
  std::size_t count = 0, i = 0;
  while (i < q.size() && count < 200) {
    auto cp = platform::utf8::next(q, i);
    char32_t c = cp ? *cp : 0xFFFD;
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    platform::utf8::append(kept, c);
    ++count;
  }
  return std::string(platform::utf8::trim_white_space(kept));
}

// Any site not listed falls back to the ytsearch keywords, with newest choosing the date-sorted
// one. For example, "soundcloud" gives "scsearch".
std::string search_keyword(std::string_view site, bool newest) {
  if (site == "nico") return "nicosearch";
  if (site == "bilibili") return "bilisearch";
  if (site == "gvideo") return "gvsearch";
  if (site == "yvideo") return "yvsearch";
  if (site == "soundcloud") return "scsearch";
  return newest ? "ytsearchdate" : "ytsearch";
}

std::vector<SearchItem> parse_entries(const json& j, bool page_local) {
  std::vector<SearchItem> rows;
  if (!j.is_object()) return rows;
  auto entries = j.find("entries");
  if (entries == j.end() || !entries->is_array()) return rows;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    auto url = text_of(e, "url");
    if (!url) url = text_of(e, "webpage_url");
    if (!url) continue;
    if (url->size() < 4 || !url->starts_with("http"))
      url = "https://" + watch_host() + "/watch?v=" + percent_encode(*url);
    SearchItem row;
    row.url = *url;
    if (auto th = e.find("thumbnails"); th != e.end() && th->is_array()) {
      // Walks backwards, so the last https thumbnail in the list wins over the thumbnail field.
      for (auto it = th->rbegin(); it != th->rend(); ++it) {
        if (!it->is_object()) continue;
        if (auto u = text_of(*it, "url"); is_https(u)) {
          row.thumbnail = u;
          break;
        }
      }
    }
    if (!row.thumbnail)
      if (auto t = text_of(e, "thumbnail"); is_https(t)) row.thumbnail = t;
    row.title = text_of(e, "title").value_or("");
    row.channel = text_of(e, "channel");
    if (!row.channel) row.channel = text_of(e, "uploader");
    row.duration = number_of(e, "duration");
    row.views = count_of(e, "view_count");
    if (guardproxy::drm_check(row.url)) continue;
    if (!page_local) {
      auto u = net::parse_url(row.url);
      if (!u || guardproxy::is_lan_host(*u)) continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string watch_host() { return "www.youtube.com"; }

// An empty query after cleaning returns no rows without needing the program. The slot is taken
// after the install check, and the run has a 90 s limit that also stops once superseded. n is
// clamped to 1 to 100; for example, "cats" on "nico" with n = 500 gives "nicosearch100:cats". The
// preceding "--" keeps a query that starts with '-' from being read as an option.
std::expected<std::vector<SearchItem>, std::string> search_blocking(std::string_view q, std::string_view site,
                                                                    std::uint32_t n, bool newest,
                                                                    std::optional<std::uint64_t> gen) {
  lib::BusyTask busy;
  std::string query = clean_query(q);
  if (query.empty()) return std::vector<SearchItem>{};
  auto program = installed_program();
  if (!program) return std::unexpected(program.error());
  auto& gate = search_gate();
  if (auto s = acquire_slot(gate, gen); !s) return std::unexpected(s.error());
  SlotHold hold{gate};
  n = std::clamp<std::uint32_t>(n, 1, 100);
  auto c = base_command(*program);
  for (const char* a : {"-J", "--flat-playlist", "--no-warnings", "--"}) c.args.push_back(a);
  c.args.push_back(search_keyword(site, newest) + std::to_string(n) + ":" + query);
  auto r = tools::run_with_timeout(std::move(c), 90, [gen] { return search_superseded(gen); });
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return std::unexpected(failure_text(r->err));
  auto j = parse_json(r->out);
  if (!j) return std::unexpected(j.error());
  return parse_entries(*j, false);
}

// Reads up to 300 playlist entries flat, with a 120 s limit. check_landing sees the trimmed URL
// and the JSON. When the page host is local, LAN entries are kept and each row URL is passed to
// guardproxy::approve_url.
std::expected<std::vector<SearchItem>, std::string> list_blocking(std::string_view url, bool typed) {
  if (auto e = check_url(url, typed)) return std::unexpected(*e);
  auto program = installed_program();
  if (!program) return std::unexpected(program.error());
  auto& gate = info_gate();
  acquire_info_slot(gate);
  SlotHold hold{gate};
  std::string t(platform::utf8::trim_white_space(url));
  auto c = base_command(*program);
  for (const char* a : {"-J", "--flat-playlist", "--playlist-end", "300", "--no-warnings", "--"}) c.args.push_back(a);
  c.args.push_back(t);
  auto r = tools::run_with_timeout(std::move(c), 120);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return std::unexpected(failure_text(r->err));
  auto j = parse_json(r->out);
  if (!j) return std::unexpected(j.error());
  if (auto e = check_landing(t, typed, *j)) return std::unexpected(*e);
  bool page_local = page_host_class(t).local();
  auto rows = parse_entries(*j, page_local);
  if (page_local)
    for (const auto& row : rows) guardproxy::approve_url(row.url);
  return rows;
}

// Fails with "drm" only when every format is an object marked has_drm; an empty or missing list
// does not count. Heights come from non-DRM formats of 144 and up, sorted high to low with
// duplicates removed; for example, 720, 1080, 720 and 90 give [1080, 720]. At most 200 chapters
// with a start_time are kept, with titles cut to 120 characters.
std::expected<VideoInfo, std::string> video_info(const json& j) {
  VideoInfo v;
  if (auto f = j.find("formats");
      f != j.end() && f->is_array() && !f->empty() &&
      std::all_of(f->begin(), f->end(), [](const json& x) { return x.is_object() && is_true(x, "has_drm"); }))
    return std::unexpected(std::string("drm"));
  v.title = text_of(j, "title").value_or("video");
  v.uploader = text_of(j, "uploader");
  v.duration = number_of(j, "duration");
  if (auto t = text_of(j, "thumbnail"); is_https(t)) v.thumbnail = t;
  v.is_live = is_true(j, "is_live");
  v.extractor = text_of(j, "extractor_key").value_or("");
  v.views = count_of(j, "view_count");
  v.webpage = text_of(j, "webpage_url");
  if (auto f = j.find("formats"); f != j.end() && f->is_array()) {
    for (const auto& x : *f) {
      if (!x.is_object() || is_true(x, "has_drm")) continue;
      auto h = count_of(x, "height");
      if (h && *h >= 144 && *h <= 0xFFFFFFFFu) v.heights.push_back(static_cast<std::uint32_t>(*h));
    }
    std::sort(v.heights.begin(), v.heights.end(), std::greater<>());
    v.heights.erase(std::unique(v.heights.begin(), v.heights.end()), v.heights.end());
  }
  if (auto ch = j.find("chapters"); ch != j.end() && ch->is_array()) {
    for (const auto& c : *ch) {
      if (v.chapters.size() >= 200) break;
      if (!c.is_object()) continue;
      auto start = number_of(c, "start_time");
      if (!start) continue;
      v.chapters.push_back(
          {*start, platform::utf8::first_chars(platform::utf8::lossy(text_of(c, "title").value_or("")), 120)});
    }
  }
  static const std::vector<std::string_view> auto_langs = {"ko", "en", "ja", "zh-Hans", "zh-Hant", "es",
                                                           "pt", "fr", "de", "ru",      "vi",      "id"};
  // Manual tracks come first, then automatic captions in the fixed languages prefixed "auto:". The
  // combined list is cut to 60, so automatic entries are dropped first.
  if (auto s = j.find("subtitles"); s != j.end() && s->is_object())
    for (const auto& [k, _] : s->items()) v.subtitles.push_back(k);
  if (auto s = j.find("automatic_captions"); s != j.end() && s->is_object())
    for (const auto& [k, _] : s->items())
      if (std::find(auto_langs.begin(), auto_langs.end(), k) != auto_langs.end()) v.subtitles.push_back("auto:" + k);
  if (v.subtitles.size() > 60) v.subtitles.resize(60);
  return v;
}

// Missing optionals and a non-finite duration become null. The replace error handler keeps invalid
// UTF-8 in strings from throwing during dump.
std::string write_video_info(const VideoInfo& v) {
  auto opt_text = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json o;
  o["title"] = v.title;
  o["uploader"] = opt_text(v.uploader);
  o["duration"] = v.duration && std::isfinite(*v.duration) ? ordered_json(*v.duration) : ordered_json(nullptr);
  o["thumbnail"] = opt_text(v.thumbnail);
  o["heights"] = v.heights;
  o["is_live"] = v.is_live;
  o["extractor"] = v.extractor;
  o["views"] = v.views ? ordered_json(*v.views) : ordered_json(nullptr);
  ordered_json chapters = ordered_json::array();
  for (const auto& c : v.chapters) chapters.push_back(ordered_json{{"start", c.start}, {"title", c.title}});
  o["chapters"] = std::move(chapters);
  o["subtitles"] = v.subtitles;
  o["webpage"] = opt_text(v.webpage);
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Uses --no-playlist and a 90 s limit. A non-zero exit with "DRM" in stderr reports "drm", and
// JSON that is not an object reports "failed".
std::expected<VideoInfo, std::string> info_blocking(std::string_view url, bool typed) {
  if (auto e = check_url(url, typed)) return std::unexpected(*e);
  auto program = installed_program();
  if (!program) return std::unexpected(program.error());
  auto& gate = info_gate();
  acquire_info_slot(gate);
  SlotHold hold{gate};
  auto c = base_command(*program);
  for (const char* a : {"-J", "--no-playlist", "--no-warnings", "--"}) c.args.push_back(a);
  c.args.push_back(std::string(platform::utf8::trim_white_space(url)));
  auto r = tools::run_with_timeout(std::move(c), 90);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return std::unexpected(run_error(*r, true));
  auto j = parse_json(r->out);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(std::string("failed"));
  if (auto e = check_landing(url, typed, *j)) return std::unexpected(*e);
  return video_info(*j);
}

// Accepts up to 20 ASCII letters, digits, '-' and ':'; an empty string passes. For example,
// "auto:en" passes and "en;x" does not.
bool valid_lang(std::string_view lang) {
  if (lang.size() > 20) return false;
  return std::all_of(lang.begin(), lang.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
  });
}

std::expected<std::string, std::string> subs_blocking(std::string_view url, std::string_view lang, bool typed) {
  if (auto e = check_url(url, typed)) return std::unexpected(*e);
  if (!valid_lang(lang)) return std::unexpected(std::string("bad lang"));
  auto program = installed_program();
  if (!program) return std::unexpected(program.error());
  auto& gate = info_gate();
  acquire_info_slot(gate);
  SlotHold hold{gate};
  // The "auto:" prefix selects --write-auto-subs and is stripped before the language is passed on.
  bool automatic = lang.starts_with("auto:");
  if (automatic) lang.remove_prefix(5);
  // A private folder (0700) of our own, never a predictable name in the shared /tmp.
  std::string root;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/' && fs::is_directory(x)) root = x;
  else if (auto d = local_data_dir()) root = *d;
  else return std::unexpected(d.error());
  std::error_code ec;
  fs::create_directories(root, ec);
  std::string tmpl =
      root + "/ovs-subs-" + std::to_string(::getpid()) + "-" + std::to_string(g_subs_counter++) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
  const std::string work = tmpl;
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove{work};
  auto c = base_command(*program);
  for (const char* a : {"--skip-download", "--no-playlist", "--no-warnings", "--sub-format", "vtt/best", "--sub-langs"})
    c.args.push_back(a);
  c.args.push_back(std::string(lang));
  c.args.push_back(automatic ? "--write-auto-subs" : "--write-subs");
  for (const std::string& a : {std::string("-P"), work, std::string("-o"), std::string("s"), std::string("--")})
    c.args.push_back(a);
  c.args.push_back(std::string(platform::utf8::trim_white_space(url)));
  auto r = tools::run_with_timeout(std::move(c), 90);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto ext = it->path().extension().string();
    // is_regular_file follows symlinks, so the separate is_symlink test is what leaves links out.
    if ((ext == ".vtt" || ext == ".srt") && it->is_regular_file(ec) && !it->is_symlink(ec))
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return std::unexpected(std::string(r->code != 0 ? "failed" : "no subtitles"));
  std::ifstream f(work + "/" + names.front(), std::ios::binary);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return platform::utf8::lossy(text);
}

// newest defaults to false, and gen is passed through so a newer search can supersede this one.
shell::Answer cmd_ytdl_search(shell::Invoke&, const SearchArgs& a) {
  auto r = search_blocking(a.q, a.site, a.n, a.newest.value_or(false), a.gen);
  if (!r) return shell::fail(r.error());
  return lib::write_search_items(*r);
}

// typed defaults to false before check_url and check_landing see it.
shell::Answer cmd_ytdl_list(shell::Invoke&, const UrlArgs& a) {
  auto r = list_blocking(a.url, a.typed.value_or(false));
  if (!r) return shell::fail(r.error());
  return lib::write_search_items(*r);
}

// The answer is the JSON text built by write_video_info.
shell::Answer cmd_ytdl_info(shell::Invoke&, const UrlArgs& a) {
  auto r = info_blocking(a.url, a.typed.value_or(false));
  if (!r) return shell::fail(r.error());
  return write_video_info(*r);
}

// The subtitle text is returned as one JSON string.
shell::Answer cmd_ytdl_subs(shell::Invoke&, const SubsArgs& a) {
  auto r = subs_blocking(a.url, a.lang, a.typed.value_or(false));
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace ytdl
