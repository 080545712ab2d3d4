/*
 * Checks that a stream keeps one position for reading and writing, overwrites before it grows, and
 * returns short counts at its end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/MemoryStream.h"

namespace {

TEST(MemoryStream, WritesAtThePositionAndReadsWhatIsThere) {
  MemoryStream s;
  const uint8_t bytes[] = {1, 2, 3, 4};
  s.Write(bytes, 4);
  s.SetPosition(2);
  s.Write(bytes, 4);  // overwrites two bytes and grows by two
  EXPECT_EQ(std::vector<uint8_t>(s.Bytes().begin(), s.Bytes().end()),
            (std::vector<uint8_t>{1, 2, 1, 2, 3, 4}));
  s.SetPosition(4);
  uint8_t out[8] = {};
  EXPECT_EQ(s.Read(out, 8), 2u);
  EXPECT_EQ(out[1], 4);
  // Moving beyond the six stored bytes is allowed and reads nothing.
  s.SetPosition(10);
  EXPECT_EQ(s.Read(out, 8), 0u);
}

}  // namespace
