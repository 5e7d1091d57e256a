// The engine server of one language-model job: started on a free loopback port with a
// fresh key that only its environment carries, checked to own that port, asked for chat
// completions, and stopped when the job ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "llm/llm.h"
#include "net/net.h"
#include "platform/launch.h"
#include "platform/utf8.h"
#include "tools/tools.h"

namespace llm {
namespace {

// Upper bound, 4 MiB (4,194,304 bytes), on the reply body chat keeps; bytes past it are dropped
// and the body callback then asks to stop reading.
constexpr std::size_t kMaxChatAnswer = 4u << 20;

// The running server as cancel() sees it.
struct Running {
  // mu guards both fields: start_server sets them right after spawning, stop_server clears them
  // only when pid still names its own child, and cancel_running_server reads them.
  std::mutex mu;
  bool running = false;
  pid_t pid = 0;
};
Running g_running;

std::expected<std::uint16_t, std::string> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(platform::os_error_text(err));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// 16 random bytes become a 32-character lowercase hex key; getrandom may fill fewer bytes than
// asked or be interrupted, so the loop retries on EINTR and resumes at got.
std::expected<std::string, std::string> new_key() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char c : b) {
    key.push_back(hex[c >> 4]);
    key.push_back(hex[c & 15]);
  }
  return key;
}

// Directory part of a path: "bin/engine" gives "bin", a bare "engine" gives ".", and "/engine"
// gives "/" rather than an empty string.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

net::Url loopback_url(std::uint16_t port, std::string_view path) {
  return *net::parse_url("http://127.0.0.1:" + std::to_string(port) + std::string(path));
}

// The socket inodes a process holds open.
std::vector<std::uint64_t> socket_inodes(pid_t pid) {
  // Each entry of /proc/<pid>/fd is a link whose target reads "socket:[N]" for sockets; other
  // targets fail the sscanf, "." and ".." fail readlink, and an unreadable directory yields an
  // empty list.
  std::vector<std::uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) out.push_back(inode);
  }
  ::closedir(d);
  return out;
}

}  // namespace

void cancel_running_server() {
  // A negative id makes kill signal the whole process group whose id is the child's pid, not only
  // that one process.
  std::lock_guard lock(g_running.mu);
  // The group of a registered server is never reaped while running is set (stop_server
  // clears it first), so the id cannot belong to another process.
  if (g_running.running && g_running.pid > 0) ::kill(-g_running.pid, SIGKILL);
}

// Unknown core count (0) gives 4, one core gives 2, otherwise the cores up to 16: 8 gives 8, 32
// gives 16.
unsigned server_threads() {
  unsigned n = platform::available_cores();
  if (n == 0) return 4;
  if (n == 1) return 2;
  return std::min(n, 16u);
}

// Parses /proc/net/tcp text: lines with fewer than ten fields are skipped, and only state 0A
// (listen) is kept.
std::vector<ListenerRow> listener_rows(std::string_view table) {
  std::vector<ListenerRow> rows;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // LISTEN
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    ListenerRow r;
    // The kernel prints the address in network byte order as one hex word.
    std::uint32_t raw = static_cast<std::uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    r.address = ntohl(raw);
    r.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    r.inode = std::stoull(inode);
    rows.push_back(r);
  }
  return rows;
}

bool port_owned_by(std::uint16_t port, pid_t pid) {
  std::ifstream f("/proc/net/tcp");
  if (!f) return false;
  std::string table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rows = listener_rows(table);
  const ListenerRow* row = nullptr;
  for (const auto& r : rows)
    if (r.port == port && r.address == INADDR_LOOPBACK) {
      row = &r;
      break;
    }
  if (!row)
    for (const auto& r : rows)
      if (r.port == port && r.address == INADDR_ANY) {
        row = &r;
        break;
      }
  if (!row) return false;
  for (auto inode : socket_inodes(pid))
    if (inode == row->inode) return true;
  return false;
}

// Order matters: port, key, spawn with the key only in the environment, registration so a cancel
// can kill a loading engine, /health polled every 400 ms for up to 240 s, then the port ownership
// check.
std::expected<LlmServer, std::string> start_server(const std::string& program, const std::string& model,
                                                   unsigned threads) {
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  auto key = new_key();
  if (!key) return std::unexpected(key.error());
  std::string cwd = folder_of(program);
  auto cmd = platform::make_command(program, {"-m", asr::relative_path(cwd, model), "--host", "127.0.0.1", "--port",
                                              std::to_string(*port), "-c", "8192", "-t", std::to_string(threads)});
  platform::env_set(cmd, "LLAMA_API_KEY", *key);
  tools::clear_proxy_env(cmd);
  cmd.cwd = cwd;
  cmd.in = platform::Stdio::Null;
  cmd.out = platform::Stdio::Null;
  cmd.err = platform::Stdio::Null;
  auto child = tools::spawn(cmd);
  if (!child) return std::unexpected(child.error());

  LlmServer s;
  s.child = std::move(*child);
  s.port = *port;
  s.key = std::move(*key);
  {
    // Registered before the health wait so cancel_running_server can kill an engine that is still
    // loading.
    std::lock_guard lock(g_running.mu);
    g_running.running = true;
    g_running.pid = s.child.pid;
  }
  // Every failure after the spawn goes through stop_server, which kills the engine, drops the
  // registration and wipes the key.
  auto fail = [&](std::string text) -> std::expected<LlmServer, std::string> {
    stop_server(s);
    return std::unexpected(std::move(text));
  };
  auto started = std::chrono::steady_clock::now();
  net::Agent agent;
  agent.total_timeout = std::chrono::seconds(3);
  agent.connect_timeout = std::chrono::seconds(3);
  agent.read_timeout = std::chrono::seconds(3);
  for (;;) {
    if (is_cancelled()) return fail("cancelled");
    auto ended = platform::try_wait(s.child);
    if (!ended) return fail(ended.error());
    if (*ended) return fail("engine exit " + std::to_string(**ended));
    net::Request req;
    req.url = loopback_url(s.port, "/health");
    // The head callback returns false so no body is taken; only the status matters, and any status
    // from 1 to 399 counts as ready.
    auto head = net::perform(agent, req, [](const net::ResponseHead&) { return false; });
    if (head && head->status > 0 && head->status < 400) break;
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(240)) return fail("engine start timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  // A healthy answer could come from another process that took the port after free_port closed it,
  // so the listener must be a socket the child holds.
  if (!port_owned_by(s.port, s.child.pid)) return fail("engine port taken");
  return s;
}

void stop_server(LlmServer& s) {
  {
    std::lock_guard lock(g_running.mu);
    // Cleared before the kill so cancel_running_server never signals a pid about to be reaped;
    // another server's registration is left alone.
    if (g_running.pid == s.child.pid) {
      g_running.running = false;
      g_running.pid = 0;
    }
  }
  if (s.child.pid > 0) (void)platform::kill_tree(s.child);
  std::fill(s.key.begin(), s.key.end(), '\0');
  s.key.clear();
}

// Returns choices[0].message.content of one non-streamed completion; transport failures, status
// 400 or above, invalid UTF-8 and unparsable JSON are errors, while JSON of any other shape yields
// an empty string.
std::expected<std::string, std::string> chat(const LlmServer& s, std::string_view system, std::string_view user,
                                             std::uint32_t max_tokens) {
  // nlohmann's json keeps object keys sorted: the body goes out in sorted order.
  shell::json body = {{"max_tokens", max_tokens},
                      {"messages", shell::json::array({{{"content", system}, {"role", "system"}},
                                                       {{"content", user}, {"role", "user"}}})},
                      {"repeat_penalty", 1.12},
                      {"stream", false},
                      {"temperature", 0.2},
                      {"top_p", 0.9}};
  net::Request req;
  req.method = "POST";
  req.url = loopback_url(s.port, "/v1/chat/completions");
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Authorization", "Bearer " + s.key});
  // Compact output without ASCII escaping; invalid UTF-8 in the prompts is replaced rather than
  // making dump throw.
  req.body = body.dump(-1, ' ', false, shell::json::error_handler_t::replace);
  net::Agent agent;
  agent.total_timeout = std::chrono::seconds(600);
  agent.read_timeout = std::chrono::seconds(600);
  std::string answer;
  long status = 0;
  auto head = net::perform(
      agent, req,
      [&](const net::ResponseHead& h) {
        status = h.status;
        return h.status < 400;
      },
      [&](std::string_view bytes) {
        // answer never grows past the cap, so room cannot underflow; once full, returning false
        // ends the read.
        std::size_t room = kMaxChatAnswer - answer.size();
        answer.append(bytes.substr(0, room));
        return answer.size() < kMaxChatAnswer;
      });
  if (!head) return std::unexpected(head.error());
  if (status >= 400) return std::unexpected("HTTP " + std::to_string(status));
  if (!platform::utf8::valid(answer)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  shell::json parsed;
  try {
    parsed = shell::json::parse(answer);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed.is_object()) return std::string();
  auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty()) return std::string();
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::string();
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::string();
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::string();
  return content->get<std::string>();
}

}  // namespace llm
