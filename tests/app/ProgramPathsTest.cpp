#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ProgramPaths.h"
#include "TempDir.h"

namespace {

TEST(ProgramPaths, ConfigurationLiesBesideTheExecutable) {
  EXPECT_EQ(DefaultIniFile("/opt/vnl/VemtaNiloLogger"), "/opt/vnl/VemtaNiloLogger.ini");
  EXPECT_EQ(DefaultIniFile("/opt/vnl/VemtaNiloLogger.bin"), "/opt/vnl/VemtaNiloLogger.ini");
  // A dot in a folder name is no extension of the file.
  EXPECT_EQ(DefaultIniFile("/opt/vnl-1.2/VemtaNiloLogger"), "/opt/vnl-1.2/VemtaNiloLogger.ini");
}

TEST(ProgramPaths, ExecutablePathIsThisProgram) {
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
}

// The guard is keyed by this text: every spelling of one file must give one key.
TEST(ProgramPaths, EverySpellingOfOneConfigurationGivesOnePath) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("real"));
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("link"));
  const std::string expected = std::filesystem::canonical(dir.File("real")).string() + "/x.ini";

  EXPECT_EQ(AbsoluteConfigPath(dir.File("real/x.ini"), "/"), expected);
  EXPECT_EQ(AbsoluteConfigPath("real/x.ini", dir.Path()), expected);
  EXPECT_EQ(AbsoluteConfigPath("./real/../real/x.ini", dir.Path()), expected);
  EXPECT_EQ(AbsoluteConfigPath("link/x.ini", dir.Path()), expected);
  // The file need not exist yet, nor its folder.
  EXPECT_EQ(AbsoluteConfigPath("real/new/y.ini", dir.Path()),
            std::filesystem::canonical(dir.File("real")).string() + "/new/y.ini");
}

}  // namespace
