#include "app/ProgramPaths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "output/datafile/OutputFiles.h"

namespace fs = std::filesystem;

std::string ExecutablePath() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string DefaultIniFile(const std::string& executable) {
  return WithoutExtension(executable) + ".ini";
}

std::string AbsoluteConfigPath(const std::string& file, const std::string& current_dir) {
  fs::path p(file);
  if (p.is_relative()) p = fs::path(current_dir) / p;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : resolved).string();
}

std::string OutputBaseName(const std::string& ini_file, const std::string& data_dir) {
  if (data_dir.empty()) return WithoutExtension(ini_file);
  return (fs::path(data_dir) / fs::path(WithoutExtension(ini_file)).filename()).string();
}

std::string DataDirProblem(const std::string& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (!fs::exists(st)) return "data folder " + dir + " does not exist";
  if (!fs::is_directory(st)) return "data folder " + dir + " is not a folder";
  // Only a real file tells: permissions, a read-only mount, an ACL or a sandbox
  // that makes the folder read-only all end up here.
  std::string probe = (fs::path(dir) / ".vemtanilologger-XXXXXX").string();
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    return "data folder " + dir + " cannot be written: " + std::strerror(errno);
  }
  close(fd);
  unlink(probe.c_str());
  return {};
}

std::string ConfigFileProblem(const std::string& ini_file) {
  // Non-blocking: a pipe under that name would otherwise hold the start until
  // something writes into it (the load refuses it with its own message).
  const int fd = open(ini_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  if (errno == ENOENT) return {};
  // Read as empty, it would leave a service running that logs nothing.
  return "cannot read configuration " + ini_file + ": " + std::strerror(errno);
}
