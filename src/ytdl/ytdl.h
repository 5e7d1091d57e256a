// Online video as the rest of the program meets it: the job map, job cancel, the search
// generation and the exit clean-up of child work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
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
#include "platform/process.h"
#include "server/server.h"
#include "shell/shell.h"

namespace ytdl {

using lib::SearchItem;

// One running downloader job (the child and its lock are shared with its progress thread).
struct Job {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Ends the job's child process with its whole process tree.
  std::function<void()> kill_tree;
};

// The managed state: running jobs by id ("yt" and a counter from 1).
struct Jobs {
  std::mutex mu;
  std::map<std::string, Job> map;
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

// ---- URL gate, failure text, host classes ----

// The gate every downloader command passes first. nullopt: pass; else "invalid url",
// "drm:" + host or "lan". A typed URL is approved (and passes); an untyped one passes when
// it is public, or approved. A name that does not resolve counts as local here.
std::optional<std::string> check_url(std::string_view url, bool typed);
// The downloader follows redirects itself: a public address whose page ("webpage_url")
// turned out to lie in the local network is refused afterwards ("lan") unless typed or
// approved.
std::optional<std::string> check_landing(std::string_view asked, bool typed, const shell::json& j);
// The error of a failed downloader run: the last line of its standard error that holds
// "ERROR" (first 300 characters), else "failed".
std::string failure_text(std::string_view stderr_bytes);

// The class of a page address; the address is kept when the host is an IP literal
// (an IPv4-mapped IPv6 address as IPv4).
struct HostClass {
  enum class Kind { public_, private_, loopback };
  Kind kind = Kind::public_;
  std::optional<net::IpAddr> address;
  bool local() const { return kind != Kind::public_; }
};
HostClass page_host_class(std::string_view url);
// True when the address is private (loopback and link-local included; 100.64/10 not).
bool ip_host_class(const net::IpAddr& address);
// True when the host resolves and every address is private.
bool domain_host_class(const net::Url& url);
// The host's addresses (brackets allowed), or nullopt when it does not resolve.
std::optional<std::vector<net::IpAddr>> resolve_host(std::string_view host, std::uint16_t port);

// ---- the downloader program ----

// Where the program comes from and where it lives; the defaults are the product's. Tests
// point them at a local release host and a private folder.
struct ProgramSettings {
  std::string release_origin = "https://github.com";
  std::string program_path;           // empty: "tools/yt-dlp" in the local data folder
  std::string local_data;             // empty: $XDG_DATA_HOME/app.quintora.player
  std::function<net::Agent()> agent;  // empty: the guard's agent for public addresses
  std::chrono::milliseconds wait_unit{1000};
  // Called for every wait of the install in place of sleeping (empty: sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
};
ProgramSettings program_settings();
void set_program_settings(ProgramSettings s);

// The release asset installed as the program.
inline constexpr std::string_view kReleaseAsset = "yt-dlp_linux";
// One install at a time.
extern std::mutex INSTALL_LOCK;

std::expected<std::string, std::string> local_data_dir();
// The program path; creates the tool folder. Does not check that the program exists.
std::expected<std::string, std::string> tool_path();
// The program path with its file name's extension replaced ("part", "channel", "old"...).
std::string side_file(const std::string& program, std::string_view extension);
// Old slot 0 is "yt-dlp.old", slot i "yt-dlp.old.<i>" (i = 1..15).
std::string old_slot(const std::string& program, int i);
bool is_regular_file(const std::string& path);
// Every downloader run starts from this: working folder beside the program, UTF-8 for
// Python, nice +10, its own process group, and the first four arguments.
platform::Command base_command(const std::string& program);
// The program's "--version" (30 s), trimmed; nothing unless it exits 0.
std::optional<std::string> tool_version(const std::string& program);
std::expected<std::string, std::string> channel_path();
bool is_nightly();
net::Agent release_agent();
std::string release_base(bool nightly);
// GET with up to 4 attempts (waits 1, 2, 4 units); the body goes to `sink`. Errors: the
// client's text, or "<url>: status code <n>" for 400..499 but 429 (at once).
std::expected<void, std::string> get_with_retry(const net::Agent& agent, const std::string& url,
                                                const net::BodySink& sink);
std::optional<std::string> expected_sha256(std::string_view list, std::string_view asset = kReleaseAsset);
std::string hex_lower(std::string_view bytes);
std::expected<std::string, std::string> started_or_error(const std::optional<std::string>& version);
// The downloader project's release key (armored), linked into the program.
std::string_view release_key_armored();
// The binary key of an armored public key block.
std::optional<std::string> dearmor(std::string_view armored);
// gpgv of the list's detached signature against the release key; "checksum mismatch" when
// it does not verify. Works in a private folder made inside `folder`.
std::expected<void, std::string> verify_list_signature(const std::string& folder, std::string_view list,
                                                       std::string_view signature);
std::expected<std::string, std::string> install_blocking(std::optional<bool> nightly);
std::expected<bool, std::string> needs_update_blocking();

struct InstallArgs {
  std::optional<bool> nightly;
  static constexpr lib::Field<InstallArgs> fields[] = {{"nightly", &InstallArgs::nightly}};
};
shell::Answer cmd_ytdl_status(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_ytdl_install(shell::Invoke& inv, const InstallArgs& a);
shell::Answer cmd_ytdl_needs_update(shell::Invoke& inv, const lib::NoArgs& a);

// ---- downloader queries ----

// A counting gate of downloader runs.
struct SlotGate {
  explicit SlotGate(int l) : limit(l) {}
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  const int limit;
  int peak = 0;               // the most slots ever taken at once (tests)
  std::uint64_t started = 0;  // slots handed out (tests)
};
SlotGate& search_gate();  // 3, with generations
SlotGate& info_gate();    // 2: info, list, subtitles
// Takes a slot; with a generation, raises the search generation first and fails
// "superseded" once the generation is older than the newest (while waiting too).
std::expected<void, std::string> acquire_slot(SlotGate& gate, std::optional<std::uint64_t> gen);
void acquire_info_slot(SlotGate& gate);
void release_slot(SlotGate& gate);
// Wakes every search waiting for a slot (the generation was raised).
void wake_search_waiters();
bool search_superseded(std::optional<std::uint64_t> gen);

// Control characters (below 32, 127..159) dropped by code point, the first 200 characters
// kept, Unicode white space trimmed.
std::string clean_query(std::string_view q);
std::string search_keyword(std::string_view site, bool newest);
// The host of the watch page of a bare video id.
std::string watch_host();
// The rows of the downloader JSON's "entries"; local hosts are dropped unless page_local.
std::vector<SearchItem> parse_entries(const shell::json& j, bool page_local);

struct Chapter {
  double start = 0;
  std::string title;
};
struct VideoInfo {
  std::string title;
  std::optional<std::string> uploader;
  std::optional<double> duration;
  std::optional<std::string> thumbnail;
  std::vector<std::uint32_t> heights;
  bool is_live = false;
  std::string extractor;
  std::optional<std::uint64_t> views;
  std::vector<Chapter> chapters;
  std::vector<std::string> subtitles;
  std::optional<std::string> webpage;
};
// "drm" when every format of a non-empty list is protected.
std::expected<VideoInfo, std::string> video_info(const shell::json& j);
std::string write_video_info(const VideoInfo& v);
bool valid_lang(std::string_view lang);

std::expected<std::vector<SearchItem>, std::string> search_blocking(std::string_view q, std::string_view site,
                                                                    std::uint32_t n, bool newest,
                                                                    std::optional<std::uint64_t> gen);
std::expected<std::vector<SearchItem>, std::string> list_blocking(std::string_view url, bool typed);
std::expected<VideoInfo, std::string> info_blocking(std::string_view url, bool typed);
std::expected<std::string, std::string> subs_blocking(std::string_view url, std::string_view lang, bool typed);

struct SearchArgs {
  std::string q;
  std::string site;
  std::uint32_t n = 0;
  std::optional<bool> newest;
  std::optional<std::uint64_t> gen;
  static constexpr lib::Field<SearchArgs> fields[] = {{"q", &SearchArgs::q, lib::Text::Free},
                                                      {"site", &SearchArgs::site},
                                                      {"n", &SearchArgs::n},
                                                      {"newest", &SearchArgs::newest},
                                                      {"gen", &SearchArgs::gen}};
};
struct UrlArgs {
  std::string url;
  std::optional<bool> typed;
  static constexpr lib::Field<UrlArgs> fields[] = {{"url", &UrlArgs::url}, {"typed", &UrlArgs::typed}};
};
struct SubsArgs {
  std::string url;
  std::string lang;
  std::optional<bool> typed;
  static constexpr lib::Field<SubsArgs> fields[] = {
      {"url", &SubsArgs::url}, {"lang", &SubsArgs::lang}, {"typed", &SubsArgs::typed}};
};
shell::Answer cmd_ytdl_search(shell::Invoke& inv, const SearchArgs& a);
shell::Answer cmd_ytdl_info(shell::Invoke& inv, const UrlArgs& a);
shell::Answer cmd_ytdl_list(shell::Invoke& inv, const UrlArgs& a);
shell::Answer cmd_ytdl_subs(shell::Invoke& inv, const SubsArgs& a);

// ---- stream resolution ----

// One resolution: one or two remote inputs (video before audio) and what the page said.
struct ResolvedStream {
  std::vector<server::StreamSource> sources;
  std::string title;
  double duration = 0;
  bool live = false;
  bool page_local = false;
};
// Absent or 0: 1080; else clamped to 144..8640.
std::uint32_t stream_height(std::optional<std::uint32_t> height);
std::string stream_cache_key(bool audio, std::uint32_t height, std::string_view url);
std::size_t stream_cache_size();
void clear_stream_cache();
std::vector<std::string> format_args(bool audio, std::uint32_t height);
// At most 16 text headers in key order, never cookies or authorization.
std::vector<std::pair<std::string, std::string>> forward_headers(const shell::json& format);
// Whether a page of this class may lead to this media address.
bool source_allowed(const HostClass& page, std::string_view media_url);
std::expected<ResolvedStream, std::string> pick_sources(const shell::json& j, const HostClass& page);
// Gate, 900 s cache, downloader run, source picking.
std::expected<ResolvedStream, std::string> stream_blocking(std::string_view url, bool audio,
                                                           std::optional<std::uint32_t> height, bool fresh, bool typed);
// Loopback, private and link-local literals and localhost names, decided without resolving.
bool is_local_target(std::string_view url);
// Local targets stay direct only for a local page; every other source gets the guard's form.
std::expected<std::vector<server::StreamSource>, std::string> route_sources(const ResolvedStream& r);
std::string write_stream_result(const std::string& media_url, const ResolvedStream& r);

struct StreamArgs {
  std::string url;
  std::optional<bool> audio;
  std::optional<std::string> mode;
  std::optional<double> start;
  std::optional<bool> fresh;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> cap;
  std::optional<std::uint32_t> fps;
  std::optional<bool> boost;
  std::optional<bool> typed;
  static constexpr lib::Field<StreamArgs> fields[] = {{"url", &StreamArgs::url},     {"audio", &StreamArgs::audio},
                                                      {"mode", &StreamArgs::mode},   {"start", &StreamArgs::start},
                                                      {"fresh", &StreamArgs::fresh}, {"height", &StreamArgs::height},
                                                      {"cap", &StreamArgs::cap},     {"fps", &StreamArgs::fps},
                                                      {"boost", &StreamArgs::boost}, {"typed", &StreamArgs::typed}};
};
shell::Answer cmd_ytdl_stream(shell::Invoke& inv, const StreamArgs& a);

// ---- download jobs ----

// The next job number ("yt" + number), 1 at start.
extern std::atomic<std::uint64_t> JOB_COUNTER;

// Options of ytdl_start.
struct StartOpts {
  bool subs = false;
  bool thumb = false;
  std::optional<double> from;
  std::optional<double> to;
};
// The opts argument: absent or null is all defaults; unknown keys are ignored.
std::expected<StartOpts, std::string> read_start_opts(const std::optional<shell::json>& opts);
// The format of a quality text and whether the job keeps only the audio.
std::pair<std::string, bool> job_format(std::string_view quality);
// 12.5 -> "12_50", 90 -> "90".
std::string section_time(double seconds);
std::optional<std::pair<double, double>> job_section(const StartOpts& o);
// The arguments after the base command's.
std::vector<std::string> job_args(std::string_view quality, const StartOpts& o, const std::string& ffmpeg,
                                  const std::string& dest, const std::string& tmp, std::string_view url);
// A line of standard error cut before every later "OVSM " and every "ERROR".
std::vector<std::string> split_markers(std::string_view line);

// The payload of "download-progress".
struct DownloadProgress {
  std::string id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string state;  // running, processing, done, cancelled, error
  std::optional<std::string> error;
  std::optional<std::string> path;
};
void emit_progress(const shell::App& app, const DownloadProgress& p);

// One line of a job's output and the pipe it came from.
struct JobLine {
  bool from_stdout = false;
  std::string text;
};

// What the progress thread knows of its job.
struct ProgressState {
  std::string id, url, tmp, dest;
  std::uint64_t done = 0, total = 0;
  std::chrono::steady_clock::time_point last_event{};
  std::optional<std::string> final_path;
  std::string last_error;
  std::function<void(const DownloadProgress&)> sink;
  void on_line(const JobLine& line);
  void emit(const std::string& state, std::optional<std::string> error = std::nullopt,
            std::optional<std::string> path = std::nullopt);
};

// Starts a job downloading into `dest`; answers its id.
std::expected<std::string, std::string> start_blocking(const shell::App& app, std::string_view url,
                                                       std::string_view quality, const StartOpts& opts, bool typed,
                                                       const std::string& dest);

struct StartArgs {
  std::string url;
  std::string quality;
  std::optional<shell::json> opts;
  std::optional<bool> typed;
  static constexpr lib::Field<StartArgs> fields[] = {{"url", &StartArgs::url},
                                                     {"quality", &StartArgs::quality, lib::Text::Free},
                                                     {"opts", &StartArgs::opts},
                                                     {"typed", &StartArgs::typed}};
};
shell::Answer cmd_ytdl_start(shell::Invoke& inv, const StartArgs& a);

// ---- web video search: result parsers ----
//
// Every parser reads one answer page (HTML or JSON) into at most its cap of rows and
// never fails: a page it cannot read gives fewer rows or none. Candidates enter a list
// only through accept_result.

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
