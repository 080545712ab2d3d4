#include "app/OutputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

OutputLock::OutputLock(std::string base_name) : file_name_(std::move(base_name) + ".lock") {}

OutputLock::~OutputLock() {
  if (fd_ >= 0) close(fd_);
}

OutputLock::Outcome OutputLock::Take(const std::string& holder) {
  if (fd_ >= 0) return Outcome::kTaken;
  const int fd = open(file_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return Outcome::kUnavailable;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      char text[512];
      const ssize_t n = pread(fd, text, sizeof text - 1, 0);
      holder_.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
      while (!holder_.empty() && (holder_.back() == '\n' || holder_.back() == '\0')) {
        holder_.pop_back();
      }
      close(fd);
      return Outcome::kHeldByAnother;
    }
    error_ = std::strerror(error);
    close(fd);
    return Outcome::kUnavailable;
  }
  fd_ = fd;
  // The lock file is never removed: a copy that unlinks it while another opens
  // it would let a third one lock a new file of the same name.
  const std::string line = holder + "\n";
  if (ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t n = pwrite(fd_, line.data(), line.size(), 0);
  }
  return Outcome::kTaken;
}
