#pragma once

// Connections against the controller simulator on 127.0.0.1 at a system-chosen port. Every
// connection is bound to the loopback adapter, so its first request (a broadcast) goes
// only to 127.255.255.255, and every later one to 127.0.0.1. The connections' clock is the
// fixture's Now.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/Tag.h"
#include "server/ControllerConnection.h"
#include "tests/common/TestAllocationText.h"
#include "vemtasim/lib/Simulator.h"

class ClientSimFixture : public ::testing::Test {
 protected:
  static constexpr int32_t NAD = 1000;
  // Long enough for a loaded sanitizer build; tests of silent controllers shorten it.
  static constexpr int32_t AnswerWait = 2000;
  static constexpr int32_t SilentWait = 30;

  void SetUp() override {
    Ctl = &Sim.AddController({.NAD = NAD, .AlcText = kTestAlcText});
    Sim.Start();
    Conn = std::make_shared<ControllerConnection>(NAD);
    Configure(*Conn);
  }
  void TearDown() override { Sim.Stop(); }

  void Configure(ControllerConnection& V) {
    V.SetEthAdapterID("lo");
    ASSERT_EQ(V.EthAdapterID(), "lo");
    V.SetPort(Sim.Port());
    V.Comm().SetWaitTime(AnswerWait);
    V.SetTickSource([this] { return Now; });
  }

  // A tag made from a tag text, appended to Group.
  TagPtr TagFrom(const std::string& Text, TagGroup* Into = nullptr) {
    auto T = std::make_shared<Tag>(Text);
    (Into ? *Into : Group).Add(T);
    return T;
  }
  static double ValueOf(const TagPtr& T) {
    return T->Variable() ? T->Variable()->Value().ToDouble() : -999999;
  }

  Simulator Sim{"127.0.0.1", 0};
  SimController* Ctl = nullptr;
  std::shared_ptr<ControllerConnection> Conn;
  TagGroup Group;
  uint32_t Now = 100000;
};
