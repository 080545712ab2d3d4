// The exchange client on its own: addressing, binding, the wait's ending and the trace,
// with no controller behind the other end (a silent socket on 127.0.0.1 at most).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/common/TempDir.h"
#include "tests/protocol/SilentPeer.h"

namespace {

TEST(ExchangeAddressing, StaticAddressTextGivesAddressAndPort) {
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
    QLinkClient client;
    client.SetStaticAddress(c.text);
    EXPECT_EQ(client.StaticAddress(), c.text);
    EXPECT_EQ(client.ControllerIp(), c.ip) << c.text;
    EXPECT_EQ(client.ControllerPort(), c.port) << c.text;
  }
}

TEST(ExchangeAddressing, NewNADForgetsTheLearntAddress) {
  QLinkClient client;
  client.SetControllerNad(1000);
  client.SetControllerIp("127.0.0.7");
  client.SetControllerNad(1000);
  EXPECT_EQ(client.ControllerIp(), "127.0.0.7");
  client.SetControllerNad(2000);
  EXPECT_EQ(client.ControllerIp(), "");
}

TEST(ExchangeBinding, OpensOnANamedAdapterOnly) {
  QLinkClient client;
  EXPECT_FALSE(client.Open("no-such-adapter"));
  EXPECT_EQ(client.LastError().kind, ExchangeErrorKind::kSocket);
  EXPECT_EQ(client.LastError().text,
            "no network adapter named no-such-adapter with an IPv4 address");
  ASSERT_TRUE(client.Open("lo"));
  EXPECT_EQ(client.HostIp(), "127.0.0.1");
  EXPECT_NE(client.HostPort(), 0);
  EXPECT_EQ(client.Adapter().BroadcastAddress(), "127.255.255.255");
  EXPECT_TRUE(client.Disconnect());
  EXPECT_EQ(client.State(), ExchangeState::kReady);
}

// Takes every descriptor this process may still open, under a soft limit of 64, and gives
// them and the limit back at the end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &original_);
    rlimit low = original_;
    low.rlim_cur = 64;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = dup(STDIN_FILENO); fd >= 0; fd = dup(STDIN_FILENO)) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &original_);
  }

 private:
  rlimit original_{};
  std::vector<int> taken_;
};

// Out of descriptors the adapter cannot even be looked up; the text says so and not that
// the adapter is missing.
TEST(ExchangeBinding, OpenWithoutDescriptorsNamesTheSystemsReason) {
  QLinkClient client;
  {
    const DescriptorsUsedUp used_up;
    EXPECT_FALSE(client.Open("lo"));
  }
  EXPECT_EQ(client.LastError().kind, ExchangeErrorKind::kSocket);
  EXPECT_NE(client.LastError().text.find(std::strerror(EMFILE)), std::string::npos)
      << client.LastError().text;
  EXPECT_EQ(client.LastError().text.find("no network adapter"), std::string::npos);
  EXPECT_TRUE(client.Open("lo"));
}

TEST_F(SilentPeer, TimesOutOnEveryAttempt) {
  client_.SetRetries(3);
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(sends_, 4);
  EXPECT_EQ(client_.State(), ExchangeState::kReady);
}

// The pump runs while the answer is awaited, and a CancelAll from it ends the wait as failed.
TEST_F(SilentPeer, CancelAllFromThePumpEndsTheWait) {
  client_.SetWaitTime(600000);
  int pumps = 0;
  client_.SetPumpHook([&] {
    if (++pumps == 3) client_.CancelAll();
  });
  EXPECT_FALSE(commands_.Ping());
  EXPECT_GE(pumps, 3);
  EXPECT_EQ(sends_, 1);
}

TEST_F(SilentPeer, CancelAllFromAnotherThreadEndsTheWait) {
  client_.SetWaitTime(600000);
  std::thread canceller([&] {
    while (client_.State() != ExchangeState::kWaiting) std::this_thread::yield();
    client_.CancelAll();
  });
  EXPECT_FALSE(commands_.Ping());
  canceller.join();
}

// A progress handler's Cancel ends one wait; the request goes on with its next attempt.
TEST_F(SilentPeer, ProgressCancelEndsEachWait) {
  client_.SetWaitTime(600000);
  client_.SetRetries(2);
  std::vector<uint32_t> maxima;
  client_.SetOnProgress([&](uint32_t, uint32_t max, bool& cancel) {
    maxima.push_back(max);
    cancel = true;
  });
  EXPECT_FALSE(commands_.Ping());
  EXPECT_EQ(sends_, 3);
  EXPECT_EQ(maxima, (std::vector<uint32_t>{600000, 600000, 600000}));
}

TEST_F(SilentPeer, TraceFileHoldsOneWholeLinePerDatagram) {
  TempDir dir;
  client_.SetTraceFolder(dir.Path());
  client_.SetTraceToFile(true);
  client_.SetRetries(1);
  // Something arrives during the first wait, so an Rx line is written too.
  client_.SetOnSend([&] {
    if (++sends_ == 1) {
      const uint8_t stray[] = {0x01, 0x02};
      quiet_.SendTo("127.0.0.1", static_cast<uint16_t>(client_.HostPort()), stray, 2);
    }
  });
  EXPECT_FALSE(commands_.Ping());

  std::istringstream lines(dir.Read("q-link.log"));
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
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

}  // namespace
