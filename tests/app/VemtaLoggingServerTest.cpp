#include <gtest/gtest.h>

#include "VemtaLoggingServer.h"

namespace {

// A configured adapter that the system lacks must not turn into a broadcast on
// every adapter: the controller gets no connection at all, its tags stay
// unread, and the program log gets the reason.
TEST(VemtaLoggingServer, UnknownAdapterGetsNoConnection) {
  TVemtaLoggingServer server("/tmp");
  server.AddConnection(1000, "", "nosuch0");
  EXPECT_TRUE(server.HasConnection(1000));
  EXPECT_EQ(server.Server().VemtaList().Count(), 0);

  TGadgetVarList group;
  group.Add(std::make_shared<TGadgetVar>("c1000.level"));
  server.UpdateGroup(group);
  EXPECT_EQ(group[0]->VemtaVar(), nullptr);

  const std::vector<TConnectionStatus> status = server.ConnectionStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].NAD, 1000);
  EXPECT_EQ(status[0].Health, chFailed);
  EXPECT_EQ(status[0].ErrorS, "Network adapter nosuch0 not found!");

  server.Clear();
  EXPECT_FALSE(server.HasConnection(1000));
  EXPECT_TRUE(server.ConnectionStatus().empty());
}

TEST(VemtaLoggingServer, ConnectionsTakePasswordAndAdapter) {
  TVemtaLoggingServer server("/tmp");
  server.AddConnection(1000, "secret", "lo");
  server.AddConnection(2000, "", "");
  const TVemtaPtr a = server.Server().VemtaList().GetByNAD(1000);
  const TVemtaPtr b = server.Server().VemtaList().GetByNAD(2000);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Password(), "secret");
  EXPECT_EQ(a->EthAdapterID(), "lo");
  EXPECT_EQ(b->EthAdapterID(), "");
  EXPECT_EQ(a->Comm().TraceFolder(), "/tmp");
  // Nothing was said to a controller yet.
  for (const TConnectionStatus& s : server.ConnectionStatus()) EXPECT_EQ(s.Health, chUnknown);
}

}  // namespace
