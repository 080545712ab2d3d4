/*
 * Joins the four version macros into one text at compile time and cuts a version text before the
 * dot that ends the wanted part.
 */
#include "model/VersionInfo.h"

#include "app/Version.h"

// Two steps, because # alone would quote the macro's name instead of its value.
#define VNL_STR2(x) #x
#define VNL_STR(x) VNL_STR2(x)

std::string CutVersionText(const std::string& file_version, int level) {
  if (level < 1) return {};
  if (level >= 4) return file_version;
  int dots = 0;
  for (size_t i = 0; i < file_version.size(); ++i) {
    if (file_version[i] == '.' && ++dots == level) return file_version.substr(0, i);
  }
  return file_version;
}

std::string GetVersionText(int level) {
  static const std::string kFileVersion = VNL_STR(VNL_VERSION_MAJOR) "." VNL_STR(
      VNL_VERSION_MINOR) "." VNL_STR(VNL_VERSION_PATCH) "." VNL_STR(VNL_VERSION_BUILD);
  return CutVersionText(kFileVersion, level);
}
