// The connection's own parts that need no controller: the list of connections, the
// properties that reach the protocol client, the program date text and an update that has
// nothing to serve. Everything that talks to a controller is tested against the simulator.

#include <gtest/gtest.h>

#include "protocol/QLinkCodec.h"
#include "polling/ControllerConnection.h"

namespace {

TEST(ConnectionList, FindsTheLastConnectionOfANADAndAddsWithoutLooking) {
  ControllerConnectionList list;
  EXPECT_EQ(list.GetByNAD(1000), nullptr);
  EXPECT_EQ(list.AddNewControllerByNAD(1000), 0);
  EXPECT_EQ(list.AddNewControllerByNAD(1001), 1);
  EXPECT_EQ(list.AddNewControllerByNAD(1000), 2);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetByNAD(1000), list.Items(2));
  EXPECT_EQ(list.GetByNAD(1001), list.Items(1));
  EXPECT_EQ(list.GetByNAD(999), nullptr);
  EXPECT_EQ(list.Items(-1), nullptr);
  EXPECT_EQ(list.Items(3), nullptr);
}

TEST(ConnectionList, RemoveLetsGoWithoutFreeingAndClearFreesTheRest) {
  ControllerConnectionList list;
  list.AddNewControllerByNAD(1000);
  list.AddNewControllerByNAD(1001);
  ControllerConnectionPtr kept = list.Items(0);
  std::weak_ptr<ControllerConnection> other = list.Items(1);
  EXPECT_EQ(list.Remove(kept), 0);
  EXPECT_EQ(list.IndexOf(kept), -1);
  EXPECT_EQ(kept->NAD(), 1000);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(other.expired());
}

TEST(Vemta, StartsWithTheValuesOfANewConnection) {
  ControllerConnection v(1000);
  EXPECT_EQ(v.NAD(), 1000);
  EXPECT_EQ(v.Comm().ControllerNAD(), 1000);
  EXPECT_EQ(v.ProgramState(), kStateInit);
  EXPECT_EQ(v.FailureText(), "");
  EXPECT_EQ(v.VariableList().Count(), 0);
  EXPECT_EQ(v.SelectedVarList().Count(), 0);
  EXPECT_FALSE(v.SockOK() || v.PingOK() || v.ModelOK() || v.ProgramOK() || v.AlcOK() || v.RunOK());
  EXPECT_EQ(v.ProgramDate(), "");
  EXPECT_EQ(ControllerConnection().NAD(), -1);
}

TEST(Vemta, NADChangeMakesTheClientForgetTheControllerAddress) {
  ControllerConnection v(1000);
  v.Comm().SetControllerIP("127.0.0.1");
  v.SetNAD(1000);  // unchanged: the address stays
  EXPECT_EQ(v.IP(), "127.0.0.1");
  v.SetNAD(1001);
  EXPECT_EQ(v.Comm().ControllerNAD(), 1001);
  EXPECT_EQ(v.IP(), "");
}

TEST(Vemta, AddressTextGoesToTheClientsStaticAddress) {
  ControllerConnection v(1000);
  v.SetIP("127.0.0.1:9000");
  EXPECT_EQ(v.IP(), "127.0.0.1");
  EXPECT_EQ(v.Port(), 9000);
  v.SetPort(8442);
  EXPECT_EQ(v.Comm().ControllerPort(), 8442);
}

TEST(Vemta, PasswordSetsTheChecksumTheClientSends) {
  ControllerConnection v(1000);
  v.SetPassword("Geheim");
  EXPECT_EQ(v.Password(), "Geheim");
  EXPECT_EQ(v.Comm().PasswordCRC(), CalcStrCRC("Geheim", 0));
  EXPECT_NE(v.Comm().PasswordCRC(), 0);
  v.SetPassword("");
  EXPECT_EQ(v.Comm().PasswordCRC(), 0);
}

TEST(Vemta, UnknownAdapterLeavesTheAdapterAsItWas) {
  ControllerConnection v(1000);
  v.SetEthAdapterID("lo");
  EXPECT_EQ(v.EthAdapterID(), "lo");
  EXPECT_EQ(v.Comm().EthAdapter().IPAddress(), "127.0.0.1");
  v.SetEthAdapterID("no-such-adapter");
  EXPECT_EQ(v.EthAdapterID(), "lo");
}

TEST(Vemta, ProgramDateIsTheTransferDateAsText) {
  const struct {
    uint32_t date;
    const char* text;
  } cases[] = {
      {0, ""},
      // 2019-05-10 14:03:06: (39 << 9 | 5 << 5 | 10) << 16 | (14 << 11 | 3 << 5 | 3)
      {((39u << 9 | 5u << 5 | 10u) << 16) | (14u << 11 | 3u << 5 | 3u), "2019-05-10 14:03:06"},
      {(0u << 25) | (1u << 21) | (1u << 16), "1980-01-01 00:00:00"},
      // From 2044 on the top bit is set; that is a date like any other.
      {((64u << 9 | 2u << 5 | 29u) << 16) | (23u << 11 | 59u << 5 | 29u), "2044-02-29 23:59:58"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatProgramDate(c.date), c.text) << c.date;
}

TEST(Vemta, UpdateWithoutWorkForThisNADSendsNothing) {
  ControllerConnection v(1000);
  TagGroup group;
  group.Add(std::make_shared<Tag>("c1001.a", "a", 1001, -1, ""));
  auto idle = std::make_shared<Tag>("c1000.b", "b", 1000, -1, "");
  idle->SetReadReq(false);
  group.Add(idle);
  group.Add(nullptr);
  v.Update(group);
  // Not even the socket was opened.
  EXPECT_EQ(v.ProgramState(), kStateInit);
  EXPECT_FALSE(v.SockOK());
  EXPECT_FALSE(v.Comm().HostPort() != 0);
}

}  // namespace
