// A scripted UPnP renderer control endpoint for tests: a real HTTP/1.1 server on a socket of
// its own that reads each SOAP POST whole, logs it and answers what the script says.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace casttest {

struct Call {
  std::string head;  // request line and headers
  std::string body;
  std::string action;  // from the SOAPACTION header, after '#'
};

// What to do with one call: the raw answer bytes, sent as they are (empty: close without
// answering; `hold_ms` > 0: wait that long first, then answer).
struct Reply {
  std::string raw;
  int hold_ms = 0;
};

inline std::string http_answer(int status, const std::string& reason, const std::string& body,
                               const std::string& type = "text/xml; charset=\"utf-8\"") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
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

class FakeRenderer {
 public:
  using Script = std::function<Reply(const Call&, int nth_of_action)>;

  explicit FakeRenderer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRenderer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ctl/AVTransport"; }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.action);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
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
    Call call{in.substr(0, head_end), in.substr(head_end + 4, want), {}};
    auto sa = call.head.find("SOAPACTION: \"");
    if (sa != std::string::npos) {
      auto hash = call.head.find('#', sa);
      auto q = call.head.find('"', hash);
      if (hash != std::string::npos && q != std::string::npos) call.action = call.head.substr(hash + 1, q - hash - 1);
    }
    int nth;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      nth = ++counts_[call.action];
    }
    Reply r = script_(call, nth);
    for (int waited = 0; waited < r.hold_ms && !stop_; waited += 20) ::usleep(20000);
    if (!r.raw.empty()) {
      std::size_t off = 0;
      while (off < r.raw.size()) {
        ssize_t n = ::send(c, r.raw.data() + off, r.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, int> counts_;
};

}  // namespace casttest
