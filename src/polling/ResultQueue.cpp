#include "polling/ResultQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

ResultQueue::ResultQueue() : event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (event_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

ResultQueue::~ResultQueue() {
  close(event_fd_);
}

void ResultQueue::Push(ControllerResult result) {
  // The result is in the queue before the descriptor tells of it, and both happen under
  // the lock that Take holds while it empties the descriptor: no wake-up gets lost.
  std::lock_guard lock(mutex_);
  results_.push_back(std::move(result));
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(event_fd_, &one, sizeof one);
}

bool ResultQueue::Take(ControllerResult& result) {
  std::lock_guard lock(mutex_);
  if (results_.empty()) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(event_fd_, &count, sizeof count);
    return false;
  }
  result = std::move(results_.front());
  results_.pop_front();
  return true;
}

void ResultQueue::Clear() {
  ControllerResult dropped;
  while (Take(dropped)) {
  }
}
