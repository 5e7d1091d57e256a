// Helpers of the media-server tests: libcurl requests, raw sockets, lavfi fixtures,
// ffprobe of received bytes, and the ffmpeg children of this process.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace srvtest {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string h(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// Write callback for libcurl, whose user pointer is a pair of the Reply and a byte limit.
// Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR. Each chunk is
// appended before the check, so the body can pass the limit. For example, with stop_after 1000 and
// a first chunk of 16384 bytes, the body keeps all 16384 bytes and the transfer ends.
inline size_t on_body(char* p, size_t s, size_t n, void* u) {
  auto* r = static_cast<std::pair<Reply*, size_t>*>(u);
  r->first->body.append(p, s * n);
  if (r->second && r->first->body.size() >= r->second) return 0;  // stop early
  return s * n;
}
// Header callback, called once per received header line, status line included. Names are
// lower-cased and values lose leading spaces and trailing CR, LF and spaces. A repeated name keeps
// only its last value.
inline size_t on_header(char* p, size_t s, size_t n, void* u) {
  auto* r = static_cast<Reply*>(u);
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    r->headers[k] = v;
  } else if (line.starts_with("HTTP/")) {
    r->headers.clear();
  }
  return s * n;
}

// One request for fetch: extra headers as whole "Name: value" lines, any method name, an optional
// early stop and a whole-transfer timeout in seconds.
struct Req {
  std::string url;
  std::vector<std::string> headers;
  std::string method = "GET";
  size_t stop_after = 0;  // stop reading after this many body bytes (0: read all)
  long timeout_s = 120;
};

// Runs one blocking transfer on its own easy handle and frees the handle and the header list
// before returning. A failed transfer still returns a Reply, with a non-OK code and whatever
// status and bytes arrived.
inline Reply fetch(const Req& q) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, q.url.c_str());
  // An empty proxy string turns off proxy use, including proxies named in the environment, so
  // requests reach the local server directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, as needed when several threads run
  // transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, q.timeout_s);
  // HEAD goes through NOBODY rather than a custom method, so libcurl does not wait for a body that
  // never comes.
  if (q.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (q.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, q.method.c_str());
  curl_slist* hl = nullptr;
  for (const auto& h : q.headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // The callback context lives on this stack frame, which outlasts curl_easy_perform, the only
  // call that uses it.
  std::pair<Reply*, size_t> ctx{&r, q.stop_after};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  r.code = curl_easy_perform(c);
  // The status stays 0 when no response line was received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}
inline Reply get(const std::string& url, std::vector<std::string> headers = {}) {
  return fetch(Req{url, std::move(headers)});
}

// A plain TCP connection to 127.0.0.1:port.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed and -1 is returned; on success the caller owns and must close
  // the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; the
// result is ignored.
inline void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
// Everything until the peer closes or `timeout_ms` passes without a byte.
inline std::string read_all(int fd, int timeout_ms = 5000) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) or a poll error ends the read. The limit applies to each wait, so a peer that
    // keeps sending can make the total time exceed timeout_ms.
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Returns std::system's wait status, not a plain exit code; only zero means success.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string fixture_dir() {
  std::string d = std::string(OVS_BINARY_DIR) + "/server-fixtures";
  sh("mkdir -p '" + d + "'");
  return d;
}

// Makes a media file with ffmpeg's lavfi sources once per build folder.
inline std::string make_fixture(const std::string& name, const std::string& ffmpeg_args) {
  std::string path = fixture_dir() + "/" + name;
  // An existing readable file is reused, so each fixture is built once per build folder. A failed
  // build never leaves the final name behind.
  if (::access(path.c_str(), R_OK) == 0) return path;
  // The temporary name includes the pid so concurrent test processes do not write the same file.
  // The mv makes the final name appear only once ffmpeg has succeeded.
  std::string tmp = fixture_dir() + "/tmp-" + std::to_string(::getpid()) + "-" + name;
  int rc = sh("ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpeg_args + " '" + tmp + "' && mv '" + tmp +
              "' '" + path + "'");
  // An empty path tells the caller that ffmpeg failed.
  if (rc != 0) return {};
  return path;
}

// H.264 + AAC, 320x240, 25 fps, `secs` seconds.
inline std::string video_fixture(int secs = 3) {
  // The file name carries the length, for example "v3.mp4" for secs 3. A GOP of 25 at 25 fps puts
  // a keyframe every second.
  return make_fixture("v" + std::to_string(secs) + ".mp4",
                      "-f lavfi -i testsrc2=size=320x240:rate=25:duration=" + std::to_string(secs) +
                          " -f lavfi -i sine=frequency=440:duration=" + std::to_string(secs) +
                          " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest");
}
// HEVC 10-bit with PQ transfer (HDR10 signalling), 640x360, 2 s.
inline std::string hdr_fixture() {
  return make_fixture("hdr10-360.mkv",
                      "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -f lavfi -i sine=duration=2 "
                      "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le "
                      "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:a aac -shortest");
}
// Two audio tracks (440 Hz mono and 880 Hz stereo), no video.
inline std::string two_audio_fixture() {
  return make_fixture("two-audio.mka",
                      "-f lavfi -i sine=frequency=440:duration=2 -f lavfi -i sine=frequency=880:duration=2 "
                      "-filter_complex [1]aformat=channel_layouts=stereo[s] -map 0 -map [s] -c:a flac");
}

// ffprobe's streams of some bytes.
inline nlohmann::json probe_bytes(const std::string& bytes, const std::string& name) {
  // The pid in the name keeps concurrent processes from overwriting each other's received bytes.
  std::string path = fixture_dir() + "/recv-" + std::to_string(::getpid()) + "-" + name;
  {
    // The inner scope closes the stream, so the bytes are flushed before ffprobe reads the file.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string out_path = path + ".json";
  sh("ffprobe -v error -print_format json -show_format -show_streams '" + path + "' > '" + out_path + "' 2>/dev/null");
  std::string text = slurp(out_path);
  ::unlink(path.c_str());
  ::unlink(out_path.c_str());
  // When ffprobe fails, the output is empty or invalid and parsing throws; the empty object that
  // results has no "streams", so stream_of answers nullopt.
  try {
    return nlohmann::json::parse(text);
  } catch (...) {
    return nlohmann::json::object();
  }
}
// Returns the first stream whose codec_type equals type, such as "video" or "audio".
inline std::optional<nlohmann::json> stream_of(const nlohmann::json& probe, const std::string& type) {
  if (!probe.contains("streams")) return std::nullopt;
  for (const auto& s : probe["streams"])
    if (s.value("codec_type", "") == type) return s;
  return std::nullopt;
}

// ffmpeg processes whose parent is this process (with the subreaper, orphans count too).
inline std::vector<int> ffmpeg_children() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  int me = ::getpid();
  // Every numeric entry of /proc is a process; names like "self" parse to 0 and are skipped.
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits between the first '(' and the last ')'. The last ')' is used because
    // the name itself may contain ')' or spaces.
    auto l = stat.find('('), r = stat.rfind(')');
    if (l == std::string::npos || r == std::string::npos) continue;
    std::string comm = stat.substr(l + 1, r - l - 1);
    int ppid = 0;
    char st = 0;
    // After the name come the one-letter state and then the parent pid.
    std::sscanf(stat.c_str() + r + 1, " %c %d", &st, &ppid);
    if (ppid == me && comm.find("ffmpeg") != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}
// Waits (up to `ms`) until no ffmpeg child is left; answers how many are left.
inline size_t wait_no_ffmpeg(int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto n = ffmpeg_children().size();
    // Returns the count seen at the deadline, so 0 means every ffmpeg child is gone.
    if (n == 0 || std::chrono::steady_clock::now() > end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  return -1;
}
inline int fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // The descriptor that opendir holds is counted too, so results are comparable only between calls
  // of this same function.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Returns true as soon as f() holds and polls every 10 ms. After the deadline it returns false
// without a final call to f.
template <class F>
bool eventually(F f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace srvtest
