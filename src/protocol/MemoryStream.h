#pragma once

// A growable in-memory byte stream with a position: what the block transfers and the
// allocation archive download read into and write from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class MemoryStream {
 public:
  size_t Size() const { return data_.size(); }
  size_t Position() const { return position_; }
  // Past the end is allowed; a later write fills the gap with zeros.
  void SetPosition(size_t position) { position_ = position; }
  void Clear() {
    data_.clear();
    position_ = 0;
  }

  // Writes at the position and moves it on, growing the stream as needed.
  void Write(const uint8_t* data, size_t count) {
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::copy_n(data, count, data_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += count;
  }
  // Reads up to Count bytes from the position; returns how many came.
  size_t Read(uint8_t* data, size_t count) {
    const size_t available = position_ < data_.size() ? data_.size() - position_ : 0;
    const size_t n = std::min(count, available);
    if (n == 0) return 0;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(position_), n, data);
    position_ += n;
    return n;
  }

  std::span<const uint8_t> Bytes() const { return data_; }
  uint8_t* Memory() { return data_.data(); }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};
