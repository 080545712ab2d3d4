/*
 * Joins the version macros into one dotted text and cuts it to the wanted number of parts.
 */
#include "app/VersionInfo.h"

#include "app/Version.h"

// Two steps, because # alone would quote the macro's name instead of its value.
#define VNL_STR2(x) #x
#define VNL_STR(x) VNL_STR2(x)

std::string CutVersionText(const std::string& FileVersion, int Level) {
  if (Level < 1) return {};
  if (Level >= 4) return FileVersion;
  int dots = 0;
  for (size_t i = 0; i < FileVersion.size(); ++i) {
    if (FileVersion[i] == '.' && ++dots == Level) return FileVersion.substr(0, i);
  }
  return FileVersion;
}

std::string GetVersionText(int Level) {
  static const std::string fileVersion = VNL_STR(VNL_VERSION_MAJOR) "." VNL_STR(
      VNL_VERSION_MINOR) "." VNL_STR(VNL_VERSION_PATCH) "." VNL_STR(VNL_VERSION_BUILD);
  return CutVersionText(fileVersion, Level);
}
