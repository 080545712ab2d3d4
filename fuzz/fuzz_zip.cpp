// The archive reader gets untrusted bytes from the controller: it may refuse
// them with its own errors, but must never read outside them, crash or allocate
// without bound.

#include <cstdint>
#include <span>

#include "protocol/ZipFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipFile z;
  try {
    z.LoadFromStream(std::span<const uint8_t>(data, size));
  } catch (const ZipFileError&) {
    return 0;
  }
  for (int i = 0; i < z.Count(); ++i) {
    try {
      (void)z.GetUncompressed(i);
    } catch (const ZipFileError&) {
      // Refused entries are what damaged input should give.
    }
  }
  return 0;
}
