/*
 * Fans one encoder's FLV stream out to several relay ffmpeg processes. begin_fanout starts each
 * target's relay and stores the session under push_state().mu. It then spawns a relay thread that
 * parses tags and offers each to every target's bounded TagChannel, and a supervisor that measures
 * rates, reaps ended relays, and restarts or gives up on them. Each relay has a feed thread
 * draining its channel into ffmpeg's stdin and a thread collecting its stderr. The relay and
 * supervisor threads carry the session's generation and return once the stored session is gone or
 * has another generation, so they are retired without being joined.
 */
#include "push/session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/text.h"
#include "platform/thread.h"
#include "push/roots.h"
#include "tools/runner.h"

namespace push {

// Never blocks. It answers Full at capacity and Closed once either end has closed, and the caller
// chooses what to do.
TagChannel::Sent TagChannel::try_send(Message m) {
  std::lock_guard lk(mu_);
  if (closed_ || receiver_gone_) return Sent::Closed;
  if (q_.size() >= capacity_) return Sent::Full;
  q_.push_back(std::move(m));
  cv_.notify_one();
  return Sent::Ok;
}

// Messages still queued are delivered after close(). Nothing is returned only when the channel is
// closed and empty.
std::optional<Message> TagChannel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  Message m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void TagChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Drops the queue and does not wake recv. The feed thread calls this itself, once it has stopped
// reading.
void TagChannel::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  q_.clear();
}

std::size_t TagChannel::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

PushState& push_state() {
  static PushState s;
  return s;
}

namespace {

// begin_fanout pre-increments this, so no session gets generation 0.
std::atomic<std::uint64_t> g_generation{0};

// Closing lets the feed thread drain what is queued and end, which closes the relay's stdin.
void drop_tags(PushTarget& t) {
  if (t.tags) t.tags->close();
  t.tags.reset();
}

bool write_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, since looping on it would never finish.
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Owns the relay's stdin, so it closes when this returns. It stops at the first failed write, and
// each delivered message is added to the byte count the supervisor turns into kbps.
void feed_target(std::shared_ptr<TagChannel> ch, platform::UniqueFd in,
                 std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  while (auto m = ch->recv()) {
    if (!write_all(in.fd, **m)) break;
    *bytes += (*m)->size();
  }
  // From here on, try_send answers Closed, so the relay thread stops queuing for a reader that is
  // gone.
  ch->close_receiver();
}  // closing the relay's input lets it finish

// Reads stderr until end of file, then stores a masked message. errors_read is set last, so the
// supervisor can wait for the message before judging the relay.
void read_target_errors(platform::UniqueFd err, std::vector<std::string> secrets, std::shared_ptr<SharedText> error,
                        std::shared_ptr<std::atomic<bool>> errors_read, std::shared_ptr<rtmpkey::ProxyShared> proxy) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Checked before appending, so the text can exceed 1 MiB by at most one read of 4096 bytes.
    if (text.size() < (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
  }
  if (auto e = relay_error(text, proxy ? proxy->error() : std::string(), secrets)) error->set(*e);
  *errors_read = true;
}

// With the default unit of 1000 ms, seconds(tm, 20) is 20 s. Tests shrink the unit.
std::chrono::milliseconds seconds(const SupervisorTimings& tm, std::uint64_t s) {
  return tm.unit * static_cast<long>(s);
}

void start_target(PushTarget& t, const FlvHeaders& h, const std::vector<std::string>& secrets,
                  const SupervisorTimings& tm) {
  // Proxy mode means the target has a proxy config and no direct consent. ffmpeg then publishes to
  // the local key proxy with the placeholder app, playpath and tcUrl. A missing proxy or missing
  // TLS roots marks the target failed, while a failed spawn schedules a retry.
  bool proxy_mode = t.proxy && !t.direct;
  std::unique_ptr<rtmpkey::KeyProxy> kp;
  if (proxy_mode) {
    auto p = rtmpkey::start_proxy(*t.proxy);
    if (p) kp = std::move(*p);
  }
  if (proxy_mode && !kp) {
    t.error->set("keyproxy");
    t.relay.reset();
    drop_tags(t);
    t.failed = true;
    return;
  }
  // Proxy mode leaves out rtmps and tls, since ffmpeg then only speaks plain RTMP to 127.0.0.1.
  // The list is given once before -i for the input and once more for the output.
  std::string w = proxy_mode ? "pipe,rtmp,tcp" : "pipe,rtmp,rtmps,tcp,tls";
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostats",
                                   "-protocol_whitelist",
                                   w,
                                   "-f",
                                   "flv",
                                   "-i",
                                   "pipe:0",
                                   "-c",
                                   "copy",
                                   "-flvflags",
                                   "no_duration_filesize",
                                   "-rtmp_live",
                                   "live",
                                   "-protocol_whitelist",
                                   w};
  if (proxy_mode) {
    args.insert(args.end(), {"-rtmp_app", t.proxy->app, "-rtmp_playpath", t.proxy->playpath, "-rtmp_tcurl",
                             t.proxy->tc_url, "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(kp->port()) + "/"});
  } else {
    if (is_rtmps(t.url)) {
      auto pem = roots_pem_file();
      if (!pem) {
        t.error->set("tls");
        t.relay.reset();
        drop_tags(t);
        t.failed = true;
        return;
      }
      // The server is verified against the bundled roots written by roots_pem_file.
      args.insert(args.end(), {"-tls_verify", "1", "-ca_file", *pem});
    }
    args.insert(args.end(), {"-f", "flv", t.url});
  }
  auto cmd = platform::make_command(tools::tool_path("ffmpeg"), args);
  cmd.in = platform::Stdio::Pipe;
  cmd.out = platform::Stdio::Null;
  cmd.err = platform::Stdio::Pipe;
  // Reset on each start: started drives the 20-unit backoff reset and the 4-s connecting state,
  // and the old error is cleared.
  t.started = Clock::now();
  t.gate = Gate{};
  t.error->set("");
  // A fresh flag per start, so the stderr thread of an earlier relay cannot mark this one as read.
  t.errors_read = std::make_shared<std::atomic<bool>>(false);
  t.grace_ticks = 0;
  auto child = platform::spawn(cmd);
  if (!child) {
    t.error->set(mask_secrets(child.error(), secrets));
    t.relay.reset();
    drop_tags(t);
    t.key_proxy.reset();
    t.errors_read->store(true);
    t.retry_at = Clock::now() + seconds(tm, t.backoff_s);
    // Backoff grows 2, 4, 8, 10, 10 units.
    t.backoff_s = std::min<std::uint64_t>(2 * t.backoff_s, 10);
    return;
  }
  // When the headers are already known, as on a restart mid-stream, the bundle is queued first.
  // The relay then gets the FLV header and codec setup before any tag.
  auto ch = std::make_shared<TagChannel>(600);
  if (!h.flv_header.empty() && h.video_header) {
    ch->try_send(std::make_shared<const std::string>(header_bundle(h)));
    t.gate.bundle_sent(h);
  }
  // The move-only descriptors are boxed in shared_ptr so that copyable lambdas can carry them.
  auto in = std::make_shared<platform::UniqueFd>(std::move(child->in));
  auto err = std::make_shared<platform::UniqueFd>(std::move(child->err));
  auto bytes = t.bytes;
  auto proxy_shared = kp ? kp->shared() : nullptr;
  auto error = t.error;
  auto errors_read = t.errors_read;
  bool fed =
      platform::spawn_detached("push-feed", [ch, in, bytes] { feed_target(ch, std::move(*in), bytes); }).has_value();
  bool read = platform::spawn_detached("push-relay-err", [err, secrets, error, errors_read, proxy_shared] {
                read_target_errors(std::move(*err), secrets, error, errors_read, proxy_shared);
              }).has_value();
  // Without a stderr thread nobody would set the flag, and the supervisor would spend its grace
  // ticks waiting.
  if (!read) errors_read->store(true);
  if (!fed) ch->close();
  t.relay = std::move(*child);
  // With no feed thread, tags stays empty, so the relay thread sends this target nothing.
  t.tags = fed ? ch : nullptr;
  t.key_proxy = std::move(kp);
}

// Ends one relay: its input closed, up to 1.5 s to finish, then killed.
void stop_target(PushTarget t) {
  drop_tags(t);
  if (t.relay) {
    if (!platform::wait_ended_for(*t.relay, 1500)) (void)platform::kill_tree(*t.relay);
    (void)platform::wait(*t.relay);
  }
  t.key_proxy.reset();
}

// Reads the encoder's FLV in 256 KiB chunks and parses them outside the lock. The state lock is
// taken once per chunk. It returns quietly once the session is replaced, and marks the session
// failed when the stream ends while not stopping.
void relay_flv(std::uint64_t generation, platform::UniqueFd flv) {
  FlvReader reader;
  std::string buf(256 * 1024, '\0');
  PushState& st = push_state();
  for (;;) {
    ssize_t n = ::read(flv.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    std::vector<FlvTag> tags = reader.take_tags();
    std::lock_guard lk(st.mu);
    if (!st.session || st.session->generation != generation) return;
    SessionRecord& s = *st.session;
    bool had_video = s.headers.video_header.has_value();
    if (s.headers.flv_header.empty() && reader.header()) s.headers.flv_header = *reader.header();
    for (const auto& tag : tags) s.headers.note(tag);
    // The first time both the FLV header and the video header are known, the bundle goes to every
    // running target. Targets started later get it from start_target.
    if (!s.headers.flv_header.empty() && !had_video && s.headers.video_header) {
      auto bundle = std::make_shared<const std::string>(header_bundle(s.headers));
      for (auto& t : s.targets)
        if (t.tags && t.tags->try_send(bundle) == TagChannel::Sent::Ok) t.gate.bundle_sent(s.headers);
    }
    for (const auto& tag : tags) {
      for (auto& t : s.targets) {
        // The target's gate filters tags, and only tags it accepts and that get queued are
        // recorded with gate.sent.
        if (!t.tags || !t.gate.wants(tag)) continue;
        switch (t.tags->try_send(tag.bytes)) {
          case TagChannel::Sent::Ok:
            t.gate.sent(tag);
            break;
          case TagChannel::Sent::Full:
            // The relay does not keep up: cut it off; the supervisor reaps and restarts it.
            t.error->set("slow");
            drop_tags(t);
            // The negative pid signals the relay's whole process group. This is done only while
            // the child has a pid and no recorded exit status.
            if (t.relay && t.relay->pid > 0 && !t.relay->status) ::kill(-t.relay->pid, SIGKILL);
            break;
          case TagChannel::Sent::Closed:
            break;
        }
      }
    }
  }
  std::lock_guard lk(st.mu);
  // A stream that ends while not stopping means the encoder is done. The supervisor then restarts
  // nothing.
  if (st.session && st.session->generation == generation && !*st.session->stop) st.session->failed = true;
}

// Case-insensitive. It is true only for "tls:" texts that name a network-like failure and never
// mention a certificate. For example, "tls: connection reset" is true and "tls: certificate verify
// failed" is false.
bool transient_tls(const std::string& perr) {
  std::string l = platform::ascii_lower(perr);
  if (!l.starts_with("tls:") || l.find("certificate") != std::string::npos) return false;
  for (std::string_view w :
       {"timed out", "timeout", "reset", "aborted", "unexpected eof", "connection closed", "broken pipe", "os error"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

void supervise(std::uint64_t generation, SupervisorTimings tm) {
  PushState& st = push_state();
  for (;;) {
    std::this_thread::sleep_for(tm.tick);
    std::lock_guard lk(st.mu);
    if (!st.session || st.session->generation != generation) return;
    SessionRecord& s = *st.session;
    if (*s.stop) continue;
    // A session that failed within 15 s of its start counts against its encoder. This runs on
    // every tick while both conditions hold.
    if (s.failed && Clock::now() - s.started < std::chrono::seconds(15)) strike_encoder(s.encoder_name);
    FlvHeaders headers = s.headers;
    std::vector<std::string> secrets = s.secrets;
    auto now = Clock::now();
    for (auto& t : s.targets) {
      if (now - t.rate_at >= seconds(tm, 2)) {
        // The elapsed time is measured in units, which are seconds by default. For example,
        // 500,000 bytes over 2 s gives 4,000,000 bits / 1000 / 2 = 2000 kbps.
        double elapsed = std::chrono::duration<double>(now - t.rate_at).count() * 1000.0 / tm.unit.count();
        std::uint64_t b = *t.bytes;
        double kbps = static_cast<double>(b - t.rate_bytes) * 8 / 1000 / elapsed;
        // Clamped into the uint32 range.
        t.kbps = static_cast<std::uint32_t>(std::clamp(kbps, 0.0, 4294967295.0));
        t.rate_at = now;
        t.rate_bytes = b;
      }
      if (t.relay) {
        auto ended = platform::has_ended(*t.relay);
        // A running relay is left alone, except that after 20 units of uptime its backoff returns
        // to 2. If has_ended gives no answer, the code falls through as if the relay had ended.
        if (ended && !*ended) {
          if (now - t.started > seconds(tm, 20)) t.backoff_s = 2;
          continue;
        }
      }
      if (t.failed || s.failed) continue;
      // The relay has ended but its stderr is not fully read yet. The supervisor waits up to four
      // ticks (grace_ticks 0 to 3) for the message.
      if (t.relay && !*t.errors_read) {
        if (t.grace_ticks <= 3) {
          ++t.grace_ticks;
          continue;
        }
      }
      // No relay and no channel happens after a failed start, or after an earlier run was reaped.
      // The target is restarted once its retry time has passed.
      if (!t.relay && !t.tags) {
        if (t.retry_at && now < *t.retry_at) continue;
        t.retry_at.reset();
        ++t.restarts;
        start_target(t, headers, secrets, tm);
        continue;
      }
      if (t.relay) {
        (void)platform::wait(*t.relay);
        t.relay.reset();
      }
      drop_tags(t);
      // A relay that lived longer than 20 units retries soon after it drops.
      if (now - t.started > seconds(tm, 20)) t.backoff_s = 2;
      std::string err = t.error->get();
      if (t.key_proxy) {
        std::unique_ptr<rtmpkey::KeyProxy> kp = std::move(t.key_proxy);
        bool published = kp->published();
        std::string perr = kp->error();
        kp.reset();
        // The proxy is not blamed if it ever published, or did so before, or if the failure was an
        // authentication refusal. Transient failures neither count nor reset the counter. Two
        // counted failures switch the target to direct mode when its host:port is allowed, and
        // otherwise fail it with "keyproxy".
        if (published || t.proxy_ok_once || is_auth_rejection(err) || is_auth_rejection(perr)) {
          if (published) {
            t.proxy_ok_once = true;
            t.proxy_failures = 0;
          }
        } else if (!(perr.starts_with("connect:") || err == "slow" || perr == "proxy: no connection" ||
                     transient_tls(perr))) {
          ++t.proxy_failures;
          if (t.proxy_failures >= 2) {
            if (t.proxy && direct_allowed(t.proxy->allow_key)) {
              t.direct = true;
            } else {
              t.error->set("keyproxy");
              t.failed = true;
              continue;
            }
          }
        }
      }
      if (is_auth_rejection(err)) {
        // A third authentication refusal in a row fails the target. Any other outcome resets the
        // count.
        if (++t.auth_failures > 2) {
          t.failed = true;
          continue;
        }
      } else {
        t.auth_failures = 0;
      }
      t.retry_at = now + seconds(tm, t.backoff_s);
      t.backoff_s = std::min<std::uint64_t>(2 * t.backoff_s, 10);
    }
  }
}

}  // namespace

std::uint64_t begin_fanout(std::vector<PreparedTarget> targets, std::vector<std::string> secrets,
                           platform::UniqueFd flv, std::string encoder_name, SupervisorTimings timings) {
  // The earlier session is stopped first. Targets are then started without the lock and published
  // together. The threads capture only the generation.
  stop_fanout();
  SessionRecord s;
  s.encoder_name = std::move(encoder_name);
  s.secrets = std::move(secrets);
  s.generation = ++g_generation;
  for (auto& p : targets) {
    PushTarget t;
    t.id = std::move(p.id);
    t.url = std::move(p.url);
    t.proxy = std::move(p.proxy);
    t.direct = p.direct;
    start_target(t, s.headers, s.secrets, timings);
    s.targets.push_back(std::move(t));
  }
  std::uint64_t gen = s.generation;
  {
    std::lock_guard lk(push_state().mu);
    push_state().session = std::move(s);
  }
  auto fd = std::make_shared<platform::UniqueFd>(std::move(flv));
  (void)platform::spawn_detached("push-relay", [gen, fd] { relay_flv(gen, std::move(*fd)); });
  (void)platform::spawn_detached("push-supervise", [gen, timings] { supervise(gen, timings); });
  return gen;
}

void stop_fanout() {
  std::optional<SessionRecord> s;
  {
    std::lock_guard lk(push_state().mu);
    // Once the session is removed, both threads return at their next lock. Each target is stopped
    // on its own joinable thread, so the total wait stays near a single 1.5-s budget.
    if (push_state().session) *push_state().session->stop = true;
    s = std::move(push_state().session);
    push_state().session.reset();
  }
  if (!s) return;
  std::vector<std::thread> stops;
  for (auto& t : s->targets) {
    auto box = std::make_shared<PushTarget>(std::move(t));
    stops.push_back(platform::spawn_joinable("push-stop", [box] { stop_target(std::move(*box)); }));
  }
  for (auto& th : stops) th.join();
}

std::vector<TargetStatus> target_status() {
  std::vector<TargetStatus> out;
  std::lock_guard lk(push_state().mu);
  if (!push_state().session) return out;
  auto now = Clock::now();
  for (const auto& t : push_state().session->targets) {
    TargetStatus ts;
    ts.id = t.id;
    // The order decides the state: error, then retry (no channel), then connecting (gate awaits a
    // keyframe, or less than 4 real seconds since start), then live with kbps.
    if (t.failed) {
      ts.state = "error";
    } else if (!t.tags) {
      ts.state = "retry";
    } else if (t.gate.awaiting_keyframe || now - t.started < std::chrono::seconds(4)) {
      ts.state = "connecting";
    } else {
      ts.state = "live";
      ts.kbps = t.kbps;
    }
    ts.err = t.error->get();
    ts.restarts = t.restarts;
    out.push_back(std::move(ts));
  }
  return out;
}

shell::Answer cmd_push_allow_direct(shell::Invoke&, const lib::IdArgs& a) {
  std::lock_guard lk(push_state().mu);
  if (!push_state().session) return shell::fail("not-running");
  auto& targets = push_state().session->targets;
  auto it = std::ranges::find(targets, a.id, &PushTarget::id);
  if (it == targets.end() || !it->proxy) return shell::fail("no-target");
  // Applies only to a target that failed with "keyproxy". It records consent for the host:port,
  // ignoring a full allow list, and clears the target's counters. With no relay and no channel
  // left, the supervisor's next tick starts the target in direct mode.
  if (!it->failed || it->error->get() != "keyproxy") return shell::fail("not-asked");
  allow_direct(it->proxy->allow_key);
  it->direct = true;
  it->auth_failures = 0;
  it->proxy_failures = 0;
  it->failed = false;
  it->backoff_s = 2;
  it->retry_at.reset();
  it->error->set("");
  return shell::ok_null();
}

}  // namespace push
