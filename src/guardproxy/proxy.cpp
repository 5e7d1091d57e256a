// The guard proxy: a loopback HTTP/1.1 forward proxy for the media tools.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "guardproxy/guardproxy.h"
#include "platform/base64.h"
#include "platform/peer.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"

namespace guardproxy {

namespace {

constexpr size_t kRequestLineLimit = 8192;
constexpr size_t kHeaderLineLimit = 16384;
constexpr int kHeaderLinesMax = 100;
constexpr int kMaxConnections = 48;
constexpr int kMaxRedirects = 5;
constexpr size_t kSniffBytes = 4096;
constexpr size_t kPlaylistCap = 8 * 1024 * 1024;
// Copied bodies leave in pieces of up to this size: bytes the upstream has already sent
// are gathered first, so a fast upstream costs few large writes, while a slow one is
// passed on the moment nothing more waits.
constexpr size_t kRelayPiece = 1024 * 1024;
// A long body is written by a second thread while the next piece is read, so that each
// thread copies every byte once; short ones (segments, playlists) never start it.
constexpr size_t kSenderAfter = 4 * kRelayPiece;
constexpr auto kWritePatience = std::chrono::seconds(10800);

std::atomic<int> g_live{0};

// ---------------------------------------------------------------------------
// Socket output

// `more`: further bytes follow at once (they may share a segment with these).
bool write_all(int fd, std::string_view data, bool more = false) {
  auto began = std::chrono::steady_clock::now();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      began = std::chrono::steady_clock::now();
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() - began < kWritePatience)
      continue;
    return false;
  }
  return true;
}

// Moves exactly `left` bytes from the upstream socket `from` (non-blocking) to the
// player's socket `to` through a pipe, without copying them through our memory. This
// thread fills the pipe while a second one empties it into the player, so both sides
// flow at once; a full pipe (a slow player) holds the upstream back. The upstream may
// stay silent for at most `idle` at a time; a slow player is waited for as long as
// write_all waits.
enum class Moved { all, nothing, upstream_failed, client_gone };
Moved splice_body(int from, int to, uint64_t left, std::chrono::milliseconds idle) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Moved::nothing;
  platform::UniqueFd in(p[0]), out(p[1]);
  // A larger pipe moves more per call (a failure keeps the default size).
  (void)::fcntl(out.fd, F_SETPIPE_SZ, static_cast<int>(kRelayPiece));

  std::atomic<bool> client_gone{false};
  const uint64_t total = left;
  std::thread writer;
  try {
    writer = std::thread([&, total] {
      uint64_t rest = total;
      auto began = std::chrono::steady_clock::now();
      while (rest > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(rest, kRelayPiece));
        ssize_t m = ::splice(in.fd, nullptr, to, nullptr, want, SPLICE_F_MOVE | (rest > want ? SPLICE_F_MORE : 0));
        if (m > 0) {
          rest -= static_cast<uint64_t>(m);
          began = std::chrono::steady_clock::now();
          continue;
        }
        if (m == 0) return;  // the reader stopped early
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() - began < kWritePatience)
          continue;
        client_gone = true;
        in.reset();  // the reader's next splice fails instead of waiting for room
        return;
      }
    });
  } catch (const std::system_error&) {
    return Moved::nothing;
  }

  Moved result = Moved::all;
  bool moved_any = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kRelayPiece));
    ssize_t n = ::splice(from, nullptr, out.fd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n > 0) {
      moved_any = true;
      left -= static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pf{from, POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(idle.count()));
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      result = Moved::upstream_failed;
      break;
    }
    if (client_gone) {
      result = Moved::client_gone;
      break;
    }
    result = n < 0 && !moved_any && (errno == EINVAL || errno == ENOSYS) ? Moved::nothing : Moved::upstream_failed;
    break;
  }
  out.reset();  // the writer sees the end of what was read
  writer.join();
  if (client_gone) return Moved::client_gone;
  return result;
}

void answer_status(int fd, int code) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " X\r\n";
  if (code == 407) s += "Proxy-Authenticate: Basic realm=\"guard\"\r\n";
  s += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  write_all(fd, s);
}

// ---------------------------------------------------------------------------
// Relay of one upstream answer

// Writes the pieces of a long copied body on a thread of its own, at most two pieces
// ahead of the reader (so a slow player still holds the upstream back). Buffers go back
// to the reader for reuse.
class Sender {
 public:
  using Write = std::function<bool(std::string_view)>;
  explicit Sender(Write write) : write_(std::move(write)), thread_([this] { run(); }) {}
  ~Sender() { finish(); }

  // Queues a piece; false once a write failed (the player left).
  bool push(std::string&& piece) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return queue_.size() < 2 || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(piece));
    work_.notify_one();
    return true;
  }
  // An empty buffer with room for a piece.
  std::string spare() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) {
      std::string s;
      s.reserve(kRelayPiece);
      return s;
    }
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  // Waits until every queued piece is written; false when a write failed.
  bool finish() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      bool ok = write_(piece);
      piece.clear();
      lk.lock();
      if (spare_.size() < 2) spare_.push_back(std::move(piece));
      if (!ok) {
        failed_ = true;
        queue_.clear();
        room_.notify_all();
        return;
      }
      room_.notify_all();
    }
  }

  Write write_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closing_ = false, failed_ = false;
  std::thread thread_;
};

struct Relay {
  int fd = -1;
  bool head_request = false;
  std::string base, password;
  bool lan = false;
  net::Url url;  // the current hop

  net::ResponseHead head;
  bool got_head = false;
  bool redirect = false;
  enum class Mode { undecided, playlist, copy } mode = Mode::undecided;
  std::string buffer;  // sniff, then the playlist body
  bool chunked = false;
  bool client_gone = false;
  bool head_written = false;
  std::chrono::milliseconds read_timeout{30'000};
  uint64_t received = 0;                // body bytes of this hop read so far
  std::optional<uint64_t> body_length;  // copy mode: the upstream's plain Content-Length
  bool upstream_short = false;          // the upstream ended before its length

  std::string cleaned(std::string_view name) const {
    auto v = net::header_value(head.headers, name);
    return v ? replace_line_breaks(*v, "") : std::string();
  }
  std::optional<std::string> cleaned_opt(std::string_view name) const {
    auto v = net::header_value(head.headers, name);
    if (!v) return std::nullopt;
    return replace_line_breaks(*v, "");
  }

  // Content-Length relayed only when it is a plain decimal number.
  std::optional<std::string> plain_length() const {
    auto v = cleaned_opt("content-length");
    if (!v) return std::nullopt;
    std::string_view t = platform::utf8::trim_white_space(*v);
    if (t.empty() || t.size() > 19) return std::nullopt;
    for (char c : t)
      if (c < '0' || c > '9') return std::nullopt;
    return std::string(t);
  }

  std::string head_lines(long status) const {
    std::string s = "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " X") + "\r\n";
    auto ct = cleaned_opt("content-type");
    s += "Content-Type: " + (ct ? *ct : std::string("application/octet-stream")) + "\r\n";
    if (head.status == 206 || accepts_ranges(cleaned_opt("accept-ranges"))) s += "Accept-Ranges: bytes\r\n";
    s += "Connection: close\r\nCache-Control: no-store\r\n";
    return s;
  }

  std::string relay_head() {
    std::string s = head_lines(head.status);
    if (auto cr = cleaned_opt("content-range")) s += "Content-Range: " + *cr + "\r\n";
    auto len = plain_length();
    if (head_request) {
      if (len) s += "Content-Length: " + *len + "\r\n";
    } else if (len) {
      s += "Content-Length: " + *len + "\r\n";
    } else {
      s += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    }
    return s + "\r\n";
  }

  std::string pending;  // copied body bytes not yet passed on
  size_t copied = 0;    // body bytes passed on so far
  std::unique_ptr<Sender> sender;

  bool flush() {
    if (pending.empty()) return true;
    copied += pending.size();
    if (!sender && copied >= kSenderAfter) {
      try {
        sender = std::make_unique<Sender>([this](std::string_view b) { return send_body_piece(b); });
      } catch (const std::system_error&) {
        // no thread: go on writing here
      }
    }
    if (sender) {
      bool ok = sender->push(std::move(pending));
      pending = sender->spare();
      return ok;
    }
    bool ok = send_body_piece(pending);
    pending.clear();
    return ok;
  }
  // Every byte passed on has been written.
  bool drain() {
    bool ok = flush();
    if (sender) ok = sender->finish() && ok;
    return ok;
  }

  bool send_body_piece(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (chunked) {
      char hex[24];
      snprintf(hex, sizeof hex, "%zx\r\n", bytes.size());
      return write_all(fd, hex, true) && write_all(fd, bytes, true) && write_all(fd, "\r\n");
    }
    return write_all(fd, bytes);
  }

  void decide() {
    std::string sniff = utf8_lossy(buffer);
    if (is_playlist_answer(head.status, cleaned_opt("content-type"), cleaned_opt("content-range"), sniff)) {
      mode = Mode::playlist;
      return;
    }
    mode = Mode::copy;
    head_written = true;
    // The rest of a body of known length may bypass libcurl: its bytes arrive on the
    // socket as they are, unless a transfer coding wraps them.
    if (auto len = plain_length(); len && !net::header_value(head.headers, "transfer-encoding"))
      body_length = std::stoull(*len);
    if (!write_all(fd, relay_head()) || !send_body_piece(buffer)) client_gone = true;
    buffer.clear();
    buffer.shrink_to_fit();
  }

  bool on_head(const net::ResponseHead& h) {
    head = h;
    got_head = true;
    if (h.status >= 300 && h.status <= 399) {
      redirect = true;
      return false;  // the body of a redirect is not wanted
    }
    return !head_request;
  }

  bool on_body(std::string_view bytes) {
    if (redirect || client_gone) return false;
    received += bytes.size();
    if (mode == Mode::undecided) {
      size_t take = std::min(bytes.size(), kSniffBytes - buffer.size());
      buffer.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer.size() < kSniffBytes) return true;
      decide();
      if (client_gone) return false;
    }
    if (mode == Mode::playlist) {
      size_t room = kPlaylistCap - buffer.size();
      buffer.append(bytes.substr(0, room));
      return buffer.size() < kPlaylistCap;  // beyond the cap nothing is read
    }
    if (!sender && pending.empty() && bytes.size() >= kRelayPiece) {
      copied += bytes.size();
      if (!send_body_piece(bytes)) client_gone = true;
    } else {
      if (pending.capacity() < kRelayPiece) pending.reserve(kRelayPiece);
      pending.append(bytes);
      if ((pending.size() >= kRelayPiece || !net::body_bytes_waiting()) && !flush()) client_gone = true;
    }
    if (client_gone) return false;
    return splice_rest();
  }

  // Copy mode with a known length on a plain connection: once what libcurl read is
  // written, the rest goes socket to socket and libcurl is stopped. True: go on as before.
  bool splice_rest() {
    // Short bodies (segments) gain nothing from it: a pipe costs more than their copy.
    if (chunked || !body_length || received >= *body_length || *body_length - received < kRelayPiece) return true;
    auto from = net::raw_body_socket();
    if (!from) return true;
    bool drained = drain();
    sender.reset();
    if (!drained) {
      client_gone = true;
      return false;
    }
    switch (splice_body(*from, fd, *body_length - received, read_timeout)) {
      case Moved::nothing:
        return true;
      case Moved::all:
        break;
      case Moved::upstream_failed:
        upstream_short = true;
        break;
      case Moved::client_gone:
        client_gone = true;
        break;
    }
    received = *body_length;
    return false;
  }
};

// ---------------------------------------------------------------------------

void handle_connection(int fd) {
  timeval rt{20, 0}, wt{60, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0)
    return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto guard = start();
  if (!guard) return;

  auto head = read_request_head([fd](char* buf, size_t n) -> long {
    while (true) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  });
  if (!head) return;
  if (head->method != "GET" && head->method != "HEAD") return answer_status(fd, 405);
  bool authenticated = check_basic_auth(guard->password, head->credentials);
  if (!authenticated && is_foreign_target(guard->base_url, head->target)) return answer_status(fd, 407);
  auto target = target_url(guard->base_url, guard->password, head->target, authenticated);
  if (!target) return answer_status(fd, 404);

  net::Agent agent = guarded_agent(target->lan, guard_timeouts.connect_seconds, guard_timeouts.read_seconds);
  agent.buffer_size = 512 * 1024;  // reads of up to 512 KiB
  net::Headers forwarded = head->forwarded;
  net::Url current = target->url;
  Relay relay;
  bool upstream_failed = false;
  relay.fd = fd;
  relay.head_request = head->method == "HEAD";
  relay.base = guard->base_url;
  relay.password = guard->password;
  relay.lan = target->lan;
  relay.read_timeout = agent.read_timeout;

  for (int hop = 0;; ++hop) {
    net::Request req;
    req.method = head->method;
    req.url = current;
    req.headers.push_back({"Accept-Encoding", "identity"});
    for (const auto& h : forwarded) req.headers.push_back(h);
    if (!net::header_value(forwarded, "user-agent")) req.headers.push_back({"User-Agent", "Lavf"});
    if (auto jar = jar_cookies_for(current)) {
      auto client = net::header_value(forwarded, "cookie");
      req.headers.push_back({"Cookie", client ? *client + "; " + *jar : *jar});
    }
    relay.url = current;
    relay.got_head = relay.redirect = false;
    relay.mode = Relay::Mode::undecided;
    relay.buffer.clear();
    relay.received = 0;
    relay.body_length.reset();
    auto result = net::perform(
        agent, req, [&](const net::ResponseHead& h) { return relay.on_head(h); },
        [&](std::string_view b) { return relay.on_body(b); });
    if (relay.got_head) store_set_cookies(current, net::header_values(relay.head.headers, "set-cookie"));
    if (!relay.got_head) return answer_status(fd, 502);
    upstream_failed = !result || relay.upstream_short;
    if (!relay.redirect) break;
    auto location = net::header_value(relay.head.headers, "location");
    if (!location) return answer_status(fd, 502);
    auto next = net::join_url(current, *location);
    if (!next) return answer_status(fd, 502);
    if (!next->is_http()) return answer_status(fd, 403);
    if (next->has_credentials()) return answer_status(fd, 403);
    if (is_drm_redirect(next->href())) return answer_status(fd, 403);
    strip_credentials_on_redirect(forwarded, current, *next);
    if (hop == kMaxRedirects) return answer_status(fd, 508);
    current = *next;
    current.fragment.reset();
  }

  if (relay.head_request) {
    write_all(fd, relay.relay_head());
    return;
  }
  if (relay.mode == Relay::Mode::undecided) relay.decide();
  if (relay.mode == Relay::Mode::playlist) {
    if (upstream_failed) return;  // a broken playlist is not answered
    std::string text = utf8_lossy(relay.buffer);
    if (!is_hls_text(text) && current != target->url) text = anchor_dash(text, current);
    std::string body = rewrite_playlist(text, current, relay.base, relay.password, relay.base + "/blocked", relay.lan);
    std::string h = relay.head_lines(200);
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!write_all(fd, h)) return;
    write_all(fd, body);
    return;
  }
  // Copy mode: the last chunk only when the upstream body ended normally.
  if (!relay.drain()) relay.client_gone = true;
  if (!relay.client_gone && !upstream_failed && relay.chunked) write_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_RDWR);
}

struct ConnectionSlot {
  ~ConnectionSlot() { g_live.fetch_sub(1); }
};

void accept_loop(int listener) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto conn = std::make_shared<platform::UniqueFd>(fd);
    // Other local users can read the password from a tool's command line: only
    // processes of our own user may use the guard.
    if (!platform::peer_is_loopback(peer) || !platform::peer_is_own_user(fd)) continue;
    if (g_live.fetch_add(1) >= kMaxConnections) {
      g_live.fetch_sub(1);
      answer_status(fd, 503);
      continue;
    }
    auto started = platform::spawn_detached("guard-conn", [conn] {
      ConnectionSlot slot;
      handle_connection(conn->fd);
    });
    if (!started) {
      g_live.fetch_sub(1);
      answer_status(fd, 503);
    }
  }
}

std::optional<GuardProxy> do_start() {
  // A client that hangs up must never take the program down.
  signal(SIGPIPE, SIG_IGN);
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.fd;
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::nullopt;
  uint8_t secret[16];
  if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) return std::nullopt;
  GuardProxy g{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
               platform::hex_lower(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret))};
  OPENSSL_cleanse(secret, sizeof secret);
  // The listener lives as long as the program: its accept loop never ends.
  auto shared = std::make_shared<platform::UniqueFd>(std::move(listener));
  if (!platform::spawn_detached("guard-accept", [shared] { accept_loop(shared->fd); })) return std::nullopt;
  return g;
}

}  // namespace

std::optional<GuardProxy> start() {
  static const std::optional<GuardProxy> guard = do_start();
  return guard;
}

Result<GuardProxy> get() {
  auto g = start();
  if (!g) return std::unexpected("network guard unavailable");
  return *g;
}

int live_connections() { return g_live.load(); }

// ---------------------------------------------------------------------------
// Head reader

std::optional<RequestHead> read_request_head(const std::function<long(char*, size_t)>& read) {
  char buf[8192];
  size_t have = 0, pos = 0;
  bool eof = false, failed = false;
  // One line of at most `limit` bytes (terminator included); the rest of a longer
  // line is left for the next call.
  auto read_line = [&](size_t limit, std::string& line) -> bool {
    line.clear();
    while (line.size() < limit) {
      if (pos == have) {
        if (eof) break;
        long n = read(buf, sizeof buf);
        if (n < 0) {
          failed = true;
          return false;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        have = static_cast<size_t>(n);
        pos = 0;
      }
      char c = buf[pos++];
      line += c;
      if (c == '\n') break;
    }
    return true;
  };

  std::string line;
  if (!read_line(kRequestLineLimit, line) || line.empty() || !platform::utf8::valid(line)) return std::nullopt;
  RequestHead head;
  {
    std::string_view rest = platform::utf8::trim_white_space(line);
    auto word = [&]() {
      rest = platform::utf8::trim_white_space_start(rest);
      size_t i = 0;
      while (i < rest.size() && platform::utf8::white_space_len(rest.substr(i)) == 0) ++i;
      std::string w(rest.substr(0, i));
      rest.remove_prefix(i);
      return w;
    };
    head.method = word();
    head.target = word();
  }
  for (int n = 0; n < kHeaderLinesMax; ++n) {
    if (!read_line(kHeaderLineLimit, line)) return std::nullopt;
    if (line.empty()) break;  // end of stream
    if (line == "\n" || line == "\r\n") break;
    if (!platform::utf8::valid(line)) return std::nullopt;
    std::string_view l = line;
    if (l.ends_with("\n")) l.remove_suffix(1);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = platform::utf8::trim_white_space(l.substr(0, colon));
    std::string_view value = platform::utf8::trim_white_space(l.substr(colon + 1));
    if (name.empty()) continue;
    if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) continue;
    if (platform::iequals(name, "proxy-authorization")) {
      head.credentials = std::string(value);
      continue;
    }
    if (forwardable_header(name)) head.forwarded.push_back({std::string(name), std::string(value)});
  }
  return head;
}

bool forwardable_header(std::string_view name) {
  std::string n = platform::ascii_lower(name);
  static const char* dropped[] = {
      "te",         "host",         "expect",         "trailer",         "upgrade",          "connection",
      "keep-alive", "icy-metadata", "content-length", "accept-encoding", "transfer-encoding"};
  for (const char* d : dropped)
    if (n == d) return false;
  return !n.starts_with("proxy-");
}

bool check_basic_auth(std::string_view password, std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = platform::utf8::trim_white_space(*value);
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return false;
  if (sp != 5 || !platform::iequals(v.substr(0, 5), "basic")) return false;
  std::string_view given = platform::utf8::trim_white_space(v.substr(sp + 1));
  std::string expected = platform::base64_encode(std::string(net::kProxyUser) + ":" + std::string(password));
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool is_foreign_target(std::string_view base, std::string_view target) {
  if (target.starts_with("/")) return false;
  if (target.starts_with(base)) {
    std::string_view rest = target.substr(base.size());
    if (rest.empty() || rest.starts_with("/")) return false;
  }
  return true;
}

std::optional<Target> route_target(std::string_view password, std::string_view path) {
  bool lan = false;
  if (path.starts_with("/g/")) path.remove_prefix(3);
  else if (path.starts_with("/gl/")) path.remove_prefix(4), lan = true;
  else return std::nullopt;
  if (path.size() < password.size() + 1 || path[password.size()] != '/' || password.empty() ||
      CRYPTO_memcmp(path.data(), password.data(), password.size()) != 0)
    return std::nullopt;
  path.remove_prefix(password.size() + 1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view scheme = path.substr(0, slash);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  path.remove_prefix(slash + 1);
  size_t end = path.find_first_of("/?");
  std::string_view host = path.substr(0, end);
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // Only an authority may stand here: no path separators or fragments in disguise.
  if (host.find_first_of("\\#") != std::string_view::npos) return std::nullopt;
  std::string_view tail = end == std::string_view::npos ? std::string_view() : path.substr(end);
  std::string t = tail.empty() ? "/" : tail.starts_with("?") ? "/" + std::string(tail) : std::string(tail);
  auto u = net::parse_url(std::string(scheme) + "://" + std::string(host) + t);
  if (!u || u->has_credentials() || u->host_kind == net::HostKind::none) return std::nullopt;
  u->fragment.reset();
  return Target{*u, lan};
}

std::optional<Target> target_url(std::string_view base, std::string_view password, std::string_view target,
                                 bool authenticated) {
  if (target.starts_with("/")) return route_target(password, target);
  if (target.starts_with(base)) {
    std::string_view rest = target.substr(base.size());
    if (rest.empty()) return std::nullopt;
    if (rest.starts_with("/")) return route_target(password, rest);
  }
  if (!authenticated) return std::nullopt;
  auto u = net::parse_url(target);
  if (!u || u->scheme != "http" || u->host_kind == net::HostKind::none || u->has_credentials()) return std::nullopt;
  // Absolute-form requests come from tools given a public URL: no LAN targets.
  u->fragment.reset();
  return Target{*u, false};
}

// ---------------------------------------------------------------------------
// Cookie jar

namespace {
struct CookieJar {
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> origins;
};
CookieJar& jar() {
  static CookieJar j;
  return j;
}
}  // namespace

std::string origin_key(const net::Url& url) { return url.host_text() + ":" + std::to_string(url.port_or_default()); }

std::optional<std::string> jar_cookies_for(const net::Url& url) {
  auto& j = jar();
  std::lock_guard lock(j.mutex);
  auto it = j.origins.find(origin_key(url));
  if (it == j.origins.end() || it->second.empty()) return std::nullopt;
  std::string s;
  for (const auto& [n, v] : it->second) {
    if (!s.empty()) s += "; ";
    s += n + "=" + v;
  }
  return s;
}

void store_set_cookies(const net::Url& url, const std::vector<std::string>& values) {
  if (values.empty()) return;
  auto& j = jar();
  std::lock_guard lock(j.mutex);
  std::string key = origin_key(url);
  if (j.origins.size() >= 64 && !j.origins.count(key)) j.origins.clear();
  auto& list = j.origins[key];
  for (const auto& raw : values) {
    std::string_view v = raw;
    size_t semi = v.find(';');
    std::string_view pair = v.substr(0, semi);
    std::string_view attrs = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(platform::utf8::trim_white_space(pair.substr(0, eq)));
    std::string value(platform::utf8::trim_white_space(pair.substr(eq + 1)));
    if (name.empty() || name.size() > 256 || value.size() > 4096) continue;
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    bool remove = value.empty();
    while (!attrs.empty()) {
      size_t s2 = attrs.find(';');
      std::string a = platform::ascii_lower(platform::utf8::trim_white_space(attrs.substr(0, s2)));
      if (a == "max-age=0" || a.starts_with("max-age=-")) remove = true;
      if (s2 == std::string_view::npos) break;
      attrs.remove_prefix(s2 + 1);
    }
    std::erase_if(list, [&](const auto& c) { return c.first == name; });
    if (!remove && list.size() < 30) list.emplace_back(name, value);
  }
}

void strip_credentials_on_redirect(net::Headers& list, const net::Url& old_url, const net::Url& new_url) {
  if (origin_key(old_url) != origin_key(new_url) || (old_url.scheme == "https" && new_url.scheme != "https")) {
    std::erase_if(list, [](const net::Header& h) {
      return platform::iequals(h.name, "cookie") || platform::iequals(h.name, "authorization");
    });
  }
}

bool is_drm_redirect(std::string_view url) {
  auto r = drm_check(url);
  return r && r->starts_with("drm:");
}

bool accepts_ranges(std::optional<std::string_view> value) {
  if (!value) return false;
  return platform::ascii_lower(*value).find("bytes") != std::string::npos;
}

}  // namespace guardproxy
