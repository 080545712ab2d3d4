/*
 * Loads a configuration file into memory under a size limit, or says why it can't. The name is
 * checked with stat, opened, then checked again through the descriptor, and only then read into a
 * growing buffer. A file that isn't there gives the default outcome, kMissing, while other
 * failures give kRefused with a reason. The last function is separate and tells settings sections
 * by exact name.
 */
#include "config/ConfigurationFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

ConfigurationBytes Refused(std::string reason) {
  ConfigurationBytes result;
  result.outcome = ConfigurationBytes::Outcome::kRefused;
  result.reason = std::move(reason);
  return result;
}

// A size of 0 or less leaves the second figure out, for when the file outgrew the limit during the
// read and its size isn't known.
std::string TooLarge(int64_t size, int64_t max_bytes) {
  return "is larger than the limit of " + std::to_string(max_bytes) + " bytes" +
         (size > 0 ? " (" + std::to_string(size) + " bytes)" : std::string());
}

// The checks of a file's kind and size, on what stat or fstat found.
std::string CheckStat(const struct stat& st, int64_t max_bytes) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file (" + KindOf(st.st_mode) + ")";
  if (st.st_size > max_bytes) return TooLarge(st.st_size, max_bytes);
  return {};
}

}  // namespace

ConfigurationBytes ReadConfigurationBytes(const std::string& file_name, int64_t max_bytes) {
  // The target is looked at before it is opened, so that a device is never
  // opened at all.
  struct stat st {};
  if (stat(file_name.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Refused(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (std::string reason = CheckStat(st, max_bytes); !reason.empty()) return Refused(reason);

  // Non-blocking, should the name have become a pipe in the meantime.
  const int fd = open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // The file may vanish between stat and open; that counts as missing too, not as an error.
    if (errno == ENOENT) return {};
    return Refused(std::string("cannot be read: ") + std::strerror(errno));
  }
  ConfigurationBytes result;
  // The name may lead to another file by now, so the checks are repeated on the one actually open.
  if (fstat(fd, &st) != 0) {
    result = Refused(std::string("cannot be read: ") + std::strerror(errno));
  } else if (std::string reason = CheckStat(st, max_bytes); !reason.empty()) {
    result = Refused(reason);
  } else {
    result.outcome = ConfigurationBytes::Outcome::kRead;
    // One byte more than allowed tells a file that grew since the check.
    const size_t limit = static_cast<size_t>(max_bytes) + 1;
    // The spare byte lets a file of unchanged size reach its end without growing the buffer. With
    // max_bytes 10 and a size of 5 the buffer starts at 6; if the file grows, it goes to 11, and
    // 11 bytes read mean refusal.
    result.bytes.resize(std::min(limit, static_cast<size_t>(st.st_size) + 1));
    size_t got = 0;
    for (;;) {
      if (got == result.bytes.size()) {
        if (got == limit) break;
        result.bytes.resize(std::min(limit, 2 * got + 4096));
      }
      const ssize_t n = read(fd, result.bytes.data() + got, result.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Refused(std::string("cannot be read: ") + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (result.outcome == ConfigurationBytes::Outcome::kRead) {
      if (got > static_cast<size_t>(max_bytes)) {
        result = Refused(TooLarge(-1, max_bytes));
      } else {
        result.bytes.resize(got);
      }
    }
  }
  close(fd);
  return result;
}

bool IsSettingsSection(std::string_view section) {
  return section == "General" || section == "MQTT" || section == "Web";
}
