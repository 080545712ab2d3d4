// The protocol client on its own: addressing, argument checks and the wait's ending, with
// no controller behind the other end (a silent socket on 127.0.0.1 at most).

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "protocol/ControllerClient.h"
#include "tests/app/TempDir.h"

namespace {

// A client bound to lo whose requests go to a socket on 127.0.0.1 that never answers.
class SilentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    Quiet.SetBinding("127.0.0.1", 0);
    Quiet.Activate();
    ASSERT_TRUE(Comm.Open("lo"));
    Comm.SetControllerNAD(1000);
    Comm.SetControllerIP("127.0.0.1");
    Comm.SetControllerPort(Quiet.BindingPort());
    Comm.SetWaitTime(20);
    Comm.SetRetryCount(0);
    Comm.SetOnSend([this] { ++Sends; });
  }

  UdpSocket Quiet;
  ControllerClient Comm;
  std::atomic<int> Sends{0};
};

TEST(CommunicatorAddressing, StaticAddressTextGivesAddressAndPort) {
  struct {
    const char* Text;
    const char* IP;
    int32_t Port;
  } const Cases[] = {
      {"192.168.0.5:9000", "192.168.0.5", 9000},
      {"192.168.0.5", "192.168.0.5", 8442},
      {":7000", "", 7000},
      {"10.0.0.1:abc", "10.0.0.1:abc", 8442},  // no integer text: the whole text is the host
      {"10.0.0.1:-1", "10.0.0.1", 8442},       // a negative port counts as none
  };
  for (const auto& C : Cases) {
    ControllerClient Comm;
    Comm.SetControllerStaticIP(C.Text);
    EXPECT_EQ(Comm.ControllerStaticIP(), C.Text);
    EXPECT_EQ(Comm.ControllerIP(), C.IP) << C.Text;
    EXPECT_EQ(Comm.ControllerPort(), C.Port) << C.Text;
  }
}

TEST(CommunicatorAddressing, NewNADForgetsTheLearntAddress) {
  ControllerClient Comm;
  Comm.SetControllerNAD(1000);
  Comm.SetControllerIP("127.0.0.7");
  Comm.SetControllerNAD(1000);
  EXPECT_EQ(Comm.ControllerIP(), "127.0.0.7");
  Comm.SetControllerNAD(2000);
  EXPECT_EQ(Comm.ControllerIP(), "");
}

TEST(CommunicatorBinding, OpensOnANamedAdapterOnly) {
  ControllerClient Comm;
  EXPECT_FALSE(Comm.Open("no-such-adapter"));
  EXPECT_EQ(Comm.LastError().kind, ExchangeErrorKind::kSocket);
  EXPECT_EQ(Comm.LastError().text, "no network adapter named no-such-adapter with an IPv4 address");
  ASSERT_TRUE(Comm.Open("lo"));
  EXPECT_EQ(Comm.HostIP(), "127.0.0.1");
  EXPECT_NE(Comm.HostPort(), 0);
  EXPECT_EQ(Comm.EthAdapter().BroadcastAddress(), "127.255.255.255");
  EXPECT_TRUE(Comm.Disconnect());
  EXPECT_EQ(Comm.CommState(), kClientReady);
}

TEST_F(SilentPeer, TimesOutOnEveryAttempt) {
  Comm.SetRetryCount(3);
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Sends, 4);
  EXPECT_EQ(Comm.CommState(), kClientReady);
}

TEST_F(SilentPeer, EmptyOrMissingListsNeedNoExchange) {
  ControllerVariableList Empty;
  EXPECT_TRUE(Comm.ReadVars(&Empty));
  EXPECT_FALSE(Comm.WriteVars(&Empty));
  EXPECT_FALSE(Comm.ReadVars(nullptr));
  EXPECT_FALSE(Comm.WriteVars(nullptr));
  EXPECT_FALSE(Comm.WriteVar(nullptr, Variant(int32_t{1})));
  EXPECT_EQ(Sends, 0);
}

TEST_F(SilentPeer, RequestsThatCannotFitOneFrameAreNotSent) {
  std::vector<uint16_t> Addresses(509);
  std::vector<uint8_t> Data(2048);
  EXPECT_FALSE(Comm.ReadRandom(509, 0, 0, Addresses, Data));  // 6 + 2 * 509 > 1023
  EXPECT_FALSE(Comm.ReadRandom(3, 0, 0, std::span(Addresses).first(2), Data));
  EXPECT_FALSE(Comm.ReadRandom(-1, 0, 0, Addresses, Data));
  EXPECT_FALSE(Comm.WriteRandom(0, 0, 2, Addresses, std::span(Data).first(7)));
  EXPECT_FALSE(Comm.WriteRandom(0, 0, 170, Addresses, Data));  // 6 + 340 + 680 > 1023
  EXPECT_FALSE(Comm.WriteData(0, 1020, Data));                 // 4 + 1020 > 1023
  EXPECT_FALSE(Comm.WriteCode(0, 16, std::span(Data).first(15)));
  int32_t BlockSize = 1022;
  EXPECT_FALSE(Comm.KsrMessages(BlockSize, Data));
  BlockSize = 5;
  EXPECT_FALSE(Comm.KsrMessages(BlockSize, std::span(Data).first(4)));
  EXPECT_FALSE(Comm.ReadCodeToStream(0, 16, nullptr));
  EXPECT_FALSE(Comm.ReadDataToStream(0, 16, nullptr));
  EXPECT_FALSE(Comm.SendDataStream(0, nullptr));
  EXPECT_EQ(Sends, 0);
}

// The pump runs while the answer is awaited, and a CancelAll from it ends the wait as failed.
TEST_F(SilentPeer, CancelAllFromThePumpEndsTheWait) {
  Comm.SetWaitTime(600000);
  int Pumps = 0;
  Comm.SetPumpHook([&] {
    if (++Pumps == 3) Comm.CancelAll();
  });
  EXPECT_FALSE(Comm.Ping());
  EXPECT_GE(Pumps, 3);
  EXPECT_EQ(Sends, 1);
}

TEST_F(SilentPeer, CancelAllFromAnotherThreadEndsTheWait) {
  Comm.SetWaitTime(600000);
  std::thread Canceller([&] {
    while (Comm.CommState() != kClientWaiting) std::this_thread::yield();
    Comm.CancelAll();
  });
  EXPECT_FALSE(Comm.Ping());
  Canceller.join();
}

// A progress handler's Cancel ends one wait; the request goes on with its next attempt.
TEST_F(SilentPeer, ProgressCancelEndsEachWait) {
  Comm.SetWaitTime(600000);
  Comm.SetRetryCount(2);
  std::vector<uint32_t> Maxima;
  Comm.SetOnProgress([&](uint32_t, uint32_t Max, bool& Cancel) {
    Maxima.push_back(Max);
    Cancel = true;
  });
  EXPECT_FALSE(Comm.Ping());
  EXPECT_EQ(Sends, 3);
  EXPECT_EQ(Maxima, (std::vector<uint32_t>{600000, 600000, 600000}));
}

TEST_F(SilentPeer, TraceFileHoldsOneWholeLinePerDatagram) {
  TempDir Dir;
  Comm.SetTraceFolder(Dir.Path());
  Comm.SetLogToFile(true);
  Comm.SetRetryCount(1);
  // Something arrives during the first wait, so an Rx line is written too.
  Comm.SetOnSend([&] {
    if (++Sends == 1) {
      const uint8_t Stray[] = {0x01, 0x02};
      Quiet.SendTo("127.0.0.1", static_cast<uint16_t>(Comm.HostPort()), Stray, 2);
    }
  });
  EXPECT_FALSE(Comm.Ping());

  std::istringstream Lines(Dir.Read("q-link.log"));
  const std::string Stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  const std::regex Tx(
      Stamp +
      R"(Tx \(127\.0\.0\.1:\d+->127\.0\.0\.1:\d+\): AA55050001000000E8030000[0-9A-F]{14}\r)");
  const std::regex Rx(Stamp + R"(Rx \(127\.0\.0\.1:\d+->127\.0\.0\.1:\d+\): 0102\r)");
  int TxLines = 0, RxLines = 0;
  for (std::string Line; std::getline(Lines, Line);) {
    if (std::regex_match(Line, Tx))
      ++TxLines;
    else if (std::regex_match(Line, Rx))
      ++RxLines;
    else
      ADD_FAILURE() << "unexpected trace line: " << Line;
  }
  EXPECT_EQ(TxLines, 2);
  EXPECT_EQ(RxLines, 1);
}

TEST(MemoryStream, WritesAtThePositionAndReadsWhatIsThere) {
  MemoryStream S;
  const uint8_t Bytes[] = {1, 2, 3, 4};
  S.Write(Bytes, 4);
  S.SetPosition(2);
  S.Write(Bytes, 4);  // overwrites two bytes and grows by two
  EXPECT_EQ(std::vector<uint8_t>(S.Bytes().begin(), S.Bytes().end()),
            (std::vector<uint8_t>{1, 2, 1, 2, 3, 4}));
  S.SetPosition(4);
  uint8_t Out[8] = {};
  EXPECT_EQ(S.Read(Out, 8), 2u);
  EXPECT_EQ(Out[1], 4);
  S.SetPosition(10);
  EXPECT_EQ(S.Read(Out, 8), 0u);
}

}  // namespace
