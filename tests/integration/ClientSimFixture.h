#pragma once

// Connections against the controller simulator on 127.0.0.1 at a system-chosen port. Every
// connection is bound to the loopback adapter, so its first request (a broadcast) goes
// only to 127.255.255.255, and every later one to 127.0.0.1. The connections' clock is the
// fixture's Now.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/Tag.h"
#include "polling/ControllerConnection.h"
#include "tests/common/TestAllocationText.h"
#include "vemtasim/lib/Simulator.h"

class ClientSimFixture : public ::testing::Test {
 protected:
  static constexpr int32_t kNad = 1000;
  // Long enough for a loaded sanitizer build; tests of silent controllers shorten it.
  static constexpr int32_t kAnswerWait = 2000;
  static constexpr int32_t kSilentWait = 30;

  void SetUp() override {
    ctl_ = &sim_.AddController({.nad = kNad, .alc_text = kTestAlcText});
    sim_.Start();
    conn_ = std::make_shared<ControllerConnection>(kNad);
    Configure(*conn_);
  }
  void TearDown() override { sim_.Stop(); }

  void Configure(ControllerConnection& v) {
    v.SetEthAdapterID("lo");
    ASSERT_EQ(v.EthAdapterID(), "lo");
    v.SetPort(sim_.Port());
    v.Client().SetWaitTime(kAnswerWait);
    v.SetTickSource([this] { return now_; });
  }

  // A tag made from a tag text, appended to Group.
  TagPtr TagFrom(const std::string& text, TagGroup* into = nullptr) {
    auto t = std::make_shared<Tag>(text);
    (into ? *into : group_).Add(t);
    return t;
  }
  static double ValueOf(const TagPtr& t) {
    return t->Variable() ? t->Variable()->Value().ToDouble() : -999999;
  }

  Simulator sim_{"127.0.0.1", 0};
  SimController* ctl_ = nullptr;
  std::shared_ptr<ControllerConnection> conn_;
  TagGroup group_;
  uint32_t now_ = 100000;
};
