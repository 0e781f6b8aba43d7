// The LAN tests make interfaces and routes of their own, so before anything
// starts the test process moves into a network namespace of its own where
// only loopback exists; each address test then takes a fresh namespace inside
// it. Without that, the tests refuse to run rather than touch the real network.
#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include "private_network.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  }
  // Listing the tests runs none of them, so it needs no private network.
  if (!listing && !tovali::testing::EnterLoopbackOnlyNetwork()) {
    std::fprintf(stderr,
                 "FATAL: these tests must run in a private network namespace; "
                 "refusing to change the real network\n");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
