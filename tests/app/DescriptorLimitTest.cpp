#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "app/DescriptorLimit.h"

namespace {

rlimit Current() {
  rlimit limit{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

rlim_t Ceiling(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  unsigned long long nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  return static_cast<rlim_t>(nr_open);
}

// A lowered soft limit comes back up to the hard one; one already there stays. Lowering
// and raising the soft limit up to the hard one needs no privilege.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  const rlimit original = Current();
  const rlim_t ceiling = Ceiling(original.rlim_max);
  for (const rlim_t soft : {rlim_t{64}, ceiling}) {
    rlimit lowered = original;
    lowered.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << soft;
    EXPECT_EQ(RaiseDescriptorLimit(), "") << soft;
    const rlimit now = Current();
    EXPECT_EQ(now.rlim_cur, ceiling) << "from " << soft;
    EXPECT_EQ(now.rlim_max, original.rlim_max);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
