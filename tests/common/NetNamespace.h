#pragma once

// Runs a piece of a test in a child process inside a network namespace of its own, where the
// loopback adapter is the only one. Whatever the piece sends, broadcasts included, cannot
// leave the machine. Needs root (unshare); the test is skipped otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vnltest {

enum class NamespaceRoutes {
  kLoopbackOnly,  // 127.0.0.0/8 only: other destinations fail at once with "unreachable"
  kDefaultViaLo,  // a default route over lo, so 255.255.255.255 is deliverable (on lo)
};

// Body runs in the child with GoogleTest assertions; its failures make the child exit with 1.
// Returns false (and records the skip) when no namespace could be made.
inline bool RunInOwnNetNamespace(const std::function<void()>& body,
                                 NamespaceRoutes routes = NamespaceRoutes::kLoopbackOnly) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  if (child == 0) {
    constexpr int kNoNamespace = 77;
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    const char* setup = routes == NamespaceRoutes::kDefaultViaLo
                            ? "ip link set lo up && ip route add default dev lo"
                            : "ip link set lo up";
    if (std::system(setup) != 0) _exit(kNoNamespace);
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_MESSAGE_("no network namespace available (needs root)", ::testing::TestPartResult::kSkip);
    return false;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the part run in its own network namespace failed (see its output above)";
  return true;
}

}  // namespace vnltest
