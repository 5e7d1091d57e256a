/*
 * Implements a loopback RTMP ingest server for tests: an acceptor thread takes connections and
 * starts one serving thread per socket, which does the handshake, reassembles chunks into messages
 * per chunk stream id, follows Set Chunk Size, and answers AMF0 commands. Publish answers come
 * from the script in order and fall back to `then_`; the script, published names, connection
 * threads and fds are shared under `mu_`, while the media count and key-frame flag are atomics.
 * `start()` must succeed before `port()` means anything, and the destructor stops accepting before
 * it shuts down and joins the connections.
 */
#include "rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <random>

namespace pushrig {
namespace {

// The size of each of C1, S1, S2 and C2.
constexpr std::size_t kHandshake = 1536;

// Loops over short reads and retries on EINTR. End of stream (0) or an error returns false, so a
// peer that closes mid-message ends that connection's serve().
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE in the test
    // process.
    ssize_t r = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}

std::string be(std::uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Reads `n` bytes big-endian; for example bytes 00 01 2C with n=3 give 300.
std::uint32_t get_be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// AMF0 values, written.
std::string amf_str(std::string_view s) {
  return "\x02" + be(static_cast<std::uint32_t>(s.size()), 2) + std::string(s);
}
// Type marker 0, then the IEEE-754 bits most significant byte first.
std::string amf_num(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string s(1, '\0');
  for (int i = 7; i >= 0; --i) s += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return s;
}
std::string amf_null() { return "\x05"; }
std::string amf_obj(std::initializer_list<std::pair<std::string_view, std::string>> props) {
  std::string s = "\x03";
  for (const auto& [k, v] : props) s += be(static_cast<std::uint32_t>(k.size()), 2) + std::string(k) + v;
  return s + std::string("\x00\x00\x09", 3);
}

// The leading values of a command: its name, transaction id and the strings that follow.
struct Command {
  std::string name;
  double txn = 0;
  std::vector<std::string> strings;  // top-level strings after the transaction id
};

// Walks the top-level AMF0 values, counting them in `index`: value 0 must be the name string and
// value 1 the transaction number, and later strings are collected. For example "publish", 5, null,
// "key", "live" gives txn 5 and strings {"key","live"}. A value cut short returns nullopt.
std::optional<Command> read_command(std::string_view body) {
  Command c;
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= body.size(); };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  int index = 0;
  while (at < body.size()) {
    unsigned char marker = byte(at++);
    if (marker == 2) {
      if (!need(2)) return std::nullopt;
      std::size_t len = (byte(at) << 8) | byte(at + 1);
      at += 2;
      if (!need(len)) return std::nullopt;
      std::string s(body.substr(at, len));
      at += len;
      if (index == 0) c.name = s;
      else c.strings.push_back(s);
    } else if (marker == 0) {
      if (!need(8)) return std::nullopt;
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte(at + static_cast<std::size_t>(i));
      at += 8;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (index == 1) c.txn = d;
    } else if (marker == 5 || marker == 6) {
      // null, undefined
    } else if (marker == 1) {
      // Boolean: marker plus one byte.
      if (!need(1)) return std::nullopt;
      ++at;
    } else {
      // An object (connect's command object) or anything else ends what this server needs.
      break;
    }
    ++index;
  }
  // A body that does not open with a string leaves the name empty and is rejected.
  if (c.name.empty()) return std::nullopt;
  return c;
}

// One message sent as chunks of 128 bytes on chunk stream `csid`.
std::string message(std::uint8_t csid, std::uint8_t type, std::uint32_t stream, std::string_view body) {
  std::string out;
  out += static_cast<char>(csid);  // format 0
  out += be(0, 3) + be(static_cast<std::uint32_t>(body.size()), 3) + static_cast<char>(type);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((stream >> (8 * i)) & 0xFF);  // little endian
  for (std::size_t at = 0; at < body.size(); at += 128) {
    if (at > 0) out += static_cast<char>(0xC0 | csid);  // format 3
    out += body.substr(at, 128);
  }
  return out;
}

// Kept per chunk stream because format 1–3 headers inherit the missing fields from earlier chunks;
// `body` collects a message across chunks.
struct ChunkStream {
  std::uint32_t timestamp = 0;
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint32_t stream = 0;
  bool extended = false;
  std::string body;
};

}  // namespace

RtmpServer::RtmpServer(std::vector<Answer> script, Answer then) : script_(std::move(script)), then_(then) {}

// The acceptor is joined first so `conns_` and `conn_fds_` stop growing; shutdown wakes serving
// threads blocked in read so they can be joined, and fds are closed only after no thread uses
// them.
RtmpServer::~RtmpServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    conns = std::move(conns_);
  }
  for (auto& t : conns) t.join();
  for (int fd : conn_fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool RtmpServer::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  // Port zero lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void RtmpServer::set_script(std::vector<Answer> script, Answer then) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
  then_ = then;
  next_ = 0;
}

std::vector<std::string> RtmpServer::published() const {
  std::lock_guard lk(mu_);
  return published_;
}

RtmpServer::Answer RtmpServer::next_answer() {
  std::lock_guard lk(mu_);
  // Each publish takes the next scripted answer; past the end every call returns `then_`.
  return next_ < script_.size() ? script_[next_++] : then_;
}

void RtmpServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout makes the loop check `stop_` regularly.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void RtmpServer::serve(int fd) {
  // Handshake: C0 and C1 in, S0, S1 and S2 (C1 echoed) out, C2 in.
  std::string c1(kHandshake, '\0');
  unsigned char c0 = 0;
  if (!read_exact(fd, &c0, 1) || c0 != 3 || !read_exact(fd, c1.data(), c1.size())) return;
  std::string s1(kHandshake, '\0');
  // S1's first 8 bytes stay zero; S2 is C1 echoed back unchanged.
  std::mt19937 rng(static_cast<unsigned>(fd));
  for (std::size_t i = 8; i < s1.size(); ++i) s1[i] = static_cast<char>(rng() & 0xFF);
  if (!write_all(fd, "\x03" + s1 + c1)) return;
  std::string c2(kHandshake, '\0');
  if (!read_exact(fd, c2.data(), c2.size())) return;

  std::map<std::uint32_t, ChunkStream> streams;
  std::uint32_t chunk_size = 128;
  bool accepted = false, seen_video_header = false, seen_video = false;
  for (;;) {
    unsigned char b0;
    if (!read_exact(fd, &b0, 1)) return;
    int fmt = b0 >> 6;
    std::uint32_t csid = b0 & 0x3F;
    // Id 0 means a one-byte extension (64 + x); id 1 means two bytes, low first: {0x10, 0x02}
    // gives 64 + 16 + 512 = 592.
    if (csid == 0) {
      unsigned char x;
      if (!read_exact(fd, &x, 1)) return;
      csid = 64u + x;
    } else if (csid == 1) {
      unsigned char x[2];
      if (!read_exact(fd, x, 2)) return;
      csid = 64u + x[0] + 256u * x[1];
    }
    ChunkStream& cs = streams[csid];
    // Message header sizes for formats 0–3.
    static constexpr int kHeaderLen[] = {11, 7, 3, 0};
    unsigned char h[11];
    if (!read_exact(fd, h, static_cast<std::size_t>(kHeaderLen[fmt]))) return;
    if (fmt <= 2) {
      std::uint32_t ts = get_be(h, 3);
      // Only formats 0–2 set this, so format 3 continuations keep reading an extended timestamp
      // after their header; its value is not used.
      cs.extended = ts == 0xFFFFFF;
      if (fmt <= 1) {
        cs.length = get_be(h + 3, 3);
        cs.type = h[6];
      }
      if (fmt == 0) cs.stream = h[7] | (h[8] << 8) | (h[9] << 16) | (static_cast<std::uint32_t>(h[10]) << 24);
    }
    if (cs.extended) {
      unsigned char ext[4];
      if (!read_exact(fd, ext, 4)) return;
    }
    // For a 300-byte message at chunk size 128 this takes 128, 128, then 44.
    std::size_t take = std::min<std::size_t>(chunk_size, cs.length - cs.body.size());
    std::string piece(take, '\0');
    if (take > 0 && !read_exact(fd, piece.data(), take)) return;
    cs.body += piece;
    if (cs.body.size() < cs.length) continue;
    // Clearing after the move leaves the chunk stream empty for the next message.
    std::string body = std::move(cs.body);
    cs.body.clear();

    if (cs.type == 1 && body.size() == 4) {
      // The top bit is masked off; zero is clamped to 1 so later chunks still carry payload.
      chunk_size = get_be(reinterpret_cast<const unsigned char*>(body.data()), 4) & 0x7FFFFFFF;
      if (chunk_size == 0) chunk_size = 1;
      continue;
    }
    // Audio (8) and video (9) are ignored until a publish on this connection is accepted.
    if (cs.type == 8 || cs.type == 9) {
      if (!accepted) continue;
      ++media_;
      if (cs.type == 9 && body.size() >= 2) {
        auto first = static_cast<unsigned char>(body[0]);
        // In FLV video data the low nibble 7 is AVC and a second byte of 0 marks the sequence
        // header; a high nibble of 1 is a key frame.
        bool sequence_header = (first & 0x0F) == 7 && body[1] == 0;
        if (sequence_header) {
          seen_video_header = true;
        } else if (seen_video_header && !seen_video) {
          seen_video = true;
          // Only the first video frame after the header is checked, and the flag is only ever
          // cleared, so one bad connection makes it false for the whole server.
          if ((first >> 4) != 1) keyframes_first_ = false;
        }
      }
      continue;
    }
    // Type 20 is an AMF0 command; everything else is dropped.
    if (cs.type != 20) continue;
    auto cmd = read_command(body);
    if (!cmd) continue;
    std::string reply;
    if (cmd->name == "connect") {
      reply += message(2, 5, 0, be(2500000, 4));           // window ack size
      // Window acknowledgement and peer bandwidth of 2,500,000, limit type 2.
      reply += message(2, 6, 0, be(2500000, 4) + "\x02");  // peer bandwidth
      reply += message(3, 20, 0,
                       amf_str("_result") + amf_num(cmd->txn) +
                           amf_obj({{"fmsVer", amf_str("FMS/3,0,1,123")}, {"capabilities", amf_num(31)}}) +
                           amf_obj({{"level", amf_str("status")},
                                    {"code", amf_str("NetConnection.Connect.Success")},
                                    {"description", amf_str("Connection succeeded.")},
                                    {"objectEncoding", amf_num(0)}}));
    } else if (cmd->name == "releaseStream" || cmd->name == "FCPublish") {
      // A trailing 0x06 is AMF0 undefined.
      reply += message(3, 20, 0, amf_str("_result") + amf_num(cmd->txn) + amf_null() + "\x06");
    } else if (cmd->name == "createStream") {
      // Every createStream is given stream id 1.
      reply += message(3, 20, 0, amf_str("_result") + amf_num(cmd->txn) + amf_null() + amf_num(1));
    } else if (cmd->name == "publish") {
      {
        std::lock_guard lk(mu_);
        // Recorded before the answer is chosen, so refused and dropped publishes are listed too;
        // the name is the first string after the transaction id.
        published_.push_back(cmd->strings.empty() ? std::string() : cmd->strings.front());
      }
      Answer a = next_answer();
      // After the refusal the socket is drained until the client closes, so the server does not
      // hang up first.
      if (a == Answer::Refuse) {
        reply += message(5, 20, cs.stream,
                         amf_str("onStatus") + amf_num(0) + amf_null() +
                             amf_obj({{"level", amf_str("error")},
                                      {"code", amf_str("NetStream.Publish.BadName")},
                                      {"description", amf_str(refusal)}}));
        write_all(fd, reply);
        // Platforms hang up a little after the refusal; ffmpeg has ended by then.
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        return;
      }
      reply += message(5, 20, cs.stream,
                       amf_str("onStatus") + amf_num(0) + amf_null() +
                           amf_obj({{"level", amf_str("status")},
                                    {"code", amf_str("NetStream.Publish.Start")},
                                    {"description", amf_str("Start publishing")}}));
      if (!write_all(fd, reply)) return;
      // Drop sends a successful start and then cuts the connection.
      if (a == Answer::Drop) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // From here media messages count towards `media_`.
      accepted = true;
      continue;
    }
    if (!reply.empty() && !write_all(fd, reply)) return;
  }
}

}  // namespace pushrig
