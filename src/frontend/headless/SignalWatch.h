#pragma once

#include <csignal>
#include <initializer_list>

// Takes the given signals away from their default action for the whole process
// and makes them readable, one at a time, from a descriptor (a signalfd). It
// blocks the signals in the calling thread; threads started afterwards inherit
// the mask, so create it on the main thread before any other thread exists and
// only the main loop ever sees the signals, between its own steps.
class SignalWatch {
 public:
  explicit SignalWatch(std::initializer_list<int> signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Readable while a signal is pending.
  int Handle() const { return fd_; }
  // The next pending signal, or 0 when none is.
  int Take();

 private:
  sigset_t signals_{};
  sigset_t old_mask_{};
  int fd_ = -1;
};
