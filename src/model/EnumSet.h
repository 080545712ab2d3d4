/*
 * Keeps a set of enumerators in one 32-bit mask, so adding, removing and testing are single bit
 * operations and a default set is empty.
 */
#pragma once

#include <cstdint>
#include <initializer_list>

// A set of enumerators of a small unscoped enumeration: bit number = ordinal.
template <typename E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> items) {
    for (E e : items) Include(e);
  }
  constexpr void Include(E e) { bits_ |= Bit(e); }
  constexpr void Exclude(E e) { bits_ &= ~Bit(e); }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }

 private:
  // The ordinal must be below 32, since a longer shift is undefined.
  static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<unsigned>(e); }
  uint32_t bits_ = 0;
};
