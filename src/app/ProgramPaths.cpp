#include "ProgramPaths.h"

#include <filesystem>

#include "OutputFiles.h"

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
