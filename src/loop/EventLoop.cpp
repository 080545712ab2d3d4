/*
 * Runs callbacks for readable descriptors and due timers on the thread that calls it. RunOnce
 * sleeps on the epoll handle, then Dispatch serves descriptors first and timers second. A timerfd
 * armed for the earliest timer sits in the same epoll set, so that one handle wakes the loop for
 * both. Callbacks may change timers and watches or call Dispatch again: both passes work on
 * snapshots and use ids and generations to skip entries that are out of date.
 */
#include "loop/EventLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <tuple>

namespace {

[[noreturn]] void ThrowSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

EventLoop::EventLoop(Clock clock) : clock_(std::move(clock)) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) ThrowSystemError("epoll_create1");
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd_ < 0) {
    // Saved first because close may overwrite errno. The destructor does not run when a
    // constructor throws, so the handles are closed here.
    const int e = errno;
    close(epoll_fd_);
    throw std::system_error(e, std::generic_category(), "timerfd_create");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = timer_fd_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &event) != 0) {
    const int e = errno;
    close(timer_fd_);
    close(epoll_fd_);
    throw std::system_error(e, std::generic_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  close(timer_fd_);
  close(epoll_fd_);
}

EventLoop::TimerId EventLoop::AddTimer(Callback callback) {
  const TimerId id = next_timer_++;
  timers_[id].callback = std::make_shared<Callback>(std::move(callback));
  return id;
}

void EventLoop::StartRepeating(TimerId id, int64_t interval_ms) {
  Start(id, interval_ms, true);
}

void EventLoop::StartOnce(TimerId id, int64_t delay_ms) {
  Start(id, delay_ms, false);
}

void EventLoop::Start(TimerId id, int64_t ms, bool repeating) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return;
  Timer& timer = it->second;
  timer.active = true;
  timer.repeating = repeating;
  timer.interval = std::max<int64_t>(0, ms);
  timer.due = clock_() + timer.interval;
  // A new generation makes an entry already collected by RunDueTimers stale, so a timer restarted
  // by another callback does not run for its old due time.
  timer.generation = next_generation_++;
  ArmTimerHandle();
}

void EventLoop::StopTimer(TimerId id) {
  const auto it = timers_.find(id);
  if (it == timers_.end() || !it->second.active) return;
  it->second.active = false;
  it->second.generation = next_generation_++;
  ArmTimerHandle();
}

void EventLoop::RemoveTimer(TimerId id) {
  if (timers_.erase(id) != 0) ArmTimerHandle();
}

void EventLoop::Watch(int fd, Callback callback) {
  if (fd < 0) return;
  // epoll refuses a descriptor it already holds, so watching one again replaces its callback.
  Unwatch(fd);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) ThrowSystemError("epoll_ctl");
  watched_.push_back({fd, next_watch_++, std::make_shared<Callback>(std::move(callback))});
}

void EventLoop::Unwatch(int fd) {
  const auto it =
      std::find_if(watched_.begin(), watched_.end(), [fd](const Watched& w) { return w.fd == fd; });
  if (it == watched_.end()) return;
  // A descriptor closed before it was unwatched has left the set by itself.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(it);
}

int64_t EventLoop::MillisecondsToNextTimer() const {
  int64_t next = -1;
  for (const auto& [id, timer] : timers_) {
    if (timer.active && (next < 0 || timer.due < next)) next = timer.due;
  }
  return next < 0 ? -1 : std::max<int64_t>(0, next - clock_());
}

void EventLoop::Dispatch() {
  if (quitting_) return;
  ++dispatches_;
  // Also when a callback throws: the handle must follow the timers whatever happened.
  struct Rearm {
    EventLoop& loop;
    ~Rearm() { loop.ArmTimerHandle(); }
  } rearm{*this};
  RunReadyDescriptors();
  if (!quitting_) RunDueTimers();
}

void EventLoop::RunReadyDescriptors() {
  // The extra place is for the timer handle; it also keeps the size above 0, which epoll_wait
  // requires.
  std::vector<epoll_event> events(watched_.size() + 1);
  const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
  std::vector<int> ready;
  for (int i = 0; i < n; ++i) {
    const int fd = events[static_cast<size_t>(i)].data.fd;
    if (fd != timer_fd_) {
      ready.push_back(fd);
      continue;
    }
    // The timers themselves are looked at on the clock; the expiry count is not needed.
    uint64_t expiries = 0;
    [[maybe_unused]] const ssize_t r = read(timer_fd_, &expiries, sizeof expiries);
  }
  const uint64_t dispatch = dispatches_;
  const std::vector<Watched> watched = watched_;
  for (const Watched& w : watched) {
    if (quitting_) return;
    if (std::find(ready.begin(), ready.end(), w.fd) == ready.end()) continue;
    // Unwatched by an earlier callback, or drained by a Dispatch run inside one.
    const bool still_watched = std::any_of(watched_.begin(), watched_.end(),
                                           [&w](const Watched& x) { return x.id == w.id; });
    // Compares ids, not descriptors, because a number can be closed and reused for a new watch.
    // After a nested Dispatch the descriptor is polled again, as its data may be gone and a read
    // could block.
    if (!still_watched || (dispatches_ != dispatch && !Readable(w.fd))) continue;
    const std::shared_ptr<Callback> callback = w.callback;
    (*callback)();
  }
}

void EventLoop::RunDueTimers() {
  // Only timers due at this moment run. One started by a callback, even with no delay, waits for
  // the next Dispatch, so it cannot hold up the loop.
  const int64_t start = clock_();
  std::vector<std::tuple<int64_t, TimerId, uint64_t>> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.active && timer.due <= start) due.emplace_back(timer.due, id, timer.generation);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id, generation] : due) {
    if (quitting_) return;
    const auto it = timers_.find(id);
    // Started, stopped, run or removed since this Dispatch began.
    if (it == timers_.end() || it->second.generation != generation) continue;
    Timer& timer = it->second;
    timer.generation = next_generation_++;
    if (timer.repeating) {
      const int64_t now = clock_();
      timer.due += timer.interval;
      // With an interval of 100 and a due time of 1000, a run at 1030 sets 1100 and keeps the
      // rhythm. A run at 1250 sets 1350: missed turns are dropped, not made up.
      if (timer.due <= now) timer.due = now + timer.interval;
    } else {
      // Cleared before the callback runs, so that the callback can start the same timer again.
      timer.active = false;
    }
    // This copy keeps the function alive if the callback removes its own timer.
    const std::shared_ptr<Callback> callback = timer.callback;
    (*callback)();
  }
}

void EventLoop::ArmTimerHandle() {
  const int64_t next = MillisecondsToNextTimer();
  // Left all zero when no timer is active, which disarms the handle. For 1500 ms it becomes 1 s
  // and 500000000 ns.
  itimerspec spec{};
  if (next == 0) {
    spec.it_value.tv_nsec = 1;  // at once; zero would disarm
  } else if (next > 0) {
    spec.it_value.tv_sec = static_cast<time_t>(next / 1000);
    spec.it_value.tv_nsec = static_cast<long>(next % 1000 * 1000000);
  }
  timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void EventLoop::RunOnce(int64_t max_wait_ms) {
  if (quitting_) return;
  int64_t wait = MillisecondsToNextTimer();
  // A negative limit means none. A timer due in 500 ms with a limit of 200 waits 200; with
  // neither, the wait stays -1 and poll sleeps until a descriptor is ready.
  if (max_wait_ms >= 0 && (wait < 0 || max_wait_ms < wait)) wait = max_wait_ms;
  pollfd p{epoll_fd_, POLLIN, 0};
  // A signal or a time-out ends the wait alike: Dispatch looks at what is ready.
  poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
  Dispatch();
}
