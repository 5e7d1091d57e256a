// Test rig of the guard: a private network namespace with "public" addresses on its
// own loopback, a scripted HTTP server, a small DNS server and a raw HTTP client.
//
// Call rig::enter_namespace() first thing in main(): it moves the whole test process
// into a new network and mount namespace (so no traffic can leave the machine),
// brings lo up with 203.0.113.10, 203.0.113.20, 2001:db8::10 (public stand-ins) and
// 192.168.77.1 (a LAN stand-in), and mounts our own /etc/hosts and /etc/resolv.conf.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig {

// Holds the result of the namespace setup. The initial text keeps in_namespace false until
// enter_namespace has run, and an empty string means success.
inline std::string& namespace_error() {
  static std::string e = "namespace not set up";
  return e;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Order matters. unshare comes first, so that the addresses and mounts below touch only this
// process. Making / recursively private stops the bind mounts from spreading into the parent
// namespace. Each failure returns a message, which later becomes the reason for skipped tests.
inline std::string enter_namespace_impl() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + strerror(errno);
  // Runs the ip tool through the shell. nodad makes the IPv6 address usable at once, without
  // duplicate-address detection.
  if (system("ip link set lo up && ip addr add 203.0.113.10/32 dev lo && ip addr add 203.0.113.20/32 dev lo && "
             "ip addr add 192.168.77.1/32 dev lo && ip -6 addr add 2001:db8::10/128 dev lo nodad") != 0)
    return "ip: could not configure lo";
  // mkdtemp replaces the XXXXXX in place, so dir then holds the real path.
  char dir[] = "/tmp/ovs-guard-rig-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string hosts = std::string(dir) + "/hosts", resolv = std::string(dir) + "/resolv.conf";
  write_file(hosts,
             "127.0.0.1 localhost localhost.\n::1 localhost\n"
             "203.0.113.10 public.test\n203.0.113.20 other.test\n192.168.77.1 lan.test\n"
             "127.0.0.1 loop.test\n2001:db8::10 v6.test\n");
  write_file(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "bind /etc/hosts failed";
  if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return "bind /etc/resolv.conf failed";
  // The mounts keep the files alive; nothing is left behind in /tmp.
  unlink(hosts.c_str());
  unlink(resolv.c_str());
  rmdir(dir);
  return "";
}

// Must run before any test. Tests then read the stored result through in_namespace and
// namespace_error.
inline void enter_namespace() { namespace_error() = enter_namespace_impl(); }
inline bool in_namespace() { return namespace_error().empty(); }

// Skips the calling test with the stored reason when the namespace could not be set up.
#define RIG_REQUIRE_NAMESPACE()                                                                           \
  do {                                                                                                    \
    if (!rig::in_namespace()) GTEST_SKIP() << "no private network namespace: " << rig::namespace_error(); \
  } while (0)

// ---------------------------------------------------------------------------

inline int listen_on(const std::string& ip, uint16_t port, uint16_t* chosen) {
  // A colon marks an IPv6 literal. Port 0 lets the kernel pick a free port, which is read back
  // through getsockname into *chosen. The function returns -1 when bind or listen fails.
  bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 256) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *chosen = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE, and a return of 0 also counts as failure.
inline bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Headers are kept in arrival order. Lookups ignore case, and the first match wins. header returns
// "" both for a missing header and for an empty one, and has tells the two apart.
struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// A scripted HTTP server: one request per connection; the handler writes the
// whole answer to the socket itself.
class Server {
 public:
  using Handler = std::function<void(const SeenRequest&, int fd)>;
  // The accept thread starts only when listening succeeded, so callers should check ok(). The
  // default port 0 picks a free port.
  Server(const std::string& ip, Handler h, uint16_t port = 0) : ip_(ip), handler_(std::move(h)) {
    fd_ = listen_on(ip, port, &port_);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  // Sets the stop flag first. Then it closes the listening socket and joins the accept loop, which
  // notices the flag within its 100 ms poll. Finally it joins every worker under the lock, and a
  // worker ends only when its connection ends.
  ~Server() {
    stop_ = true;
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(mu_);
    for (auto& t : workers_) t.join();
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Brackets an IPv6 address. A host argument replaces the address, so a test can reach the server
  // by a name such as public.test.
  std::string url(const std::string& host = "") const {
    std::string h = host.empty() ? (ip_.find(':') != std::string::npos ? "[" + ip_ + "]" : ip_) : host;
    return "http://" + h + ":" + std::to_string(port_);
  }
  int connections() const { return accepted_.load(); }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The 100 ms poll timeout lets the loop see stop_ even when no client connects. Each connection
  // gets its own worker thread, which is kept until the destructor joins it.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // The ten-second receive timeout stops a stalled client from holding a worker for ever. The
  // server reads only up to the end of the headers, and any body bytes are ignored. The request
  // line is split at its first two spaces, and header values lose leading spaces.
  void serve(int c) {
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    SeenRequest r;
    std::string head = buf.substr(0, buf.find("\r\n\r\n"));
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
      }
      pos = e + 2;
    }
    {
      // The request is recorded before the handler runs, so a test sees it even when the handler
      // stalls or writes nothing.
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    handler_(r, c);
    // Half-closing after the handler sends the end-of-stream mark, and the client's read_answer
    // stops on it.
    shutdown(c, SHUT_WR);
    // Drain so the peer sees an orderly close.
    while (recv(c, tmp, sizeof tmp, 0) > 0) {
    }
    close(c);
  }

  std::string ip_;
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// Every line in extra_headers must end with CRLF. With with_length false, no Content-Length is
// sent, and the close of the connection is the only end of the body. The status text is the same
// for every code.
inline void reply(int fd, int status, const std::string& extra_headers, const std::string& body,
                  bool with_length = true) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + extra_headers;
  if (with_length) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "Connection: close\r\n\r\n" + body;
  send_all(fd, s);
}

// ---------------------------------------------------------------------------
// Raw client

struct Answer {
  bool closed_silently = false;  // nothing at all came back
  std::string raw;
  int status = 0;
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;  // as sent (chunk framing not removed)
  // Matches only at the start of a line after a CRLF, so the status line never matches. The
  // compare is a case-insensitive prefix check on name + ":". Leading spaces of the value are
  // removed.
  std::string header(const std::string& name) const {
    std::string lname = name + ":";
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      if (strncasecmp(head.c_str() + pos, lname.c_str(), lname.size()) == 0) {
        size_t e = head.find("\r\n", pos);
        std::string v = head.substr(pos + lname.size(), e - pos - lname.size());
        return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
      }
    }
    return "";
  }
};

// Connects over IPv4 only. The thirty-second receive timeout bounds how long read_answer can wait.
inline int connect_to(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes, an error occurs or the timeout ends, and then closes fd. The status
// is read from offset 9: in "HTTP/1.1 200" the code starts after nine characters.
inline Answer read_answer(int fd) {
  Answer a;
  char tmp[65536];
  while (true) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    a.raw.append(tmp, static_cast<size_t>(n));
  }
  close(fd);
  if (a.raw.empty()) {
    a.closed_silently = true;
    return a;
  }
  size_t end = a.raw.find("\r\n\r\n");
  a.head = a.raw.substr(0, end == std::string::npos ? a.raw.size() : end + 4);
  if (end != std::string::npos) a.body = a.raw.substr(end + 4);
  if (a.raw.size() > 12) a.status = atoi(a.raw.c_str() + 9);
  return a;
}

// A failed connect is reported like a silent close. half_close sends end-of-stream after the
// request, for servers that wait for it.
inline Answer exchange(uint16_t port, const std::string& request, const std::string& ip = "127.0.0.1",
                       bool half_close = false) {
  int fd = connect_to(ip, port);
  if (fd < 0) {
    Answer a;
    a.closed_silently = true;
    return a;
  }
  send_all(fd, request);
  if (half_close) shutdown(fd, SHUT_WR);
  return read_answer(fd);
}

// Chunk sizes are read in hex, and strtoul stops at the first non-hex character, so chunk
// extensions are ignored. complete is set only when a zero chunk is followed by an empty trailer.
// Example: "3\r\nabc\r\n0\r\n\r\n" gives "abc" with complete true. A cut-off body returns what was
// decoded so far, and complete stays false.
inline std::string dechunk(const std::string& body, bool* complete = nullptr) {
  std::string out;
  size_t pos = 0;
  if (complete) *complete = false;
  while (pos < body.size()) {
    size_t e = body.find("\r\n", pos);
    if (e == std::string::npos) break;
    size_t n = strtoul(body.substr(pos, e - pos).c_str(), nullptr, 16);
    if (n == 0) {
      if (complete) *complete = body.compare(e, 4, "\r\n\r\n") == 0;
      break;
    }
    out += body.substr(e + 2, n);
    pos = e + 2 + n + 2;
  }
  return out;
}

// ---------------------------------------------------------------------------
// DNS: answers A queries from a table; "rebind.test" alternates between a public
// and a loopback address with TTL 0. Everything else: no such name.

class Dns {
 public:
  // Binds UDP port 53 on 127.0.0.1. If the bind fails, ok() is false and no thread starts.
  Dns() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~Dns() {
    stop_ = true;
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return fd_ >= 0; }
  int rebind_queries() const { return rebind_.load(); }

 private:
  // The name is read label by label from offset 12, just after the fixed header, and compression
  // pointers are not followed. Only type 1 (A) queries get answers. A known name asked for another
  // type gets NOERROR with no answers. Names are compared in lowercase.
  void loop() {
    unsigned char q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      // Question name
      std::string name;
      size_t pos = 12;
      while (pos < static_cast<size_t>(n) && q[pos] != 0) {
        size_t len = q[pos];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + pos + 1), len);
        pos += len + 1;
      }
      pos += 1;
      if (pos + 4 > static_cast<size_t>(n)) continue;
      // qtype is the two bytes after the name. qend also skips the two bytes of the class.
      uint16_t qtype = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
      size_t qend = pos + 4;
      std::vector<std::array<unsigned char, 4>> answers;
      bool known = true;
      for (char& c : name) c = static_cast<char>(tolower(c));
      if (name == "rebind.test") {
        if (qtype == 1) {
          // Counts every A query for this name. Even counts get the public address and odd counts
          // get loopback, so two lookups in a row disagree.
          int k = rebind_++;
          answers.push_back(k % 2 == 0 ? std::array<unsigned char, 4>{203, 0, 113, 10}
                                       : std::array<unsigned char, 4>{127, 0, 0, 1});
        }
      } else if (name == "mixed.test") {
        if (qtype == 1) {
          answers.push_back({203, 0, 113, 10});
          answers.push_back({127, 0, 0, 1});
        }
      } else if (name == "publan.test") {
        if (qtype == 1) answers.push_back({192, 168, 77, 1});
      } else {
        known = false;
      }
      // The reply starts from the query's header and question, up to qend. Anything after the
      // question in the query is dropped.
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // response, authoritative, RD copied
      r[3] = static_cast<char>(known ? 0x00 : 0x03);   // NOERROR / NXDOMAIN
      r[4] = 0, r[5] = 1;                              // one question
      r[6] = 0, r[7] = static_cast<char>(answers.size());
      r[8] = r[9] = r[10] = r[11] = 0;
      // Each answer is a fixed 12-byte record header followed by the four address bytes.
      for (auto& a : answers) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
        r.append(reinterpret_cast<const char*>(rr), sizeof rr);
        r.append(reinterpret_cast<const char*>(a.data()), 4);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> rebind_{0};
  std::thread thread_;
};

// The DNS server of the namespace (rig_main.cpp starts it), or nullptr.
Dns* dns();

// A static file server for a folder, with single byte ranges.
inline void serve_file(const std::string& root, const SeenRequest& r, int fd) {
  // The query is cut off before the file lookup. Any ".." in the path gives 403, and a file that
  // cannot be opened gives 404.
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path.find("..") != std::string::npos) return reply(fd, 403, "", "");
  std::ifstream f(root + path, std::ios::binary);
  if (!f) return reply(fd, 404, "", "");
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string type = "application/octet-stream";
  if (path.ends_with(".m3u8")) type = "application/vnd.apple.mpegurl";
  if (path.ends_with(".mpd")) type = "application/dash+xml";
  std::string range = r.header("Range");
  std::string head = "Content-Type: " + type + "\r\nAccept-Ranges: bytes\r\n";
  // Handles a single range of the form "bytes=a-b" or "bytes=a-", and the end is clamped to the
  // last byte. Example: for a 10-byte file, "bytes=4-" sends bytes 4-9/10, six bytes long. A start
  // beyond the end gives 416 with the total. An empty file ignores Range and gets 200.
  if (range.rfind("bytes=", 0) == 0 && !data.empty()) {
    size_t dash = range.find('-');
    size_t a = std::stoull(range.substr(6, dash - 6));
    size_t b = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : data.size() - 1;
    if (b >= data.size()) b = data.size() - 1;
    if (a > b) return reply(fd, 416, "Content-Range: bytes */" + std::to_string(data.size()) + "\r\n", "");
    head += "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(data.size()) +
            "\r\n";
    // HEAD gets the same headers and Content-Length as GET, but no body.
    if (r.method == "HEAD")
      return send_all(fd, "HTTP/1.1 206 Partial\r\n" + head + "Content-Length: " + std::to_string(b - a + 1) +
                              "\r\nConnection: close\r\n\r\n"),
             void();
    return reply(fd, 206, head, data.substr(a, b - a + 1));
  }
  if (r.method == "HEAD")
    return send_all(fd, "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(data.size()) +
                            "\r\nConnection: close\r\n\r\n"),
           void();
  reply(fd, 200, head, data);
}

}  // namespace rig
