// What the command set refuses before anything is sent: missing or empty lists, and
// requests that cannot fit one frame. Everything that needs an answer is tested against
// the simulator.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "tests/protocol/SilentPeer.h"

namespace {

TEST_F(SilentPeer, EmptyOrMissingListsNeedNoExchange) {
  ControllerVariableList empty;
  // An empty list is a finished read but a refused write, and a null list fails for both. The zero
  // count at the end shows that each case is settled before the socket is used.
  EXPECT_TRUE(commands_.ReadVars(&empty));
  EXPECT_FALSE(commands_.WriteVars(&empty));
  EXPECT_FALSE(commands_.ReadVars(nullptr));
  EXPECT_FALSE(commands_.WriteVars(nullptr));
  EXPECT_FALSE(commands_.WriteVar(nullptr, Variant(int32_t{1})));
  EXPECT_EQ(sends_, 0);
}

TEST_F(SilentPeer, RequestsThatCannotFitOneFrameAreNotSent) {
  std::vector<uint16_t> addresses(509);
  std::vector<uint8_t> data(2048);
  // The sum is 1024, one byte too many.
  EXPECT_FALSE(commands_.ReadRandom(509, 0, 0, addresses, data));  // 6 + 2 * 509 > 1023
  // From here the given spans matter too: a count must be covered by what the caller supplies, and
  // a negative count is refused.
  EXPECT_FALSE(commands_.ReadRandom(3, 0, 0, std::span(addresses).first(2), data));
  EXPECT_FALSE(commands_.ReadRandom(-1, 0, 0, addresses, data));
  EXPECT_FALSE(commands_.WriteRandom(0, 0, 2, addresses, std::span(data).first(7)));
  EXPECT_FALSE(commands_.WriteRandom(0, 0, 170, addresses, data));  // 6 + 340 + 680 > 1023
  EXPECT_FALSE(commands_.WriteData(0, 1020, data));                 // 4 + 1020 > 1023
  // Sixteen bytes are announced and fifteen supplied.
  EXPECT_FALSE(commands_.WriteCode(0, 16, std::span(data).first(15)));
  int32_t block_size = 1022;
  // Refused for its size, since the buffer is far larger; the 5-byte block below fails because its
  // buffer holds 4.
  EXPECT_FALSE(commands_.KsrMessages(block_size, data));
  block_size = 5;
  EXPECT_FALSE(commands_.KsrMessages(block_size, std::span(data).first(4)));
  EXPECT_FALSE(commands_.ReadCodeToStream(0, 16, nullptr));
  EXPECT_FALSE(commands_.ReadDataToStream(0, 16, nullptr));
  EXPECT_FALSE(commands_.SendDataStream(0, nullptr));
  EXPECT_EQ(sends_, 0);
}

}  // namespace
