// The socket side: which controller answers what, and the simulator's life.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tests/sim/SimTestSupport.h"
#include "vemtasim/lib/Simulator.h"

namespace {

using VemtaSim = SimFixture;

TEST_F(VemtaSim, DiscoveryPingIsAnsweredByEveryController) {
  sim_.AddController({.nad = 1001, .password = "pw", .alc_text = kTestAlcText});
  auto& silent = sim_.AddController({.nad = 1002, .alc_text = kTestAlcText});
  silent.SetFaults({.silent = true});
  Send(0, kPing);
  std::map<int32_t, std::vector<uint8_t>> seen;
  for (int i = 0; i < 2; ++i) {
    const Answer a = ReceiveAnswer();
    EXPECT_EQ(a.receiver_nad, 1);
    EXPECT_EQ(a.direction, kAcknowledge);
    EXPECT_EQ(a.msg_type, kCommandMessage);
    seen[a.sender_nad] = a.data;
  }
  EXPECT_EQ(seen, (std::map<int32_t, std::vector<uint8_t>>{{1000, {}},
                                                           {1001, LE16({CalcStrCRC("pw", 0)})}}));
  // The silent one got the ping too (it may still be handling it).
  EXPECT_TRUE(silent.WaitForRequests(1, kAnswerTimeoutMs));
  EXPECT_EQ(silent.RequestCount(kPing), 1u);
}

// A client on 127.0.0.1 that broadcasts on loopback, as the logger bound to lo does.
class LoopbackBroadcaster {
 public:
  struct Received {
    Answer answer;
    std::string from_ip;
    uint16_t from_port = 0;
  };

  LoopbackBroadcaster() : socket_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  ~LoopbackBroadcaster() { close(socket_); }

  void Broadcast(uint16_t port, int32_t to_nad, uint8_t command) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    const std::vector<uint8_t> frame = RequestFrame(to_nad, command, {});
    ASSERT_EQ(
        sendto(socket_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(frame.size()));
  }

  std::optional<Received> Receive(int timeout_ms) const {
    pollfd fd{socket_, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(socket_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    const std::optional<Answer> a = ParseAnswer(buf);
    if (!a) return std::nullopt;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return Received{*a, ip, ntohs(from.sin_port)};
  }

 private:
  int socket_;
};

// A client bound to the loopback adapter finds its controller by a broadcast to
// 127.255.255.255, which a socket bound to 127.0.0.1 alone never receives. The
// answer comes from the controller's own address.
TEST_F(VemtaSim, BroadcastOnTheBoundAdapterIsAnswered) {
  const LoopbackBroadcaster client;
  client.Broadcast(sim_.Port(), 0, kPing);
  const auto got = client.Receive(kAnswerTimeoutMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer.sender_nad, kNad);
  EXPECT_EQ(got->answer.direction, kAcknowledge);
  EXPECT_EQ(got->from_ip, "127.0.0.1");
  EXPECT_EQ(got->from_port, sim_.Port());
}

// Simulators side by side on further loopback addresses, at one port, as separate
// processes run them: each gets the broadcast, and the controllers it hosts answer from
// its own address.
TEST(VemtaSimSideBySide, EverySimulatorOnLoopbackHearsTheBroadcast) {
  constexpr int kSideBySideTimeoutMs = 3000;
  Simulator first("127.0.0.2", 0);
  first.AddController({.nad = 2001, .alc_text = kTestAlcText});
  first.Start();
  Simulator second("127.0.0.3", first.Port());
  SimController& far = second.AddController({.nad = 3001, .alc_text = kTestAlcText});
  second.AddController({.nad = 3002, .alc_text = kTestAlcText});
  second.Start();

  const LoopbackBroadcaster client;
  client.Broadcast(first.Port(), 0, kPing);
  std::map<int32_t, std::string> found;
  for (int i = 0; i < 3; ++i) {
    const auto got = client.Receive(kSideBySideTimeoutMs);
    ASSERT_TRUE(got) << "answers so far: " << found.size();
    EXPECT_EQ(got->from_port, first.Port());
    found[got->answer.sender_nad] = got->from_ip;
  }
  EXPECT_EQ(found, (std::map<int32_t, std::string>{
                       {2001, "127.0.0.2"}, {3001, "127.0.0.3"}, {3002, "127.0.0.3"}}));

  // Addressed to one NAD, only its simulator answers; the other one ignores it.
  client.Broadcast(first.Port(), 3001, kPing);
  const auto got = client.Receive(kSideBySideTimeoutMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer.sender_nad, 3001);
  EXPECT_EQ(got->from_ip, "127.0.0.3");
  EXPECT_EQ(far.RequestCount(kPing), 2u);
  EXPECT_EQ(first.Controller(2001).RequestCount(kPing), 1u);
}

TEST_F(VemtaSim, RequestsForNobodyOrUnsoundAreIgnored) {
  std::vector<uint8_t> bad_crc = RequestFrame(kNad, kReadStatus, {});
  bad_crc.back() ^= 1;
  std::vector<uint8_t> answer = RequestFrame(kNad, kReadStatus, {});
  answer[12] = kAcknowledge;  // not a request
  answer[answer.size() - 2] = 0;
  answer.back() = 0;
  {
    const uint16_t crc = CalcBufCRC(answer.data(), static_cast<int>(answer.size() - 2), 0);
    answer[answer.size() - 2] = static_cast<uint8_t>(crc);
    answer.back() = static_cast<uint8_t>(crc >> 8);
  }
  std::vector<uint8_t> cut = RequestFrame(kNad, kReadStatus, {1, 2, 3});
  cut.pop_back();
  const std::vector<std::vector<uint8_t>> datagrams = {
      bad_crc,
      answer,
      cut,
      RequestFrame(999, kReadStatus, {}),  // unknown NAD
      RequestFrame(0, kReadStatus, {}),    // only a ping goes to everybody
      {0xAA, 0x55},
      std::vector<uint8_t>(3000, 0xAA),
  };
  for (const auto& d : datagrams) client_.Send(sim_.Port(), d);
  ExpectNothingBeforePing();
  EXPECT_EQ(controller_->TotalRequests(), 1u);  // the ping
}

TEST_F(VemtaSim, TrailingBytesAfterARequestDoNotMatter) {
  std::vector<uint8_t> d = RequestFrame(kNad, kReadStatus, {});
  d.push_back(0x00);
  client_.Send(sim_.Port(), d);
  EXPECT_EQ(ReceiveAnswer().data, std::vector<uint8_t>({1, 2}));
}

TEST_F(VemtaSim, LargestRequestIsServed) {
  std::vector<uint8_t> data = LE16({0x0000, 1019});
  data.resize(4 + 1019, 0x5A);  // 1023 data bytes
  EXPECT_EQ(Exchange(kWriteData, data).direction, kAcknowledge);
  EXPECT_EQ(controller_->ReadDataMemory(1018, 2), std::vector<uint8_t>({0x5A, 0}));
}

TEST_F(VemtaSim, AnswersGoToTheSenderOnly) {
  LoopbackClient other;
  other.Send(sim_.Port(), RequestFrame(kNad, kReadStatus, {}));
  ASSERT_TRUE(other.Receive(kAnswerTimeoutMs));
  ExpectNothingBeforePing();  // nothing reached the fixture's client
}

TEST_F(VemtaSim, ControllersAreFoundByNad) {
  EXPECT_EQ(&sim_.Controller(kNad), controller_);
  EXPECT_THROW(sim_.Controller(1), std::out_of_range);
  EXPECT_THROW(sim_.AddController({.nad = kNad}), std::invalid_argument);
  EXPECT_THROW(sim_.AddController({.nad = 0}), std::invalid_argument);
}

TEST_F(VemtaSim, StopEndsServiceAndStartServesAgain) {
  const uint16_t port = sim_.Port();
  sim_.Stop();
  EXPECT_FALSE(sim_.Running());
  sim_.Stop();  // harmless twice
  // The port is free again, and a restart binds it anew.
  Simulator second("127.0.0.1", port);
  second.Start();
  second.Stop();
  sim_.Start();
  EXPECT_EQ(Exchange(kReadStatus).data, std::vector<uint8_t>({1, 2}));
}

// Run under ThreadSanitizer this shows the controller state guarded against the test
// thread that switches faults, values and the program while the socket thread answers.
TEST_F(VemtaSim, StateMaySwitchWhileServing) {
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; !done; ++i) {
      controller_->SetFaults({.garbage_count = i % 3, .wrong_sender_nad = i % 2 ? 7 : 0});
      controller_->SetValue("count", i);
      controller_->Value("level");
      controller_->SetRamp("level", 100 + i % 50);
      if (i % 20 == 0) controller_->ChangeProgram();
      if (i % 30 == 0) controller_->SetCodeShape({});
      controller_->RequestCount(kReadRandom);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    Send(kNad, i % 2 ? kReadRandom : kReadCode,
         i % 2 ? LE16({0, 2, 1, 0x102, 0x104, 0x10C}) : LE16({0x300, 64}));
    auto d = client_.Receive(kAnswerTimeoutMs);
    ASSERT_TRUE(d) << i;
  }
  done = true;
  switcher.join();
  EXPECT_EQ(controller_->TotalRequests(), 200u);
}

TEST(VemtaSimBinding, UnusableAddressOrPortThrows) {
  Simulator first("127.0.0.1", 0);
  first.Start();
  Simulator taken("127.0.0.1", first.Port());
  EXPECT_THROW(taken.Start(), std::system_error);
  EXPECT_FALSE(taken.Running());
  Simulator bad("not.an.address", 0);
  EXPECT_THROW(bad.Start(), std::system_error);
}

}  // namespace
