#pragma once
// Appends little-endian numbers to the wire and memory images the simulator builds.

#include <cstddef>
#include <cstdint>
#include <vector>

inline void PutLE(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
