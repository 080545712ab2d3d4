#pragma once
// Little-endian field access for the wire and memory images the simulator builds.

#include <cstddef>
#include <cstdint>
#include <vector>

inline void PutLE(std::vector<uint8_t>& Out, uint64_t Value, int Width) {
  for (int i = 0; i < Width; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}

inline uint32_t GetLE(const uint8_t* P, int Width) {
  uint32_t v = 0;
  for (int i = Width - 1; i >= 0; --i) v = (v << 8) | P[i];
  return v;
}
