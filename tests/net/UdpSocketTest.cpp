/*
 * Checks UdpSocket over real datagrams on the loopback adapter: delivery, cut-off, errors,
 * reactivation, discarding and broadcasts. A read handler runs apart from the test thread, so
 * results come back through Inbox, atomics or a mutex with a condition variable. LoopbackPair sets
 * the handler and binding before it activates the receiver, then sends to whatever port the system
 * chose. The harder tests call Deactivate or DiscardPending while a handler is busy, both from
 * outside and from within the handler itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/UdpSocket.h"
#include "tests/common/NetNamespace.h"

namespace {

using namespace std::chrono_literals;

// Collects what a socket's read handler receives, for the test thread to wait on.
class Inbox {
 public:
  // The handler keeps a plain pointer to this Inbox, so the Inbox has to live as long as the
  // socket may call it.
  UdpSocket::ReadHandler Handler() {
    return [this](const uint8_t* data, size_t count, const UdpPacketInfo& info) {
      // One lock covers both additions, so index i means the same datagram in Datagram and Info.
      std::lock_guard lock(mutex_);
      datagrams_.emplace_back(data, data + count);
      infos_.push_back(info);
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the wait too, so datagrams that came in earlier count. The
    // result is false when the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return datagrams_.size() >= count; });
  }
  // Returns a copy, since a reference could dangle when a later datagram makes the vector grow. A
  // wrong index throws std::out_of_range.
  std::vector<uint8_t> Datagram(size_t i) {
    std::lock_guard lock(mutex_);
    return datagrams_.at(i);
  }
  UdpPacketInfo Info(size_t i) {
    std::lock_guard lock(mutex_);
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
  void Start(UdpSocket::ReadHandler handler, const std::string& receiver_ip = "127.0.0.1") {
    // The handler has to be set before Activate; on an active socket SetOnRead throws.
    receiver.SetOnRead(std::move(handler));
    receiver.SetBinding(receiver_ip, 0);
    receiver.Activate();
    sender.SetBinding("127.0.0.1", 0);
    sender.Activate();
  }
  void Send(const std::vector<uint8_t>& bytes, const std::string& to = "127.0.0.1") {
    sender.SendTo(to, receiver.BindingPort(), bytes.data(), bytes.size());
  }

  // Declared before the sockets so that it is destroyed after them, as the receiver's handler may
  // point to it.
  Inbox inbox;
  UdpSocket receiver, sender;
};

class UDPSocketPair : public ::testing::Test, protected LoopbackPair {};

TEST_F(UDPSocketPair, DeliversDatagramWithPeerAndLocalEnds) {
  Start(inbox.Handler());
  ASSERT_NE(receiver.BindingPort(), 0) << "the system-chosen port is reported";
  const std::vector<uint8_t> payload = {0xAA, 0x55, 0x01, 0x00};
  Send(payload);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Datagram(0), payload);
  const UdpPacketInfo info = inbox.Info(0);
  EXPECT_EQ(info.peer_ip, "127.0.0.1");
  EXPECT_EQ(info.peer_port, sender.BindingPort());
  EXPECT_EQ(info.local_ip, "127.0.0.1");
  EXPECT_EQ(info.local_port, receiver.BindingPort());
}

TEST_F(UDPSocketPair, CutsLongDatagramsToReceiveBuffer) {
  Start(inbox.Handler());
  // The length must stay above kReceiveBufferSize, or nothing would be cut and the expected range
  // would run past the end of the vector.
  std::vector<uint8_t> long_datagram(3000);
  for (size_t i = 0; i < long_datagram.size(); ++i) long_datagram[i] = static_cast<uint8_t>(i);
  Send(long_datagram);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Datagram(0),
            std::vector<uint8_t>(long_datagram.begin(),
                                 long_datagram.begin() + UdpSocket::kReceiveBufferSize));
}

TEST_F(UDPSocketPair, ReportsErrorsAndStaysInactive) {
  Start(inbox.Handler());
  UdpSocket second;
  second.SetBinding("127.0.0.1", receiver.BindingPort());
  EXPECT_THROW(second.Activate(), SocketError) << "port already taken";
  EXPECT_FALSE(second.Active());

  const uint8_t b = 0;
  // The activation above failed, so this also shows that sending needs an active socket.
  EXPECT_THROW(second.SendTo("127.0.0.1", receiver.BindingPort(), &b, 1), SocketError);
  EXPECT_THROW(sender.SendTo("not an address", 8442, &b, 1), SocketError);
  second.SetBinding("bad", 0);
  EXPECT_THROW(second.Activate(), SocketError);
  EXPECT_FALSE(second.Active());
  EXPECT_THROW(receiver.SetOnRead(nullptr), std::logic_error);
}

TEST_F(UDPSocketPair, ReactivatesOnTheSamePortAfterDeactivation) {
  Start(inbox.Handler());
  const uint16_t port = receiver.BindingPort();
  receiver.Deactivate();
  EXPECT_FALSE(receiver.Active());
  receiver.Activate();
  // The port the system chose at first becomes part of the binding, so a new activation asks for
  // that one again.
  EXPECT_EQ(receiver.BindingPort(), port);
  Send({7});
  EXPECT_TRUE(inbox.WaitFor(1));
}

// Deactivation while datagrams pour in: it returns promptly and no handler runs after it.
TEST(UDPSocket, DeactivationEndsHandlerCallsUnderLoad) {
  for (int round = 0; round < 5; ++round) {
    LoopbackPair pair;
    std::atomic<int> calls{0};
    std::atomic<bool> deactivated{false};
    std::atomic<bool> late_call{false};
    pair.Start([&](const uint8_t*, size_t, const UdpPacketInfo&) {
      if (deactivated.load()) late_call.store(true);
      calls.fetch_add(1);
      // Makes the handler slow against the flood, so that datagrams are waiting when Deactivate is
      // called.
      std::this_thread::sleep_for(100us);
    });
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop.load()) {
        try {
          pair.Send(std::vector<uint8_t>(16));
        } catch (const SocketError&) {
          // the receiver's port may refuse once it is closed
        }
      }
    });
    while (calls.load() == 0) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    pair.receiver.Deactivate();
    // Set only once Deactivate has returned, so a handler that sees it set has started too late.
    deactivated.store(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The flood goes on for a moment, which gives a late handler call the chance to happen before
    // the check.
    std::this_thread::sleep_for(5ms);
    stop.store(true);
    // The thread uses pair and stop by reference and must end before the round does.
    flood.join();
    EXPECT_FALSE(late_call.load());
  }
}

TEST_F(UDPSocketPair, HandlerMayDeactivateItsOwnSocket) {
  std::atomic<int> calls{0};
  std::atomic<bool> active_in_handler{true};
  Start([&](const uint8_t*, size_t, const UdpPacketInfo&) {
    receiver.Deactivate();
    active_in_handler.store(receiver.Active());
    // Counted last: a test thread that sees the new count can rely on active_in_handler being
    // stored already.
    calls.fetch_add(1);
  });
  Send({1});
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(active_in_handler.load());
  EXPECT_FALSE(receiver.Active());

  receiver.Activate();  // closes the stopped socket first
  ASSERT_TRUE(receiver.Active());
  Send({1});
  while (calls.load() == 1) std::this_thread::sleep_for(1ms);
  // The handler has already stopped this socket again, so this call shows that a second Deactivate
  // does no harm.
  receiver.Deactivate();
  EXPECT_FALSE(receiver.Active());
}

// Datagrams queue behind a handler that is still busy. A discard from another thread waits
// for that handler and drops them; a discard from the handler itself drops them at once.
// Either way the handler sees only what is sent after the discard, and no datagram is both
// handed on and dropped.
TEST(UDPSocket, DiscardDropsWhatWaitsBehindTheHandler) {
  for (const bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "from the handler" : "from another thread");
    LoopbackPair pair;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<uint8_t> seen;
    size_t dropped = 0;
    std::atomic<bool> discarded{false};
    std::atomic<bool> seen_after_discard{false};
    pair.Start([&](const uint8_t* data, size_t, const UdpPacketInfo&) {
      std::unique_lock lock(mutex);
      if (discarded.load() && data[0] != 4) seen_after_discard.store(true);
      // Recorded before the wait below, so wait_seen(1) returns while the handler is still busy.
      seen.push_back(data[0]);
      changed.notify_all();
      if (data[0] != 1) return;
      // Waiting gives the mutex up, which lets the test thread look at seen and set release. Only
      // datagram 1 gets here, so later ones cannot block.
      changed.wait(lock, [&] { return release; });
      if (from_handler) {
        dropped = pair.receiver.DiscardPending();
        // Stored after dropped is written, in both variants, so whoever sees discarded set may
        // read dropped.
        discarded.store(true);
      }
    });
    auto wait_seen = [&](uint8_t value) {
      std::unique_lock lock(mutex);
      return changed.wait_for(
          lock, 2s, [&] { return std::find(seen.begin(), seen.end(), value) != seen.end(); });
    };
    pair.Send({1});
    ASSERT_TRUE(wait_seen(1));
    pair.Send({2});
    pair.Send({3});
    std::thread discard;
    if (!from_handler) {
      discard = std::thread([&] {
        dropped = pair.receiver.DiscardPending();
        discarded.store(true);
      });
      // Leaves the discard time to return too early if it did not wait for the handler.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(discarded.load()) << "the discard waits for the busy handler";
    }
    {
      std::lock_guard lock(mutex);
      release = true;
      changed.notify_all();
    }
    if (discard.joinable()) discard.join();
    while (!discarded.load()) std::this_thread::sleep_for(1ms);
    pair.Send({4});
    ASSERT_TRUE(wait_seen(4));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(seen_after_discard.load());
    // Datagrams 1 and 4 are taken off the count. If 2 was handed on and 3 dropped, seen holds 1, 2
    // and 4, which gives 3 - 2 + 1 = 2.
    EXPECT_EQ(seen.size() - 2 + dropped, 2u) << "each of 2 and 3 handed on or dropped";
    EXPECT_EQ(seen.back(), 4);
    if (from_handler) {
      // Here the handler is still inside datagram 1, so neither 2 nor 3 can have been handed on.
      EXPECT_EQ(dropped, 2u);
    }
  }
}

// A subnet broadcast on lo: the sender is bound to lo's address, so it stays on lo.
TEST_F(UDPSocketPair, BroadcastsReachSocketsOnTheLoopbackAdapter) {
  Start(inbox.Handler(), "0.0.0.0");
  Send({3}, "127.255.255.255");
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Info(0).peer_ip, "127.0.0.1");
}

// The limited broadcast only inside a namespace of its own, whose default route is lo.
TEST(UDPSocket, LimitedBroadcastInOwnNamespace) {
  vnltest::RunInOwnNetNamespace(
      [] {
        Inbox inbox;
        UdpSocket receiver, sender;
        receiver.SetOnRead(inbox.Handler());
        receiver.SetBinding("0.0.0.0", 0);
        receiver.Activate();
        sender.SetBinding("0.0.0.0", 0);
        sender.Activate();
        const uint8_t b = 4;
        sender.Broadcast(receiver.BindingPort(), &b, 1);
        ASSERT_TRUE(inbox.WaitFor(1));
        EXPECT_EQ(inbox.Datagram(0), std::vector<uint8_t>{4});
      },
      vnltest::NamespaceRoutes::kDefaultViaLo);
}

}  // namespace
