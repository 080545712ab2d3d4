#pragma once

#include <deque>
#include <mutex>

#include "polling/ControllerPool.h"

// The results of every poller of a pool, in the order they were finished, with an
// eventfd that is readable while any wait: the main thread's loop wakes on it
// instead of waiting for a controller.
class ResultQueue {
 public:
  ResultQueue();
  ~ResultQueue();
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // Any thread.
  void Push(ControllerResult result);
  // False when nothing waits; the descriptor is then quiet again.
  bool Take(ControllerResult& result);
  void Clear();
  int Handle() const { return event_fd_; }

 private:
  std::mutex mutex_;
  std::deque<ControllerResult> results_;
  int event_fd_ = -1;
};
