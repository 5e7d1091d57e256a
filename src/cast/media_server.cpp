/*
 * Serves one media entry at a time over HTTP to the single TV the server was started for.
 * start_media_server finds the local LAN address that routes to the TV, listens there and starts
 * an accept thread. Each connection then gets its own detached thread, which checks the peer,
 * reads the request head and matches the URL token against the current entry. It then either sends
 * the file by byte range or pipes ffmpeg's output. The mutex-guarded MediaSlot holds the current
 * entry: register_media swaps it and clears the old entry's alive flag, ending transfers still
 * serving it, while shutdown_server empties the slot and sets the stop flag.
 */
#include "cast/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/text.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "server/server.h"
#include "tools/caps.h"

namespace cast {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// At most this many transfers run at once; a fifth concurrent request gets 503.
constexpr int kMaxActive = 4;

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A
// setsockopt failure is ignored.
void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Half-closes the write side, then drains what the TV still sends. It makes at most 16 reads, each
// waiting up to 300 ms, so unread request bytes do not turn the close into a reset before the TV
// has read the reply.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  set_timeout(fd, SO_RCVTIMEO, 300ms);
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
}

// Sends the whole buffer while the entry lives and no more than 3 hours have passed.
bool write_while_alive(int fd, std::string_view bytes, const std::atomic<bool>& alive) {
  if (bytes.empty()) return true;
  auto began = Clock::now();
  // With the send timeout set in serve_connection, a stalled TV makes send fail with EAGAIN. Such
  // sends are retried until alive clears or the time runs out. A zero-byte send or any other error
  // gives up.
  while (alive.load() && Clock::now() - began <= 10800s) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (bytes.empty()) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
    return false;
  }
  return false;
}

// Used for short error and HEAD replies. Only EINTR is retried, so a send timeout ends the write
// at once, without watching any entry.
bool write_direct(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

void reply_error(int fd, int code) {
  (void)write_direct(fd, response_head(code, {}, 0));
  close_gracefully(fd);
}

// One line of the request head through a small buffer.
struct LineReader {
  int fd;
  char buf[8192];
  std::size_t pos = 0, len = 0;
  // nullopt: end of stream, read error or a line over the limit.
  std::optional<std::string> line(std::size_t limit) {
    std::string out;
    for (;;) {
      // The buffer is refilled only when it is empty; bytes past the current line stay in buf for
      // the next call.
      if (pos == len) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        pos = 0;
        len = static_cast<std::size_t>(n);
      }
      char c = buf[pos++];
      out += c;
      if (c == '\n') return out;
      // A line of 4096 bytes that ends in its newline passes, but 4096 bytes without a newline
      // fail.
      if (out.size() >= limit) return std::nullopt;
    }
  }
};

// Header names are stored lower-cased, so lookups must use lower-case names such as "range". The
// first header of a name wins.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

std::optional<Head> read_head(int fd) {
  LineReader r{fd, {}};
  std::size_t total = 0;
  // Each line must be valid UTF-8 and at most 4096 bytes. The whole head may be at most 16384
  // bytes, counting line ends, and trailing CR and LF are stripped.
  auto next = [&]() -> std::optional<std::string> {
    auto l = r.line(4096);
    if (!l || !platform::utf8::valid(*l)) return std::nullopt;
    total += l->size();
    if (total > 16384) return std::nullopt;
    while (!l->empty() && (l->back() == '\n' || l->back() == '\r')) l->pop_back();
    return l;
  };
  auto first = next();
  // An empty first line rejects the request instead of being skipped.
  if (!first || first->empty()) return std::nullopt;
  Head h;
  {
    std::vector<std::string> parts;
    std::size_t i = 0;
    const std::string& s = *first;
    // The request line is split on runs of ASCII space. Fewer than three words, or a version not
    // starting with HTTP/1., rejects it; extra words are ignored.
    while (i < s.size()) {
      while (i < s.size() && platform::is_ascii_space(s[i])) ++i;
      std::size_t j = i;
      while (j < s.size() && !platform::is_ascii_space(s[j])) ++j;
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j;
    }
    if (parts.size() < 3 || !parts[2].starts_with("HTTP/1.")) return std::nullopt;
    h.method = parts[0];
    h.target = parts[1];
    h.version = parts[2];
  }
  for (;;) {
    auto l = next();
    if (!l) return std::nullopt;
    if (l->empty()) return h;
    auto colon = l->find(':');
    // Header lines without a colon are skipped, but more than 64 headers reject the whole head.
    if (colon == std::string::npos) continue;
    if (h.headers.size() >= 64) return std::nullopt;
    std::string name = platform::ascii_lower(platform::trim_ascii(std::string_view(*l).substr(0, colon)));
    std::string value(platform::trim_ascii(std::string_view(*l).substr(colon + 1)));
    h.headers.emplace_back(std::move(name), std::move(value));
  }
}

// Every byte pair is XOR-ed, so the time taken depends only on the length, not on how many leading
// characters match.
bool token_matches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// The file goes to the socket in 64 KiB chunks straight from the page cache (sendfile); each
// chunk is retried like the alive-bound writer, so a TV that stops reading holds the transfer
// only while the entry lives. Files sendfile cannot serve go through a buffer.
void pump_file(int sock, int file, std::uint64_t length, const std::atomic<bool>& alive) {
  // Serving starts at the file's current offset, which serve_directFor seeks to the range start
  // first. If lseek fails, the buffered copy path is used from the start.
  off_t offset = ::lseek(file, 0, SEEK_CUR);
  bool copy = offset < 0;
  const auto began = Clock::now();
  while (!copy && alive.load() && length > 0) {
    if (Clock::now() - began > 10800s) break;
    ssize_t n = ::sendfile(sock, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length)));
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
    // When sendfile cannot handle this file, the file position is moved to where sendfile stopped,
    // so the buffered loop resumes at the same byte.
    if ((errno == EINVAL || errno == ENOSYS) && ::lseek(file, offset, SEEK_SET) >= 0) copy = true;
    else break;
  }
  std::vector<char> buf(copy ? kChunk : 0, 0);
  while (copy && alive.load() && length > 0) {
    ssize_t n = ::read(file, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_while_alive(sock, std::string_view(buf.data(), static_cast<std::size_t>(n)), alive)) break;
    length -= static_cast<std::uint64_t>(n);
  }
  ::close(file);
}

void pump_child(int sock, platform::Child& child, const std::atomic<bool>& alive) {
  std::vector<char> buf(kChunk);
  while (alive.load()) {
    // Poll so that an entry replaced while ffmpeg is quiet still ends this transfer.
    pollfd p{child.out.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 250);
    if (pr == 0) continue;
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    // The transfer ends at ffmpeg's end of output or a read error, when the TV stops taking data,
    // or when alive clears.
    ssize_t n = ::read(child.out.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_while_alive(sock, std::string_view(buf.data(), static_cast<std::size_t>(n)), alive)) break;
  }
}

// Headers shared by direct and streamed replies; the DLNA feature string follows the entry's mode.
std::vector<std::pair<std::string, std::string>> common_headers(const MediaEntry& e) {
  return {{"Content-Type", e.mime},
          {"transferMode.dlna.org", "Streaming"},
          {"contentFeatures.dlna.org", dlna_features(e.mode)},
          {"Cache-Control", "no-store"},
          {"Server", "Orvellascope DLNADOC/1.50 UPnP/1.0"}};
}

void serve_streamed(int fd, const Head& h, const MediaEntry& e) {
  auto headers = common_headers(e);
  // A HEAD gets only the headers, with no Content-Length, and ffmpeg is never started for it.
  if (h.method == "HEAD") {
    (void)write_direct(fd, response_head(200, headers, std::nullopt));
    close_gracefully(fd);
    return;
  }
  // Encoder, MP3 support and filter are looked up per request. The filter is built only for
  // transcode, with the MPEG-2 frame-rate rules when the encoder is mpeg2video.
  std::string encoder = tv_video_encoder();
  bool mp3 = tools::has_libmp3lame();
  std::string filter = e.mode == Mode::transcode
                           ? tv_video_filter(e.tonemap, e.fps, encoder == "mpeg2video", tools::has_zscale())
                           : std::string{};
  auto cmd = platform::make_command(tools::tool_path("ffmpeg"), tv_ffmpeg_args(e, encoder, filter, mp3));
  cmd.in = platform::Stdio::Null;
  cmd.err = platform::Stdio::Null;
  cmd.out = platform::Stdio::Pipe;
  if (e.is_url) tools::use_guard_proxy(cmd, e.guard);
  auto child = tools::spawn(cmd);
  if (!child) {
    reply_error(fd, 500);
    return;
  }
  // After the body, the socket is closed first, then ffmpeg's process tree is killed and its pipe
  // released.
  if (write_while_alive(fd, response_head(200, headers, std::nullopt), *e.alive)) pump_child(fd, *child, *e.alive);
  close_gracefully(fd);
  (void)tools::kill_tree(*child);
  child->out.reset();
}

void serve_direct(int fd, const Head& h, const MediaEntry& e) {
  int file = ::open(e.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    reply_error(fd, 404);
    return;
  }
  struct stat st {};
  // A file that cannot be opened gives 404; a failed fstat counts its size as 0.
  std::uint64_t size = ::fstat(file, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto range_value = h.header("range");
  auto range = server::parse_range(range_value ? std::optional<std::string_view>(*range_value) : std::nullopt, size);
  if (!range) {
    ::close(file);
    (void)write_direct(fd, response_head(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, 0));
    close_gracefully(fd);
    return;
  }
  // a and b are inclusive offsets, so the length is b - a + 1. With a Range header of
  // bytes=100-199 on a 1000-byte file, the reply is 206 with Content-Range bytes 100-199/1000 and
  // length 100.
  auto [a, b] = *range;
  auto headers = common_headers(e);
  headers.emplace_back("Accept-Ranges", "bytes");
  if (range_value)
    headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
  bool ok = write_while_alive(fd, response_head(range_value ? 206 : 200, headers, b - a + 1), *e.alive);
  // HEAD gets the same headers and length but no body. pump_file closes the file it is given;
  // otherwise the file is closed here.
  if (ok && h.method == "GET" && ::lseek(file, static_cast<off_t>(a), SEEK_SET) >= 0) {
    pump_file(fd, file, b - a + 1, *e.alive);
  } else {
    ::close(file);
  }
  close_gracefully(fd);
}

void serve_connection(int fd, std::shared_ptr<MediaSlot> media, std::shared_ptr<std::atomic<int>> active,
                      std::shared_ptr<std::atomic<std::uint64_t>> requests, net::IpAddr tv) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::optional<net::IpAddr> peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    peer = net::ip_from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  // A connection from any address but the session's TV is closed without a reply; IPv4-mapped
  // peers compare equal to their IPv4 form.
  if (!peer || canonical_ip(*peer) != canonical_ip(tv)) {
    ::close(fd);
    return;
  }
  // Every connection from the TV counts, including ones rejected later for their head or token.
  requests->fetch_add(1);
  // A 15-second receive timeout bounds a slow or silent request head. TCP_NODELAY sends the small
  // reply head without delay.
  set_timeout(fd, SO_RCVTIMEO, 15s);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto head = read_head(fd);
  if (!head) {
    ::close(fd);
    return;
  }
  std::optional<MediaEntry> entry;
  {
    std::lock_guard lk(media->mu);
    entry = media->entry;
  }
  if (!entry) return reply_error(fd, 404);
  std::string_view target = head->target;
  // Only the path is checked. The query is dropped, the path must start with /c/, and the segment
  // before the next slash must equal the token. The file name after it is not checked.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with("/c/")) return reply_error(fd, 404);
  std::string_view rest = target.substr(3);
  std::string_view given = rest.substr(0, rest.find('/'));
  if (!token_matches(given, entry->token)) return reply_error(fd, 404);
  if (head->method != "GET" && head->method != "HEAD") return reply_error(fd, 405);
  // The count is raised before the test and lowered on rejection, so two requests cannot both pass
  // the cap. Release lowers it once serving returns.
  if (active->fetch_add(1) >= kMaxActive) {
    active->fetch_sub(1);
    return reply_error(fd, 503);
  }
  struct Release {
    std::atomic<int>& a;
    ~Release() { a.fetch_sub(1); }
  } release{*active};
  // The 2-second send timeout makes each blocked send return, so the alive-bound writers notice a
  // replaced entry.
  set_timeout(fd, SO_SNDTIMEO, 2s);
  // Transcode, audio and web sources are streamed through ffmpeg; only direct local files are
  // served by byte range.
  if (entry->mode != Mode::direct || entry->is_url) serve_streamed(fd, *head, *entry);
  else serve_direct(fd, *head, *entry);
}

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<MediaSlot> media,
                 std::shared_ptr<std::atomic<int>> active, std::shared_ptr<std::atomic<std::uint64_t>> requests,
                 net::IpAddr tv) {
  // The listener is non-blocking, so an idle accept fails with EAGAIN. The loop then sleeps 100 ms
  // (250 ms after other errors) before testing stop again, and closes the listener once stop is
  // set.
  while (!stop->load()) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::this_thread::sleep_for(errno == EAGAIN || errno == EWOULDBLOCK ? 100ms : 250ms);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Accepted sockets are made blocking so the socket timeouts govern their reads and writes.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      continue;
    }
    // Each connection thread holds its own shared copies of the slot and counters, so they outlive
    // the MediaServer object. If the thread cannot start, the socket is closed here.
    if (!platform::spawn_detached("cast-conn", [=] { serve_connection(fd, media, active, requests, tv); })) ::close(fd);
  }
  ::close(listener);
}

sockaddr_in to_sockaddr(const net::IpAddr& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.bytes, 4);
  return sa;
}

}  // namespace

net::IpAddr canonical_ip(const net::IpAddr& ip) {
  if (!ip.v6) return ip;
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes, mapped, 12) != 0) return ip;
  net::IpAddr v4;
  std::memcpy(v4.bytes, ip.bytes + 12, 4);
  return v4;
}

// Accepts the private IPv4 ranges plus link-local 169.254/16, after unmapping; every IPv6 address
// is rejected.
bool is_lan_ipv4(const net::IpAddr& ip) {
  net::IpAddr c = canonical_ip(ip);
  if (c.v6) return false;
  const std::uint8_t* b = c.bytes;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

std::expected<MediaServer, std::string> start_media_server(const net::IpAddr& tv_in) {
  // sendfile(2) has no MSG_NOSIGNAL: a TV that hangs up must not end the program.
  struct sigaction cur {};
  // SIGPIPE is ignored only while it still has its default action, so a handler installed
  // elsewhere is left in place.
  if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO))
    ::signal(SIGPIPE, SIG_IGN);
  net::IpAddr tv = canonical_ip(tv_in);
  if (tv.v6) return std::unexpected("not-lan");
  // Connecting a UDP socket sends nothing. It only makes the kernel pick the local address that
  // routes to the TV, which getsockname then reads.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) return std::unexpected(sys_error("socket"));
  platform::UniqueFd udp_guard(udp);
  sockaddr_in any = to_sockaddr(net::IpAddr{}, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::unexpected(sys_error("bind"));
  sockaddr_in dst = to_sockaddr(tv, 1900);
  if (::connect(udp, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return std::unexpected(sys_error("connect"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(udp, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(sys_error("getsockname"));
  auto local = net::ip_from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  // The server listens only when that local address is LAN IPv4; otherwise the start fails with
  // not-lan.
  if (!local || !is_lan_ipv4(*local)) return std::unexpected("not-lan");

  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lst < 0) return std::unexpected(sys_error("socket"));
  platform::UniqueFd lst_guard(lst);
  // The listener binds to that one address on a port the kernel picks. The second getsockname
  // reads the port back for media_url.
  sockaddr_in at = to_sockaddr(canonical_ip(*local), 0);
  if (::bind(lst, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::unexpected(sys_error("bind"));
  if (::listen(lst, 128) != 0) return std::unexpected(sys_error("listen"));
  int flags = ::fcntl(lst, F_GETFL);
  if (flags < 0 || ::fcntl(lst, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(sys_error("fcntl"));
  len = sizeof at;
  if (::getsockname(lst, reinterpret_cast<sockaddr*>(&at), &len) != 0) return std::unexpected(sys_error("getsockname"));

  MediaServer s;
  s.stop = std::make_shared<std::atomic<bool>>(false);
  s.media = std::make_shared<MediaSlot>();
  s.requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.active = std::make_shared<std::atomic<int>>(0);
  s.port = ntohs(at.sin_port);
  s.local_ip = canonical_ip(*local);
  s.tv_ip = tv;
  // The listening descriptor leaves its guard for the accept thread, which closes it. If the
  // thread cannot start, it is closed here, and earlier error paths close both sockets through
  // their guards.
  int fd = std::exchange(lst_guard.fd, -1);
  auto started = platform::spawn_detached(
      "cast-accept", [fd, stop = s.stop, media = s.media, active = s.active, requests = s.requests, tv] {
        accept_loop(fd, stop, media, active, requests, tv);
      });
  if (!started) {
    ::close(fd);
    return std::unexpected(started.error());
  }
  return s;
}

// Audio with MP3 support is served as MP3, and any other non-direct mode or web source as MPEG-TS.
// A direct local file keeps its path's MIME type, with the extension m4a, wav, mp3 or flac for
// those four audio types and mp4 for any other.
std::pair<std::string, std::string> entry_type(std::string_view source, bool is_url, Mode mode, bool mp3) {
  if (mode == Mode::audio && mp3) return {"audio/mpeg", "mp3"};
  if (mode != Mode::direct || is_url) return {"video/mpeg", "ts"};
  std::string mime = server::mime_for_path(source);
  std::string ext = mime == "audio/mp4"    ? "m4a"
                    : mime == "audio/wav"  ? "wav"
                    : mime == "audio/mpeg" ? "mp3"
                    : mime == "audio/flac" ? "flac"
                                           : "mp4";
  return {mime, ext};
}

// Builds a fresh entry with a new random token and alive flag and publishes it in the slot. Only
// then is the old entry's flag cleared, outside the lock, so the previous cast's transfers stop
// while new requests already find the new entry. Tone mapping is set only for HDR in transcode
// mode.
MediaEntry register_media(MediaServer& server, std::string source, bool is_url, Mode mode, double start,
                          std::optional<std::uint32_t> audio, bool hdr, double fps,
                          std::optional<net::ProxyEndpoint> guard) {
  MediaEntry e;
  auto [mime, ext] = entry_type(source, is_url, mode, mode == Mode::audio && tools::has_libmp3lame());
  e.source = std::move(source);
  e.is_url = is_url;
  e.token = server::random_token();
  e.audio = audio;
  e.mime = std::move(mime);
  e.ext = std::move(ext);
  e.alive = std::make_shared<std::atomic<bool>>(true);
  e.start = start;
  e.fps = fps;
  e.tonemap = hdr && mode == Mode::transcode;
  e.mode = mode;
  e.guard = std::move(guard);
  std::optional<MediaEntry> old;
  {
    std::lock_guard lk(server.media->mu);
    old = std::exchange(server.media->entry, e);
  }
  if (old) old->alive->store(false);
  return e;
}

std::string media_url(const MediaServer& server, const MediaEntry& entry) {
  // The URL is the local LAN address and port, then /c/, the token that serve_connection checks,
  // and media.<ext>.
  return "http://" + net::ip_to_string(server.local_ip) + ":" + std::to_string(server.port) + "/c/" + entry.token +
         "/media." + entry.ext;
}

// Emptying the slot makes later requests get 404. Clearing the old entry's flag ends running
// transfers, and stop makes the accept loop exit on its next pass. Null shared pointers are
// skipped.
void shutdown_server(MediaServer& server) {
  if (server.media) {
    std::optional<MediaEntry> old;
    {
      std::lock_guard lk(server.media->mu);
      old = std::exchange(server.media->entry, std::nullopt);
    }
    if (old) old->alive->store(false);
  }
  if (server.stop) server.stop->store(true);
}

std::string tv_video_encoder() {
  const std::string& enc = tools::h264_encoder();
  // When the H.264 choice is libvpx, MPEG-2 video is used; that name also selects mp2 audio and
  // the MPEG-2 frame-rate rules.
  return enc == "libvpx" ? "mpeg2video" : enc;
}

std::string tv_video_filter(bool tonemap, double fps, bool mpeg2, bool zscale) {
  // The chain first folds the sample aspect ratio into an even width, then shrinks to fit
  // 1920x1080, keeping the aspect and even sizes. For MPEG-2, a rate within 0.01 of a listed rate
  // is kept and any other becomes 30: 29.97 stays and 48 becomes 30. Other encoders only cap rates
  // above 60.5 at 60.
  std::string scale =
      "scale=w='trunc(iw*sar/2)*2':h=ih,setsar=1,scale=w='min(1920,iw)':h='min(1080,ih)':force_original_aspect_ratio="
      "decrease:force_divisible_by=2:flags=bicubic,setsar=1";
  std::string rate;
  if (mpeg2) {
    static constexpr double rates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    bool standard = false;
    for (double r : rates)
      if (std::fabs(fps - r) <= 0.01) standard = true;
    if (!standard) rate = ",fps=30";
  } else if (fps > 60.5) {
    rate = ",fps=60";
  }
  // Tone mapping needs zscale: the picture is linearised, tone-mapped to BT.709 and turned into
  // yuv420p before scaling. Without zscale only the plain chain is used.
  if (tonemap && zscale)
    return "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
           "format=yuv420p," +
           scale + rate;
  return scale + rate + ",format=yuv420p";
}

std::vector<std::string> tv_ffmpeg_args(const MediaEntry& e, std::string_view encoder, std::string_view filter,
                                        bool mp3) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  // Web sources get a protocol whitelist, reconnect options and a 20-second read timeout, given in
  // microseconds.
  if (e.is_url)
    a.insert(a.end(), {"-protocol_whitelist", "http,tcp,hls,crypto,data", "-reconnect", "1", "-reconnect_streamed", "1",
                       "-reconnect_delay_max", "5", "-rw_timeout", "20000000"});
  // A start of 0.05 s or less is left out; a larger one becomes a three-decimal seek before -i,
  // e.g. 83.5 gives -ss 83.500.
  if (e.start > 0.05) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", e.start);
    a.insert(a.end(), {"-ss", buf});
  }
  if (e.mode == Mode::transcode && !e.is_url) a.insert(a.end(), {"-hwaccel", "auto"});
  // Local paths get the file: prefix so ffmpeg cannot read them as another protocol.
  a.insert(a.end(), {"-i", e.is_url ? e.source : "file:" + e.source});
  // The audio index defaults to 0; the trailing ? keeps a source without that stream from failing.
  std::string audio_sel = "0:a:" + std::to_string(e.audio.value_or(0)) + "?";
  if (e.mode == Mode::audio) {
    a.insert(a.end(), {"-map", audio_sel, "-vn", "-sn", "-dn", "-map_metadata", "-1"});
    // MP3 output returns early, while audio without MP3 support falls through to AAC in MPEG-TS.
    if (mp3) {
      a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", "256k", "-ac", "2", "-f", "mp3", "-"});
      return a;
    }
  } else {
    a.insert(a.end(), {"-map", "0:V:0?", "-map", audio_sel, "-sn", "-dn", "-map_metadata", "-1"});
    if (e.mode == Mode::transcode) {
      a.insert(a.end(), {"-vf", std::string(filter)});
      auto v = tools::video_encoder_args(encoder);
      a.insert(a.end(), v.begin(), v.end());
      a.insert(a.end(), {"-g", "50"});
    } else {
      a.insert(a.end(), {"-c:v", "copy"});
    }
  }
  // Only MPEG-2 transcodes carry mp2 audio; every other stream gets AAC, always 48 kHz stereo.
  if (e.mode == Mode::transcode && encoder == "mpeg2video")
    a.insert(a.end(), {"-c:a", "mp2", "-b:a", "256k", "-ar", "48000", "-ac", "2"});
  else a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"});
  a.insert(a.end(), {"-f", "mpegts", "-"});
  return a;
}

std::string response_head(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::optional<std::uint64_t> length) {
  // Codes not listed get the Internal Server Error reason. Content-Length is added only when a
  // length is given, so streamed replies run until the socket closes.
  const char* reason = code == 200   ? "OK"
                       : code == 206 ? "Partial Content"
                       : code == 404 ? "Not Found"
                       : code == 405 ? "Method Not Allowed"
                       : code == 416 ? "Range Not Satisfiable"
                       : code == 503 ? "Service Unavailable"
                                     : "Internal Server Error";
  std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
  for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace cast
