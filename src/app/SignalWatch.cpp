#include "app/SignalWatch.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

TSignalWatch::TSignalWatch(std::initializer_list<int> ASignals) {
  sigemptyset(&fSignals);
  for (int s : ASignals) sigaddset(&fSignals, s);
  pthread_sigmask(SIG_BLOCK, &fSignals, &fOldMask);
  fFd = signalfd(-1, &fSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fFd < 0) {
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &fOldMask, nullptr);
    throw std::system_error(e, std::generic_category(), "signalfd");
  }
}

TSignalWatch::~TSignalWatch() {
  // Signals that came after the last look are dropped rather than let loose on
  // their default action once unblocked: the loop that wanted them has ended.
  while (Take() != 0) {
  }
  close(fFd);
  pthread_sigmask(SIG_SETMASK, &fOldMask, nullptr);
}

int TSignalWatch::Take() {
  signalfd_siginfo info{};
  const ssize_t n = read(fFd, &info, sizeof info);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}
