// Single-instance hand-over between real processes over a real AF_UNIX socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/instance.h"

namespace fs = std::filesystem;
using namespace shell::instance;

namespace {

// A folder made by mkdtemp and removed with everything in it when the object is destroyed.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/ovs-instance-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer in place, so the buffer must be writable.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A child process with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buf;

  // uid >= 0: the child drops to that user before exec.
  Child(std::vector<std::string> args, const std::string& cwd = "", int uid = -1) {
    int p[2];
    // Both pipe ends are close-on-exec; dup2 onto descriptor 1 clears that flag for the copy, so
    // only the child's standard output survives exec.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid = fork();
    // In the child, each failure ends with its own code: 126 for chdir, 125 for dropping
    // privileges, 127 for exec.
    if (pid == 0) {
      dup2(p[1], 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      // Groups are cleared and the gid set before setuid, because after setuid the process can no
      // longer change them. The gid takes the same number as the uid.
      if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // execv does no PATH search, so args[0] must be a path to the program.
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent closes the write end, so a read sees end of file once the child's output closes.
    close(p[1]);
    out = p[0];
  }
  // The child is killed and reaped if wait_exit has not already reaped it.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // The next line, or "" after `ms` without one (or at end of output).
  std::string line(int ms = 20000) {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd pf{out, POLLIN, 0};
      // The timeout applies to each wait, not to the whole line.
      if (poll(&pf, 1, ms) <= 0) return "";
      char tmp[4096];
      ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // Returns the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
  // Setting pid to -1 keeps the destructor from killing a reaped pid.
  int wait_exit() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Hand-overs as the in-process instance receives them.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Handover> items;
  void push(Handover h) {
    std::lock_guard lk(mu);
    items.push_back(std::move(h));
    cv.notify_all();
  }
  std::optional<Handover> pop() {
    std::unique_lock lk(mu);
    // Waits at most 20 seconds; nullopt means nothing arrived in time.
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return !items.empty(); })) return std::nullopt;
    Handover h = items.front();
    items.pop_front();
    return h;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

const std::string kPeer = OVS_INSTANCE_PEER;

}  // namespace

TEST(Instance, SecondLaunchHandsOverArgvAndCwdAndEndsZero) {
  TempDir d, cwd;
  auto s = Server::acquire(d.path);
  // Both the result and its value must be set for this process to be the instance.
  ASSERT_TRUE(s && *s) << (s ? "" : s.error());
  Inbox inbox;
  ASSERT_TRUE((*s)->start([&](Handover h) { inbox.push(std::move(h)); }));

  // The arguments include an empty string, a dash option, a space and a non-ASCII name, and the
  // working folder is a second temporary folder. Together they check that argv and cwd arrive byte
  // for byte.
  Child c({kPeer, "launch", d.path, "a.mkv", "", "-x", "sp ace/ü.srt"}, cwd.path);
  EXPECT_EQ(c.line(), "SENT");
  EXPECT_EQ(c.wait_exit(), 0);
  auto h = inbox.pop();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argv, (std::vector<std::string>{kPeer, "launch", d.path, "a.mkv", "", "-x", "sp ace/ü.srt"}));
  EXPECT_EQ(h->cwd, cwd.path);

  // Two quick launches give two separate hand-overs.
  Child c1({kPeer, "launch", d.path, "one"});
  Child c2({kPeer, "launch", d.path, "two"});
  // The two launches run at the same time, so their arrival order is not fixed; the names are
  // sorted before comparing.
  EXPECT_EQ(c1.wait_exit(), 0);
  EXPECT_EQ(c2.wait_exit(), 0);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto x = inbox.pop();
    ASSERT_TRUE(x);
    // Index 3 is the first argument after the program path, the mode and the folder.
    got.push_back(x->argv.at(3));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(Instance, StaleSocketAfterKillIsCleanedUp) {
  TempDir d;
  {
    Child first({kPeer, "launch", d.path});
    ASSERT_EQ(first.line(), "PRIMARY");
    // SIGKILL gives the instance no chance to remove its socket file.
    kill(first.pid, SIGKILL);
    first.wait_exit();
  }
  ASSERT_TRUE(fs::exists(d.path + "/instance.sock"));  // left behind by the killed instance

  // The killed process's lock is released with its descriptors, while the socket file remains;
  // acquiring again must succeed anyway.
  auto s = Server::acquire(d.path);
  ASSERT_TRUE(s && *s) << (s ? "lock still held" : s.error());
  Inbox inbox;
  ASSERT_TRUE((*s)->start([&](Handover h) { inbox.push(std::move(h)); }));
  Child c({kPeer, "launch", d.path, "after-kill"});
  EXPECT_EQ(c.line(), "SENT");
  EXPECT_EQ(c.wait_exit(), 0);
  auto h = inbox.pop();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argv.at(3), "after-kill");
}

TEST(Instance, SecondLaunchGivesUpAndEndsZeroWhenNobodyListens) {
  TempDir d;
  // A live instance holds the lock but never opened its socket.
  int fd = open((d.path + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // This process holds the lock while no socket exists, so the peer can neither become the
  // instance nor deliver its message, and it must still exit 0.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Child c({kPeer, "launch", d.path, "x"});
  std::string l = c.line();
  // rfind with position 0 checks for a prefix.
  EXPECT_EQ(l.rfind("GAVE-UP ", 0), 0u) << l;
  EXPECT_EQ(c.wait_exit(), 0);
  close(fd);
}

TEST(Instance, ALaunchWhileTheInstanceEndsBecomesTheNewInstance) {
  TempDir d;
  // The instance is ending: its socket is closed, its lock not yet let go.
  int fd = open((d.path + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Child late({kPeer, "launch", d.path, "late.mkv"});
  // The peer is started while the lock is held and is left waiting half a second before the lock
  // is let go.
  usleep(500000);
  close(fd);  // the old instance has gone
  EXPECT_EQ(late.line(), "PRIMARY");
  // The launch that took over is the instance now: the next one hands its files to it.
  Child next({kPeer, "launch", d.path, "next.mkv"});
  EXPECT_EQ(next.line(), "SENT");
  EXPECT_EQ(next.wait_exit(), 0);
  // The new instance prints the hand-over it got from its callback as one HANDOVER line.
  std::string got = late.line();
  EXPECT_EQ(got.rfind("HANDOVER ", 0), 0u) << got;
  EXPECT_NE(got.find("next.mkv"), std::string::npos) << got;
}

TEST(Instance, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  TempDir d;
  // 0755 lets the other user pass through the folder to the socket.
  ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
  auto s = Server::acquire(d.path);
  ASSERT_TRUE(s && *s);
  Inbox inbox;
  ASSERT_TRUE((*s)->start([&](Handover h) { inbox.push(std::move(h)); }));
  ASSERT_EQ(chmod((*s)->socket_path().c_str(), 0777), 0);  // let the other user reach the socket

  // Runs as another uid, from "/" because that user may not be able to enter the test's folders.
  Child other({kPeer, "send", d.path, "from-nobody"}, "/", 65534);
  std::string l = other.line();
  EXPECT_EQ(l.rfind("GAVE-UP ", 0), 0u) << l;
  EXPECT_EQ(other.wait_exit(), 0);

  // The listener handles one connection at a time: our own hand-over after the refused
  // one is the only one delivered.
  ASSERT_TRUE(send(d.path, Handover{{"me", "mine"}, "/"}));
  auto h = inbox.pop();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argv.at(1), "mine");
  // An empty inbox shows the refused peer's message was never delivered.
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(Instance, OversizeAndMalformedMessagesAreRefused) {
  TempDir d;
  auto s = Server::acquire(d.path);
  ASSERT_TRUE(s && *s);
  Inbox inbox;
  ASSERT_TRUE((*s)->start([&](Handover h) { inbox.push(std::move(h)); }));

  // Writes a message straight to the socket, bypassing encode. It then closes the write side and
  // reads one acknowledgement byte; true only when that byte is '1'.
  auto raw = [&](const std::string& msg) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (*s)->socket_path().c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    size_t off = 0;
    while (off < msg.size()) {
      ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // The write-side shutdown marks the end of the message for the listener.
    shutdown(fd, SHUT_WR);
    char ack = 0;
    ssize_t r = recv(fd, &ack, 1, 0);
    close(fd);
    return r == 1 && ack == '1';
  };
  // The argument alone is kMaxHandover bytes, so with the JSON around it the message is longer
  // than kMaxHandover.
  std::string big = R"({"argv":[")" + std::string(kMaxHandover, 'a') + R"("],"cwd":""})";
  EXPECT_FALSE(raw(big));
  EXPECT_FALSE(raw("not json"));
  EXPECT_FALSE(raw(R"({"argv":[1],"cwd":""})"));
  EXPECT_TRUE(raw(R"({"argv":["p","ok"],"cwd":"/"})"));
  auto h = inbox.pop();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argv.at(1), "ok");
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(Instance, DecodeAcceptsOnlyTheHandoverShape) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"argv":["p","a"],"cwd":"/x"})", true},
      {R"({"argv":[],"cwd":""})", true},
      {R"({"argv":["p"]})", false},
      {R"({"argv":"p","cwd":""})", false},
      {R"({"argv":["p",null],"cwd":""})", false},
      {R"({"argv":["p"],"cwd":3})", false},
      {R"({"argv":["p",[104,255]],"cwd":[47]})", true},  // bytes of names that are not UTF-8
      {R"({"argv":["p",[256]],"cwd":""})", false},
      {R"({"argv":["p",[-1]],"cwd":""})", false},
      {R"({"argv":["p",["a"]],"cwd":""})", false},
      {R"(["p"])", false},
      {"", false},
  };
  // Accepted: an object whose "argv" is an array and whose "cwd" is present, where each string may
  // also be an array of byte values from 0 to 255.
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).has_value(), c.ok) << c.text;
  Handover h{{"/bin/x", "é\"\\"}, "/tmp"};
  // A quote, a backslash and a non-ASCII character survive encode followed by decode.
  EXPECT_EQ(decode(encode(h)).value(), h);
  // Names in another encoding than UTF-8 arrive byte for byte.
  Handover latin1{{"/bin/x", "caf\xE9.mkv", "\xFF\xFE", ""}, "/tmp/\xE9t\xE9"};
  EXPECT_EQ(decode(encode(latin1)).value(), latin1);
}

TEST(Instance, RuntimeDirIsPrivate) {
  TempDir d;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", d.path.c_str(), 1);
  auto dir = runtime_dir("app.test");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, d.path + "/app.test");
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A mode widened after creation is narrowed back to 0700 by the next call.
  chmod(dir->c_str(), 0777);  // widened by someone: narrowed again
  ASSERT_TRUE(runtime_dir("app.test"));
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(symlink("/tmp", (d.path + "/app.link").c_str()), 0);
  // A symbolic link in place of the folder is refused even though its target exists.
  EXPECT_FALSE(runtime_dir("app.link"));  // a link is not our folder

  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", d.path.c_str(), 1);
  auto fallback = runtime_dir("app.test");
  ASSERT_TRUE(fallback);
  // Without XDG_RUNTIME_DIR, the folder falls back to TMPDIR, and the user id is added to the
  // name.
  EXPECT_EQ(*fallback, d.path + "/app.test-" + std::to_string(getuid()));
  unsetenv("TMPDIR");
  // TMPDIR is left unset, and XDG_RUNTIME_DIR is restored only when it was set before the test.
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
