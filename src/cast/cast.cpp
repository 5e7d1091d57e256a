/*
 * Casts media to renderers on the local network through UPnP AV SOAP calls, keeping the state in a
 * shared Cast: a device map filled by discovery, the live Session, a start claim and a generation
 * counter. A start checks the source, probes it, picks a mode, and either takes over the old
 * session's media server or starts a new one. It then registers the media, loads it on the TV, and
 * commits a Session only if no newer start or stop has raised the generation meanwhile. Status and
 * control copy what they need from the session under its mutex and make their SOAP calls after
 * releasing it. The cmd_ functions turn these results into shell answers.
 */
#include "cast/cast.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "cast/mode.h"
#include "cast/netscan.h"
#include "guardproxy/guardproxy.h"
#include "lib/files.h"
#include "lib/natural.h"
#include "lib/paths.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "server/server.h"
#include "tools/probe.h"
#include "tools/runner.h"

namespace cast {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Session

Session::Session(Session&& o) noexcept
    : renderer(std::move(o.renderer)),
      title(std::move(o.title)),
      audio(o.audio),
      server(std::exchange(o.server, MediaServer{})),
      duration(o.duration),
      start(o.start),
      fps(o.fps),
      hdr(o.hdr),
      mode(o.mode),
      current(std::move(o.current)) {}

// Destroys this session in place and then move-constructs from o, so the old session's seek flag
// is cleared and its server is shut down before o's are taken; the self-check keeps o from being
// destroyed first.
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    this->~Session();
    new (this) Session(std::move(o));
  }
  return *this;
}

// Setting the shared flag to false makes a pending seek thread from start_blocking give up; after
// release_server or a move, the server field holds a default MediaServer.
Session::~Session() {
  if (current) current->store(false);
  shutdown_server(server);
}

// Hands the running server to the caller and leaves a default one behind, so destroying this
// session does not shut down a server that is being reused.
MediaServer Session::release_server() { return std::exchange(server, MediaServer{}); }

bool has_session(Cast& c) {
  std::lock_guard lk(c.session_mu);
  return c.session.has_value();
}

namespace {

Args stop_args() { return instance_id_arg(); }

void send_stop(const std::string& control_url, std::chrono::milliseconds limit) {
  (void)soap_call(control_url, kAvTransport, "Stop", stop_args(), limit);
}

std::string trimmed(std::string_view s) { return std::string(platform::utf8::trim_white_space(s)); }

}  // namespace

// Raising the generation first makes any start still in flight fail its commit check, even if it
// has not yet reached its handover. The session is swapped out under the lock and Stop is sent
// afterwards, so a slow TV never holds up other users of session_mu; reset then runs the Session
// destructor.
void stop_session(Cast& c, bool quick) {
  c.generation.fetch_add(1);
  std::optional<Session> s;
  {
    std::lock_guard lk(c.session_mu);
    s.swap(c.session);
  }
  if (!s) return;
  send_stop(s->renderer.control_url, quick ? kQuickStopLimit : kStopLimit);
  s.reset();
}

// ---------------------------------------------------------------------------
// Arguments

std::expected<CastSrc, std::string> read_cast_src(const shell::json& v) {
  // Wraps a reason in an invalid-arguments error tied to cast_start's source field.
  auto bad = [](std::string_view reason) { return std::unexpected(lib::invalid_args("cast_start", "source", reason)); };
  if (!v.is_object()) return bad("invalid type: " + lib::describe(v) + ", expected a map");
  CastSrc s;
  // A missing or null key leaves out unset and returns no error; otherwise the error text is
  // prefixed with the key. A NUL is refused because the path later goes to stat as a C string,
  // where it would end the text early.
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    auto t = lib::as_text(*it);
    if (!t) return std::string(key) + ": " + t.error();
    if (t->find('\0') != std::string::npos)
      return std::string(key) +
             ": invalid value: a text with a NUL character, expected a string without NUL characters";
    out = std::move(*t);
    return std::nullopt;
  };
  if (auto e = text("path", s.path)) return bad(*e);
  if (auto e = text("url", s.url)) return bad(*e);
  // Title is the one required field; path and url, duration and audio are all optional, and a null
  // counts as absent.
  auto title = v.find("title");
  if (title == v.end()) return bad("missing field `title`");
  auto t = lib::as_text(*title);
  if (!t) return bad("title: " + t.error());
  s.title = std::move(*t);
  if (auto d = v.find("duration"); d != v.end() && !d->is_null()) {
    auto n = lib::as_number(*d);
    if (!n) return bad("duration: " + n.error());
    s.duration = *n;
  }
  if (auto a = v.find("audio"); a != v.end() && !a->is_null()) {
    auto n = lib::as_u32(*a);
    if (!n) return bad("audio: " + n.error());
    s.audio = *n;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Start

namespace {

// What the source check and the probe found.
struct Probed {
  std::string source;  // local path or guarded URL
  bool is_url = false;
  std::optional<net::ProxyEndpoint> guard;
  ModeInput mode;
  double duration = 0;
  double fps = 0;
};

// Step 1 for a web stream: the guard's verdicts and probe, then the guarded form.
std::expected<std::string, std::string> check_web_source(const std::optional<std::string>& url_text) {
  // A missing URL becomes an empty string, which must still pass parse_url. The guard classifies
  // the URL as given and again the URL that probe_url returns, so a final target that differs from
  // the input is judged too.
  std::string url = trimmed(url_text.value_or(""));
  auto parsed = net::parse_url(url);
  if (!parsed) return std::unexpected("invalid url");
  if (auto verdict = guardproxy::classify_url(url, true)) return std::unexpected(*verdict);
  auto final_url = guardproxy::probe_url(url);
  if (!final_url) return std::unexpected(final_url.error());
  if (auto verdict = guardproxy::classify_url(*final_url, true)) return std::unexpected(*verdict);
  return guardproxy::guarded_url_for(*final_url);
}

// ffprobe's stream list of a web source; a failed or timed-out run counts as empty output.
std::string probe_web(const std::string& guarded_url, const std::optional<net::ProxyEndpoint>& guard) {
  // Runs ffprobe through the guard proxy with a limit of 25. An empty result lets parse_web_probe
  // yield no codecs instead of failing the start.
  tools::Command cmd = platform::make_command(tools::tool_path("ffprobe"), web_probe_args(guarded_url));
  tools::use_guard_proxy(cmd, guard);
  auto out = tools::run_with_timeout(std::move(cmd), 25);
  if (!out) return {};
  return out->out;
}

// Plain equality; callers pass both sides through canonical_ip first.
bool same_address(const net::IpAddr& a, const net::IpAddr& b) { return a == b; }

}  // namespace

std::expected<StartAnswer, std::string> start_blocking(Cast& c, const std::string& id, const CastSrc& src,
                                                       double start_in, bool compat) {
  // 1. Source check, before the state is touched.
  std::string source;
  bool is_url = false;
  std::optional<net::ProxyEndpoint> guard;
  // A path wins when both path and url are given; it must pass check_path, be a regular file and
  // look like a media file.
  if (src.path) {
    if (auto ok = lib::check_path(*src.path); !ok) return std::unexpected(ok.error());
    struct stat st {};
    if (::stat(src.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("file not found");
    if (!lib::is_media_path(*src.path)) return std::unexpected("not a media file");
    source = *src.path;
  } else {
    auto guarded = check_web_source(src.url);
    if (!guarded) return std::unexpected(guarded.error());
    source = std::move(*guarded);
    is_url = true;
    // The guard endpoint is kept for the probe and for registering the media.
    if (auto g = guardproxy::get()) guard = *g;
  }

  // 2. Title, duration and start as they count.
  std::string title = platform::utf8::first_chars(src.title, 200);
  // A missing or non-positive duration becomes 0 and a NaN or negative start becomes 0; a start of
  // 90 stays 90.
  double duration = src.duration && *src.duration > 0 ? *src.duration : 0;
  double start = std::isfinite(start_in) && start_in > 0 ? start_in : 0;

  // 3. This start's own generation.
  const std::uint64_t gen = c.generation.fetch_add(1) + 1;

  // 4. The renderer.
  Renderer renderer;
  {
    std::lock_guard lk(c.devices_mu);
    auto it = c.devices.find(id);
    // The id must come from the latest discovery, which rebuilds the device map.
    if (it == c.devices.end()) return std::unexpected("unknown device");
    renderer = it->second;
  }

  // 5. The claim.
  {
    std::lock_guard lk(c.claim_mu);
    // The claim records the newest start and its renderer address before the slow work, so a
    // superseded start can tell whether a newer one is using the same TV.
    c.claim = std::make_pair(gen, renderer.ip);
  }

  // 6. Probe.
  ModeInput in;
  double fps = 0;
  if (is_url) {
    // A web source gets its codecs from ffprobe only, so its fps stays 0 and its duration is the
    // caller's.
    auto [v, a] = parse_web_probe(probe_web(source, guard));
    in.vcodec = std::move(v);
    in.acodec = std::move(a);
    in.web = true;
    in.compat = compat;
  } else {
    auto probe = tools::probe_media(source);
    if (!probe) return std::unexpected(probe.error());
    in = local_mode_input(*probe, source, compat);
    fps = probe->fps;
    // A positive probed duration replaces the caller's.
    if (probe->duration > 0) duration = probe->duration;
  }

  // 7. Mode.
  const Mode mode = decide_mode(in);
  // Streamed modes, and every URL, begin the stream itself at start, so the TV's time zero is the
  // offset; direct casts get offset 0 and seek at step 12. With start 90 and duration 600, a
  // streamed cast gets offset 90 and loads with 510 seconds left.
  const bool streamed = is_streamed(mode) || is_url;
  const double offset = streamed ? start : 0;

  // 8. Handover.
  std::optional<Session> old;
  {
    std::lock_guard lk(c.session_mu);
    old.swap(c.session);
  }
  std::optional<MediaServer> kept;
  if (old) {
    // When the same TV is cast to again, the old server is kept; otherwise the old TV is told to
    // stop. reset then only clears the old session's seek flag when its server was released.
    if (same_address(canonical_ip(old->renderer.ip), canonical_ip(renderer.ip))) {
      kept = old->release_server();
    } else {
      send_stop(old->renderer.control_url, 2s);
    }
    old.reset();
  }
  MediaServer server;
  if (kept) {
    server = *kept;
  } else {
    auto started = start_media_server(renderer.ip);
    if (!started) return std::unexpected(started.error());
    server = *started;
  }

  // 9. Registration.
  if (streamed) (void)tv_video_encoder();
  MediaEntry entry = register_media(server, source, is_url, mode, offset, src.audio, in.hdr, fps, guard);

  // 10. and 11. Load and play.
  const std::string url = media_url(server, entry);
  auto played = load_and_play(renderer.control_url, url, title, entry.mime, mode, std::max(duration - offset, 0.0));
  if (!played) {
    // Shuts down the server even when it was kept from the old session, which is already gone, so
    // a failed load leaves no session and no server.
    shutdown_server(server);
    return std::unexpected(played.error());
  }

  // 12. A direct cast starts where the player was once the TV plays.
  auto current = std::make_shared<std::atomic<bool>>(true);
  // Only direct casts seek, and only for starts past one second; streamed casts already begin at
  // the offset.
  if (mode == Mode::direct && start > 1) {
    std::string ctl = renderer.control_url;
    (void)platform::spawn_detached(
        "cast-seek", [ctl, start, current] { seek_when_playing(ctl, start, [current] { return current->load(); }); });
  }

  // 13. Volume.
  std::optional<std::uint32_t> volume;
  if (renderer.rendering_url) {
    Args args = instance_id_arg();
    args.emplace_back("Channel", "Master");
    if (auto r = soap_call(*renderer.rendering_url, kRenderingControl, "GetVolume", args, 6s)) {
      if (auto t = netscan::xml_text(*r, "CurrentVolume")) {
        std::string_view v = platform::utf8::trim_white_space(*t);
        std::uint32_t n = 0;
        // The whole trimmed text must parse as an unsigned number: "35" gives 35, while "35 dB",
        // "-1" or an empty text leave the volume unset.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) volume = n;
      }
    }
  }

  // 14. Commit, unless a newer start or a stop came in meanwhile.
  {
    // The Session is built outside the lock; it owns the server from here on.
    Session s;
    s.renderer = renderer;
    s.title = title;
    s.audio = src.audio;
    s.server = server;
    s.duration = duration;
    s.start = offset;
    s.fps = fps;
    s.hdr = in.hdr;
    s.mode = mode;
    s.current = current;
    std::optional<Session> dropped;
    {
      std::lock_guard lk(c.session_mu);
      // dropped is declared outside the lock's scope, so any session it takes is destroyed after
      // session_mu is released.
      if (c.generation.load() == gen) {
        dropped.swap(c.session);
        c.session.emplace(std::move(s));
        return StartAnswer{renderer.name, mode, volume};
      }
    }
    // Superseded: `s` still owns the server and shuts it down when it goes.
    bool claimed_by_newer = false;
    {
      std::lock_guard lk(c.claim_mu);
      claimed_by_newer =
          c.claim && c.claim->first > gen && same_address(canonical_ip(c.claim->second), canonical_ip(renderer.ip));
    }
    current->store(false);
    if (!claimed_by_newer) send_stop(renderer.control_url, 2s);
  }
  return std::unexpected("stopped");
}

// ---------------------------------------------------------------------------
// Status

CastStatus status_blocking(Cast& c) {
  // Returned as constructed when nothing is being cast.
  CastStatus st;
  std::string control_url;
  Mode mode = Mode::direct;
  double offset = 0, duration = 0;
  {
    std::lock_guard lk(c.session_mu);
    if (!c.session) return st;
    const Session& s = *c.session;
    st.name = s.renderer.name;
    st.model = s.renderer.model;
    control_url = s.renderer.control_url;
    mode = s.mode;
    offset = s.start;
    duration = s.duration;
    // The request counter may be absent, in which case 0 is reported.
    st.requests = s.server.requests ? s.server.requests->load() : 0;
    st.endpoint = net::ip_to_string(s.server.local_ip) + ":" + std::to_string(s.server.port);
  }
  // The SOAP calls run after the lock is released; a failed call or a missing state is reported as
  // UNREACHABLE.
  auto info = soap_call(control_url, kAvTransport, "GetTransportInfo", instance_id_arg(), 3s);
  std::optional<std::string_view> state;
  if (info) state = netscan::xml_text(*info, "CurrentTransportState");
  st.state = state ? trimmed(*state) : "UNREACHABLE";
  double pos = 0;
  std::optional<double> track;
  if (auto p = soap_call(control_url, kAvTransport, "GetPositionInfo", instance_id_arg(), 3s)) {
    auto rel = netscan::xml_text(*p, "RelTime");
    pos = parse_hms(rel ? std::optional<std::string_view>(*rel) : std::nullopt).value_or(0);
    auto len = netscan::xml_text(*p, "TrackDuration");
    track = parse_hms(len ? std::optional<std::string_view>(*len) : std::nullopt);
  }
  // A streamed TV counts from the start of the stream, so the offset is added back: offset 90 and
  // RelTime 0:00:30 give 120. A direct TV reports the file position itself.
  st.position = is_streamed(mode) ? pos + offset : pos;
  // A known duration wins; otherwise the TV's track length is counted from the offset.
  st.duration = duration > 0 ? duration : (track ? offset + *track : 0);
  if (mode != Mode::direct) st.encoder = tv_video_encoder();
  st.active = true;
  st.mode = std::string(mode_text(mode));
  return st;
}

shell::ordered_json status_json(const CastStatus& s) {
  // NaN or infinity becomes null, since JSON numbers cannot hold them.
  auto num = [](double v) { return std::isfinite(v) ? shell::ordered_json(v) : shell::ordered_json(nullptr); };
  shell::ordered_json j = shell::ordered_json::object();
  j["active"] = s.active;
  j["name"] = s.name;
  j["state"] = s.state;
  j["position"] = num(s.position);
  j["duration"] = num(s.duration);
  j["mode"] = s.mode;
  j["requests"] = s.requests;
  j["endpoint"] = s.endpoint;
  j["model"] = s.model;
  j["encoder"] = s.encoder;
  return j;
}

// ---------------------------------------------------------------------------
// Control

std::expected<void, std::string> control_blocking(Cast& c, const std::string& action, std::optional<double> value_in) {
  // A missing or non-finite value counts as 0, so a seek without a value goes to 0.
  const double value = value_in && std::isfinite(*value_in) ? *value_in : 0;
  Renderer renderer;
  Mode mode = Mode::direct;
  {
    std::lock_guard lk(c.session_mu);
    if (!c.session) return std::unexpected("not casting");
    renderer = c.session->renderer;
    mode = c.session->mode;
  }
  auto soap = [&](const std::string& url, std::string_view service, std::string_view act,
                  Args args) -> std::expected<void, std::string> {
    auto r = soap_call(url, service, act, args, 6s);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (action == "pause") return soap(renderer.control_url, kAvTransport, "Pause", instance_id_arg());
  if (action == "play") {
    Args a = instance_id_arg();
    a.emplace_back("Speed", "1");
    return soap(renderer.control_url, kAvTransport, "Play", a);
  }
  // Direct casts let the TV seek within the file by relative time.
  if (action == "seek" && mode == Mode::direct) {
    Args a = instance_id_arg();
    a.emplace_back("Unit", "REL_TIME");
    a.emplace_back("Target", format_hms(value));
    return soap(renderer.control_url, kAvTransport, "Seek", a);
  }
  // The session is read again under the lock because it may have changed since the copy above.
  if (action == "seek") {
    // A streamed cast restarts its stream at the new offset and reloads the TV.
    const double offset = std::max(value, 0.0);
    std::string url, title, mime, control_url;
    double duration = 0;
    Mode m = Mode::direct;
    {
      std::lock_guard lk(c.session_mu);
      if (!c.session) return std::unexpected("not casting");
      Session& s = *c.session;
      std::optional<MediaEntry> cur;
      if (s.server.media) {
        std::lock_guard mk(s.server.media->mu);
        cur = s.server.media->entry;
      }
      // No registered media entry is treated the same as no session.
      if (!cur) return std::unexpected("not casting");
      // Re-registers the current source at the new offset on the same server, and updates start so
      // status adds the new offset.
      MediaEntry e = register_media(s.server, cur->source, cur->is_url, cur->mode, offset, cur->audio, s.hdr, cur->fps,
                                    cur->guard);
      s.start = offset;
      url = media_url(s.server, e);
      title = s.title;
      mime = e.mime;
      m = s.mode;
      duration = s.duration;
      control_url = s.renderer.control_url;
    }
    // The load runs outside the lock, with the remaining length as the duration.
    return load_and_play(control_url, url, title, mime, m, std::max(duration - offset, 0.0));
  }
  if (action == "volume") {
    if (!renderer.rendering_url) return std::unexpected("no volume control");
    Args a = instance_id_arg();
    a.emplace_back("Channel", "Master");
    a.emplace_back("DesiredVolume", std::to_string(volume_value(value)));
    return soap(*renderer.rendering_url, kRenderingControl, "SetVolume", a);
  }
  return std::unexpected("unknown action");
}

// ---------------------------------------------------------------------------
// Discovery

void sort_renderers(std::vector<Renderer>& list) {
  // Each lowercase key is computed once; the stable sort keeps discovery order among equal names.
  std::vector<std::pair<std::string, Renderer>> keyed;
  keyed.reserve(list.size());
  for (auto& r : list) keyed.emplace_back(lib::unicode_lower(r.name), std::move(r));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [k, r] : keyed) list.push_back(std::move(r));
}

std::optional<Renderer> renderer_from_description(std::string_view desc, const net::Url& location,
                                                  const net::IpAddr& responder) {
  // Element text is trimmed and then XML-unescaped.
  auto element = [&](std::string_view text, std::string_view tag) -> std::optional<std::string> {
    auto t = netscan::xml_text(text, tag);
    if (!t) return std::nullopt;
    return netscan::xml_unescape(platform::utf8::trim_white_space(*t));
  };
  net::Url base = location;
  // A parseable URLBase replaces the description's location as the base for relative control URLs.
  if (auto b = element(desc, "URLBase")) {
    if (auto parsed = net::parse_url(*b)) base = *parsed;
  }
  Renderer r;
  r.ip = responder;
  auto name = element(desc, "friendlyName");
  // A missing or empty friendlyName falls back to the responder's address.
  r.name = name && !name->empty() ? *name : net::ip_to_string(responder);
  std::optional<std::string> av;
  for (auto block : netscan::service_blocks(desc)) {
    auto type = netscan::xml_text(block, "serviceType");
    std::string_view t = type ? platform::utf8::trim_white_space(*type) : std::string_view{};
    auto ctl = element(block, "controlURL");
    std::optional<std::string> accepted;
    // A control URL is accepted only if it joins with the base and is_lan_location accepts it for
    // the responder; otherwise the service is skipped. The first AVTransport and the first
    // RenderingControl found are kept.
    if (ctl) {
      auto joined = net::join_url(base, *ctl);
      if (joined && netscan::is_lan_location(*joined, responder)) accepted = joined->href();
    }
    if (!accepted) continue;
    if (t.find(":service:AVTransport:") != std::string_view::npos) {
      if (!av) av = accepted;
    } else if (t.find(":service:RenderingControl:") != std::string_view::npos) {
      if (!r.rendering_url) r.rendering_url = accepted;
    }
  }
  // Without an accepted AVTransport service the device cannot be driven, so it is not a renderer.
  if (!av) return std::nullopt;
  r.control_url = *av;
  std::string model;
  // Manufacturer and model are joined by a space, and either one is left out when missing or
  // empty.
  for (const char* tag : {"manufacturer", "modelName"}) {
    auto v = element(desc, tag);
    if (!v || v->empty()) continue;
    if (!model.empty()) model += ' ';
    model += *v;
  }
  r.name = platform::utf8::first_chars(r.name, 120);
  r.model = platform::utf8::first_chars(model, 120);
  return r;
}

std::expected<shell::ordered_json, std::string> discover_blocking(Cast& c) {
  auto hits = netscan::ssdp_search(netscan::kRendererTarget);
  if (!hits) return std::unexpected(hits.error());
  std::vector<Renderer> found;
  net::Agent agent;
  agent.total_timeout = 4s;
  for (const auto& hit : *hits) {
    auto location = net::parse_url(hit.location);
    if (!location) continue;
    // Descriptions are fetched only from LAN IPv4 responders whose location is a private host.
    if (!is_lan_ipv4(hit.responder) || !netscan::is_private_host(*location)) continue;
    net::Request req;
    req.url = *location;
    // Each description is read with the agent's 4-second total timeout and a cap of 512 KiB.
    auto answer = netscan::read_text_limited(agent, req, 512 * 1024);
    if (!answer || answer->status >= 400 || answer->body_error) continue;
    auto r = renderer_from_description(answer->text, *location, hit.responder);
    if (!r) continue;
    // Duplicate answers for one control URL keep only the first renderer.
    if (std::any_of(found.begin(), found.end(), [&](const Renderer& f) { return f.control_url == r->control_url; }))
      continue;
    // Ids are new on each discovery, so ids from an earlier one stop working, except the active
    // renderer's, which is kept below under its old id.
    r->id = server::random_token();
    found.push_back(std::move(*r));
  }
  sort_renderers(found);

  shell::ordered_json out = shell::ordered_json::array();
  // devices_mu is held while session_mu is taken; start_blocking takes these two locks one at a
  // time.
  std::lock_guard dk(c.devices_mu);
  std::optional<Renderer> active;
  {
    std::lock_guard sk(c.session_mu);
    if (c.session) active = c.session->renderer;
  }
  c.devices.clear();
  if (active) c.devices[active->id] = *active;
  for (auto& r : found) {
    shell::ordered_json e = shell::ordered_json::object();
    e["id"] = r.id;
    e["name"] = r.name;
    e["ip"] = net::ip_to_string(r.ip);
    e["volume"] = r.rendering_url.has_value();
    out.push_back(std::move(e));
    std::string id = r.id;
    c.devices[id] = std::move(r);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Commands

shell::Answer cmd_dlna_discover(shell::Invoke&, const lib::NoArgs&) {
  auto r = netscan::dlna_discover_blocking();
  if (!r) return shell::fail(r.error());
  shell::ordered_json out = shell::ordered_json::array();
  for (const auto& s : *r) {
    shell::ordered_json e = shell::ordered_json::object();
    e["name"] = s.name;
    e["location"] = s.location;
    e["control"] = s.control;
    out.push_back(std::move(e));
  }
  return shell::ok(out);
}

shell::Answer cmd_dlna_browse(shell::Invoke&, const BrowseArgs& a) {
  auto r = netscan::dlna_browse_blocking(a.control, a.id);
  if (!r) return shell::fail(r.error());
  shell::ordered_json out = shell::ordered_json::array();
  for (const auto& x : *r) {
    shell::ordered_json e = shell::ordered_json::object();
    e["id"] = x.id;
    e["title"] = x.title;
    e["container"] = x.container;
    // Optional fields become JSON null.
    e["url"] = x.url ? shell::ordered_json(*x.url) : shell::ordered_json(nullptr);
    e["mime"] = x.mime ? shell::ordered_json(*x.mime) : shell::ordered_json(nullptr);
    e["size"] = x.size ? shell::ordered_json(*x.size) : shell::ordered_json(nullptr);
    out.push_back(std::move(e));
  }
  return shell::ok(out);
}

shell::Answer cmd_cast_discover(shell::Invoke& inv, const lib::NoArgs&) {
  auto r = discover_blocking(inv.app.state<Cast>());
  if (!r) return shell::fail(r.error());
  return shell::ok(*r);
}

shell::Answer cmd_cast_start(shell::Invoke& inv, const StartArgs& a) {
  auto src = read_cast_src(a.source);
  if (!src) return shell::fail(src.error());
  // compat defaults to false when it is not given.
  auto r = start_blocking(inv.app.state<Cast>(), a.id, *src, a.start, a.compat.value_or(false));
  if (!r) return shell::fail(r.error());
  shell::ordered_json j = shell::ordered_json::object();
  j["name"] = r->name;
  j["mode"] = std::string(mode_text(r->mode));
  j["volume"] = r->volume ? shell::ordered_json(*r->volume) : shell::ordered_json(nullptr);
  return shell::ok(j);
}

shell::Answer cmd_cast_stop(shell::Invoke& inv, const lib::NoArgs&) {
  // A user stop waits up to the full stop limit rather than the quick one.
  stop_session(inv.app.state<Cast>(), false);
  return shell::ok_null();
}

shell::Answer cmd_cast_status(shell::Invoke& inv, const lib::NoArgs&) {
  return shell::ok(status_json(status_blocking(inv.app.state<Cast>())));
}

shell::Answer cmd_cast_control(shell::Invoke& inv, const ControlArgs& a) {
  auto r = control_blocking(inv.app.state<Cast>(), a.action, a.value);
  if (!r) return shell::fail(r.error());
  return shell::ok_null();
}

}  // namespace cast
