// The protocol client on its own: addressing, argument checks and the wait's ending, with
// no controller behind the other end (a silent socket on 127.0.0.1 at most).

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "protocol/ControllerClient.h"
#include "tests/common/TempDir.h"

namespace {

// A client bound to lo whose requests go to a socket on 127.0.0.1 that never answers.
class SilentPeer : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so BindingPort has a usable value only after
  // Activate. The short wait and the zero retry count make a failing request end after one
  // attempt, unless a test raises them.
  void SetUp() override {
    quiet_.SetBinding("127.0.0.1", 0);
    quiet_.Activate();
    ASSERT_TRUE(comm_.Open("lo"));
    comm_.SetControllerNAD(1000);
    comm_.SetControllerIP("127.0.0.1");
    comm_.SetControllerPort(quiet_.BindingPort());
    comm_.SetWaitTime(20);
    comm_.SetRetryCount(0);
    // Runs for each datagram sent. A test that installs its own handler replaces this one and has
    // to do the counting itself.
    comm_.SetOnSend([this] { ++sends_; });
  }

  UdpSocket quiet_;
  ControllerClient comm_;
  std::atomic<int> sends_{0};
};

TEST(CommunicatorAddressing, StaticAddressTextGivesAddressAndPort) {
  struct {
    const char* text;
    const char* ip;
    int32_t port;
  } const cases[] = {
      {"192.168.0.5:9000", "192.168.0.5", 9000},
      {"192.168.0.5", "192.168.0.5", 8442},
      {":7000", "", 7000},
      {"10.0.0.1:abc", "10.0.0.1:abc", 8442},  // no integer text: the whole text is the host
      {"10.0.0.1:-1", "10.0.0.1", 8442},       // a negative port counts as none
  };
  for (const auto& c : cases) {
    ControllerClient comm;
    comm.SetControllerStaticIP(c.text);
    EXPECT_EQ(comm.ControllerStaticIP(), c.text);
    EXPECT_EQ(comm.ControllerIP(), c.ip) << c.text;
    EXPECT_EQ(comm.ControllerPort(), c.port) << c.text;
  }
}

TEST(CommunicatorAddressing, NewNADForgetsTheLearntAddress) {
  ControllerClient comm;
  comm.SetControllerNAD(1000);
  comm.SetControllerIP("127.0.0.7");
  // Setting the same NAD again is no change, so the address survives; moving to 2000 drops it
  // because it was learnt for 1000.
  comm.SetControllerNAD(1000);
  EXPECT_EQ(comm.ControllerIP(), "127.0.0.7");
  comm.SetControllerNAD(2000);
  EXPECT_EQ(comm.ControllerIP(), "");
}

TEST(CommunicatorBinding, OpensOnANamedAdapterOnly) {
  ControllerClient comm;
  EXPECT_FALSE(comm.Open("no-such-adapter"));
  EXPECT_EQ(comm.LastError().kind, ExchangeErrorKind::kSocket);
  EXPECT_EQ(comm.LastError().text, "no network adapter named no-such-adapter with an IPv4 address");
  // The same object opens after the failed attempt, so a refused Open must leave nothing behind
  // that blocks the next one.
  ASSERT_TRUE(comm.Open("lo"));
  EXPECT_EQ(comm.HostIP(), "127.0.0.1");
  EXPECT_NE(comm.HostPort(), 0);
  EXPECT_EQ(comm.EthAdapter().BroadcastAddress(), "127.255.255.255");
  EXPECT_TRUE(comm.Disconnect());
  EXPECT_EQ(comm.CommState(), kClientReady);
}

TEST_F(SilentPeer, TimesOutOnEveryAttempt) {
  comm_.SetRetryCount(3);
  EXPECT_FALSE(comm_.Ping());
  // The retry count leaves out the first send: 1 + 3 retries = 4.
  EXPECT_EQ(sends_, 4);
  EXPECT_EQ(comm_.CommState(), kClientReady);
}

TEST_F(SilentPeer, EmptyOrMissingListsNeedNoExchange) {
  ControllerVariableList empty;
  // Reading nothing succeeds at once, while writing nothing is refused. Callers cannot treat the
  // two results alike.
  EXPECT_TRUE(comm_.ReadVars(&empty));
  EXPECT_FALSE(comm_.WriteVars(&empty));
  EXPECT_FALSE(comm_.ReadVars(nullptr));
  EXPECT_FALSE(comm_.WriteVars(nullptr));
  EXPECT_FALSE(comm_.WriteVar(nullptr, Variant(int32_t{1})));
  EXPECT_EQ(sends_, 0);
}

TEST_F(SilentPeer, RequestsThatCannotFitOneFrameAreNotSent) {
  std::vector<uint16_t> addresses(509);
  std::vector<uint8_t> data(2048);
  // 6 + 1018 = 1024, one byte over the limit. The data buffer is ample, so the frame size alone
  // causes the refusal.
  EXPECT_FALSE(comm_.ReadRandom(509, 0, 0, addresses, data));  // 6 + 2 * 509 > 1023
  // Three addresses are asked for but the span holds two; going on would read past its end.
  EXPECT_FALSE(comm_.ReadRandom(3, 0, 0, std::span(addresses).first(2), data));
  EXPECT_FALSE(comm_.ReadRandom(-1, 0, 0, addresses, data));
  // The third count is for four-byte values: two of them need 8 bytes and only 7 are given.
  EXPECT_FALSE(comm_.WriteRandom(0, 0, 2, addresses, std::span(data).first(7)));
  EXPECT_FALSE(comm_.WriteRandom(0, 0, 170, addresses, data));  // 6 + 340 + 680 > 1023
  EXPECT_FALSE(comm_.WriteData(0, 1020, data));                 // 4 + 1020 > 1023
  EXPECT_FALSE(comm_.WriteCode(0, 16, std::span(data).first(15)));
  int32_t block_size = 1022;
  // The buffer holds 2048 bytes, so here the block size itself is too large; the next call has an
  // acceptable size but a buffer one byte short of it.
  EXPECT_FALSE(comm_.KsrMessages(block_size, data));
  block_size = 5;
  EXPECT_FALSE(comm_.KsrMessages(block_size, std::span(data).first(4)));
  EXPECT_FALSE(comm_.ReadCodeToStream(0, 16, nullptr));
  EXPECT_FALSE(comm_.ReadDataToStream(0, 16, nullptr));
  EXPECT_FALSE(comm_.SendDataStream(0, nullptr));
  EXPECT_EQ(sends_, 0);
}

// The pump runs while the answer is awaited, and a CancelAll from it ends the wait as failed.
TEST_F(SilentPeer, CancelAllFromThePumpEndsTheWait) {
  // Long enough that the test can finish in reasonable time only if the cancel really ends the
  // wait.
  comm_.SetWaitTime(600000);
  int pumps = 0;
  comm_.SetPumpHook([&] {
    if (++pumps == 3) comm_.CancelAll();
  });
  EXPECT_FALSE(comm_.Ping());
  // A lower bound, as the pump may run again before the wait notices the cancel.
  EXPECT_GE(pumps, 3);
  EXPECT_EQ(sends_, 1);
}

TEST_F(SilentPeer, CancelAllFromAnotherThreadEndsTheWait) {
  comm_.SetWaitTime(600000);
  // The thread spins until the client reports kClientWaiting, so the cancel falls inside the wait
  // and not before it.
  std::thread canceller([&] {
    while (comm_.CommState() != kClientWaiting) std::this_thread::yield();
    comm_.CancelAll();
  });
  EXPECT_FALSE(comm_.Ping());
  canceller.join();
}

// A progress handler's Cancel ends one wait; the request goes on with its next attempt.
TEST_F(SilentPeer, ProgressCancelEndsEachWait) {
  comm_.SetWaitTime(600000);
  comm_.SetRetryCount(2);
  std::vector<uint32_t> maxima;
  // The second argument is the full length of the wait, which is why each recorded maximum equals
  // the wait time set above.
  comm_.SetOnProgress([&](uint32_t, uint32_t max, bool& cancel) {
    maxima.push_back(max);
    cancel = true;
  });
  EXPECT_FALSE(comm_.Ping());
  // One send and two retries: cancelling a wait uses up that attempt but not the remaining ones.
  EXPECT_EQ(sends_, 3);
  EXPECT_EQ(maxima, (std::vector<uint32_t>{600000, 600000, 600000}));
}

TEST_F(SilentPeer, TraceFileHoldsOneWholeLinePerDatagram) {
  TempDir dir;
  comm_.SetTraceFolder(dir.Path());
  comm_.SetLogToFile(true);
  comm_.SetRetryCount(1);
  // Something arrives during the first wait, so an Rx line is written too.
  comm_.SetOnSend([&] {
    // Replaces the fixture's handler, hence the increment here. Only the first send triggers the
    // stray datagram; its two bytes are no answer, so the request still times out and is sent
    // again.
    if (++sends_ == 1) {
      const uint8_t stray[] = {0x01, 0x02};
      quiet_.SendTo("127.0.0.1", static_cast<uint16_t>(comm_.HostPort()), stray, 2);
    }
  });
  EXPECT_FALSE(comm_.Ping());

  std::istringstream lines(dir.Read("q-link.log"));
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  // The fixed digits are the magic, length 5, sender 1 and receiver 1000 (E8 03 00 00), low byte
  // first. The 14 open digits are the remaining 7 bytes of the 19-byte ping. Lines end in CR LF
  // and getline removes just the LF, so the pattern has to match the CR.
  const std::regex tx(
      stamp +
      R"(Tx \(127\.0\.0\.1:\d+->127\.0\.0\.1:\d+\): AA55050001000000E8030000[0-9A-F]{14}\r)");
  const std::regex rx(stamp + R"(Rx \(127\.0\.0\.1:\d+->127\.0\.0\.1:\d+\): 0102\r)");
  int tx_lines = 0, rx_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, tx))
      ++tx_lines;
    else if (std::regex_match(line, rx))
      ++rx_lines;
    else
      ADD_FAILURE() << "unexpected trace line: " << line;
  }
  EXPECT_EQ(tx_lines, 2);
  EXPECT_EQ(rx_lines, 1);
}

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
  // Six bytes are stored and the position is 4, so a request for 8 yields the 2 that are left.
  EXPECT_EQ(s.Read(out, 8), 2u);
  EXPECT_EQ(out[1], 4);
  // A position past the end is accepted; reading there gives 0 bytes.
  s.SetPosition(10);
  EXPECT_EQ(s.Read(out, 8), 0u);
}

}  // namespace
