/*
 * Checks that CutVersionText keeps as many leading parts of a dotted version as the level asks
 * for, from none to the whole text, and that GetVersionText cuts the build's own version the same
 * way.
 */
#include <gtest/gtest.h>

#include "model/VersionInfo.h"

TEST(VersionInfo, CutsTheFileVersionToTheAskedLevel) {
  const struct {
    const char* version;
    int level;
    const char* expected;
  } cases[] = {
      {"1.2.4.0", 0, ""},
      {"1.2.4.0", -3, ""},
      {"1.2.4.0", 1, "1"},
      {"1.2.4.0", 2, "1.2"},
      {"1.2.4.0", 3, "1.2.4"},
      {"1.2.4.0", 4, "1.2.4.0"},
      {"1.2.4.0", 9, "1.2.4.0"},
      {"10.20.30.40", 3, "10.20.30"},
      {"", 3, ""},
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutVersionText(c.version, c.level), c.expected) << c.version << " level " << c.level;
  }
}

TEST(VersionInfo, BuildVersionHasFourParts) {
  const std::string full = GetVersionText(4);
  // Three dots mean four parts; the numbers themselves are left open.
  EXPECT_EQ(std::count(full.begin(), full.end(), '.'), 3) << full;
  EXPECT_EQ(GetVersionText(3), CutVersionText(full, 3));
  EXPECT_EQ(GetVersionText(0), "");
}
