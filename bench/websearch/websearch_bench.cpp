// Web search benchmark.
//
//   websearch_bench [gather seconds, default 20]
//
// 1. Each result scanner on a 2 MB page of its engine's markup against libxml2's
//    htmlReadMemory on the same page, alternating the two (A B, then B A) over several
//    rounds: median MB/s of each and the ratio ours / libxml2.
// 2. Two searches in flight against a loopback server whose answers take 300 ms: peak
//    threads and resident memory, against the process before the searches.
// 3. One endpoint that never answers: time to the answer against the gathering deadline
//    (the ratio should be 1.00).
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "../../tests/guardproxy/rig.h"
#include "ytdl/ytdl.h"

namespace rig {
// Gives rig a resolver hook that returns none.
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Finds the /proc/self/status line that starts with `key`; std::stol skips the spaces and stops at
// " kB", so "VmRSS:   12345 kB" gives 12345; an absent key gives 0.
long status_value(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Appends copies of `unit` until the page reaches `size`, so the page can exceed it by up to one
// unit: with a 100-byte unit and size 250, the 12-byte head plus 3 units gives 312 bytes before
// the closing tags.
std::string grow(const std::string& unit, std::size_t size) {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < size; ++i) {
    std::string u = unit;
    // Replaces every {i} in the copy, so all links and titles in one unit share its index.
    for (std::size_t at; (at = u.find("{i}")) != std::string::npos;) u.replace(at, 3, std::to_string(i));
    page += u;
  }
  return page + "</body></html>";
}

void scanners() {
  struct Case {
    const char* name;
    ytdl::WebParser parse;
    std::string unit;
  } cases[] = {
      {"duckduckgo", ytdl::parse_duckduckgo,
       R"(<div class="result"><a rel="nofollow" class="result__a" href="https://www.google.com/x{i}">Result <b>{i}</b> &amp; more</a><div class="snippet">Some text about the result {i}.</div></div>)"},
      {"bing_videos", ytdl::parse_bing_videos,
       R"(<div class="mc_vtvc" vrhm="{&quot;pgurl&quot;:&quot;https://www.bing.com/v{i}&quot;,&quot;vt&quot;:&quot;Video {i}&quot;}"><span>Video {i}</span></div>)"},
      {"bing_web", ytdl::parse_bing_web,
       R"(<li class="b_algo"><h2><a href="https://www.bing.com/w{i}" h="ID">Title {i}</a></h2><p>Caption {i}</p></li>)"},
      {"google", ytdl::parse_google,
       R"(<div><a href="/url?q=https://www.google.com/g{i}&amp;sa=U"><h3>Title {i}</h3></a></div>)"},
      {"yahoo", ytdl::parse_yahoo,
       R"(<a href="https://r.search.yahoo.com/_ylt=A/RU=https%3a%2f%2fwww.yahoo.com%2fy{i}/RK=2/RS=x">Title {i}</a><p>text</p>)"},
      {"mojeek", ytdl::parse_mojeek,
       R"(<li><a class="ob" href="https://www.mojeek.com/m{i}">x</a><h2><a class="title" href="x">T {i}</a></h2></li>)"},
      {"titled_anchors", ytdl::parse_titled_anchors,
       R"(<p><a href="https://www.bing.com/a{i}" class="k">Anchor title {i}</a></p>)"},
  };
  std::printf("scanner          ours MB/s   libxml2 MB/s   ratio\n");
  xmlInitParser();
  for (const auto& c : cases) {
    // Links on the engines' own domains are refused, so every scanner reads to the end.
    std::string page = grow(c.unit, 2u << 20);
    // Throughput is in decimal megabytes per second.
    const double mb = static_cast<double>(page.size()) / 1e6;
    std::vector<double> ours, theirs;
    auto run_ours = [&] {
      auto t = Clock::now();
      auto rows = c.parse(page);
      ours.push_back(mb / seconds_since(t));
      if (rows.size() > 60) std::abort();
    };
    auto run_theirs = [&] {
      auto t = Clock::now();
      htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "utf-8",
                                      HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
      theirs.push_back(mb / seconds_since(t));
      xmlFreeDoc(doc);
    };
    // Six rounds alternate which side runs first, so each side gets 6 samples, and the median of 6
    // is the fourth smallest.
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 0) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
    }
    std::printf("%-15s %10.1f %14.1f %7.2f\n", c.name, median(ours), median(theirs), median(ours) / median(theirs));
  }
}

// Points all 13 engine endpoints at the loopback server and allows only URLs on host 127.0.0.1.
ytdl::WebSearchSettings loopback_settings(const rig::Server& server) {
  ytdl::WebSearchSettings s;
  for (auto* o : {&s.duckduckgo, &s.bing, &s.google, &s.yahoo, &s.yahoo_video, &s.mojeek, &s.brave, &s.dailymotion,
                  &s.sepiasearch, &s.archive, &s.odysee, &s.daum, &s.naver})
    *o = server.url();
  s.agent = [] { return net::Agent{}; };
  s.url_allowed = [](const net::Url& u) { return u.host == "127.0.0.1"; };
  return s;
}

void in_flight() {
  // Each answer carries about 64 KiB of result markup.
  std::string body = grow(R"(<a class="result__a" href="https://ex{i}.example/v">Result {i}</a>)", 64 << 10);
  rig::Server server("127.0.0.1", [&](const rig::SeenRequest&, int fd) {
    // Every answer is held back 300 ms, so both searches stay in flight long enough to sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig::reply(fd, 200, "", body);
  });
  auto s = loopback_settings(server);
  long threads0 = status_value("Threads:"), rss0 = status_value("VmRSS:");
  std::atomic<bool> done{false};
  // The sampler thread writes the peaks, and main reads them only after joining it.
  long peak_threads = threads0, peak_rss = rss0;
  // Polls /proc every 5 ms; the peaks start at the values taken before the searches.
  std::thread sampler([&] {
    while (!done) {
      peak_threads = std::max(peak_threads, status_value("Threads:"));
      peak_rss = std::max(peak_rss, status_value("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t = Clock::now();
  std::thread a([&] { (void)ytdl::web_search_blocking("first", 0, s); });
  std::thread b([&] { (void)ytdl::web_search_blocking("second", 0, s); });
  a.join();
  b.join();
  double secs = seconds_since(t);
  // `done` is set only after both searches join, so the sampler covers their whole span.
  done = true;
  sampler.join();
  std::printf(
      "two searches in flight: %.2f s; threads %ld -> peak %ld (+%ld, 2 x 28 requests); RSS %ld -> peak %ld KiB (ratio "
      "%.2f)\n",
      secs, threads0, peak_threads, peak_threads - threads0, rss0, peak_rss,
      static_cast<double>(peak_rss) / static_cast<double>(rss0));
}

void hanging(int gather_seconds) {
  std::atomic<bool> stop{false};
  // Requests for /html/ paths hold their connection open without answering until `stop`; every
  // other request gets a one-result page at once.
  rig::Server server("127.0.0.1", [&](const rig::SeenRequest& r, int fd) {
    if (r.target.starts_with("/html/")) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    rig::reply(fd, 200, "", R"(<a href="https://ex.example/v">Result</a>)");
  });
  auto s = loopback_settings(server);
  s.gather = std::chrono::seconds(gather_seconds);
  // The per-request limit is 10 s past the gathering deadline, so the deadline ends the wait for
  // the hanging endpoint.
  s.request_limit = std::chrono::seconds(gather_seconds + 10);
  auto t = Clock::now();
  auto r = ytdl::web_search_blocking("hang", 0, s);
  double secs = seconds_since(t);
  // Releases the hanging handler so the server can shut down after the search returns.
  stop = true;
  std::printf("one endpoint hanging: answered after %.3f s with %zu rows; deadline %d s; ratio %.3f\n", secs,
              r ? r->size() : 0, gather_seconds, secs / gather_seconds);
  while (ytdl::web_workers_live() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv) {
  // The gathering deadline for the hanging test defaults to 20 s.
  int gather = argc > 1 ? std::atoi(argv[1]) : 20;
  scanners();
  in_flight();
  hanging(gather);
  return 0;
}
