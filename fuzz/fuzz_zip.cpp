// The archive reader gets untrusted bytes from the controller: it may refuse
// them with its own errors, but must never read outside them, crash or allocate
// without bound.

#include <cstdint>
#include <span>

#include "protocol/ZipFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  ZipFile Z;
  try {
    Z.LoadFromStream(std::span<const uint8_t>(Data, Size));
  } catch (const ZipFileError&) {
    return 0;
  }
  for (int I = 0; I < Z.Count(); ++I) {
    try {
      (void)Z.GetUncompressed(I);
    } catch (const ZipFileError&) {
      // Refused entries are what damaged input should give.
    }
  }
  return 0;
}
