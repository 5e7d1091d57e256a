// The web video search: one query becomes 27 or 28 requests to public search engines and
// video-site interfaces, all in flight at once; the lists that arrive in time are merged
// one row from each list in turn.
#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "guardproxy/guardproxy.h"
#include "lib/args.h"
#include "lib/busy.h"
#include "lib/dispatch.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "ytdl/ytdl.h"

namespace ytdl {

const std::vector<std::string_view> video_site_hosts = {
    "dailymotion.com", "vimeo.com",       "rumble.com",   "odysee.com",     "vk.com",
    "ok.ru",           "tiktok.com",      "twitch.tv",    "bilibili.com",   "nicovideo.jp",
    "tv.kakao.com",    "tv.naver.com",    "bitchute.com", "streamable.com", "archive.org",
    "afreecatv.com",   "chzzk.naver.com", "facebook.com", "instagram.com",  "x.com",
};

const std::vector<std::string_view> adult_site_hosts = {
    "pornhub.com",   "xvideos.com", "xnxx.com",  "xhamster.com", "redtube.com",  "youporn.com",
    "spankbang.com", "eporner.com", "tube8.com", "txxx.com",     "hqporner.com", "beeg.com",
};

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";
constexpr std::string_view kAcceptLanguage = "ko,en;q=0.8,ja;q=0.6";
// Counted in code points, not bytes; each unreadable byte sequence counts as one character, and
// dropped control characters count as none.
constexpr std::size_t kMaxQueryChars = 200;
// Checked only after a whole pass, so the result can exceed this by up to one less than the number
// of lists: 590 rows before a pass over 28 lists that all give new rows ends at 618.
constexpr std::size_t kMergeLimit = 600;

// Raised before each spawn and lowered when the thread ends or the spawn fails, so it also counts
// threads whose search has already returned.
std::atomic<int> g_live_workers{0};

// application/x-www-form-urlencoded: a space is "+", bytes other than letters, digits and
// "*-._" are "%XX".
void form_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble, then the low one: "é" (bytes C3 A9) becomes "%C3%A9", "/" becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::vector<std::string> host_list(const std::vector<std::string>& configured,
                                   const std::vector<std::string_view>& builtin) {
  // A configured list replaces the built-in one entirely; it is not added to it.
  if (!configured.empty()) return configured;
  return {builtin.begin(), builtin.end()};
}

// The messages of the request threads: (request index, its rows or nothing). The search
// closes it when gathering ends; later results are dropped by their threads.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  // Appended by request threads and drained by the gatherer, both under mu.
  std::vector<std::pair<std::size_t, std::optional<std::vector<SearchItem>>>> messages;
  // Threads not yet finished; the gather stops waiting when this reaches zero.
  std::size_t senders = 0;
  // Set when gathering ends or a spawn fails; threads then drop their rows but still lower
  // senders.
  bool closed = false;
};

}  // namespace

std::string clean_web_query(std::string_view q) {
  std::string kept;
  std::size_t chars = 0, i = 0;
  while (i < q.size() && chars < kMaxQueryChars) {
    std::size_t at = i;
    auto cp = platform::utf8::next(q, i);
    if (!cp) {
      // An unreadable sequence becomes U+FFFD (its UTF-8 bytes) and counts as one character.
      kept.append("\xEF\xBF\xBD");
      ++chars;
      continue;
    }
    // C0 controls, DEL and C1 controls are dropped without counting toward the cap.
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) continue;
    // The code point's own bytes are copied unchanged.
    kept.append(q.substr(at, i - at));
    ++chars;
  }
  // Trimming comes after the cut, so the result can hold fewer than 200 characters; an all-blank
  // query becomes empty.
  return std::string(platform::utf8::trim_white_space(kept));
}

std::string site_query(std::string_view q, const std::vector<std::string>& hosts) {
  // Quotes inside q are not escaped; hosts {a.com, b.com} with "cats" give "\"cats\" (site:a.com
  // OR site:b.com)", and no hosts give "\"cats\" ()".
  std::string out = "\"" + std::string(q) + "\" (";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += " OR ";
    out += "site:" + hosts[i];
  }
  return out + ")";
}

std::vector<WebRequest> web_requests(std::string_view q_view, std::uint32_t page, const WebSearchSettings& s) {
  // Pages above 9 ask for the same windows as page 9.
  const std::uint64_t p = std::min<std::uint32_t>(page, 9);
  const std::string q(q_view);
  const std::string quoted = "\"" + q + "\"";
  const std::string video = q + " video";
  const std::string file_type = quoted + " (mp4 OR mkv OR avi OR webm OR m3u8)";
  const std::string index_of = "intitle:\"index of\" " + quoted + " (mp4|mkv|avi)";
  const std::string video_sites = site_query(q, host_list(s.video_site_hosts, video_site_hosts));
  const std::string adult_sites = site_query(q, host_list(s.adult_site_hosts, adult_site_hosts));
  const auto n = [](std::uint64_t v) { return std::to_string(v); };

  std::vector<WebRequest> out;
  using Params = std::vector<std::pair<std::string, std::string>>;
  auto add = [&](const std::string& origin, std::string_view path, WebParser parser, Params params) {
    // Parameters stay separate from the address; web_request_url encodes them.
    out.push_back(WebRequest{std::move(params), origin + std::string(path), parser});
  };
  // The parameter that only later pages carry.
  auto later = [&](Params params, std::string name, std::uint64_t value) {
    // On page 0 the offset is left out, so the engine starts at its default.
    if (p > 0) params.emplace_back(std::move(name), n(value));
    return params;
  };
  const std::string ddg = "/html/", bing_videos = "/videos/search", search = "/search";

  // DuckDuckGo steps by 30 results: page 2 sends s=60.
  add(s.duckduckgo, ddg, parse_duckduckgo, later({{"q", video}, {"kp", "-2"}}, "s", 30 * p));
  add(s.duckduckgo, ddg, parse_duckduckgo, later({{"q", quoted}, {"kp", "-2"}}, "s", 30 * p));
  add(s.duckduckgo, ddg, parse_duckduckgo, later({{"q", index_of}, {"kp", "-2"}}, "s", 30 * p));
  add(s.bing, bing_videos, parse_bing_videos, later({{"q", quoted}, {"adlt", "off"}}, "first", 70 * p + 1));
  // Always carries its offset, so each page covers two Bing video windows: page 0 asks from the
  // start and from 36, page 1 from 71 and 106.
  add(s.bing, bing_videos, parse_bing_videos, {{"q", quoted}, {"adlt", "off"}, {"first", n(70 * p + 36)}});
  add(s.bing, search, parse_bing_web, later({{"q", video}, {"count", "50"}, {"adlt", "off"}}, "first", 100 * p + 1));
  // The same pairing for Bing web: page 0 from the start and from 51, page 1 from 101 and 151.
  add(s.bing, search, parse_bing_web, {{"q", video}, {"count", "50"}, {"adlt", "off"}, {"first", n(100 * p + 51)}});
  add(s.bing, search, parse_bing_web, later({{"q", file_type}, {"count", "50"}, {"adlt", "off"}}, "first", 50 * p + 1));
  const Params google = {{"num", "50"}, {"gbv", "1"}, {"safe", "off"}};
  auto google_q = [&](std::string query) {
    Params ps{{"q", std::move(query)}};
    ps.insert(ps.end(), google.begin(), google.end());
    return ps;
  };
  add(s.google, search, parse_google, later(google_q(quoted), "start", 100 * p));
  {
    Params ps = google_q(quoted);
    // Google's pair: page 0 from the start and from 50, page 1 from 100 and 150.
    ps.emplace_back("start", n(100 * p + 50));
    add(s.google, search, parse_google, std::move(ps));
  }
  add(s.google, search, parse_google, later(google_q(file_type), "start", 50 * p));
  add(s.google, search, parse_google, later(google_q(index_of), "start", 50 * p));
  add(s.yahoo, search, parse_yahoo, later({{"p", video}, {"n", "40"}, {"vm", "p"}}, "b", 40 * p + 1));
  add(s.mojeek, search, parse_mojeek, later({{"q", quoted}, {"safe", "0"}}, "s", 10 * p + 1));
  // Brave's offset is the page number itself, not a result count.
  add(s.brave, search, parse_titled_anchors, later({{"q", video}, {"safesearch", "off"}}, "offset", p));
  {
    // The video tab is asked with the unquoted query.
    Params ps{{"q", q}, {"tbm", "vid"}};
    ps.insert(ps.end(), google.begin(), google.end());
    add(s.google, search, parse_google, later(std::move(ps), "start", 50 * p));
  }
  add(s.yahoo_video, "/search/", parse_yahoo_video,
      {{"p", q}, {"fr", "screen"}, {"o", "js"}, {"gs", "0"}, {"vm", "p"}, {"b", n(30 * p)}});
  // Dailymotion and the archive count pages from 1, hence p + 1.
  add(s.dailymotion, "/videos", parse_dailymotion,
      {{"search", q},
       {"fields", "url,title,duration,thumbnail_360_url"},
       {"limit", "50"},
       {"page", n(p + 1)},
       {"family_filter", "false"}});
  add(s.sepiasearch, "/api/v1/search/videos", parse_peertube,
      {{"search", q}, {"count", "50"}, {"start", n(50 * p)}, {"nsfw", "both"}});
  add(s.archive, "/advancedsearch.php", parse_archive,
      {{"q", "(" + q + ") AND mediatype:movies"},
       {"fl[]", "identifier"},
       {"fl[]", "title"},
       {"rows", "50"},
       {"page", n(p + 1)},
       {"output", "json"}});
  add(s.odysee, "/search", parse_odysee,
      {{"s", q}, {"size", "50"}, {"from", n(50 * p)}, {"nsfw", "true"}, {"mediaType", "video"}});
  add(s.bing, search, parse_bing_web,
      later({{"q", video_sites}, {"count", "50"}, {"adlt", "off"}}, "first", 50 * p + 1));
  add(s.duckduckgo, ddg, parse_duckduckgo, later({{"q", video_sites}, {"kp", "-2"}}, "s", 30 * p));
  add(s.bing, search, parse_bing_web,
      later({{"q", adult_sites}, {"count", "50"}, {"adlt", "off"}}, "first", 50 * p + 1));
  add(s.duckduckgo, ddg, parse_duckduckgo, later({{"q", adult_sites}, {"kp", "-2"}}, "s", 30 * p));
  add(s.bing, bing_videos, parse_bing_videos, later({{"q", adult_sites}, {"adlt", "off"}}, "first", 35 * p + 1));
  // Daum's page parameter appears from page 1 on, as p + 1: page 1 sends p=2.
  add(s.daum, search, parse_titled_anchors, later({{"w", "vclip"}, {"q", q}}, "p", p + 1));
  // Naver is asked on page 0 only, which makes 28 requests there and 27 on later pages.
  if (p == 0) add(s.naver, "/search.naver", parse_titled_anchors, {{"where", "video"}, {"query", q}});
  return out;
}

std::string web_request_url(const WebRequest& r) {
  std::string url = r.url;
  for (std::size_t i = 0; i < r.params.size(); ++i) {
    // The endpoint must carry no query of its own; {q: "a b"}, {kp: "-2"} gives "?q=a+b&kp=-2",
    // and repeated names such as fl[] are all kept.
    url.push_back(i == 0 ? '?' : '&');
    form_encode(url, r.params[i].first);
    url.push_back('=');
    form_encode(url, r.params[i].second);
  }
  return url;
}

std::optional<std::vector<SearchItem>> web_fetch(const WebRequest& r, const WebSearchSettings& s) {
  auto url = net::parse_url(web_request_url(r));
  if (!url) return std::nullopt;
  // Rounds up to whole seconds for the guard's agent: 8000 ms gives 8, 1500 ms gives 2.
  auto seconds = [](std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); };
  net::Agent agent =
      s.agent ? s.agent() : guardproxy::guarded_agent(false, seconds(s.connect_limit), seconds(s.request_limit));
  agent.connect_timeout = s.connect_limit;
  agent.read_timeout = s.request_limit;
  // One deadline covers the whole redirect chain, not each hop.
  const auto deadline = std::chrono::steady_clock::now() + s.request_limit;
  for (int hop = 0;; ++hop) {
    // Every hop, redirect targets included, must pass the URL check.
    if (s.url_allowed ? !s.url_allowed(*url) : !guardproxy::url_allowed(*url, false)) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each hop gets only the time left of the shared deadline.
    agent.total_timeout = left;
    net::Request req;
    req.url = *url;
    req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept-Language", std::string(kAcceptLanguage)}};
    auto res = net::fetch(agent, req, s.body_cap);
    if (!res) return std::nullopt;
    if (res->status >= 300 && res->status <= 399) {
      auto location = net::header_value(res->headers, "location");
      if (location) {
        // With max_redirects 4, hops 0 to 3 may redirect, so four redirects are followed and a
        // fifth fails.
        if (hop >= s.max_redirects) return std::nullopt;
        auto next = net::join_url(*url, *location);
        if (!next) return std::nullopt;
        url = std::move(next);
        continue;
      }
    }
    if (res->status >= 400) return std::nullopt;
    // A page the parser cannot read yields an empty list, which still counts as an answer.
    return r.parser(platform::utf8::lossy(res->body));
  }
}

int web_workers_live() { return g_live_workers.load(); }

std::expected<std::vector<SearchItem>, std::string> web_search_blocking(std::string_view q_in, std::uint32_t page,
                                                                        const WebSearchSettings& s) {
  lib::BusyTask busy;
  std::string q = clean_web_query(q_in);
  // An empty cleaned query sends no request and is not an error.
  if (q.empty()) return std::vector<SearchItem>{};
  auto requests = web_requests(q, page, s);
  const std::size_t count = requests.size();

  auto channel = std::make_shared<Channel>();
  // Settings and channel are shared so detached threads can outlive this call.
  auto settings = std::make_shared<const WebSearchSettings>(s);
  // Set before any spawn, since threads lower it under the lock as soon as they finish.
  channel->senders = count;
  for (std::size_t i = 0; i < count; ++i) {
    g_live_workers.fetch_add(1);
    auto started = platform::spawn_detached("web-search", [i, channel, settings, req = std::move(requests[i])] {
      std::optional<std::vector<SearchItem>> rows;
      try {
        rows = web_fetch(req, *settings);
      } catch (const std::exception&) {
        // An exception from fetching or parsing counts the same as no answer.
        rows.reset();
      }
      {
        std::lock_guard lk(channel->mu);
        // After closing, rows are dropped, but the sender still counts down.
        if (!channel->closed) channel->messages.emplace_back(i, std::move(rows));
        --channel->senders;
      }
      channel->cv.notify_all();
      g_live_workers.fetch_sub(1);
    });
    // On a failed spawn the channel is closed so threads already started drop their rows; they
    // keep running until their own deadlines.
    if (!started) {
      g_live_workers.fetch_sub(1);
      std::lock_guard lk(channel->mu);
      channel->closed = true;
      throw std::runtime_error("failed to spawn thread: " + started.error());
    }
  }

  // Gather until the deadline, every request has answered, or every sender is gone.
  std::vector<std::optional<std::vector<SearchItem>>> slots(count);
  // The gather window starts only after every thread is spawned.
  const auto deadline = std::chrono::steady_clock::now() + s.gather;
  {
    std::unique_lock lk(channel->mu);
    std::size_t received = 0;
    while (received < count) {
      if (!channel->messages.empty()) {
        for (auto& [index, rows] : channel->messages) {
          slots[index] = std::move(rows);
          ++received;
        }
        channel->messages.clear();
        continue;
      }
      // No pending messages and no senders left means every thread has reported.
      if (channel->senders == 0) break;
      // A timeout that races a late message still drains it before stopping; a spurious wake just
      // loops.
      if (channel->cv.wait_until(lk, deadline) == std::cv_status::timeout && channel->messages.empty()) break;
    }
    channel->closed = true;
    channel->messages.clear();
  }

  // Only a search where every request failed is an error; requests that answered with no rows
  // still count.
  if (std::none_of(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); }))
    return std::unexpected("web search unavailable");

  // One row from each list in turn, in request order; a pass once begun is finished.
  std::vector<SearchItem> merged;
  // Duplicates are found by exact URL; the first copy in merge order wins.
  std::unordered_set<std::string> seen;
  // Each list's read position; lists A=[a1,a2], B=[b1] and a failed C merge as a1, b1, a2.
  std::vector<std::size_t> next(count, 0);
  for (;;) {
    bool took = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots[i] || next[i] >= slots[i]->size()) continue;
      // Set even when the row is a duplicate, so a pass that finds only known rows still goes on.
      took = true;
      SearchItem& row = (*slots[i])[next[i]++];
      if (seen.insert(row.url).second) merged.push_back(std::move(row));
    }
    // Ends once a pass reads nothing or the cap is reached.
    if (!took || merged.size() >= kMergeLimit) break;
  }
  return merged;
}

shell::Answer cmd_ytdl_web_search(shell::Invoke&, const WebSearchArgs& a) {
  // Uses the default settings; an absent page is page 0.
  auto rows = web_search_blocking(a.q, a.page.value_or(0));
  if (!rows) return shell::fail(rows.error());
  return lib::write_search_items(*rows);
}

}  // namespace ytdl
