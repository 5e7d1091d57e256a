// Online video as the rest of the program meets it: the job map, job cancel, the search
// generation and the exit clean-up of child work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <optional>
#include <vector>

#include "lib/args.h"
#include "lib/search_item.h"
#include "net/net.h"
#include "shell/shell.h"

namespace ytdl {

// One running downloader job.
struct Job {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Ends the job's child process with its whole process tree.
  std::function<void()> kill_tree;
};

// The managed state: running jobs by id ("yt" and a counter from 1).
struct Jobs {
  std::mutex mu;
  std::map<std::string, Job> map;
  std::atomic<std::uint64_t> next_id{1};
};

// Sets the job's cancel flag and ends its process tree; false (and nothing changed) for an
// id that is not running.
bool cancel_job(Jobs& jobs, const std::string& id);

// The exit clean-up: cancels every downloader job (without waiting for them), then speech
// recognition, the language model, the cast (quick form) and last the push.
void stop_all(const shell::App& app);

// Marks a finished download as coming from the internet: the extended attribute
// user.xdg.origin.url gets the URL's scheme, "://", its host and "/" (empty when the URL
// does not parse). A failure is ignored.
void write_zone_identifier(const std::string& path, std::string_view url);
// The origin text written by write_zone_identifier.
std::string zone_origin(std::string_view url);

// ---- search generation ----

// The current search generation (0 at start).
std::uint64_t search_gen();
// Raises the generation to `gen` when that is larger (never lowers it); when it raised it,
// bumps the wake counter and wakes every waiting search. Answers whether it raised it.
bool search_stop(std::uint64_t gen);
// The wake counter.
std::uint64_t search_wakes();
// Waits until the wake counter differs from `seen` or the time is up; answers the counter.
std::uint64_t wait_search_wake(std::uint64_t seen, std::chrono::milliseconds max);

// ytdl_search_gen: answers the generation. ytdl_search_stop (gen: u64): raises it, answers
// null. ytdl_cancel (id: text): answers cancel_job's boolean.
struct SearchStopArgs {
  std::uint64_t gen = 0;
  static constexpr lib::Field<SearchStopArgs> fields[] = {{"gen", &SearchStopArgs::gen}};
};
shell::Answer cmd_ytdl_search_gen(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_ytdl_search_stop(shell::Invoke& inv, const SearchStopArgs& a);
shell::Answer cmd_ytdl_cancel(shell::Invoke& inv, const lib::IdArgs& a);

// ---- web video search: result parsers ----
//
// Every parser reads one answer page (HTML or JSON) into at most its cap of rows and
// never fails: a page it cannot read gives fewer rows or none. Candidates enter a list
// only through accept_result.

using lib::SearchItem;

// Host lists of the admission; settings of the program.
extern const std::vector<std::string_view> search_engine_hosts;  // 11, suffix match
extern const std::vector<std::string_view> portal_hosts;         // 8, exact match

// Appends (url, title) as a row unless the url is not an absolute http(s) address of a
// public host, belongs to a search engine, a portal or a protected streaming service,
// or is in the list already. An empty title becomes the host.
void accept_result(std::vector<SearchItem>& list, std::string_view url, std::string_view title);
bool contains_url(const std::vector<SearchItem>& list, std::string_view url);

// Tags removed, the six entities decoded ("&amp;" first), trimmed.
std::string html_unescape(std::string_view text);
// "%" and two bytes that read as a hexadecimal byte ("+f" included) become that byte, "+"
// a space; the result is read as UTF-8 with bad sequences replaced.
std::string percent_decode(std::string_view text);
// Every byte but ASCII letters, digits and "-_.~" as "%XX".
std::string percent_encode(std::string_view text);
// The decoded value of the first query parameter of that name.
std::optional<std::string> query_param(std::string_view url, std::string_view name);
// The target of a search engine's redirect link (Yahoo, Google, DuckDuckGo, Bing), or the
// link itself when it is an http address.
std::optional<std::string> unwrap_redirect(std::string_view link);

std::vector<SearchItem> parse_duckduckgo(std::string_view page);
std::vector<SearchItem> parse_bing_videos(std::string_view page);
std::vector<SearchItem> parse_bing_web(std::string_view page);
std::vector<SearchItem> parse_google(std::string_view page);
std::vector<SearchItem> parse_yahoo(std::string_view page);
std::vector<SearchItem> parse_mojeek(std::string_view page);
std::vector<SearchItem> parse_titled_anchors(std::string_view page);
std::vector<SearchItem> parse_yahoo_video(std::string_view page);
// kind: "dailymotion", "peertube", "archive", "odysee"; any other kind gives no rows.
std::vector<SearchItem> parse_api_json(std::string_view page, std::string_view kind);
std::vector<SearchItem> parse_dailymotion(std::string_view page);
std::vector<SearchItem> parse_peertube(std::string_view page);
std::vector<SearchItem> parse_archive(std::string_view page);
std::vector<SearchItem> parse_odysee(std::string_view page);

// ---- web video search ----

using WebParser = std::vector<SearchItem> (*)(std::string_view page);

// One request of a search.
struct WebRequest {
  std::vector<std::pair<std::string, std::string>> params;
  std::string url;  // endpoint without query
  WebParser parser = nullptr;
};

// Where and how the search asks; the defaults are the public services.
struct WebSearchSettings {
  std::string duckduckgo = "https://html.duckduckgo.com";
  std::string bing = "https://www.bing.com";
  std::string google = "https://www.google.com";
  std::string yahoo = "https://search.yahoo.com";
  std::string yahoo_video = "https://video.search.yahoo.com";
  std::string mojeek = "https://www.mojeek.com";
  std::string brave = "https://search.brave.com";
  std::string dailymotion = "https://api.dailymotion.com";
  std::string sepiasearch = "https://sepiasearch.org";
  std::string archive = "https://archive.org";
  std::string odysee = "https://lighthouse.odysee.tv";
  std::string daum = "https://search.daum.net";
  std::string naver = "https://search.naver.com";
  std::vector<std::string> video_site_hosts;  // empty: the built-in 20
  std::vector<std::string> adult_site_hosts;  // empty: the built-in 12
  std::chrono::milliseconds gather{20'000};
  std::chrono::milliseconds request_limit{15'000};
  std::chrono::milliseconds connect_limit{8'000};
  int max_redirects = 4;
  std::size_t body_cap = 10u << 20;
  // The agent of one request and the check of every address it visits; empty: the
  // guard's public-only agent and URL check.
  std::function<net::Agent()> agent;
  std::function<bool(const net::Url&)> url_allowed;
};

extern const std::vector<std::string_view> video_site_hosts;  // 20
extern const std::vector<std::string_view> adult_site_hosts;  // 12

// The query cleaned: control characters dropped, the first 200 characters, trimmed.
std::string clean_web_query(std::string_view q);
// quoted query, " (", "site:" + host joined by " OR ", ")".
std::string site_query(std::string_view q, const std::vector<std::string>& hosts);
// The request table for a cleaned query: 28 requests on page 0, 27 after (page <= 9).
std::vector<WebRequest> web_requests(std::string_view q, std::uint32_t page, const WebSearchSettings& s = {});
// The request's address with its parameters form-encoded.
std::string web_request_url(const WebRequest& r);
// Sends one request and parses its answer; nothing when it fails.
std::optional<std::vector<SearchItem>> web_fetch(const WebRequest& r, const WebSearchSettings& s = {});
// The whole search. Error: "web search unavailable" when no request answered in time.
std::expected<std::vector<SearchItem>, std::string> web_search_blocking(std::string_view q, std::uint32_t page,
                                                                        const WebSearchSettings& s = {});
// Request threads still running (tests and benchmarks).
int web_workers_live();

// ytdl_web_search (q: text, page: optional u32): the merged rows. The query is cleaned by
// clean_web_query, so any text is taken.
struct WebSearchArgs {
  std::string q;
  std::optional<std::uint32_t> page;
  static constexpr lib::Field<WebSearchArgs> fields[] = {{"q", &WebSearchArgs::q, lib::Text::Free},
                                                         {"page", &WebSearchArgs::page}};
};
shell::Answer cmd_ytdl_web_search(shell::Invoke& inv, const WebSearchArgs& a);

}  // namespace ytdl
