// The program as a service runs it: files in a data folder apart from the
// configuration, and the notifications a service manager listens for.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "E2ESupport.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using ServiceE2E = E2ETest;

std::set<std::string> Names(const std::string& Dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir)) names.insert(e.path().filename().string());
  return names;
}

// The configuration stays alone in its folder: the data file, the program log
// and their rotated copies all go into the data folder under its base name.
TEST_F(ServiceE2E, DataDirTakesEveryFileTheLoggerWrites) {
  AddController(1000);
  StartSim();
  fs::create_directory(File("etc"));
  fs::create_directory(File("data"));
  // MaxLogSize 0 rotates before every write; the value out of range puts a line
  // into the program log at the first load.
  WriteIni("MaxLogSize=0\n[1s]\nVar1=c1000.i\nVar2=c1000.x=1e39\n", "etc/plant.ini");
  auto logger = Run({"--headless", "--config", File("etc/plant.ini"), "--data-dir", File("data")},
               "logger");
  ASSERT_TRUE(logger->WaitForOut("logging started", StartTimeoutMs)) << logger->Err();
  EXPECT_NE(logger->Out().find("data file " + File("data/plant.txt") + ", program log " +
                               File("data/plant.log")),
            std::string::npos)
      << logger->Out();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(File("data/plant001")); }, StartTimeoutMs));
  StopLogger(*logger);

  EXPECT_EQ(Names(File("etc")), std::set<std::string>{"plant.ini"});
  const std::set<std::string> data = Names(File("data"));
  for (const char* name : {"plant.txt", "plant.log", "plant000", "plant001"}) {
    EXPECT_EQ(data.count(name), 1u) << name;
  }
  EXPECT_TRUE(WaitForLineWith("data/plant.log", "Floating point overflow", 0));
}

TEST_F(ServiceE2E, DataDirThatCannotBeUsedEndsTheStartWithStatus1) {
  WriteIni("[1s]\nVar1=c1000.i\n");
  std::ofstream(File("plain-file")) << "x";
  const struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {File("missing"), "data folder " + File("missing") + " does not exist"},
      {File("plain-file"), "data folder " + File("plain-file") + " is not a folder"},
      {"/sys", "data folder /sys cannot be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto p = Run({"--headless", "--config", File("VemtaNiloLogger.ini"), "--data-dir", c.dir},
                 "baddir");
    EXPECT_EQ(p->WaitExit(5000), 1);
    EXPECT_NE(p->Err().find("VemtaNiloLogger: " + c.message), std::string::npos) << p->Err();
    EXPECT_EQ(p->Out(), "");
  }
  EXPECT_FALSE(fs::exists(File("VemtaNiloLogger.txt")));
  EXPECT_FALSE(fs::exists(File("VemtaNiloLogger.log")));
}

}  // namespace
}  // namespace e2e
