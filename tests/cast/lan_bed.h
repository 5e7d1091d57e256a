// The casting test bed: the test process runs in a network namespace of its own (the "PC"),
// each TV in a sibling namespace joined by a veth pair on 10.231.N.0/24; no namespace has a
// default route (a slip fails with ENETUNREACH instead of reaching the host's network) and
// multicast is routed only over the veth. Peers start inside their namespace through the
// program's own process control (their group dies with the test). Everything is removed on
// every path; when namespaces cannot be made the tests fail loudly, never falling back to the
// host's network.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace lanbed {

inline std::string& error() {
  static std::string e = "the test bed was not entered";
  return e;
}

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Call first thing in main(), before any thread starts.
inline void enter() {
  if (unshare(CLONE_NEWNET) != 0) {
    error() = std::string("unshare: ") + std::strerror(errno);
    return;
  }
  if (run("ip link set lo up") != 0) {
    error() = "ip: could not bring lo up";
    return;
  }
  error().clear();
}

inline bool ready() { return error().empty(); }

#define LANBED_REQUIRE() \
  if (!lanbed::ready()) FAIL() << "no private network namespace: " << lanbed::error()

// One TV namespace on 10.231.<n>.2, the PC end on 10.231.<n>.1.
class Tv {
 public:
  explicit Tv(int n) : n_(n) {
    std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(n);
    ns_ = "ovs-tv-" + id;
    pc_if_ = "ovp" + id;
    tv_if_ = "ovt" + id;
    std::string net = "10.231." + std::to_string(n) + ".";
    ok_ = run("ip netns add " + ns_) == 0;
    ok_ = ok_ && run("ip link add " + pc_if_ + " type veth peer name " + tv_if_ + " netns " + ns_) == 0;
    ok_ = ok_ && run("ip addr add " + net + "1/24 dev " + pc_if_ + " && ip link set " + pc_if_ +
                     " up && ip route replace 224.0.0.0/4 dev " + pc_if_) == 0;
    ok_ = ok_ && run("ip -n " + ns_ + " link set lo up && ip -n " + ns_ + " addr add " + net + "2/24 dev " + tv_if_ +
                     " && ip -n " + ns_ + " link set " + tv_if_ + " up && ip -n " + ns_ +
                     " route add 224.0.0.0/4 dev " + tv_if_) == 0;
  }
  ~Tv() {
    for (auto& c : peers_) (void)platform::kill_tree(c);
    // The pair goes at once with its PC end; the namespace itself may linger in the kernel.
    run("ip link del " + pc_if_ + " 2>/dev/null");
    run("ip netns del " + ns_ + " 2>/dev/null");
  }
  Tv(const Tv&) = delete;
  Tv& operator=(const Tv&) = delete;

  bool ok() const { return ok_; }
  std::string ip() const { return "10.231." + std::to_string(n_) + ".2"; }
  std::string pc_ip() const { return "10.231." + std::to_string(n_) + ".1"; }
  const std::string& ns() const { return ns_; }
  const std::string& interface() const { return tv_if_; }
  const std::string& pc_interface() const { return pc_if_; }

  // Gives the TV namespace one more address on its veth, 10.231.<n>.<host>: another machine
  // on the same LAN.
  std::string add_address(int host) {
    std::string ip = "10.231." + std::to_string(n_) + "." + std::to_string(host);
    if (run("ip -n " + ns_ + " addr add " + ip + "/24 dev " + tv_if_) != 0) return "";
    return ip;
  }

  // Starts a program inside the TV namespace; its output goes to `log` when given.
  bool start(std::vector<std::string> argv, const std::string& log = "/dev/null") {
    std::vector<std::string> args = {"-c", "exec ip netns exec \"$0\" \"$@\" >\"$OVS_PEER_LOG\" 2>&1", ns_};
    args.insert(args.end(), argv.begin(), argv.end());
    auto cmd = platform::make_command("/bin/sh", args);
    platform::env_set(cmd, "OVS_PEER_LOG", log);
    auto child = platform::spawn(cmd);
    if (!child) return false;
    peers_.push_back(std::move(*child));
    return true;
  }

 private:
  int n_;
  bool ok_ = false;
  std::string ns_, pc_if_, tv_if_;
  std::vector<platform::Child> peers_;
};

}  // namespace lanbed
