// A stand-in for the language-model engine's server, speaking its interface: "-m", "--host",
// "--port", "-c", "-t" on the command line, the API key from LLAMA_API_KEY, GET /health (503
// while "loading", then 200), POST /v1/chat/completions (401 without the right bearer key,
// else the OpenAI chat completion shape).
//
// Scripted through its environment:
//   STANDIN_LOG       file: one JSON line per chat request {"body": ..., "auth": bool}
//   STANDIN_PIDFILE   file: its process id, written at start
//   STANDIN_LOADING   number of /health answers that are 503 first (default 2)
//   STANDIN_EXIT      exit at once with this code (a server that cannot start)
//   STANDIN_DIE_AFTER exit with code 3 when this many chat requests have been answered
//   STANDIN_HANG      chat requests are never answered
//   STANDIN_IMPOSTOR  the port is served by a forked child, not by this process
//   STANDIN_REPLIES   file of scripted replies separated by lines "---"; used in order,
//                     then every request gets the echo reply: each numbered line
//                     "N. text" of the user message answered "N. <STANDIN_PREFIX>text".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::string> load_replies() {
  std::vector<std::string> out;
  std::ifstream f(env("STANDIN_REPLIES"));
  if (!f) return out;
  std::string line, cur;
  bool any = false;
  while (std::getline(f, line)) {
    if (line == "---") {
      out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    if (any) cur += "\n";
    cur += line;
    any = true;
  }
  out.push_back(cur);
  return out;
}

void send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void reply(int fd, int status, const std::string& body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string echo_reply(const std::string& user) {
  std::string prefix = env("STANDIN_PREFIX", "T:");
  std::istringstream in(user);
  std::string line, out;
  while (std::getline(in, line)) {
    auto dot = line.find(". ");
    if (dot == std::string::npos) continue;
    if (!out.empty()) out += "\n";
    out += line.substr(0, dot) + ". " + prefix + line.substr(dot + 2);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  if (!env("STANDIN_PIDFILE").empty()) std::ofstream(env("STANDIN_PIDFILE")) << getpid();
  if (!env("STANDIN_EXIT").empty()) return std::atoi(env("STANDIN_EXIT").c_str());
  const std::string key = env("LLAMA_API_KEY");
  int loading = std::atoi(env("STANDIN_LOADING", "2").c_str());
  int die_after = env("STANDIN_DIE_AFTER").empty() ? -1 : std::atoi(env("STANDIN_DIE_AFTER").c_str());
  bool hang = !env("STANDIN_HANG").empty();
  auto replies = load_replies();
  std::size_t next_reply = 0;
  int answered = 0;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    std::cerr << "bind failed\n";
    return 1;
  }
  if (!env("STANDIN_IMPOSTOR").empty()) {
    if (::fork() != 0) {
      ::close(fd);
      for (;;) ::pause();
    }
  }
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::string buf;
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      ::close(c);
      continue;
    }
    std::string head = buf.substr(0, end), body = buf.substr(end + 4);
    std::size_t length = 0;
    std::string auth;
    {
      std::istringstream h(head);
      std::string line;
      while (std::getline(h, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "content-length") length = std::stoul(value);
        if (name == "authorization") auth = value;
      }
    }
    while (body.size() < length) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      body.append(tmp, static_cast<std::size_t>(n));
    }
    if (head.starts_with("GET /health")) {
      if (loading > 0) {
        --loading;
        reply(c, 503, R"({"error":{"code":503,"message":"Loading model"}})");
      } else {
        reply(c, 200, R"({"status":"ok"})");
      }
    } else if (head.starts_with("POST /v1/chat/completions")) {
      bool ok = !key.empty() && auth == "Bearer " + key;
      if (!env("STANDIN_LOG").empty()) {
        nlohmann::json entry = {{"auth", ok}, {"body", body}};
        std::ofstream(env("STANDIN_LOG"), std::ios::app) << entry.dump() << "\n";
      }
      if (!ok) {
        reply(c, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
      } else if (hang) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      } else {
        std::string content;
        if (next_reply < replies.size()) {
          content = replies[next_reply++];
        } else {
          auto req = nlohmann::json::parse(body, nullptr, false);
          std::string user;
          if (req.is_object() && req["messages"].is_array() && req["messages"].size() == 2)
            user = req["messages"][1].value("content", "");
          content = echo_reply(user);
        }
        nlohmann::json answer = {
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
            {"object", "chat.completion"}};
        reply(c, 200, answer.dump());
        ++answered;
      }
    } else {
      reply(c, 404, "{}");
    }
    ::close(c);
    if (die_after >= 0 && answered >= die_after) return 3;
  }
}
