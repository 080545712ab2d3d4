#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "frontend/headless/SignalWatch.h"

namespace {

bool Blocked(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// SIGHUP and SIGUSR1 would end the test program if they slipped through.
TEST(SignalWatch, DeliversSignalsSentToTheProcessOneByOne) {
  ASSERT_FALSE(Blocked(SIGHUP));
  {
    SignalWatch watch{SIGHUP, SIGUSR1};
    EXPECT_TRUE(Blocked(SIGHUP));
    EXPECT_EQ(watch.Take(), 0);
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGHUP);
    pollfd fd{watch.Handle(), POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 5000), 1);
    // Pending standard signals are taken lowest number first.
    EXPECT_EQ(watch.Take(), SIGHUP);
    EXPECT_EQ(watch.Take(), SIGUSR1);
    EXPECT_EQ(watch.Take(), 0);
  }
  EXPECT_FALSE(Blocked(SIGHUP));
}

// A signal nobody took any more is dropped with the watch instead of striking
// with its default action once unblocked.
TEST(SignalWatch, DropsUntakenSignalsWhenItEnds) {
  {
    SignalWatch watch{SIGHUP};
    kill(getpid(), SIGHUP);
  }
  EXPECT_FALSE(Blocked(SIGHUP));
  SUCCEED() << "still alive";
}

}  // namespace
