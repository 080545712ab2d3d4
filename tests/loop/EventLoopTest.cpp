#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "loop/EventLoop.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

bool HandleReadable(const EventLoop& loop, int wait_ms = 0) {
  pollfd p{loop.Handle(), POLLIN, 0};
  return poll(&p, 1, wait_ms) > 0;
}

// A loop on a clock the test moves, and a record of the callbacks run.
class EventLoopTest : public testing::Test {
 protected:
  EventLoop::TimerId Timer(const std::string& name) {
    return loop_.AddTimer([this, name] { ran_.push_back(name + "@" + std::to_string(now_)); });
  }
  // The clock moves by ms, then one Dispatch runs.
  void After(int64_t ms) {
    now_ += ms;
    loop_.Dispatch();
  }

  int64_t now_ = 1000;
  EventLoop loop_{[this] { return now_; }};
  std::vector<std::string> ran_;
};

// When a repeating timer runs, given the times at which the loop dispatches.
TEST_F(EventLoopTest, RepeatingTimerKeepsItsRhythmAndRunsOnceAfterFallingBehind) {
  const struct {
    const char* what;
    std::vector<int64_t> dispatch_at;  // since the start
    std::vector<int64_t> runs_at;
  } cases[] = {
      {"on time", {100, 199, 200, 300, 400}, {200, 400}},
      {"a little late keeps the rhythm", {250, 400, 600}, {250, 400, 600}},
      {"a whole period late counts from then", {450, 600, 650}, {450, 650}},
      {"far behind runs once", {5000, 5100, 5200}, {5000, 5200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ran_.clear();
    now_ = 0;
    const EventLoop::TimerId id = Timer("t");
    loop_.StartRepeating(id, 200);
    for (int64_t at : c.dispatch_at) After(at - now_);
    std::vector<std::string> expected;
    for (int64_t at : c.runs_at) expected.push_back("t@" + std::to_string(at));
    EXPECT_EQ(ran_, expected);
    loop_.RemoveTimer(id);
  }
}

TEST_F(EventLoopTest, DueTimersRunEarliestFirstAndInTheOrderAddedWhenDueTogether) {
  const EventLoop::TimerId flash = Timer("flash");
  const EventLoop::TimerId deadline = Timer("deadline");
  const EventLoop::TimerId reload = Timer("reload");
  const EventLoop::TimerId read = Timer("read");
  loop_.StartRepeating(read, 200);
  loop_.StartRepeating(reload, 200);
  loop_.StartOnce(deadline, 200);
  loop_.StartOnce(flash, 150);
  After(300);
  EXPECT_THAT(ran_, ElementsAre("flash@1300", "deadline@1300", "reload@1300", "read@1300"));
  // A single-shot timer runs once; the repeating ones go on.
  ran_.clear();
  After(100);
  EXPECT_THAT(ran_, ElementsAre("reload@1400", "read@1400"));
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), 200);
}

TEST_F(EventLoopTest, RestartPostponesAndStopCancels) {
  const EventLoop::TimerId flash = Timer("flash");
  loop_.StartOnce(flash, 150);
  After(100);
  loop_.StartOnce(flash, 150);
  After(100);
  EXPECT_THAT(ran_, IsEmpty());
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), 50);
  After(50);
  EXPECT_THAT(ran_, ElementsAre("flash@1250"));

  loop_.StartOnce(flash, 150);
  loop_.StopTimer(flash);
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), -1);
  After(1000);
  EXPECT_THAT(ran_, ElementsAre("flash@1250"));
}

TEST_F(EventLoopTest, TimersChangedFromInsideACallback) {
  EventLoop::TimerId added = 0;
  EventLoop::TimerId second = 0;
  const EventLoop::TimerId first = loop_.AddTimer([&] {
    ran_.push_back("first");
    // Due as well, but stopped before its turn.
    loop_.RemoveTimer(second);
    // Added and due at once: it waits for the next Dispatch.
    added = Timer("added");
    loop_.StartOnce(added, 0);
  });
  second = Timer("second");
  loop_.StartOnce(first, 10);
  loop_.StartOnce(second, 10);
  After(10);
  EXPECT_THAT(ran_, ElementsAre("first"));
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), 0);
  EXPECT_TRUE(HandleReadable(loop_, 1000)) << "a due timer must wake the waiting thread";
  After(0);
  EXPECT_THAT(ran_, ElementsAre("first", "added@1010"));

  // A timer that removes itself, and one that restarts itself.
  ran_.clear();
  EventLoop::TimerId self = 0;
  self = loop_.AddTimer([&] {
    ran_.push_back("self");
    loop_.RemoveTimer(self);
  });
  EventLoop::TimerId again = 0;
  again = loop_.AddTimer([&] {
    ran_.push_back("again");
    loop_.StartOnce(again, 30);
  });
  loop_.StartRepeating(self, 10);
  loop_.StartOnce(again, 10);
  After(10);
  After(30);
  EXPECT_THAT(ran_, ElementsAre("self", "again", "again"));
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), 30);
}

// A pipe as the descriptor: written to, it is ready until read.
class EventLoopDescriptors : public EventLoopTest {
 protected:
  EventLoopDescriptors() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~EventLoopDescriptors() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  bool Take() {
    char c = 0;
    return read(fds_[0], &c, 1) == 1;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(EventLoopDescriptors, ReadyDescriptorRunsItsCallbackUntilDrained) {
  int calls = 0;
  bool drain = false;
  loop_.Watch(fds_[0], [&] {
    ++calls;
    if (drain) Take();
  });
  loop_.Dispatch();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(HandleReadable(loop_));

  Send();
  EXPECT_TRUE(HandleReadable(loop_));
  loop_.Dispatch();
  loop_.Dispatch();
  EXPECT_EQ(calls, 2) << "not taken: still ready";
  drain = true;
  loop_.Dispatch();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(HandleReadable(loop_));
  loop_.Dispatch();
  EXPECT_EQ(calls, 3);

  loop_.Unwatch(fds_[0]);
  Send();
  EXPECT_FALSE(HandleReadable(loop_));
  loop_.Dispatch();
  EXPECT_EQ(calls, 3);
}

// Descriptors before timers; Quit ends the Dispatch after the callback that
// called it, and every later one.
TEST_F(EventLoopDescriptors, DescriptorsComeFirstAndQuitEndsTheDispatch) {
  const EventLoop::TimerId timer = Timer("timer");
  loop_.StartOnce(timer, 10);
  bool quit = false;
  loop_.Watch(fds_[0], [&] {
    Take();
    ran_.push_back("descriptor");
    if (quit) loop_.Quit();
  });
  Send();
  After(10);
  EXPECT_THAT(ran_, ElementsAre("descriptor", "timer@1010"));

  ran_.clear();
  loop_.StartOnce(timer, 10);
  quit = true;
  Send();
  After(10);
  EXPECT_THAT(ran_, ElementsAre("descriptor"));
  EXPECT_TRUE(loop_.Quitting());
  loop_.RunOnce(1000);  // returns at once
  After(10);
  EXPECT_THAT(ran_, ElementsAre("descriptor"));
}

// A long callback lets events in through a Dispatch of its own: what that one
// ran does not run again when the outer Dispatch goes on.
TEST_F(EventLoopDescriptors, DispatchInsideACallbackRunsWhatIsDueThenOnlyOnce) {
  const EventLoop::TimerId load = loop_.AddTimer([&] {
    ran_.push_back("load");
    Send();
    now_ += 500;
    loop_.Dispatch();
  });
  const EventLoop::TimerId tick = Timer("tick");
  const EventLoop::TimerId later = Timer("later");
  loop_.Watch(fds_[0], [&] {
    Take();
    ran_.push_back("descriptor@" + std::to_string(now_));
  });
  loop_.StartOnce(load, 10);
  loop_.StartRepeating(tick, 10);
  loop_.StartOnce(later, 20);
  After(10);
  EXPECT_THAT(ran_, ElementsAre("load", "descriptor@1510", "tick@1510", "later@1510"));
  EXPECT_EQ(loop_.MillisecondsToNextTimer(), 10);
}

TEST_F(EventLoopDescriptors, DescriptorTakenByAnInnerDispatchIsNotRunAgain) {
  int other[2] = {-1, -1};
  ASSERT_EQ(pipe2(other, O_NONBLOCK | O_CLOEXEC), 0);
  loop_.Watch(fds_[0], [&] {
    Take();
    ran_.push_back("first");
    loop_.Dispatch();
  });
  loop_.Watch(other[0], [&] {
    char c = 0;
    ran_.push_back(read(other[0], &c, 1) == 1 ? "second" : "second, nothing there");
  });
  Send();
  ASSERT_EQ(write(other[1], "x", 1), 1);
  loop_.Dispatch();
  EXPECT_THAT(ran_, ElementsAre("first", "second"));
  loop_.Unwatch(other[0]);
  close(other[0]);
  close(other[1]);
}

// On the real clock the handle wakes a waiting thread when a timer is due, and
// RunOnce waits for it; nothing wakes it before.
TEST(EventLoopRealClock, HandleWakesWhenTheTimerIsDue) {
  EventLoop loop;
  int runs = 0;
  const EventLoop::TimerId id = loop.AddTimer([&] { ++runs; });
  loop.StartOnce(id, 30);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HandleReadable(loop, 10));
  EXPECT_TRUE(HandleReadable(loop, 1000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  loop.Dispatch();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(HandleReadable(loop));

  loop.StartOnce(id, 30);
  loop.RunOnce();
  EXPECT_EQ(runs, 2);
  const auto before = std::chrono::steady_clock::now();
  loop.RunOnce(20);  // nothing due: only the wait's end
  EXPECT_EQ(runs, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

}  // namespace
