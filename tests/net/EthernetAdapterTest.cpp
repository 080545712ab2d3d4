#include <gtest/gtest.h>

#include "net/EthernetAdapter.h"
#include "tests/common/NetNamespace.h"

namespace {

struct Ipv4TextCase {
  const char* Text;
  bool Valid;
};

TEST(IPv4Text, AcceptsDottedQuadsOnly) {
  const Ipv4TextCase Cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"01.02.03.04", true},
      {"010.001.000.255", true},
      {"192.168.1.10", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.256", false},
      {"1..2.3", false},
      {".1.2.3", false},
      {"1.2.3.4.", false},
      {" 1.2.3.4", false},
      {"1234.1.1.1", false},
      {"0001.1.1.1", false},
      {"1.2.3.a", false},
      {"1.2.3.-4", false},
      {"", false},
      {"1.2.3.4 ", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsIPv4Text(C.Text), C.Valid) << '"' << C.Text << '"';
}

TEST(IPv4Text, ConvertsToNumberWithFirstFieldMostSignificant) {
  EXPECT_EQ(IPv4TextToInt("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(IntToIPv4Text(0x0A010203u), "10.1.2.3");
  EXPECT_EQ(IPv4TextToInt("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(IPv4TextToInt("1.2.3.256"), 0u);
  EXPECT_EQ(IntToIPv4Text(IPv4TextToInt("nonsense")), "0.0.0.0");
  EXPECT_EQ(IntToIPv4Text(IPv4TextToInt("010.001.000.255")), "10.1.0.255");
}

TEST(IPv4Text, BroadcastAddressTreatsInvalidTextAsZero) {
  struct {
    const char *IP, *Mask, *Broadcast;
  } const Cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
      {"192.168.1.10", "bad", "255.255.255.255"},
      {"bad", "255.255.255.0", "0.0.0.255"},
      {"127.0.0.1", "255.0.0.0", "127.255.255.255"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
      {"10.1.2.3", "255.255.255.255", "10.1.2.3"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(GetBroadcastIPv4(C.IP, C.Mask), C.Broadcast) << C.IP << " / " << C.Mask;
}

TEST(SplitHostAndPort, SplitsAtFirstColonAndReadsIntegerText) {
  struct {
    const char* Text;
    const char* Host;
    int32_t Port;
  } const Cases[] = {
      {"192.168.0.5:8442", "192.168.0.5", 8442},
      {"192.168.0.5", "192.168.0.5", -1},
      {":8442", "", 8442},
      {"", "", -1},
      {"10.0.0.1:$1F90", "10.0.0.1", 8080},
      {"10.0.0.1:0x1f90", "10.0.0.1", 8080},
      {"10.0.0.1: 9000", "10.0.0.1", 9000},
      {"10.0.0.1:-5", "10.0.0.1", -5},  // the range is not checked
      {"10.0.0.1:99999", "10.0.0.1", 99999},
  };
  for (const auto& C : Cases) {
    std::string Host = "untouched";
    int32_t Port = 1234;
    ASSERT_TRUE(SplitHostAndPort(C.Text, Host, Port)) << C.Text;
    EXPECT_EQ(Host, C.Host) << C.Text;
    EXPECT_EQ(Port, C.Port) << C.Text;
  }
}

TEST(SplitHostAndPort, RejectsPortThatIsNoIntegerTextAndLeavesOutputs) {
  for (const char* Text : {"192.168.0.5:abc", "192.168.0.5:", "1.2.3.4:8442x", "1.2.3.4:1:2",
                           "1.2.3.4:+", "1.2.3.4:$", "1.2.3.4:2147483648"}) {
    std::string Host = "untouched";
    int32_t Port = 1234;
    EXPECT_FALSE(SplitHostAndPort(Text, Host, Port)) << Text;
    EXPECT_EQ(Host, "untouched");
    EXPECT_EQ(Port, 1234);
  }
}

// Name lookups run in a namespace of their own so that an unknown name can never reach a
// real name server.
TEST(NameResolution, ResolvesKnownNamesAndEmptiesUnknownOnes) {
  vnltest::RunInOwnNetNamespace([] {
    std::string IP = "stale";
    ResolveHostIPv4("localhost", IP);
    EXPECT_EQ(IP, "127.0.0.1");
    ResolveHostIPv4("no-such-host.invalid", IP);
    EXPECT_EQ(IP, "");

    std::string Host;
    int32_t Port = 0;
    ASSERT_TRUE(SplitHostAndPort("localhost:9000", Host, Port));
    EXPECT_EQ(Host, "127.0.0.1");
    EXPECT_EQ(Port, 9000);
    ASSERT_TRUE(SplitHostAndPort("no-such-host.invalid", Host, Port));
    EXPECT_EQ(Host, "");
    EXPECT_EQ(Port, -1);

    std::string Local = "stale";
    GetLocalIPv4(Local);
    EXPECT_TRUE(Local.empty() || IsIPv4Text(Local)) << Local;
  });
}

std::vector<SystemAdapter> TwoAdapters() {
  return {{"eth0", "Ethernet", "192.168.1.10", "255.255.255.0", ""},
          {"eth1", "Ethernet 2", "10.0.0.7", "255.0.0.0", ""}};
}

TEST(AdapterList, KeepsSystemOrderAndComputesBroadcast) {
  EthernetAdapterList List;
  List.RefreshFrom(true, TwoAdapters());
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List.Items(0)->ID(), "eth0");
  EXPECT_EQ(List.Items(0)->BroadcastAddress(), "192.168.1.255");
  EXPECT_EQ(List.Items(1)->BroadcastAddress(), "10.255.255.255");
  EXPECT_EQ(List.Items(1)->Gateway(), "");
  EXPECT_EQ(List.IndexOf("eth1"), 1);
  EXPECT_EQ(List.IndexOf("ETH1"), -1);  // identifiers compare with case
  EXPECT_EQ(List.IndexOf(*List.Items(1)), 1);
  EXPECT_EQ(List.GetByID("eth1"), List.Items(1));
  EXPECT_EQ(List.GetByID("wlan0"), nullptr);
  EXPECT_EQ(List.Items(2), nullptr);
  EXPECT_EQ(List.Items(-1), nullptr);

  List.Delete(-1);
  List.Delete(2);
  EXPECT_EQ(List.Count(), 2);
  List.Delete(0);
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.Items(0)->ID(), "eth1");
}

TEST(AdapterList, FailedQueryLeavesEmptyList) {
  EthernetAdapterList List;
  List.RefreshFrom(true, TwoAdapters());
  List.RefreshFrom(false, TwoAdapters());
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(List.Items(0), nullptr);
  List.RefreshFrom(true, {});
  EXPECT_EQ(List.Count(), 0);
}

TEST(AdapterList, WriteToComboAppendsAfterExistingItems) {
  EthernetAdapterList List;
  List.RefreshFrom(true, TwoAdapters());
  std::vector<std::string> Items = {"already there"};
  List.WriteToCombo(Items);
  EXPECT_EQ(Items, (std::vector<std::string>{"already there", "Ethernet (192.168.1.10)",
                                             "Ethernet 2 (10.0.0.7)"}));
}

TEST(AdapterList, AdapterWithoutAddressBroadcastsToAll) {
  EthernetAdapterList List;
  List.RefreshFrom(true, {{"tun0", "tun0", "0.0.0.0", "0.0.0.0", ""}});
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List.Items(0)->BroadcastAddress(), "255.255.255.255");
}

TEST(AdapterInfo, FourArgumentRecordAndClear) {
  EthernetAdapter Info("eth0", "Ethernet", "192.168.1.10", "255.255.255.0");
  EXPECT_EQ(Info.BroadcastAddress(), "192.168.1.255");
  EXPECT_EQ(Info.Gateway(), "");
  Info.Clear();
  EXPECT_EQ(Info.ID(), "");
  EXPECT_EQ(Info.IPAddress(), "");
  EXPECT_EQ(Info.BroadcastAddress(), "");
}

// The system's own list, seen from a namespace whose only adapter is lo.
TEST(SystemAdapters, LoopbackIsListedWithItsAddressAndBroadcast) {
  vnltest::RunInOwnNetNamespace([] {
    EthernetAdapterList List;
    List.Refresh();
    const int Lo = List.IndexOf("lo");
    ASSERT_GE(Lo, 0);
    EXPECT_EQ(List.Items(Lo)->IPAddress(), "127.0.0.1");
    EXPECT_EQ(List.Items(Lo)->SubnetMask(), "255.0.0.0");
    EXPECT_EQ(List.Items(Lo)->BroadcastAddress(), "127.255.255.255");

    EthernetAdapter Info("keep", "keep", "1.2.3.4", "255.0.0.0");
    EXPECT_FALSE(Info.SetByID("no-such-adapter"));
    EXPECT_EQ(Info.ID(), "keep");
    EXPECT_EQ(Info.IPAddress(), "1.2.3.4");
    ASSERT_TRUE(Info.SetByID("lo"));
    EXPECT_EQ(Info.ID(), "lo");
    EXPECT_EQ(Info.IPAddress(), "127.0.0.1");
    EXPECT_EQ(Info.BroadcastAddress(), "127.255.255.255");

    std::string Mask = "x", ID = "x", Desc = "x", Gateway = "x";
    EXPECT_FALSE(FindAdapterByIP("203.0.113.9", Mask, ID, Desc, Gateway));
    EXPECT_EQ(Mask + ID + Desc + Gateway, "xxxx");
    ASSERT_TRUE(FindAdapterByIP("127.0.0.1", Mask, ID, Desc, Gateway));
    EXPECT_EQ(ID, "lo");
    EXPECT_EQ(Mask, "255.0.0.0");

    // The host name resolves to a loopback address here (or not at all).
    EthernetAdapter default_adapter;
    if (default_adapter.GetDefault()) {
      EXPECT_EQ(default_adapter.ID(), "lo");
      EXPECT_EQ(default_adapter.BroadcastAddress(), "127.255.255.255");
    } else {
      EXPECT_EQ(default_adapter.IPAddress(), "");
    }
  });
}

}  // namespace
