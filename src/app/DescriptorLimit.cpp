/*
 * Lifts the process's soft limit of open descriptors to the highest value it can have, and reports
 * a failure as text instead of throwing.
 */
#include "app/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// An unlimited hard limit cannot be the soft one: the kernel refuses any soft limit above
// fs.nr_open.
rlim_t Ceiling(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long nr_open = 0;
  if (file >> nr_open && nr_open > 0) return static_cast<rlim_t>(nr_open);
  // Without a readable nr_open the unlimited value is tried as it is, and setrlimit decides.
  return hard;
}

}  // namespace

std::string RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::string("cannot read the limit of open files: ") + std::strerror(errno);
  const rlim_t target = Ceiling(limit.rlim_max);
  // The limit is only ever raised: a soft limit already at the target stays untouched.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return "cannot raise the limit of open files from " + std::to_string(before) + " to " +
           std::to_string(target) + ": " + std::strerror(errno);
  return {};
}
