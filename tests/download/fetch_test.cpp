// Plain downloads end to end: the real guarded agent against scripted HTTP servers on
// "public" addresses inside a private network namespace (tests/guardproxy/rig.h).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../guardproxy/rig.h"
#include "download/download.h"
#include "lib/lib.h"

namespace {

using shell::ordered_json;

// A fresh temporary folder per test, made with mkdtemp; the process aborts if it cannot be
// created.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/ovs-dl-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  // The destructor first unmounts the small/ mount that some tests create, then removes the tree,
  // both through the shell, so a leftover mount cannot block removal.
  ~TempDir() { std::system(("umount -q '" + path + "/small' 2>/dev/null; rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// lstat does not follow links, so a link counts as existing even when its target does not.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Names are sorted so tests can compare whole listings with a fixed vector.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes depend on both i and i/251, so equal-length blocks at different offsets differ and a
// misplaced chunk shows up as a content mismatch.
std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The application handle of a test: the Downloads state and every event sent.
struct Host {
  // A real app holding a Downloads state; the constructor replaces the core's emit so every event
  // is parsed and recorded under mu.
  shell::App app;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ordered_json>> events;

  Host() {
    app.manage(std::make_shared<download::Downloads>());
    // The callback may run on download threads; the lock guards events, and notify_all wakes any
    // waiter in finish or wait_running.
    app.core()->emit = [this](std::string_view name, const std::string& text) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), ordered_json::parse(text));
      cv.notify_all();
    };
  }

  // A download counts as running while its id is still in the Downloads map, read under that
  // state's own mutex.
  bool running(const std::string& id) {
    auto& d = app.state<download::Downloads>();
    std::lock_guard lk(d.mu);
    return d.map.count(id) != 0;
  }

  // Every event of one download, once it has ended and left the Downloads map.
  std::vector<ordered_json> finish(const std::string& id) {
    {
      std::unique_lock lk(mu);
      // Waits up to 90 seconds for a non-running report; on timeout it carries on, so the checks
      // that follow fail instead of hanging.
      cv.wait_for(lk, std::chrono::seconds(90), [&] {
        for (auto& [n, p] : events)
          if (p["id"] == id && p["state"] != "running") return true;
        return false;
      });
    }
    // The final event can arrive before the download leaves the map, so this polls up to 60
    // seconds (6000 × 10 ms) until running() turns false.
    for (int i = 0; i < 6000 && running(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return of(id);
  }

  // Collects this id's events in the order they were emitted.
  std::vector<ordered_json> of(const std::string& id) {
    std::lock_guard lk(mu);
    std::vector<ordered_json> out;
    for (auto& [n, p] : events)
      if (p["id"] == id) {
        // Every event carrying this id must be a download-progress event.
        EXPECT_EQ(n, "download-progress");
        out.push_back(p);
      }
    return out;
  }

  // Waits for the first "running" report of a download.
  bool wait_running(const std::string& id) {
    std::unique_lock lk(mu);
    // Returns false if no running report arrives within 60 seconds.
    return cv.wait_for(lk, std::chrono::seconds(60), [&] {
      for (auto& [n, p] : events)
        if (p["id"] == id && p["state"] == "running") return true;
      return false;
    });
  }
};

// The last event, after checking the whole sequence: "running" reports, then exactly one
// final report, all with the same key order and file name.
ordered_json final_event(const std::vector<ordered_json>& evs, const std::string& name) {
  EXPECT_FALSE(evs.empty());
  if (evs.empty()) return {};
  // Tracks done across running reports to check that progress never goes backwards.
  std::uint64_t last_done = 0;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    const auto& e = evs[i];
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Keys must come in this exact order, which ordered_json keeps from the emitted text.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "done", "total", "state", "error", "path"}));
    bool last = i + 1 == evs.size();
    // Only the last event may be non-running, and every earlier one must be running.
    EXPECT_EQ(e["state"] == "running", !last) << e.dump();
    if (!last) {
      EXPECT_EQ(e["path"], name);
      EXPECT_TRUE(e["error"].is_null());
      EXPECT_GE(e["done"].get<std::uint64_t>(), last_done);
      last_done = e["done"].get<std::uint64_t>();
    }
  }
  return evs.back();
}

// The scripted server: probes (GET with "Range: bytes=0-0") and fetches by path.
struct Site {
  using Handler = std::function<void(const rig::SeenRequest&, int fd)>;
  std::mutex mu;
  std::map<std::string, Handler> routes;
  std::atomic<bool> stopping{false};
  std::unique_ptr<rig::Server> server;

  explicit Site(const std::string& ip = "203.0.113.10") {
    server = std::make_unique<rig::Server>(ip, [this](const rig::SeenRequest& r, int fd) {
      Handler h;
      {
        std::lock_guard lk(mu);
        // Routes match on the path without its query, so a redirect to /ok.mp4?X-Amz-Signature=1
        // still reaches /ok.mp4; unknown paths get 404.
        auto it = routes.find(r.target.substr(0, r.target.find('?')));
        if (it != routes.end()) h = it->second;
      }
      if (!h) return rig::reply(fd, 404, "", "");
      // The handler runs outside the lock, so a slow handler does not block route() or other
      // requests.
      h(r, fd);
    });
  }
  ~Site() {
    // stopping is raised before the server is destroyed, so trickling and stalling handlers leave
    // their loops and the server can shut down.
    stopping = true;
    server.reset();
  }
  void route(const std::string& path, Handler h) {
    std::lock_guard lk(mu);
    routes[path] = std::move(h);
  }
  std::string url(const std::string& path) const { return server->url() + path; }

  // A file: probes get one byte, fetches the whole body with its length.
  void file(const std::string& path, std::string body, std::string type = "video/mp4") {
    route(path, [body = std::move(body), type](const rig::SeenRequest& r, int fd) {
      // A ranged probe gets 206 with the first byte only; a plain fetch gets 200 with the whole
      // body.
      if (r.has("Range")) return rig::reply(fd, 206, "Content-Type: " + type + "\r\n", body.substr(0, 1));
      rig::reply(fd, 200, "Content-Type: " + type + "\r\n", body);
    });
  }
  // A body sent slowly in pieces until the client goes away or the test ends.
  void trickle(const std::string& path, std::size_t piece, int pause_ms, std::size_t total) {
    route(path, [this, piece, pause_ms, total](const rig::SeenRequest& r, int fd) {
      if (r.has("Range")) return rig::reply(fd, 206, "", "x");
      // The headers promise the full total, which is then sent piece by piece with pauses; a
      // failed send means the client has hung up.
      if (!rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) return;
      std::string chunk(piece, 'z');
      std::size_t sent = 0;
      // The loop also stops on stopping, so a 1 GiB trickle does not hold up the Site destructor.
      while (sent < total && !stopping) {
        std::size_t n = std::min(piece, total - sent);
        if (!rig::send_all(fd, std::string_view(chunk).substr(0, n))) return;
        sent += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
    });
  }
};

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { RIG_REQUIRE_NAMESPACE(); }
  Host host;
  TempDir dir;
  // Each test starts from the default settings and may change fields before starting, as the stall
  // test does with read_seconds.
  download::Settings settings = download::default_settings();

  std::expected<std::string, std::string> start(const std::string& url, const std::string& name,
                                                const std::string& folder = "") {
    // An empty folder argument means the test's own temporary folder.
    return download::start_blocking(host.app, url, name, folder.empty() ? dir.path : folder, settings);
  }
};

TEST_F(Downloads, SavesTheFileWithProgressAndTheOriginMark) {
  Site site;
  ASSERT_TRUE(site.server->ok());
  // 3 MiB plus 17 bytes, so the size is not a whole number of MiB and the final partial piece has
  // to be written too.
  std::string body = payload(3 * 1024 * 1024 + 17);
  site.file("/media/clip.mp4", body);
  // The requested name, space included, is used unchanged for the saved file.
  auto id = start(site.url("/media/clip.mp4"), "My Clip.mp4");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("dl"));
  auto evs = host.finish(*id);
  auto last = final_event(evs, "My Clip.mp4");
  EXPECT_EQ(last["state"], "done") << last.dump();
  EXPECT_EQ(last["done"], body.size());
  EXPECT_EQ(last["total"], body.size());
  EXPECT_EQ(last["path"], "My Clip.mp4");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(read_file(dir / "My Clip.mp4"), body);
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"My Clip.mp4"});
  EXPECT_FALSE(host.running(*id));

  char mark[256] = {};
  // The origin mark is an extended attribute holding only the site's root URL, not the full media
  // path.
  ssize_t n = ::getxattr((dir / "My Clip.mp4").c_str(), "user.xdg.origin.url", mark, sizeof mark - 1);
  ASSERT_GE(n, 0) << "no origin mark: " << std::strerror(errno);
  EXPECT_EQ(std::string(mark, static_cast<std::size_t>(n)), "http://203.0.113.10/");

  // The fetch carried the product's agent and no Range.
  auto reqs = site.server->requests();
  ASSERT_FALSE(reqs.empty());
  // The last request is the fetch; the ranged probe came before it.
  EXPECT_EQ(reqs.back().header("User-Agent"), "Orvellascope/1 (+https://orvellascope.app)");
  EXPECT_FALSE(reqs.back().has("Range"));

  // Ids are distinct and increasing.
  site.file("/media/b.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n", "application/x-subrip");
  auto id2 = start(site.url("/media/b.srt"), "b.srt");
  ASSERT_TRUE(id2);
  // Ids are dl followed by a number, and the number of a later start must be larger.
  EXPECT_GT(std::stoull(id2->substr(2)), std::stoull(id->substr(2)));
  EXPECT_EQ(final_event(host.finish(*id2), "b.srt")["state"], "done");
}

TEST_F(Downloads, ServerAnswersThatEndInAnError) {
  Site site;
  std::string body = payload(100000);
  struct Case {
    std::string path;
    rig::Server::Handler handler;
    std::string error;  // prefix
    std::uint64_t total;
  } cases[] = {
      {"/missing.mp4", [](const rig::SeenRequest& r, int fd) { rig::reply(fd, r.has("Range") ? 206 : 404, "", "x"); },
       "HTTP 404", 0},
      {"/page.mp4",
       [](const rig::SeenRequest&, int fd) {
         rig::reply(fd, 200, "Content-Type: Text/HTML; charset=utf-8\r\n", "<html>");
       },
       "not-media", 0},
      {"/api.mp4",
       [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "Content-Type: application/json\r\n", "{}"); },
       "not-media", 0},
      {"/moved.mp4",  // a redirect only when fetched (the probe saw a file)
       [](const rig::SeenRequest& r, int fd) {
         if (r.has("Range")) return rig::reply(fd, 206, "", "x");
         rig::reply(fd, 302, "Location: /elsewhere.mp4\r\n", "");
       },
       "HTTP 302", 0},
      {"/short.mp4",  // announces more than it sends
       [&body](const rig::SeenRequest& r, int fd) {
         if (r.has("Range")) return rig::reply(fd, 206, "", "x");
         rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + body);
       },
       "", 500000},
  };
  // Every case starts successfully, so each error is reported only through the final event.
  for (auto& c : cases) {
    site.route(c.path, c.handler);
    auto id = start(site.url(c.path), "f.mp4");
    ASSERT_TRUE(id) << c.path << ": " << id.error();
    auto last = final_event(host.finish(*id), "f.mp4");
    EXPECT_EQ(last["state"], "error") << c.path;
    ASSERT_TRUE(last["error"].is_string()) << c.path;
    EXPECT_TRUE(last["error"].get<std::string>().starts_with(c.error)) << c.path << ": " << last["error"];
    EXPECT_FALSE(last["error"].get<std::string>().empty());
    // total is the announced length when the server sent one (500000 for the short body),
    // otherwise 0.
    EXPECT_EQ(last["total"], c.total) << c.path;
    EXPECT_TRUE(list_dir(dir.path).empty()) << c.path;  // neither the file nor its temporary file
  }
}

TEST_F(Downloads, NoLengthGivesTotalZero) {
  Site site;
  std::string body = payload(700000);
  site.route("/nolen.mkv", [&body](const rig::SeenRequest& r, int fd) {
    if (r.has("Range")) return rig::reply(fd, 206, "", "x");
    rig::reply(fd, 200, "", body, false);  // ends when the connection closes
  });
  site.route("/badlen.mkv", [&body](const rig::SeenRequest& r, int fd) {
    if (r.has("Range")) return rig::reply(fd, 206, "", "x");
    // A chunked body carries no length, so total stays 0 here too; each chunk of up to 64 KiB is
    // prefixed with its size in hex.
    rig::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t i = 0; i < body.size(); i += 65536) {
      std::size_t n = std::min<std::size_t>(65536, body.size() - i);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      rig::send_all(fd, len + body.substr(i, n) + "\r\n");
    }
    rig::send_all(fd, "0\r\n\r\n");
  });
  // Both routes send the full 700000 bytes without a Content-Length, so done must match the body
  // size while total stays 0.
  for (std::string p : {"/nolen.mkv", "/badlen.mkv"}) {
    auto id = start(site.url(p), p.substr(1));
    ASSERT_TRUE(id) << id.error();
    auto last = final_event(host.finish(*id), p.substr(1));
    EXPECT_EQ(last["state"], "done") << p << last.dump();
    EXPECT_EQ(last["total"], 0u);
    EXPECT_EQ(last["done"], body.size());
    EXPECT_EQ(read_file(dir / p.substr(1)), body);
  }
}

TEST_F(Downloads, AStalledServerEndsInAnError) {
  // A one-second read timeout trips well within the handler's wait of up to 5 seconds (100 × 50
  // ms).
  settings.read_seconds = 1;
  Site site;
  site.route("/stall.mp4", [&site](const rig::SeenRequest& r, int fd) {
    if (r.has("Range")) return rig::reply(fd, 206, "", "x");
    // 1000 of the promised 1000000 bytes are sent, then nothing, so the read timeout and not a
    // short body ends the download.
    rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a'));
    for (int i = 0; i < 100 && !site.stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto id = start(site.url("/stall.mp4"), "stall.mp4");
  ASSERT_TRUE(id) << id.error();
  auto last = final_event(host.finish(*id), "stall.mp4");
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["error"], "timeout");
  // The partial temporary file is removed as well.
  EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST_F(Downloads, CancelMidRun) {
  Site site;
  // 16 KiB every 20 ms toward 1 GiB is far more than the test waits for, so the download is still
  // running when it is cancelled.
  site.trickle("/slow.mp4", 16384, 20, 1u << 30);
  auto id = start(site.url("/slow.mp4"), "slow.mp4");
  ASSERT_TRUE(id) << id.error();
  // Cancel is sent only after the first running report, so the id is known to be in the map.
  ASSERT_TRUE(host.wait_running(*id));
  shell::Invoke inv;
  inv.command = "download_cancel";
  inv.body = shell::json{{"id", *id}};
  inv.app = host.app;
  // Cancel goes through the same command path the page uses, with the id in the JSON body.
  auto answer = lib::run_with_args(download::cmd_download_cancel, inv);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "null");
  auto last = final_event(host.finish(*id), "slow.mp4");
  EXPECT_EQ(last["state"], "cancelled");
  EXPECT_TRUE(last["error"].is_null());
  // Some bytes arrived before the cancel, yet nothing is left in the folder.
  EXPECT_GT(last["done"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

TEST_F(Downloads, RefusedBeforeAnythingStarts) {
  Site site;
  site.file("/ok.mp4", "data");
  site.route("/to-loopback.mp4", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 302, "Location: http://127.0.0.1:9/x.mp4\r\n", "");
  });
  site.route("/to-lan.mp4", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 302, "Location: http://192.168.77.1:9/x.mp4\r\n", "");
  });
  site.route("/to-stream.mp4",
             [](const rig::SeenRequest&, int fd) { rig::reply(fd, 302, "Location: /live/index.m3u8\r\n", ""); });
  site.route("/to-signed.mp4", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 301, "Location: /ok.mp4?X-Amz-Signature=1\r\n", "");
  });
  site.route("/to-platform.mp4", [](const rig::SeenRequest&, int fd) {
    rig::reply(fd, 302, "Location: http://www.youtube.com/x.mp4\r\n", "");
  });
  site.route("/loop.mp4", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 302, "Location: /loop.mp4\r\n", ""); });
  struct Case {
    std::string url, name, error;
  } cases[] = {
      {"http://127.0.0.1:9/a.mp4", "a.mp4", "blocked url"},
      {"http://localhost:9/a.mp4", "a.mp4", "blocked url"},
      {"http://169.254.169.254/latest.mp4", "a.mp4", "blocked url"},
      {site.url("/to-loopback.mp4"), "a.mp4", "blocked url"},
      {site.url("/to-lan.mp4"), "a.mp4", "blocked url"},
      {site.url("/to-stream.mp4"), "a.mp4", "stream"},
      {site.url("/to-signed.mp4"), "a.mp4", "signed"},
      // The platform's name does not resolve in the namespace: the probe refuses the hop.
      {site.url("/to-platform.mp4"), "a.mp4", "blocked url"},
      {site.url("/loop.mp4"), "a.mp4", "too many redirects"},
      {"https://www.youtube.com/watch?v=1", "a.mp4", "platform:www.youtube.com"},
      {"ftp://203.0.113.10/a.mp4", "a.mp4", "invalid url"},
      {site.url("/ok.mp4"), "notes.docx", "not-media"},
  };
  // Every case must be refused by start itself, with the exact error text and before any id
  // exists.
  for (auto& c : cases) {
    auto id = start(c.url, c.name);
    ASSERT_FALSE(id) << c.url;
    EXPECT_EQ(id.error(), c.error) << c.url;
  }
  EXPECT_TRUE(list_dir(dir.path).empty());
  std::lock_guard lk(host.mu);
  // No progress event was emitted for any refused start.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Downloads, AFileTheUserAskedForOnTheLocalNetwork) {
  // A LAN address given by the user is fetched; the same address reached from a public
  // page is not (see RefusedBeforeAnythingStarts).
  Site lan("192.168.77.1");
  ASSERT_TRUE(lan.server->ok());
  lan.file("/nas/film.mkv", "film");
  for (std::string url :
       {lan.url("/nas/film.mkv"), "http://lan.test:" + std::to_string(lan.server->port()) + "/nas/film.mkv"}) {
    auto id = start(url, "film.mkv");
    ASSERT_TRUE(id) << url << ": " << id.error();
    auto last = host.finish(*id).back();
    EXPECT_EQ(last["state"], "done") << last.dump();
  }
  EXPECT_EQ(read_file(dir / "film.mkv"), "film");
  // The second download under the same name gets the (1) suffix instead of replacing the first
  // file.
  EXPECT_EQ(read_file(dir / "film (1).mkv"), "film");
}

TEST_F(Downloads, TwentyAtOnceUnderOneNameGiveTwentyFiles) {
  Site site;
  std::string body = payload(300000);
  site.file("/same.mp4", body);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> ids;
  // Twenty threads start at once under one name, so name reservation is exercised concurrently.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto id = start(site.url("/same.mp4"), "same.mp4");
      std::lock_guard lk(mu);
      ids.push_back(id ? *id : "error: " + id.error());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (auto& id : ids) {
    ASSERT_TRUE(id.starts_with("dl")) << id;
    auto evs = host.finish(id);
    ASSERT_FALSE(evs.empty());
    auto last = evs.back();
    EXPECT_EQ(last["state"], "done") << last.dump();
    names.insert(last["path"].get<std::string>());
  }
  // Twenty distinct names are expected, running from the plain name up to same (19).mp4.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_TRUE(names.count("same.mp4"));
  EXPECT_TRUE(names.count("same (19).mp4"));
  // Exactly twenty files remain, so no temporary file is left behind.
  EXPECT_EQ(list_dir(dir.path).size(), 20u);
  for (auto& n : names) EXPECT_EQ(read_file(dir / n), body) << n;
}

TEST_F(Downloads, LongCjkName) {
  Site site;
  site.file("/cjk.mp4", "cjk");
  std::string stem;
  // 200 repeats of a two-character word, each character three bytes in UTF-8, give 1200 bytes, far
  // past the usual 255-byte file-name limit, so the saved name must be shortened.
  for (int i = 0; i < 200; ++i) stem += "動画";
  auto a = start(site.url("/cjk.mp4"), stem + ".mp4");
  ASSERT_TRUE(a) << a.error();
  auto first = final_event(host.finish(*a), "");
  ASSERT_EQ(first["state"], "done") << first.dump();
  auto b = start(site.url("/cjk.mp4"), stem + ".mp4");
  ASSERT_TRUE(b) << b.error();
  auto second = host.finish(*b).back();
  ASSERT_EQ(second["state"], "done") << second.dump();
  std::string n1 = first["path"], n2 = second["path"];
  EXPECT_NE(n1, n2);
  // The second copy keeps its suffix and extension intact after shortening.
  EXPECT_TRUE(n2.ends_with(" (1).mp4"));
  EXPECT_EQ(read_file(dir / n1), "cjk");
  EXPECT_EQ(read_file(dir / n2), "cjk");
}

TEST_F(Downloads, AFileThatAppearsMeanwhileIsNeverReplaced) {
  Site site;
  // Half of the body, then nothing until the test has put its own file in place.
  std::atomic<bool> gate{false};
  // The handler sends half the announced body, then waits up to 30 seconds for the gate before
  // sending the rest.
  site.route("/grow.mp4", [&](const rig::SeenRequest& r, int fd) {
    if (r.has("Range")) return rig::reply(fd, 206, "", "x");
    if (!rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(200000, 'g'))) return;
    for (int i = 0; i < 3000 && !gate && !site.stopping; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig::send_all(fd, std::string(200000, 'g'));
  });
  auto id = start(site.url("/grow.mp4"), "grow.mp4");
  ASSERT_TRUE(id) << id.error();
  // Waits until the .part file holds data, so the download is underway before the test takes the
  // final name for itself.
  for (int i = 0; i < 3000; ++i) {
    struct stat st {};
    if (::stat((dir / "grow.mp4.part").c_str(), &st) == 0 && st.st_size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  { std::ofstream(dir / "grow.mp4") << "mine"; }
  gate = true;
  auto last = final_event(host.finish(*id), "grow.mp4");
  EXPECT_EQ(last["state"], "done") << last.dump();
  // The finished file moves to the next free name instead of overwriting the file the test
  // created.
  EXPECT_EQ(last["path"], "grow (1).mp4");
  EXPECT_EQ(read_file(dir / "grow.mp4"), "mine");
  EXPECT_EQ(read_file(dir / "grow (1).mp4").size(), 400000u);
  // The temporary file does not outlive the finished download.
  EXPECT_FALSE(exists(dir / "grow.mp4.part"));
}

TEST_F(Downloads, StaleTemporaryFilesAreCleared) {
  Site site;
  site.file("/s.mp4", "fresh");
  // Left by a crash long ago: removed, the name is free again.
  { std::ofstream(dir / "s.mp4.part") << "old"; }
  // Access and modification times are both set 700 seconds in the past, old enough for the
  // download to treat the file as stale.
  struct timespec old[2] = {{std::time(nullptr) - 700, 0}, {std::time(nullptr) - 700, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / "s.mp4.part").c_str(), old, 0));
  auto a = start(site.url("/s.mp4"), "s.mp4");
  ASSERT_TRUE(a);
  // The stale .part file was removed, so the plain name was free.
  EXPECT_EQ(host.finish(*a).back()["path"], "s.mp4");
  // A recent one may belong to a download in progress elsewhere: kept.
  { std::ofstream(dir / "t.mp4.part") << "recent"; }
  auto b = start(site.url("/s.mp4"), "t.mp4");
  ASSERT_TRUE(b);
  // A recent .part file blocks its name, so the download takes t (1).mp4 and leaves that file
  // untouched.
  EXPECT_EQ(host.finish(*b).back()["path"], "t (1).mp4");
  EXPECT_EQ(read_file(dir / "t.mp4.part"), "recent");
}

TEST_F(Downloads, AFullDiskEndsInAnErrorAndLeavesNothing) {
  std::string small = dir / "small";
  ::mkdir(small.c_str(), 0755);
  // A 1 MiB tmpfs cannot hold the 4 MiB payload; mounting needs privileges, so the test is skipped
  // where that fails.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  Site site;
  site.file("/big.mp4", payload(4 * 1024 * 1024));
  auto id = start(site.url("/big.mp4"), "big.mp4", small);
  ASSERT_TRUE(id) << id.error();
  auto last = final_event(host.finish(*id), "big.mp4");
  EXPECT_EQ(last["state"], "error");
  // The error text is the system message followed by its number, ENOSPC being 28 on Linux.
  EXPECT_EQ(last["error"], "No space left on device (os error 28)");
  EXPECT_TRUE(list_dir(small).empty());
}

TEST_F(Downloads, AFolderWhereNoFileCanBeCreated) {
  std::string full = dir / "small";
  ::mkdir(full.c_str(), 0755);
  // nr_inodes=1 leaves no inode for a new file, so start fails at once with the same out-of-space
  // error.
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m,nr_inodes=1") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  Site site;
  site.file("/x.mp4", "x");
  auto id = start(site.url("/x.mp4"), "x.mp4", full);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "No space left on device (os error 28)");
}

// A memory card's file system has neither RENAME_NOREPLACE nor hard links: the finished
// file still takes its reserved name. The vfat image is mounted through FUSE (fusefat,
// which has neither, as FUSE drivers of memory cards often do), else by the kernel's vfat.
TEST_F(Downloads, AFolderOnVfatWithoutNoReplaceRenameOrHardLinks) {
  std::string image = dir / "card.img", card = dir / "small";
  ::mkdir(card.c_str(), 0755);
  std::string make = "truncate -s 16M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "SKIPPED: cannot make a vfat image (mkfs.vfat from dosfstools)";
  std::string how = "fusefat";
  // The FUSE driver is tried first; if it fails, a loop mount through the kernel's vfat is used
  // instead.
  if (std::system(("fusefat -o rw+ '" + image + "' '" + card + "' >/dev/null 2>&1").c_str()) != 0) {
    how = "kernel vfat";
    if (std::system(("mount -o loop '" + image + "' '" + card + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "SKIPPED: cannot mount a vfat image (neither fusefat nor a loop vfat mount)";
  }
  SCOPED_TRACE(how);
  Site site;
  std::string body = payload(300000);
  site.file("/card.mp4", body);
  // Two runs: the first takes the plain name, the second finds it taken and gets the (1) name on a
  // file system without no-replace rename or hard links.
  for (const char* want : {"card.mp4", "card (1).mp4"}) {
    auto id = start(site.url("/card.mp4"), "card.mp4", card);
    ASSERT_TRUE(id) << id.error();
    auto last = final_event(host.finish(*id), "card.mp4");
    EXPECT_EQ(last["state"], "done") << last.dump();
    EXPECT_EQ(last["path"], want);
    EXPECT_TRUE(read_file(card + "/" + want) == body) << want;
  }
  EXPECT_EQ(list_dir(card), (std::vector<std::string>{"card (1).mp4", "card.mp4"}));
}

TEST_F(Downloads, TheCommandSavesIntoTheDownloadsFolder) {
  std::string config = dir / "config";
  ::mkdir(config.c_str(), 0755);
  { std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << (dir / "Downloads") << "\"\n"; }
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  Site site;
  site.file("/c.webm", "webm");
  shell::Invoke inv;
  inv.command = "download_start";
  inv.body = shell::json{{"url", site.url("/c.webm")}, {"filename", "c.webm"}};
  inv.app = host.app;
  auto answer = lib::run_with_args(download::cmd_download_start, inv);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(answer) << answer.error();
  // The answer is a JSON string holding the download id.
  std::string id = shell::json::parse(*answer).get<std::string>();
  EXPECT_EQ(host.finish(id).back()["state"], "done");
  // The command saves into a subfolder named after the application inside the downloads folder.
  EXPECT_EQ(read_file(dir / "Downloads/Orvellascope/c.webm"), "webm");

  inv.body = shell::json{{"url", site.url("/c.webm")}};
  // Without a filename in the body the command is refused.
  EXPECT_FALSE(lib::run_with_args(download::cmd_download_start, inv));
}

}  // namespace
