/*
 * Checks the IPv4 text helpers, the splitting of host and port, name lookup and the adapter
 * records. Addresses turn into 32-bit numbers for the mask arithmetic, and text that is no address
 * counts as zero. An adapter list is filled either through RefreshFrom with records made here,
 * which gives fixed results, or through Refresh from the system. The tests that use Refresh or
 * look up names run inside vnltest::RunInOwnNetNamespace.
 */
#include <gtest/gtest.h>

#include "net/EthernetAdapter.h"
#include "tests/common/NetNamespace.h"

namespace {

struct Ipv4TextCase {
  const char* text;
  bool valid;
};

TEST(IPv4Text, AcceptsDottedQuadsOnly) {
  // A field has one to three digits and a value up to 255. That is why 0001 fails on its length
  // although its value would fit, while 001 passes.
  const Ipv4TextCase cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Text(c.text), c.valid) << '"' << c.text << '"';
}

TEST(IPv4Text, ConvertsToNumberWithFirstFieldMostSignificant) {
  EXPECT_EQ(IPv4TextToInt("10.1.2.3"), 0x0A010203u);
  EXPECT_EQ(IntToIPv4Text(0x0A010203u), "10.1.2.3");
  EXPECT_EQ(IPv4TextToInt("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(IPv4TextToInt("1.2.3.256"), 0u);
  EXPECT_EQ(IntToIPv4Text(IPv4TextToInt("nonsense")), "0.0.0.0");
  // Leading zeros do not mean octal: 010 is read as ten, and the zeros are gone after the round
  // trip.
  EXPECT_EQ(IntToIPv4Text(IPv4TextToInt("010.001.000.255")), "10.1.0.255");
}

TEST(IPv4Text, BroadcastAddressTreatsInvalidTextAsZero) {
  struct {
    const char *ip, *mask, *broadcast;
  } const cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
      {"192.168.1.10", "bad", "255.255.255.255"},
      {"bad", "255.255.255.0", "0.0.0.255"},
      {"127.0.0.1", "255.0.0.0", "127.255.255.255"},
      {"0.0.0.0", "0.0.0.0", "255.255.255.255"},
      {"10.1.2.3", "255.255.255.255", "10.1.2.3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetBroadcastIPv4(c.ip, c.mask), c.broadcast) << c.ip << " / " << c.mask;
}

TEST(SplitHostAndPort, SplitsAtFirstColonAndReadsIntegerText) {
  struct {
    const char* text;
    const char* host;
    int32_t port;
  } const cases[] = {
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
  for (const auto& c : cases) {
    // No case expects these two start values, so an output that was not written shows up.
    std::string host = "untouched";
    int32_t port = 1234;
    ASSERT_TRUE(SplitHostAndPort(c.text, host, port)) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(SplitHostAndPort, RejectsPortThatIsNoIntegerTextAndLeavesOutputs) {
  // The port text is what follows the first colon, so the fourth case tries to read 1:2 as a
  // number. A sign or a $ needs digits after it, and 2147483648 is one more than an int32_t holds.
  for (const char* text : {"192.168.0.5:abc", "192.168.0.5:", "1.2.3.4:8442x", "1.2.3.4:1:2",
                           "1.2.3.4:+", "1.2.3.4:$", "1.2.3.4:2147483648"}) {
    std::string host = "untouched";
    int32_t port = 1234;
    EXPECT_FALSE(SplitHostAndPort(text, host, port)) << text;
    EXPECT_EQ(host, "untouched");
    EXPECT_EQ(port, 1234);
  }
}

// Name lookups run in a namespace of their own so that an unknown name can never reach a
// real name server.
TEST(NameResolution, ResolvesKnownNamesAndEmptiesUnknownOnes) {
  vnltest::RunInOwnNetNamespace([] {
    std::string ip = "stale";
    ResolveHostIPv4("localhost", ip);
    EXPECT_EQ(ip, "127.0.0.1");
    ResolveHostIPv4("no-such-host.invalid", ip);
    EXPECT_EQ(ip, "");

    std::string host;
    int32_t port = 0;
    ASSERT_TRUE(SplitHostAndPort("localhost:9000", host, port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 9000);
    // A name that cannot be resolved is not a failed split: the call returns true and the empty
    // host is the sign. The port goes from 9000 to -1 because the text has no colon.
    ASSERT_TRUE(SplitHostAndPort("no-such-host.invalid", host, port));
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, -1);
  });
}

std::vector<SystemAdapter> TwoAdapters() {
  return {{"eth0", "Ethernet", "192.168.1.10", "255.255.255.0", ""},
          {"eth1", "Ethernet 2", "10.0.0.7", "255.0.0.0", ""}};
}

TEST(AdapterList, KeepsSystemOrderAndComputesBroadcast) {
  EthernetAdapterList list;
  list.RefreshFrom(true, TwoAdapters());
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0)->ID(), "eth0");
  EXPECT_EQ(list.Items(0)->BroadcastAddress(), "192.168.1.255");
  EXPECT_EQ(list.Items(1)->BroadcastAddress(), "10.255.255.255");
  EXPECT_EQ(list.Items(1)->Gateway(), "");
  EXPECT_EQ(list.IndexOf("eth1"), 1);
  EXPECT_EQ(list.IndexOf("ETH1"), -1);  // identifiers compare with case
  EXPECT_EQ(list.IndexOf("wlan0"), -1);
  // An index out of range gives a null pointer instead of an exception, so callers have to test
  // the result.
  EXPECT_EQ(list.Items(2), nullptr);
  EXPECT_EQ(list.Items(-1), nullptr);
}

TEST(AdapterList, FailedQueryLeavesEmptyList) {
  EthernetAdapterList list;
  list.RefreshFrom(true, TwoAdapters());
  // The flag says whether the query worked. With false the records passed in are ignored and the
  // two from the call before are dropped as well.
  list.RefreshFrom(false, TwoAdapters());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Items(0), nullptr);
  list.RefreshFrom(true, {});
  EXPECT_EQ(list.Count(), 0);
}

TEST(AdapterList, AdapterWithoutAddressBroadcastsToAll) {
  EthernetAdapterList list;
  list.RefreshFrom(true, {{"tun0", "tun0", "0.0.0.0", "0.0.0.0", ""}});
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->BroadcastAddress(), "255.255.255.255");
}

TEST(AdapterInfo, FourArgumentRecordComputesTheBroadcast) {
  EthernetAdapter info("eth0", "Ethernet", "192.168.1.10", "255.255.255.0");
  EXPECT_EQ(info.BroadcastAddress(), "192.168.1.255");
  EXPECT_EQ(info.Gateway(), "");
}

// The system's own list, seen from a namespace whose only adapter is lo.
TEST(SystemAdapters, LoopbackIsListedWithItsAddressAndBroadcast) {
  vnltest::RunInOwnNetNamespace([] {
    EthernetAdapterList list;
    list.Refresh();
    const int lo = list.IndexOf("lo");
    // This check guards the calls below: IndexOf gives -1 for an unknown adapter, and Items(-1) is
    // null.
    ASSERT_GE(lo, 0);
    EXPECT_EQ(list.Items(lo)->IPAddress(), "127.0.0.1");
    EXPECT_EQ(list.Items(lo)->SubnetMask(), "255.0.0.0");
    EXPECT_EQ(list.Items(lo)->BroadcastAddress(), "127.255.255.255");

    EthernetAdapter info("keep", "keep", "1.2.3.4", "255.0.0.0");
    // A failed lookup must leave the record as it was, which the next two checks confirm.
    EXPECT_FALSE(info.SetByID("no-such-adapter"));
    EXPECT_EQ(info.ID(), "keep");
    EXPECT_EQ(info.IPAddress(), "1.2.3.4");
    ASSERT_TRUE(info.SetByID("lo"));
    EXPECT_EQ(info.ID(), "lo");
    EXPECT_EQ(info.IPAddress(), "127.0.0.1");
    EXPECT_EQ(info.BroadcastAddress(), "127.255.255.255");

    // One mark in each output lets a single comparison of the joined text show that a failed
    // search wrote to none of them.
    std::string mask = "x", id = "x", desc = "x", gateway = "x";
    EXPECT_FALSE(FindAdapterByIP("203.0.113.9", mask, id, desc, gateway));
    EXPECT_EQ(mask + id + desc + gateway, "xxxx");
    ASSERT_TRUE(FindAdapterByIP("127.0.0.1", mask, id, desc, gateway));
    EXPECT_EQ(id, "lo");
    EXPECT_EQ(mask, "255.0.0.0");
  });
}

}  // namespace
