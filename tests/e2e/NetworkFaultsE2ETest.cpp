// The program behind a network that duplicates answers: a copy of one group's answer
// must never be logged as another group's values.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using NetworkFaultsE2E = E2ETest;

// The value after Key ("c1000.w=") up to the next blank or the end; empty when the row
// has no such entry.
std::string ValueOf(const std::string& row, const std::string& key) {
  const size_t at = row.find(" " + key);
  if (at == std::string::npos) return {};
  const size_t start = at + 1 + key.size();
  return row.substr(start, row.find(' ', start) - start);
}

// Once the logger runs, every answer leaves 200 ms after its request and again 100 ms
// later. At every full ten seconds the 1 s group's word is read first, then the 10 s
// group's int, both two bytes: the copy of the first answer arrives while the second read
// waits.
TEST_F(NetworkFaultsE2E, CopiedAnswerOfOneGroupIsNeverLoggedForAnother) {
  SimController& c = AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.w\n[10s]\nVar1=c1000.i\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.w=65535", kStartTimeoutMs))
      << logger->Out();
  c.SetFaults({.delay_ms = 200, .copies = 1, .copy_gap_ms = 100});
  auto ten_second_rows = [this] {
    size_t n = 0;
    for (const std::string& row : Lines("VemtaNiloLogger.txt")) n += ValueOf(row, "c1000.i=") != "";
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return ten_second_rows() >= 3; }, 45000)) << logger->Out();
  StopLogger(*logger);

  size_t rows = 0, wrong = 0, unread = 0;
  for (const std::string& row : Lines("VemtaNiloLogger.txt")) {
    ++rows;
    const std::string w = ValueOf(row, "c1000.w=");
    const std::string i = ValueOf(row, "c1000.i=");
    const bool row_wrong = (w != "65535" && w != "?") || (i != "" && i != "-5" && i != "?");
    wrong += row_wrong;
    unread += w == "?" || i == "?";
    EXPECT_FALSE(row_wrong) << row;
  }
  std::cout << "rows " << rows << ", of them with the 10 s group " << ten_second_rows()
            << ", wrong " << wrong << ", with \"?\" " << unread << std::endl;
}

}  // namespace
}  // namespace e2e
