#pragma once
// Loopback client for the simulator tests: builds requests with the codec, sends
// them to the simulator on 127.0.0.1 and parses what comes back.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/QLinkCodec.h"
#include "protocol/QLinkFrame.h"
#include "tests/common/TestAllocationText.h"
#include "vemtasim/lib/Simulator.h"

struct Answer {
  int32_t sender_nad = 0;
  int32_t receiver_nad = 0;
  MessageDirection direction = kRequest;
  MessageType msg_type = kCommandMessage;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> RequestFrame(int32_t receiver_nad, uint8_t command,
                                  const std::vector<uint8_t>& data, uint16_t password_crc = 0);
// The answer frame at the start of Bytes, as the client's parser reads it.
std::optional<Answer> ParseAnswer(const std::vector<uint8_t>& bytes);

struct ReadEntry {
  std::string name;
  std::string data;
  uint32_t stored_crc;
  uint32_t dos_date_time;
};
// Reads an archive the way a general ZIP tool does (end record, central directory, local
// headers), inflates every entry and checks that the headers agree.
std::vector<ReadEntry> ReadZip(const std::vector<uint8_t>& zip);
uint32_t GetLE(const std::vector<uint8_t>& bytes, size_t at, int width);

std::vector<uint8_t> LE16(std::initializer_list<uint16_t> values);

class LoopbackClient {
 public:
  LoopbackClient();  // bound to 127.0.0.1, port chosen by the system
  ~LoopbackClient();
  void Send(uint16_t port, const std::vector<uint8_t>& bytes) const;
  // Next datagram, or nullopt after TimeoutMs.
  std::optional<std::vector<uint8_t>> Receive(int timeout_ms) const;
  uint16_t Port() const { return port_; }

 private:
  int socket_;
  uint16_t port_;
};

class SimFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kNad = 1000;
  static constexpr int kAnswerTimeoutMs = 3000;

  SimFixture();
  void SetUp() override;

  // Sends one request to NAD and returns the answer (fails the test when none comes).
  Answer Exchange(uint8_t command, const std::vector<uint8_t>& data = {}, uint16_t password_crc = 0,
                  int32_t to_nad = kNad);
  void Send(int32_t to_nad, uint8_t command, const std::vector<uint8_t>& data = {},
            uint16_t password_crc = 0);
  Answer ReceiveAnswer();
  // Proves that nothing came for the requests sent so far (send ones whose answer
  // carries data, such as ReadStatus): once the controller has counted CountedRequests
  // requests, its faults are cleared and a ping is answered next. Datagrams keep their
  // order on loopback and the simulator answers in order, so an earlier answer would
  // arrive first.
  // Code memory read as the client reads it: ReadCode of whole segments, 256 bytes each.
  std::vector<uint8_t> ReadCodeBytes(uint32_t address, uint32_t size, int32_t to_nad = kNad);
  void ExpectNothingBeforePing(uint64_t counted_requests = 0);

  Simulator sim_;
  SimController* controller_ = nullptr;
  LoopbackClient client_;
};
