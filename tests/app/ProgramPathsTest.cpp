#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/ProgramPaths.h"
#include "tests/common/TempDir.h"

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

TEST(ProgramPaths, DataDirTakesTheFilesUnderTheConfigurationsBaseName) {
  const struct {
    const char* ini;
    const char* data_dir;
    const char* base;
  } cases[] = {
      {"/etc/vnl/plant.ini", "", "/etc/vnl/plant"},
      {"/etc/vnl/plant.ini", "/var/lib/vnl/plant", "/var/lib/vnl/plant/plant"},
      {"/etc/vnl/plant.ini", "/var/lib/vnl/plant/", "/var/lib/vnl/plant/plant"},
      // Only the file's own extension goes, not a dot in a folder name.
      {"/etc/vnl.d/plant", "/data", "/data/plant"},
      {"/etc/vnl/plant.v2.ini", "/data", "/data/plant.v2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputBaseName(c.ini, c.data_dir), c.base) << c.ini << " " << c.data_dir;
  }
}

TEST(ProgramPaths, DataDirProblemNamesWhatIsWrong) {
  TempDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(DataDirProblem(dir.Path()), "");
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  EXPECT_EQ(DataDirProblem(dir.File("none")),
            "data folder " + dir.File("none") + " does not exist");
  EXPECT_EQ(DataDirProblem(dir.File("file")),
            "data folder " + dir.File("file") + " is not a folder");

  std::filesystem::create_directory(dir.File("ro"));
  std::filesystem::permissions(
      dir.File("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Permissions do not stop root; sysfs refuses new files to everyone.
  const std::string ro = geteuid() != 0 ? dir.File("ro") : "/sys";
  EXPECT_TRUE(DataDirProblem(ro).starts_with("data folder " + ro + " cannot be written: "))
      << DataDirProblem(ro);
}

TEST(ProgramPaths, ConfigurationThatExistsButCannotBeReadIsAProblem) {
  TempDir dir;
  dir.Write("plant.ini", "[1s]\n");
  EXPECT_EQ(ConfigFileProblem(dir.File("plant.ini")), "");
  // Missing is no problem: the logger loads it once it is there.
  EXPECT_EQ(ConfigFileProblem(dir.File("later.ini")), "");
  EXPECT_EQ(ConfigFileProblem(dir.File("plant.ini/x.ini")),
            "cannot read configuration " + dir.File("plant.ini/x.ini") + ": Not a directory");
  std::filesystem::permissions(dir.File("plant.ini"), std::filesystem::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(ConfigFileProblem(dir.File("plant.ini")),
              "cannot read configuration " + dir.File("plant.ini") + ": Permission denied");
  }
}

}  // namespace
