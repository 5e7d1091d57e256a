// The loopback media server: request rules, direct delivery, live conversion, read-ahead.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "guardproxy/guardproxy.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "server/server.h"
#include "tools/tools.h"

namespace server {

// Each spawn_read_ahead bumps the generation, and a read-ahead thread stops as soon as it sees a
// value other than its own, so only the newest one keeps reading. The running count caps the
// number of such threads.
std::atomic<std::uint64_t> READ_AHEAD_GENERATION{0};
std::atomic<int> READ_AHEAD_RUNNING{0};

namespace {

// Counts ffmpeg relays in progress, as reported by live_conversions.
std::atomic<int> g_conversions{0};
std::atomic<std::uint64_t> g_read_ahead_bytes{0};

bool host_allowed(const http::Request& req) {
  auto host = req.header("Host");
  return host && host->size() >= 10 && host->compare(0, 10, "127.0.0.1:") == 0;
}

std::optional<std::uint64_t> mem_available() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  // Each line reads as a key and a number, and getline drops the rest of the line (the unit). The
  // kB value is turned into bytes. A missing line or unreadable file gives nullopt.
  while (f >> key >> kb) {
    std::getline(f, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

void read_ahead(std::string path, std::uint64_t start, std::uint64_t end, std::uint64_t budget,
                std::uint64_t generation) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (const int fd = file.fd; fd >= 0) {
    // Reads at most the smaller of the span and the budget. For example, start 100 MiB, end 1 GiB
    // and budget 512 MiB give 512 MiB. If end is below start the limit is 0, so one step is read
    // and the loop stops.
    std::uint64_t limit = std::min(end < start ? 0 : end - start, budget);
    std::vector<char> buf(kReadAheadStep);
    std::uint64_t total = 0;
    auto off = static_cast<off_t>(start);
    while (READ_AHEAD_GENERATION.load() == generation) {
      // The data are read into a scratch buffer and discarded; only the act of reading matters.
      // EOF or an error ends the loop.
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      off += n;
      g_read_ahead_bytes.fetch_add(static_cast<std::uint64_t>(n));
      // Pauses between steps so the read-ahead does not compete flat out with the reads that serve
      // the player.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      total += static_cast<std::uint64_t>(n);
      if (total >= limit) break;
    }
  }
  // Runs even when the open failed, balancing the increment made in spawn_read_ahead.
  READ_AHEAD_RUNNING.fetch_sub(1);
}

void serve_direct(http::Conn& conn, const http::Request& req, const StreamEntry& e, const std::string& acao) {
  platform::UniqueFd file(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.fd;
  if (fd < 0) {
    http::send_empty(conn, 404, {});
    return;
  }
  struct stat st {};
  // If fstat fails or reports no positive size, the size is treated as 0.
  std::uint64_t size = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  int status = 200;
  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  if (auto range = req.header("Range")) {
    auto r = parse_range(*range, size);
    if (!r) {
      http::send_empty(conn, 416,
                       {{"Content-Range", "bytes */" + std::to_string(size)}, {"Access-Control-Allow-Origin", acao}});
      return;
    }
    status = 206;
    first = r->first;
    last = r->second;
  } else if (size == 0) {
    http::send_empty(conn, 200, {{"Access-Control-Allow-Origin", acao}});
    return;
  }
  // Read-ahead starts at the first byte being served and runs to the end of the file.
  if (e.boost) spawn_read_ahead(e.path, first, size);
  http::Fields f = {{"Content-Type", mime_for_path(e.path)},
                    {"Accept-Ranges", "bytes"},
                    {"Cache-Control", "no-store"},
                    {"Access-Control-Allow-Origin", acao}};
  if (status == 206)
    f.emplace_back("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  // For a whole-file 200, first is 0 and last is size-1, so len is size. For "bytes=100-199" it is
  // 100, under the head "bytes 100-199/1000".
  std::uint64_t len = last - first + 1;
  // The file is sent only if the head was written.
  if (http::send_head(conn, status, f, len)) http::send_file(conn, fd, first, len);
}

// Relays the child's standard output as chunks until it ends or the player leaves.
void relay(http::Conn& conn, tools::Child& child) {
  std::vector<char> buf(256 * 1024);
  // The socket is watched only for hang-up. Request bytes a client sends meanwhile do not wake the
  // loop, while POLLHUP and POLLERR are reported regardless.
  pollfd p[2] = {{child.out.fd, POLLIN, 0}, {conn.fd, POLLRDHUP, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      conn.failed = true;
      return;
    }
    // Hang-up is checked before reading, so a departed player ends the relay even while output is
    // pending.
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      conn.failed = true;
      return;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(child.out.fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error closes the body with the last chunk.
      if (n <= 0) {
        http::end_chunks(conn);
        return;
      }
      // A failed chunk write ends the relay without a last chunk, since the connection is already
      // marked failed.
      if (!http::send_chunk(conn, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    }
  }
}

void serve_conversion(http::Conn& conn, const StreamEntry& e, const std::string& acao, const Options& options) {
  // Capabilities from the options override the ones derived from the entry.
  ConvertCaps caps = options.caps ? *options.caps : caps_for(e);
  OutputArgs built = ffmpeg_args(e, caps);
  http::Fields f = {
      {"Content-Type", built.content_type}, {"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", acao}};
  if (conn.head_only) {
    // HEAD is answered with a head without a length and no ffmpeg is started.
    http::send_head(conn, 200, f, std::nullopt);
    return;
  }
  tools::Command cmd = platform::make_command(options.ffmpeg.empty() ? tools::tool_path("ffmpeg") : options.ffmpeg,
                                              std::move(built.args));
  cmd.in = tools::Stdio::Null;
  cmd.out = tools::Stdio::Pipe;
  cmd.err = tools::Stdio::Null;
  switch (proxy_env_for(e)) {
    case ProxyEnv::guard: {
      std::optional<net::ProxyEndpoint> info;
      // Without a guard proxy endpoint, use_guard_proxy is given nullopt.
      if (auto g = guardproxy::get()) info = *g;
      tools::use_guard_proxy(cmd, info);
      break;
    }
    case ProxyEnv::clear:
      tools::clear_proxy_env(cmd);
      break;
    case ProxyEnv::leave:
      break;
  }
  auto child = tools::spawn(cmd);
  if (!child) {
    http::send_empty(conn, 500, {{"Access-Control-Allow-Origin", acao}});
    return;
  }
  tools::assign_job(*child);
  g_conversions.fetch_add(1);
  if (http::send_head(conn, 200, f, std::nullopt)) relay(conn, *child);
  // The read end is closed before the tree is killed, so a child still writing gets EPIPE instead
  // of blocking.
  child->out.reset();
  (void)tools::kill_tree(*child);
  // The counter is raised and lowered around the child's lifetime, covering both normal ends and
  // failed relays.
  g_conversions.fetch_sub(1);
}

}  // namespace

std::uint64_t read_ahead_budget_from(std::optional<std::uint64_t> avail) {
  // One eighth of available memory, bounded to 256 MiB to 2 GiB. For example, 8 GiB gives 1 GiB, 1
  // GiB gives 256 MiB and 32 GiB gives 2 GiB. Unknown memory gives 512 MiB.
  if (!avail) return 512ull << 20;
  return std::clamp<std::uint64_t>(*avail / 8, 256ull << 20, 2ull << 30);
}

std::uint64_t read_ahead_budget() { return read_ahead_budget_from(mem_available()); }

void spawn_read_ahead(const std::string& path, std::uint64_t start, std::uint64_t end) {
  // The generation is bumped before the cap check, so older read-aheads stop even when no new one
  // is started.
  std::uint64_t generation = READ_AHEAD_GENERATION.fetch_add(1) + 1;
  // fetch_add returns the previous count, so three threads already running means this one is
  // refused and the increment is undone.
  if (READ_AHEAD_RUNNING.fetch_add(1) >= 3) {
    READ_AHEAD_RUNNING.fetch_sub(1);
    return;
  }
  auto budget = read_ahead_budget();
  if (!platform::spawn_detached(
          "read-ahead", [path, start, end, budget, generation] { read_ahead(path, start, end, budget, generation); }))
    READ_AHEAD_RUNNING.fetch_sub(1);
}

std::uint64_t read_ahead_bytes() { return g_read_ahead_bytes.load(); }

std::string allow_origin_for(std::optional<std::string_view> origin) {
  if (origin)
    for (auto o : kOrigins)
      if (*origin == o) return std::string(o);
  return std::string(kOrigins[0]);
}

int live_conversions() { return g_conversions.load(); }

void handle_request(http::Conn& conn, const http::Request& req, const std::shared_ptr<StreamMap>& map,
                    const Options& options) {
  if (!host_allowed(req)) {
    http::send_empty(conn, 403, {});
    return;
  }
  auto origin = req.header("Origin");
  std::string acao = allow_origin_for(origin ? std::optional<std::string_view>(*origin) : std::nullopt);
  std::string_view target = req.target;
  std::string_view token;
  if (target.starts_with("/m/"))
    token =
        target.substr(3, target.find('?') == std::string_view::npos ? std::string_view::npos : target.find('?') - 3);
  std::optional<StreamEntry> e;
  if (!token.empty()) e = lookup(*map, token);
  if (!e) {
    http::send_empty(conn, 404, {{"Access-Control-Allow-Origin", acao}});
    return;
  }
  if (e->mode == "direct") serve_direct(conn, req, *e, acao);
  else serve_conversion(conn, *e, acao, options);
}

Result<std::shared_ptr<Server>> start(Options options) {
  auto server = std::make_shared<Server>();
  // The options are copied into a shared const object owned by the handler lambda, so they outlive
  // this call for as long as the listener runs.
  auto opts = std::make_shared<const Options>(options);
  auto map = server->map;
  auto l = http::listen(
      options.bind, [map, opts](http::Conn& c, const http::Request& r) { handle_request(c, r, map, *opts); },
      options.limits);
  if (!l) return std::unexpected("bind loopback: " + l.error());
  server->port = l->port;
  // Holding the listener in the server keeps it accepting for the server's lifetime.
  server->listener = l->listener;
  return server;
}

}  // namespace server
