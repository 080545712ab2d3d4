#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/UdpSocket.h"
#include "tests/common/NetNamespace.h"

namespace {

using namespace std::chrono_literals;

// Collects what a socket's read handler receives, for the test thread to wait on.
class Inbox {
 public:
  UdpSocket::ReadHandler Handler() {
    return [this](const uint8_t* Data, size_t Count, const UdpPacketInfo& Info) {
      std::lock_guard Lock(mutex_);
      datagrams_.emplace_back(Data, Data + Count);
      infos_.push_back(Info);
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t Count, std::chrono::milliseconds Limit = 2000ms) {
    std::unique_lock Lock(mutex_);
    return changed_.wait_for(Lock, Limit, [&] { return datagrams_.size() >= Count; });
  }
  std::vector<uint8_t> Datagram(size_t i) {
    std::lock_guard Lock(mutex_);
    return datagrams_.at(i);
  }
  UdpPacketInfo Info(size_t i) {
    std::lock_guard Lock(mutex_);
    return infos_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<UdpPacketInfo> infos_;
};

// A receiver and a sender, both on 127.0.0.1 with system-chosen ports.
struct LoopbackPair {
  void Start(UdpSocket::ReadHandler Handler, const std::string& ReceiverIP = "127.0.0.1") {
    Receiver.SetOnRead(std::move(Handler));
    Receiver.SetBinding(ReceiverIP, 0);
    Receiver.Activate();
    Sender.SetBinding("127.0.0.1", 0);
    Sender.Activate();
  }
  void Send(const std::vector<uint8_t>& Bytes, const std::string& To = "127.0.0.1") {
    Sender.SendTo(To, Receiver.BindingPort(), Bytes.data(), Bytes.size());
  }

  Inbox Inbox;
  UdpSocket Receiver, Sender;
};

class UDPSocketPair : public ::testing::Test, protected LoopbackPair {};

TEST_F(UDPSocketPair, DeliversDatagramWithPeerAndLocalEnds) {
  Start(Inbox.Handler());
  ASSERT_NE(Receiver.BindingPort(), 0) << "the system-chosen port is reported";
  const std::vector<uint8_t> Payload = {0xAA, 0x55, 0x01, 0x00};
  Send(Payload);
  ASSERT_TRUE(Inbox.WaitFor(1));
  EXPECT_EQ(Inbox.Datagram(0), Payload);
  const UdpPacketInfo Info = Inbox.Info(0);
  EXPECT_EQ(Info.PeerIP, "127.0.0.1");
  EXPECT_EQ(Info.PeerPort, Sender.BindingPort());
  EXPECT_EQ(Info.LocalIP, "127.0.0.1");
  EXPECT_EQ(Info.LocalPort, Receiver.BindingPort());
}

TEST_F(UDPSocketPair, CutsLongDatagramsToReceiveBuffer) {
  Start(Inbox.Handler());
  std::vector<uint8_t> long_datagram(3000);
  for (size_t i = 0; i < long_datagram.size(); ++i) long_datagram[i] = static_cast<uint8_t>(i);
  Send(long_datagram);
  ASSERT_TRUE(Inbox.WaitFor(1));
  EXPECT_EQ(Inbox.Datagram(0),
            std::vector<uint8_t>(long_datagram.begin(),
                                 long_datagram.begin() + UdpSocket::ReceiveBufferSize));
}

TEST_F(UDPSocketPair, ReportsErrorsAndStaysInactive) {
  Start(Inbox.Handler());
  UdpSocket Second;
  Second.SetBinding("127.0.0.1", Receiver.BindingPort());
  EXPECT_THROW(Second.Activate(), SocketError) << "port already taken";
  EXPECT_FALSE(Second.Active());

  const uint8_t B = 0;
  EXPECT_THROW(Second.SendTo("127.0.0.1", Receiver.BindingPort(), &B, 1), SocketError);
  EXPECT_THROW(Sender.SendTo("not an address", 8442, &B, 1), SocketError);
  Second.SetBinding("bad", 0);
  EXPECT_THROW(Second.Activate(), SocketError);
  EXPECT_FALSE(Second.Active());
  EXPECT_THROW(Receiver.SetOnRead(nullptr), std::logic_error);
}

TEST_F(UDPSocketPair, ReactivatesOnTheSamePortAfterDeactivation) {
  Start(Inbox.Handler());
  const uint16_t Port = Receiver.BindingPort();
  Receiver.Deactivate();
  EXPECT_FALSE(Receiver.Active());
  Receiver.Activate();
  EXPECT_EQ(Receiver.BindingPort(), Port);
  Send({7});
  EXPECT_TRUE(Inbox.WaitFor(1));
}

// Deactivation while datagrams pour in: it returns promptly and no handler runs after it.
TEST(UDPSocket, DeactivationEndsHandlerCallsUnderLoad) {
  for (int Round = 0; Round < 5; ++Round) {
    LoopbackPair Pair;
    std::atomic<int> Calls{0};
    std::atomic<bool> Deactivated{false};
    std::atomic<bool> LateCall{false};
    Pair.Start([&](const uint8_t*, size_t, const UdpPacketInfo&) {
      if (Deactivated.load()) LateCall.store(true);
      Calls.fetch_add(1);
      std::this_thread::sleep_for(100us);
    });
    std::atomic<bool> Stop{false};
    std::thread Flood([&] {
      while (!Stop.load()) {
        try {
          Pair.Send(std::vector<uint8_t>(16));
        } catch (const SocketError&) {
          // the receiver's port may refuse once it is closed
        }
      }
    });
    while (Calls.load() == 0) std::this_thread::yield();
    const auto Start = std::chrono::steady_clock::now();
    Pair.Receiver.Deactivate();
    Deactivated.store(true);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 1s);
    std::this_thread::sleep_for(5ms);
    Stop.store(true);
    Flood.join();
    EXPECT_FALSE(LateCall.load());
  }
}

TEST_F(UDPSocketPair, HandlerMayDeactivateItsOwnSocket) {
  std::atomic<int> Calls{0};
  std::atomic<bool> ActiveInHandler{true};
  Start([&](const uint8_t*, size_t, const UdpPacketInfo&) {
    Receiver.Deactivate();
    ActiveInHandler.store(Receiver.Active());
    Calls.fetch_add(1);
  });
  Send({1});
  while (Calls.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(ActiveInHandler.load());
  EXPECT_FALSE(Receiver.Active());

  Receiver.Activate();  // closes the stopped socket first
  ASSERT_TRUE(Receiver.Active());
  Send({1});
  while (Calls.load() == 1) std::this_thread::sleep_for(1ms);
  Receiver.Deactivate();
  EXPECT_FALSE(Receiver.Active());
}

// A subnet broadcast on lo: the sender is bound to lo's address, so it stays on lo.
TEST_F(UDPSocketPair, BroadcastsReachSocketsOnTheLoopbackAdapter) {
  Start(Inbox.Handler(), "0.0.0.0");
  Send({3}, "127.255.255.255");
  ASSERT_TRUE(Inbox.WaitFor(1));
  EXPECT_EQ(Inbox.Info(0).PeerIP, "127.0.0.1");
}

// The limited broadcast only inside a namespace of its own, whose default route is lo.
TEST(UDPSocket, LimitedBroadcastInOwnNamespace) {
  vnltest::RunInOwnNetNamespace(
      [] {
        Inbox Inbox;
        UdpSocket Receiver, Sender;
        Receiver.SetOnRead(Inbox.Handler());
        Receiver.SetBinding("0.0.0.0", 0);
        Receiver.Activate();
        Sender.SetBinding("0.0.0.0", 0);
        Sender.Activate();
        const uint8_t B = 4;
        Sender.Broadcast(Receiver.BindingPort(), &B, 1);
        ASSERT_TRUE(Inbox.WaitFor(1));
        EXPECT_EQ(Inbox.Datagram(0), std::vector<uint8_t>{4});
      },
      vnltest::NamespaceRoutes::DefaultViaLo);
}

}  // namespace
