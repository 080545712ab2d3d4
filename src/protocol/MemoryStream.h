#pragma once

// A growable in-memory byte stream with a position: what the block transfers and the
// allocation archive download read into and write from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class TMemoryStream {
 public:
  size_t Size() const { return fData.size(); }
  size_t Position() const { return fPosition; }
  // Past the end is allowed; a later write fills the gap with zeros.
  void SetPosition(size_t Position) { fPosition = Position; }
  void Clear() {
    fData.clear();
    fPosition = 0;
  }

  // Writes at the position and moves it on, growing the stream as needed.
  void Write(const uint8_t* Data, size_t Count) {
    if (fPosition + Count > fData.size()) fData.resize(fPosition + Count);
    std::copy_n(Data, Count, fData.begin() + static_cast<std::ptrdiff_t>(fPosition));
    fPosition += Count;
  }
  // Reads up to Count bytes from the position; returns how many came.
  size_t Read(uint8_t* Data, size_t Count) {
    const size_t Available = fPosition < fData.size() ? fData.size() - fPosition : 0;
    const size_t n = std::min(Count, Available);
    if (n == 0) return 0;
    std::copy_n(fData.begin() + static_cast<std::ptrdiff_t>(fPosition), n, Data);
    fPosition += n;
    return n;
  }

  std::span<const uint8_t> Bytes() const { return fData; }
  uint8_t* Memory() { return fData.data(); }

 private:
  std::vector<uint8_t> fData;
  size_t fPosition = 0;
};
