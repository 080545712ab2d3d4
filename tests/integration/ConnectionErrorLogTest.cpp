// What the program log says when a controller connection fails: the connection's error text
// with the system's reason in brackets, written by the real logger over the real server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VemtaLoggingServer.h"
#include "app/FakeView.h"
#include "app/TempDir.h"
#include "fMain.h"
#include "uUDPSocket.h"

namespace {

TEST(ConnectionErrorLog, BindFailureGivesTheSystemsReason) {
  TempDir dir;
  dir.Write("VemtaNiloLogger.ini", "[General]\nAdapter=lo\nAutorun=1\n[1s]\nVar1=c1000.temp\n");
  // Holds the local end the connection is made to bind.
  TUDPSocket blocker;
  blocker.SetBinding("127.0.0.1", 0);
  blocker.Activate();

  auto server = std::make_unique<TVemtaLoggingServer>(dir.Path());
  TVemtaLoggingServer& vemta = *server;
  FakeView view;
  TDateTime now = EncodeDateTime(2024, 1, 15, 10, 5, 30);
  TfmMain fm(dir.File("VemtaNiloLogger.ini"), std::move(server), view, FormatSettings{},
             [&] { return now; });
  fm.FormCreate();
  const TVemtaPtr connection = vemta.Server().VemtaList().GetByNAD(1000);
  ASSERT_NE(connection, nullptr);
  connection->Comm().SetPort(blocker.BindingPort());

  now = EncodeDateTime(2024, 1, 15, 10, 5, 31);
  fm.timReadTimer();
  EXPECT_THAT(
      dir.Read("VemtaNiloLogger.log"),
      testing::HasSubstr("c1000: Cannot open socket! (bind 127.0.0.1:" +
                         std::to_string(blocker.BindingPort()) + ": Address already in use)\r\n"));
}

}  // namespace
