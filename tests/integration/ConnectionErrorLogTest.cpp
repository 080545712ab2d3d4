// What the program log says when a controller connection fails: the connection's error text
// with the system's reason in brackets, written by the real logger over the real pollers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "net/UdpSocket.h"
#include "polling/PollerPool.h"
#include "tests/common/TempDir.h"
#include "tests/common/WaitUntil.h"
#include "tests/logger/FakeView.h"

namespace {

TEST(ConnectionErrorLog, BindFailureGivesTheSystemsReason) {
  TempDir dir;
  dir.Write("VemtaNiloLogger.ini", "[General]\nAdapter=lo\nAutorun=1\n[1s]\nVar1=c1000.temp\n");
  // Holds the local end the connection is made to bind.
  UdpSocket blocker;
  blocker.SetBinding("127.0.0.1", 0);
  blocker.Activate();

  auto pool = std::make_unique<PollerPool>(dir.Path());
  pool->SetPollerSetup(
      [&](ControllerPoller& p) { p.Connection().Client().SetLocalPort(blocker.BindingPort()); });
  FakeView view;
  DateTime now = EncodeDateTime(2024, 1, 15, 10, 5, 30);
  int64_t ticks = 0;
  EventLoop loop([&] { return ticks; });
  Logger logger(dir.File("VemtaNiloLogger.ini"), std::move(pool), view, loop, FormatSettings{},
                [&] { return InstantFromLocalDateTime(now, 3600); });
  logger.Initialize();
  // The first probe finds the socket unusable.
  WaitUntil(
      [&] {
        const std::vector<ControllerStatus> status = logger.Status().controllers;
        return !status.empty() && status[0].state == ControllerState::kDown;
      },
      std::chrono::milliseconds(5000), std::chrono::milliseconds(10));

  now = EncodeDateTime(2024, 1, 15, 10, 5, 31);
  ticks += Logger::kReadInterval;
  loop.Dispatch();
  EXPECT_THAT(
      dir.Read("VemtaNiloLogger.log"),
      testing::HasSubstr("c1000: Cannot open socket! (bind 127.0.0.1:" +
                         std::to_string(blocker.BindingPort()) + ": Address already in use)\r\n"));
}

}  // namespace
