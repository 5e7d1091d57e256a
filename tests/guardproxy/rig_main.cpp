// main() of the guard's namespace tests: enters the private namespace before any
// thread exists, then starts the test DNS server.
#include <gtest/gtest.h>

#include <memory>

#include "rig.h"

namespace rig {
namespace {
std::unique_ptr<Dns> g_dns;
}
Dns* dns() { return g_dns.get(); }
}  // namespace rig

int main(int argc, char** argv) {
  rig::enter_namespace();
  if (rig::in_namespace()) rig::g_dns = std::make_unique<rig::Dns>();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  rig::g_dns.reset();
  return rc;
}
