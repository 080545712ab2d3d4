// Finding the tags of a configuration: the section text of --variables --ini, the
// list --check gives, and the program log line for a tag that names no variable.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using CheckE2E = E2ETest;

TEST_F(CheckE2E, CheckListsEachTagWithItsStateAndExitsWithTheVerdict) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\nVar2=c1000.arr[3]\n\n[c1000.trig]\nVar1=c1000.batch\n", "good.ini");
  // A write value is not written by the check; the silent c2000 costs one wait.
  WriteIni(
      "[1s]\nVar1=c1000.i\nVar2=c1000.tank_levl\nVar3=c1000.arr[4]\nVar4=c1000 i\n"
      "Var5=c1000.w=5\nVar6=c2000.i\n\n[c1000.trgi]\nVar1=c1000.batch\n",
      "bad.ini");
  const struct {
    const char* file;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"good.ini",
       0,
       {"configuration " + File("good.ini") + ": 4 tags of 1 controller",
        "[1s] Var1: c1000.i: found, int, -5", "[1s] Var2: c1000.arr[3]: found, int, -3",
        "[c1000.trig]: c1000.trig: found, bit, 0",
        "[c1000.trig] Var1: c1000.batch: found, word, 17", "every tag found"}},
      {"bad.ini",
       1,
       {"configuration " + File("bad.ini") + ": 8 tags of 2 controllers",
        "[1s] Var1: c1000.i: found, int, -5",
        "[1s] Var2: c1000.tank_levl: no such variable in the program of c1000",
        "[1s] Var3: c1000.arr[4]: element out of range (arr has 4 elements)",
        "[1s] Var4: c1000 i: tag text does not parse", "[1s] Var5: c1000.w=5: found, word, 65535",
        "[1s] Var6: c2000.i: controller c2000 not answering: PLC not responding! (no answer "
        "within 1000 ms)",
        "[c1000.trgi]: c1000.trgi: no such variable in the program of c1000",
        "[c1000.trgi] Var1: c1000.batch: found, word, 17", "5 of 8 tags not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = Run({"--check", "--config", File(c.file)}, "check");
    EXPECT_EQ(p->WaitExit(15000), c.status) << p->Err();
    std::string expected;
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(p->Out(), expected);
  }

  auto missing = Run({"--check", "--config", File("none.ini")}, "check");
  EXPECT_EQ(missing->WaitExit(5000), 2);
  EXPECT_EQ(missing->Err(), "VemtaNiloLogger: configuration " + File("none.ini") + " not found\n");
}

// What --variables --ini prints, pasted into a configuration, is found whole.
TEST_F(CheckE2E, VariablesIniTextIsAConfigurationThatChecksClean) {
  AddController(1000);
  StartSim();
  auto p = Run({"--variables", "c1000", "--ini", "--period", "10s", "--adapter", "lo"}, "ini");
  ASSERT_EQ(p->WaitExit(10000), 0) << p->Err();
  const std::string text = p->Out();
  EXPECT_EQ(text,
            "; 9 global variables of c1000\n[10s]\nVar1=c1000.b\nVar2=c1000.w\nVar3=c1000.i\n"
            "Var4=c1000.l\nVar5=c1000.r\nVar6=c1000.arr[0]\nVar7=c1000.arr[1]\n"
            "Var8=c1000.arr[2]\nVar9=c1000.arr[3]\nVar10=c1000.trig\nVar11=c1000.batch\n"
            "Var12=c1000.ro\n");
  WriteIni(text);
  auto check = Run({"--check", "--config", File("VemtaNiloLogger.ini")}, "check");
  EXPECT_EQ(check->WaitExit(10000), 0) << check->Out();
  EXPECT_TRUE(check->Out().ends_with("[10s] Var12: c1000.ro: found, long, 0\nevery tag found\n"))
      << check->Out();
}

// A tag of a trigger section or a group that names no variable, or an element past the
// array's end, is named in the program log once per load, never for a tag that binds.
TEST_F(CheckE2E, TagWithoutVariableIsNamedOncePerLoad) {
  AddController(1000);
  StartSim();
  WriteIni(
      "[1s]\nVar1=c1000.i\nVar2=c1000.tank_levl\nVar3=c1000.arr[4]\n\n"
      "[c1000.trgi]\nVar1=c1000.batch\n");
  auto logger = StartLogger();
  const std::string log_name = "VemtaNiloLogger.log";
  const std::string texts[] = {"c1000.tank_levl: no such variable in the program of c1000",
                               "c1000.arr[4]: element out of range (arr has 4 elements)",
                               "c1000.trgi: no such variable in the program of c1000"};
  auto count = [&](const std::string& text) {
    const std::vector<std::string> lines = Lines(log_name);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.ends_with(" " + text); });
  };
  auto all_told = [&](long times) {
    return WaitUntil(
        [&] {
          return std::all_of(std::begin(texts), std::end(texts),
                             [&](const std::string& t) { return count(t) >= times; });
        },
        kStartTimeoutMs);
  };
  ASSERT_TRUE(all_told(1)) << ReadFile(File(log_name));
  // Three more cycles say nothing more.
  const size_t rows = Lines("VemtaNiloLogger.txt").size();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", rows + 3, kStartTimeoutMs));
  for (const std::string& t : texts) EXPECT_EQ(count(t), 1) << t;

  logger->Signal(SIGHUP);
  ASSERT_TRUE(all_told(2)) << ReadFile(File(log_name));
  const size_t after = Lines("VemtaNiloLogger.txt").size();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", after + 3, kStartTimeoutMs));
  for (const std::string& t : texts) EXPECT_EQ(count(t), 2) << t;
  StopLogger(*logger);
  const std::string log = ReadFile(File(log_name));
  EXPECT_EQ(log.find("c1000.i:"), std::string::npos) << log;
  EXPECT_EQ(log.find("c1000.batch:"), std::string::npos) << log;
}

}  // namespace
}  // namespace e2e
