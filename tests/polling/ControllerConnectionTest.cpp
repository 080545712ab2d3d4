// The connection's own parts that need no controller: the properties that reach the
// exchange client, the program date text and an update that has nothing to serve.
// Everything that talks to a controller is tested against the simulator.

#include <gtest/gtest.h>

#include "polling/ControllerConnection.h"
#include "protocol/QLinkCodec.h"

namespace {

TEST(ControllerConnection, StartsWithTheValuesOfANewConnection) {
  ControllerConnection v(1000);
  EXPECT_EQ(v.NAD(), 1000);
  EXPECT_EQ(v.Client().ControllerNad(), 1000);
  EXPECT_EQ(v.ProgramState(), kStateInit);
  EXPECT_EQ(v.FailureText(), "");
  EXPECT_EQ(v.VariableList().Count(), 0);
  EXPECT_EQ(v.SelectedVarList().Count(), 0);
  EXPECT_FALSE(v.SockOK() || v.PingOK() || v.ModelOK() || v.ProgramOK() || v.AlcOK() || v.RunOK());
  EXPECT_EQ(v.ProgramDate(), "");
  EXPECT_EQ(ControllerConnection().NAD(), -1);
}

TEST(ControllerConnection, NADChangeMakesTheClientForgetTheControllerAddress) {
  ControllerConnection v(1000);
  v.Client().SetControllerIp("127.0.0.1");
  v.SetNAD(1000);  // unchanged: the address stays
  EXPECT_EQ(v.IP(), "127.0.0.1");
  v.SetNAD(1001);
  EXPECT_EQ(v.Client().ControllerNad(), 1001);
  EXPECT_EQ(v.IP(), "");
}

TEST(ControllerConnection, AddressTextGoesToTheClientsStaticAddress) {
  ControllerConnection v(1000);
  v.SetIP("127.0.0.1:9000");
  EXPECT_EQ(v.IP(), "127.0.0.1");
  EXPECT_EQ(v.Port(), 9000);
  v.SetPort(8442);
  EXPECT_EQ(v.Client().ControllerPort(), 8442);
}

TEST(ControllerConnection, PasswordSetsTheChecksumTheClientSends) {
  ControllerConnection v(1000);
  v.SetPassword("Geheim");
  EXPECT_EQ(v.Password(), "Geheim");
  EXPECT_EQ(v.Client().PasswordCrc(), CalcStrCRC("Geheim", 0));
  EXPECT_NE(v.Client().PasswordCrc(), 0);
  v.SetPassword("");
  EXPECT_EQ(v.Client().PasswordCrc(), 0);
}

TEST(ControllerConnection, UnknownAdapterLeavesTheAdapterAsItWas) {
  ControllerConnection v(1000);
  v.SetEthAdapterID("lo");
  EXPECT_EQ(v.EthAdapterID(), "lo");
  EXPECT_EQ(v.Client().Adapter().IPAddress(), "127.0.0.1");
  v.SetEthAdapterID("no-such-adapter");
  EXPECT_EQ(v.EthAdapterID(), "lo");
}

TEST(ControllerConnection, ProgramDateIsTheTransferDateAsText) {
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

TEST(ControllerConnection, UpdateWithoutWorkForThisNADSendsNothing) {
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
  EXPECT_FALSE(v.Client().HostPort() != 0);
}

}  // namespace
