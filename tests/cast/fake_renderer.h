// A scripted UPnP renderer for tests, speaking the real protocols on sockets of its own:
// HTTP/1.1 for SOAP control (each POST read whole, logged and answered as the script says,
// one thread per connection so a held answer does not block a status poll), the device
// description on GET, SSDP answers to M-SEARCH, and, when asked to, a real fetch of the media
// URL it was given (with a Range header, kept to a file for ffprobe, or stopping to read
// midway). Its sockets can live in another network namespace (the TV's), so it is a machine
// of its own on the test bed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace casttest {

// Runs `fn` on a thread that has entered the named network namespace ("": the caller's):
// sockets made there belong to that namespace for their whole life.
inline void in_netns(const std::string& ns, const std::function<void()>& fn) {
  if (ns.empty()) {
    fn();
    return;
  }
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

struct Call {
  std::string head;  // request line and headers
  std::string body;
  std::string action;  // from the SOAPACTION header, after '#'; empty for a GET
  std::string method;
  std::string target;
  // Set when the client had hung up by the time the answer was due (its time limit passed).
  bool abandoned = false;
};

// What to do with one call: the raw answer bytes, sent as they are (empty: close without
// answering; `hold_ms` > 0: wait that long first, then answer).
struct Reply {
  std::string raw;
  int hold_ms = 0;
};

inline std::string http_answer(int status, const std::string& reason, const std::string& body,
                               const std::string& type = "text/xml; charset=\"utf-8\"", const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

inline std::string soap_ok(const std::string& action, const std::string& inner = "") {
  return http_answer(200, "OK",
                     "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<s:Body><u:" +
                         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + inner +
                         "</u:" + action + "Response></s:Body></s:Envelope>");
}

inline std::string soap_fault(const std::string& code, const std::string& desc) {
  return http_answer(500, "Internal Server Error",
                     "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                     "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                     "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> " +
                         code + " </errorCode><errorDescription> " + desc +
                         " </errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// The text of the first <tag>…</tag> (exact tag) of a request body, unescaped once.
inline std::string arg_of(const std::string& body, const std::string& tag) {
  auto b = body.find("<" + tag + ">");
  if (b == std::string::npos) return "";
  b += tag.size() + 2;
  auto e = body.find("</" + tag + ">", b);
  if (e == std::string::npos) return "";
  std::string v = body.substr(b, e - b);
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    static const std::pair<const char*, char> ents[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool hit = false;
    for (auto [ent, ch] : ents)
      if (v.compare(i, std::strlen(ent), ent) == 0) {
        out += ch;
        i += std::strlen(ent);
        hit = true;
        break;
      }
    if (!hit) out += v[i++];
  }
  return out;
}

// A device description with AVTransport and RenderingControl at the given control paths.
inline std::string description(const std::string& name, const std::string& av = "/ctl/AVTransport",
                               const std::string& rc = "/ctl/RenderingControl", const std::string& extra = "") {
  std::string d =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion>" +
      extra + "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" + name +
      "</friendlyName><manufacturer>Bed</manufacturer><modelName>Fake TV</modelName><serviceList>";
  if (!av.empty())
    d += "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>" + av +
         "</controlURL></service>";
  if (!rc.empty())
    d += "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType><controlURL>" + rc +
         "</controlURL></service>";
  return d + "</serviceList></device></root>";
}

class FakeRenderer {
 public:
  using Script = std::function<Reply(const Call&, int nth_of_action)>;

  struct Options {
    std::string ip = "127.0.0.1";  // the address the HTTP server listens on
    std::string netns;             // the namespace its sockets live in ("": the caller's)
    bool ssdp = false;             // answer M-SEARCH on 239.255.255.250:1900
    // The SSDP answers sent for one M-SEARCH (empty: one standard answer pointing at
    // /description.xml); "{LOCATION}" is replaced by that URL.
    std::vector<std::string> ssdp_answers;
    // Fetch the media URL after Play: read it whole into `media_file` (or only 64 KiB and
    // then stop reading, holding the connection until the fake ends).
    bool fetch_media = false;
    bool stop_reading = false;
    std::string media_file;
  };

  explicit FakeRenderer(Script script) : FakeRenderer(std::move(script), Options{}) {}
  FakeRenderer(Script script, Options opt) : script_(std::move(script)), opt_(std::move(opt)) {
    in_netns(opt_.netns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, opt_.ip.c_str(), &sa.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::listen(fd_, 64);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
      if (opt_.ssdp) {
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in u{};
        u.sin_family = AF_INET;
        u.sin_port = htons(1900);
        ::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u);
        ip_mreq m{};
        ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        ::inet_pton(AF_INET, opt_.ip.c_str(), &m.imr_interface);
        ::setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        // Answers leave from the renderer's own address, as from a machine of its own.
        reply_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in r{};
        r.sin_family = AF_INET;
        ::inet_pton(AF_INET, opt_.ip.c_str(), &r.sin_addr);
        ::bind(reply_, reinterpret_cast<sockaddr*>(&r), sizeof r);
      }
    });
    thread_ = std::thread([this] { run(); });
    if (udp_ >= 0) ssdp_thread_ = std::thread([this] { run_ssdp(); });
  }
  ~FakeRenderer() {
    stop_ = true;
    thread_.join();
    if (ssdp_thread_.joinable()) ssdp_thread_.join();
    settle();
    ::close(fd_);
    if (udp_ >= 0) ::close(udp_);
    if (reply_ >= 0) ::close(reply_);
  }
  FakeRenderer(const FakeRenderer&) = delete;
  FakeRenderer& operator=(const FakeRenderer&) = delete;

  // Waits until every call so far has been answered (held answers included).
  void settle() {
    for (;;) {  // a worker may start a fetch while the others are joined
      std::vector<std::thread> workers;
      {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
      }
      if (workers.empty()) break;
      for (auto& w : workers) w.join();
    }
  }

  std::string base() const { return "http://" + opt_.ip + ":" + std::to_string(port_); }
  std::string url() const { return base() + "/ctl/AVTransport"; }
  std::string rendering_url() const { return base() + "/ctl/RenderingControl"; }
  std::string location() const { return base() + "/description.xml"; }
  std::uint16_t port() const { return port_; }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (!c.action.empty()) out.push_back(c.action);
    return out;
  }
  int count(const std::string& action) {
    int n = 0;
    for (auto& a : actions()) n += a == action;
    return n;
  }
  int searches() const { return searches_.load(); }
  // The media fetches so far: the answer head of each, and the bytes read.
  struct Fetch {
    std::string head;
    std::uint64_t bytes = 0;
    bool done = false;
  };
  std::vector<Fetch> fetches() {
    std::lock_guard lk(mu_);
    return fetches_;
  }

 private:
  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    workers_.emplace_back(std::move(fn));
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      spawn([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  void run_ssdp() {
    char buf[4096];
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string msg(buf, static_cast<std::size_t>(n));
      if (msg.rfind("M-SEARCH", 0) != 0) continue;
      ++searches_;
      std::vector<std::string> answers = opt_.ssdp_answers;
      if (answers.empty())
        answers.push_back(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: {LOCATION}\r\nSERVER: Linux UPnP/1.0 "
            "Bed/1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:bed::urn:schemas-upnp-org:device:"
            "MediaRenderer:1\r\n\r\n");
      for (auto a : answers) {
        for (auto at = a.find("{LOCATION}"); at != std::string::npos; at = a.find("{LOCATION}"))
          a.replace(at, 10, location());
        ::sendto(reply_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos, want = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string lower = in.substr(0, head_end);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = lower.find("content-length:");
        if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
      }
      if (in.size() >= head_end + 4 + want) break;
    }
    Call call{in.substr(0, head_end), in.substr(head_end + 4, want), {}, {}, {}, false};
    {
      auto sp1 = call.head.find(' ');
      auto sp2 = call.head.find(' ', sp1 + 1);
      call.method = call.head.substr(0, sp1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) call.target = call.head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    auto sa = call.head.find("SOAPACTION: \"");
    if (sa != std::string::npos) {
      auto hash = call.head.find('#', sa);
      auto q = call.head.find('"', hash);
      if (hash != std::string::npos && q != std::string::npos) call.action = call.head.substr(hash + 1, q - hash - 1);
    }
    int nth;
    std::size_t index;
    {
      std::lock_guard lk(mu_);
      index = calls_.size();
      calls_.push_back(call);
      nth = ++counts_[call.action];
      if (call.action == "SetAVTransportURI") uri_ = arg_of(call.body, "CurrentURI");
    }
    Reply r = script_(call, nth);
    for (int waited = 0; waited < r.hold_ms && !stop_; waited += 20) ::usleep(20000);
    if (r.hold_ms > 0) {
      // The client gave up when its end is closed by now.
      pollfd p{c, POLLIN, 0};
      char b;
      if (::poll(&p, 1, 0) > 0 && ::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        std::lock_guard lk(mu_);
        calls_[index].abandoned = true;
      }
    }
    if (!r.raw.empty()) {
      std::size_t off = 0;
      while (off < r.raw.size()) {
        ssize_t n = ::send(c, r.raw.data() + off, r.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (opt_.fetch_media && call.action == "Play" && r.raw.find(" 200 ") != std::string::npos) {
        std::string uri;
        {
          std::lock_guard lk(mu_);
          uri = uri_;
        }
        spawn([this, uri] { fetch(uri); });
      }
    }
  }

  // GET of the media URL from the renderer's own address, with a Range header as TVs send.
  void fetch(const std::string& uri) {
    // http://a.b.c.d:port/path
    auto host_at = uri.find("://");
    if (host_at == std::string::npos) return;
    auto path_at = uri.find('/', host_at + 3);
    std::string hostport = uri.substr(host_at + 3, path_at - host_at - 3);
    std::string path = path_at == std::string::npos ? "/" : uri.substr(path_at);
    auto colon = hostport.find(':');
    std::string host = hostport.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::stoi(hostport.substr(colon + 1));
    int s = -1;
    in_netns(opt_.netns, [&] { s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (s < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    std::size_t index;
    {
      std::lock_guard lk(mu_);
      index = fetches_.size();
      fetches_.push_back({});
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(s);
      return;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostport +
                      "\r\nRange: bytes=0-\r\nUser-Agent: BedTV/1\r\nConnection: close\r\n\r\n";
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::ofstream out;
    if (!opt_.media_file.empty()) out.open(opt_.media_file, std::ios::binary);
    std::string pending;
    bool in_body = false;
    char buf[65536];
    std::uint64_t body = 0;
    while (!stop_) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      if (!in_body) {
        pending.append(chunk);
        auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        {
          std::lock_guard lk(mu_);
          fetches_[index].head = pending.substr(0, end);
        }
        in_body = true;
        chunk = std::string_view(pending).substr(end + 4);
        if (out) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        body += chunk.size();
        pending.clear();
      } else {
        if (out) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        body += chunk.size();
      }
      {
        std::lock_guard lk(mu_);
        fetches_[index].bytes = body;
      }
      if (opt_.stop_reading && body >= 65536) {
        // A TV that stops reading: the connection stays open, unread, until the server hangs
        // up (seen without reading) or the fake ends.
        while (!stop_) {
          pollfd h{s, POLLRDHUP, 0};
          if (::poll(&h, 1, 50) > 0 && (h.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        break;
      }
    }
    out.close();
    {
      std::lock_guard lk(mu_);
      fetches_[index].done = true;
    }
    ::close(s);
  }

  Script script_;
  Options opt_;
  int fd_ = -1;
  int udp_ = -1;
  int reply_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::thread thread_, ssdp_thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, int> counts_;
  std::vector<std::thread> workers_;
  std::vector<Fetch> fetches_;
  std::string uri_;
};

// A renderer that behaves: Stop, SetAVTransportURI, Play, Pause, Seek and SetVolume succeed,
// GetTransportInfo reports PLAYING, GetPositionInfo a
// position of `rel` and GetVolume 21. GETs of the description answer `desc`.
inline Reply well_behaved(const Call& c, const std::string& desc = description("Fake TV"),
                          const std::string& rel = "0:00:10") {
  if (c.method == "GET") {
    if (c.target == "/description.xml") return {http_answer(200, "OK", desc)};
    return {http_answer(404, "Not Found", "<html>nope</html>", "text/html")};
  }
  if (c.action == "GetTransportInfo")
    return {soap_ok(c.action, "<CurrentTransportState>PLAYING</CurrentTransportState>")};
  if (c.action == "GetPositionInfo")
    return {soap_ok(c.action, "<Track>1</Track><TrackDuration>0:01:00</TrackDuration><RelTime>" + rel + "</RelTime>")};
  if (c.action == "GetVolume") return {soap_ok(c.action, "<CurrentVolume> 21 </CurrentVolume>")};
  return {soap_ok(c.action)};
}

}  // namespace casttest
