#pragma once
// Appends little-endian numbers to the wire and memory images the simulator builds.

#include <cstddef>
#include <cstdint>
#include <vector>

inline void PutLE(std::vector<uint8_t>& Out, uint64_t Value, int Width) {
  for (int i = 0; i < Width; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}
