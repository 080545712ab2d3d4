#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "model/Time.h"

// Timers on a monotonic clock and descriptors that become readable: the events
// of one thread, run by that thread's Dispatch. Whoever owns the thread decides
// how to wait: RunOnce waits with poll; a window system watches Handle, which is
// readable whenever Dispatch has something to do, and calls Dispatch then.
//
// Threads: a loop belongs to the thread that runs it. Every call, callbacks
// included, is made on that thread; none is safe from another.
//
// Order within one Dispatch: the descriptors that are readable, in the order
// they were watched, then the timers that are due, earliest first and those due
// at the same time in the order they were added. Quit ends a Dispatch after the
// callback that called it. Callbacks may add, start, stop and remove timers and
// watch or unwatch descriptors, their own included; they may call Dispatch
// again (a long task that lets events in meanwhile), which runs what is due then.
class EventLoop {
 public:
  // Milliseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;
  using Callback = std::function<void()>;
  using TimerId = int;

  explicit EventLoop(Clock clock = MonotonicMilliseconds);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  int64_t Now() const { return clock_(); }

  // A timer that does not run until started.
  TimerId AddTimer(Callback callback);
  // (Re)starts the timer: its callback runs every interval_ms from now on. A
  // timer that fell behind (a long callback before it) runs once and keeps its
  // rhythm from then on.
  void StartRepeating(TimerId id, int64_t interval_ms);
  // (Re)starts the timer for one run, delay_ms from now.
  void StartOnce(TimerId id, int64_t delay_ms);
  void StopTimer(TimerId id);
  void RemoveTimer(TimerId id);

  // The callback runs in every Dispatch while fd is readable (or has hung up):
  // it must take what is waiting, or it runs again at once. Not owned.
  void Watch(int fd, Callback callback);
  void Unwatch(int fd);

  // Readable while a watched descriptor is readable or a timer is due.
  int Handle() const { return epoll_fd_; }
  // Milliseconds until the next timer is due, 0 when one is; -1 when none runs.
  int64_t MillisecondsToNextTimer() const;
  // Runs the callbacks of what is ready now; waits for nothing.
  void Dispatch();
  // Waits until something is ready, at most max_wait_ms (-1: as long as it
  // takes), then dispatches. Signals that interrupt the wait end it early.
  void RunOnce(int64_t max_wait_ms = -1);
  // From then on Dispatch and RunOnce do nothing.
  void Quit() { quitting_ = true; }
  bool Quitting() const { return quitting_; }

 private:
  struct Timer {
    std::shared_ptr<Callback> callback;
    bool active = false;
    bool repeating = false;
    int64_t interval = 0;
    int64_t due = 0;
    // Changes whenever the timer is started, stopped or run: a Dispatch runs
    // only the timers that were due, as they were, when it began.
    uint64_t generation = 0;
  };
  struct Watched {
    int fd = -1;
    uint64_t id = 0;  // fd numbers come back after a close; ids do not
    std::shared_ptr<Callback> callback;
  };

  void Start(TimerId id, int64_t ms, bool repeating);
  void RunReadyDescriptors();
  void RunDueTimers();
  // The timer descriptor follows the next due time.
  void ArmTimerHandle();

  const Clock clock_;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  uint64_t next_generation_ = 1;
  std::vector<Watched> watched_;
  uint64_t next_watch_ = 1;
  uint64_t dispatches_ = 0;
  bool quitting_ = false;
};
