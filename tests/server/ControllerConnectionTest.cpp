// The connection's own parts that need no controller: the list of connections, the
// properties that reach the protocol client, the program date text and an update that has
// nothing to serve. Everything that talks to a controller is tested against the simulator.

#include <gtest/gtest.h>

#include "protocol/QLinkCodec.h"
#include "server/ControllerConnection.h"

namespace {

// Adding does not search for an existing entry and returns the new index, so 1000 ends up in the
// list twice and the lookup gives the later one, at index 2. Positions outside the list give null
// instead of an error.
TEST(ConnectionList, FindsTheLastConnectionOfANADAndAddsWithoutLooking) {
  ControllerConnectionList List;
  EXPECT_EQ(List.GetByNAD(1000), nullptr);
  EXPECT_EQ(List.AddNewControllerByNAD(1000), 0);
  EXPECT_EQ(List.AddNewControllerByNAD(1001), 1);
  EXPECT_EQ(List.AddNewControllerByNAD(1000), 2);
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(List.GetByNAD(1000), List.Items(2));
  EXPECT_EQ(List.GetByNAD(1001), List.Items(1));
  EXPECT_EQ(List.GetByNAD(999), nullptr);
  EXPECT_EQ(List.Items(-1), nullptr);
  EXPECT_EQ(List.Items(3), nullptr);
}

TEST(ConnectionList, RemoveLetsGoWithoutFreeingAndClearFreesTheRest) {
  ControllerConnectionList List;
  List.AddNewControllerByNAD(1000);
  List.AddNewControllerByNAD(1001);
  ControllerConnectionPtr Kept = List.Items(0);
  // A weak pointer does not keep the connection alive, so its expiry after Clear shows that the
  // list was the last owner. Kept holds a share of its own and outlives its removal.
  std::weak_ptr<ControllerConnection> Other = List.Items(1);
  EXPECT_EQ(List.Remove(Kept), 0);
  EXPECT_EQ(List.IndexOf(Kept), -1);
  EXPECT_EQ(Kept->NAD(), 1000);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
  EXPECT_TRUE(Other.expired());
}

TEST(Vemta, StartsWithTheValuesOfANewConnection) {
  ControllerConnection V(1000);
  EXPECT_EQ(V.NAD(), 1000);
  EXPECT_EQ(V.Comm().ControllerNAD(), 1000);
  EXPECT_EQ(V.ProgramState(), kStateInit);
  EXPECT_EQ(V.FailureText(), "");
  EXPECT_EQ(V.VariableList().Count(), 0);
  EXPECT_EQ(V.SelectedVarList().Count(), 0);
  EXPECT_FALSE(V.SockOK() || V.PingOK() || V.ModelOK() || V.ProgramOK() || V.AlcOK() || V.RunOK());
  EXPECT_EQ(V.ProgramDate(), "");
  // A connection made without a NAD starts at -1.
  EXPECT_EQ(ControllerConnection().NAD(), -1);
}

// A known address is tied to the NAD it was set for, so a new NAD drops it, while setting the same
// NAD again must not.
TEST(Vemta, NADChangeMakesTheClientForgetTheControllerAddress) {
  ControllerConnection V(1000);
  V.Comm().SetControllerIP("127.0.0.1");
  V.SetNAD(1000);  // unchanged: the address stays
  EXPECT_EQ(V.IP(), "127.0.0.1");
  V.SetNAD(1001);
  EXPECT_EQ(V.Comm().ControllerNAD(), 1001);
  EXPECT_EQ(V.IP(), "");
}

TEST(Vemta, AddressTextGoesToTheClientsStaticAddress) {
  ControllerConnection V(1000);
  // The text may carry a port after a colon; here it is split into address and 9000.
  V.SetIP("127.0.0.1:9000");
  EXPECT_EQ(V.IP(), "127.0.0.1");
  EXPECT_EQ(V.Port(), 9000);
  V.SetPort(8442);
  EXPECT_EQ(V.Comm().ControllerPort(), 8442);
}

TEST(Vemta, PasswordSetsTheChecksumTheClientSends) {
  ControllerConnection V(1000);
  V.SetPassword("Geheim");
  EXPECT_EQ(V.Password(), "Geheim");
  EXPECT_EQ(V.Comm().PasswordCRC(), CalcStrCRC("Geheim", 0));
  // Guards the comparison above, which two zeros would pass as well.
  EXPECT_NE(V.Comm().PasswordCRC(), 0);
  V.SetPassword("");
  EXPECT_EQ(V.Comm().PasswordCRC(), 0);
}

TEST(Vemta, UnknownAdapterLeavesTheAdapterAsItWas) {
  ControllerConnection V(1000);
  // Needs a host whose loopback adapter is called lo.
  V.SetEthAdapterID("lo");
  EXPECT_EQ(V.EthAdapterID(), "lo");
  EXPECT_EQ(V.Comm().EthAdapter().IPAddress(), "127.0.0.1");
  V.SetEthAdapterID("no-such-adapter");
  EXPECT_EQ(V.EthAdapterID(), "lo");
}

// The upper 16 bits hold years since 1980, month and day, the lower 16 hour, minute and seconds in
// steps of two, so 29 reads back as 58. For 2044 the year field is 64, and 64 << 9 << 16 is bit
// 31, so the value must be treated as unsigned. Zero gives an empty text, not a date.
TEST(Vemta, ProgramDateIsTheTransferDateAsText) {
  const struct {
    uint32_t Date;
    const char* Text;
  } Cases[] = {
      {0, ""},
      // 2019-05-10 14:03:06: (39 << 9 | 5 << 5 | 10) << 16 | (14 << 11 | 3 << 5 | 3)
      {((39u << 9 | 5u << 5 | 10u) << 16) | (14u << 11 | 3u << 5 | 3u), "2019-05-10 14:03:06"},
      {(0u << 25) | (1u << 21) | (1u << 16), "1980-01-01 00:00:00"},
      // From 2044 on the top bit is set; that is a date like any other.
      {((64u << 9 | 2u << 5 | 29u) << 16) | (23u << 11 | 59u << 5 | 29u), "2044-02-29 23:59:58"},
  };
  for (const auto& C : Cases) EXPECT_EQ(FormatProgramDate(C.Date), C.Text) << C.Date;
}

// Three ways to have no work: a tag of another NAD, a tag whose read request is cleared, and a
// null entry. Update must sort them out before it opens anything.
TEST(Vemta, UpdateWithoutWorkForThisNADSendsNothing) {
  ControllerConnection V(1000);
  TagGroup Group;
  Group.Add(std::make_shared<Tag>("c1001.a", "a", 1001, -1, ""));
  auto Idle = std::make_shared<Tag>("c1000.b", "b", 1000, -1, "");
  Idle->SetReadReq(false);
  Group.Add(Idle);
  Group.Add(nullptr);
  V.Update(Group);
  // Not even the socket was opened.
  EXPECT_EQ(V.ProgramState(), kStateInit);
  EXPECT_FALSE(V.SockOK());
  EXPECT_FALSE(V.Comm().HostPort() != 0);
}

}  // namespace
