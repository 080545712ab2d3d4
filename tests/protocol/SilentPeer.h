#pragma once

// A client bound to lo whose requests go to a socket on 127.0.0.1 that never answers, with
// the command set over it: enough to see what is sent, how a wait ends and what is refused
// before anything is sent.

#include <gtest/gtest.h>

#include <atomic>

#include "net/UdpSocket.h"
#include "protocol/ControllerCommands.h"
#include "protocol/QLinkClient.h"

class SilentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.SetBinding("127.0.0.1", 0);
    quiet_.Activate();
    ASSERT_TRUE(client_.Open("lo"));
    client_.SetControllerNad(1000);
    client_.SetControllerIp("127.0.0.1");
    client_.SetControllerPort(quiet_.BindingPort());
    client_.SetWaitTime(20);
    client_.SetRetries(0);
    client_.SetOnSend([this] { ++sends_; });
  }

  UdpSocket quiet_;
  QLinkClient client_;
  ControllerCommands commands_{client_};
  std::atomic<int> sends_{0};
};
