#include "app/ProgramPaths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/OutputFiles.h"

namespace fs = std::filesystem;

std::string ExecutablePath() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string DefaultIniFile(const std::string& AExecutable) {
  return WithoutExtension(AExecutable) + ".ini";
}

std::string AbsoluteConfigPath(const std::string& AFile, const std::string& ACurrentDir) {
  fs::path p(AFile);
  if (p.is_relative()) p = fs::path(ACurrentDir) / p;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : resolved).string();
}

std::string OutputBaseName(const std::string& AIniFile, const std::string& ADataDir) {
  if (ADataDir.empty()) return WithoutExtension(AIniFile);
  return (fs::path(ADataDir) / fs::path(WithoutExtension(AIniFile)).filename()).string();
}

std::string DataDirProblem(const std::string& ADir) {
  std::error_code ec;
  const fs::file_status st = fs::status(ADir, ec);
  if (!fs::exists(st)) return "data folder " + ADir + " does not exist";
  if (!fs::is_directory(st)) return "data folder " + ADir + " is not a folder";
  // Only a real file tells: permissions, a read-only mount, an ACL or a sandbox
  // that makes the folder read-only all end up here.
  std::string probe = (fs::path(ADir) / ".vemtanilologger-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    return "data folder " + ADir + " cannot be written: " + std::strerror(errno);
  }
  close(fd);
  unlink(probe.c_str());
  return {};
}

std::string ConfigFileProblem(const std::string& AIniFile) {
  // Non-blocking: a pipe under that name would otherwise hold the start until
  // something writes into it (the load refuses it with its own message).
  const int fd = open(AIniFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  // Read as empty, it would leave a service running that logs nothing.
  return "cannot read configuration " + AIniFile + ": " + std::strerror(errno);
}
