// Exchanges that broadcast or use the controllers' fixed port 8442. Each runs in a network
// namespace of its own, where lo is the only adapter: nothing leaves the machine, and the
// fixed ports cannot collide with other tests.

#include <algorithm>

#include "protocol/ControllerCommands.h"
#include "protocol/QLinkClient.h"
#include "tests/common/NetNamespace.h"
#include "vemtasim/lib/Simulator.h"

namespace {

using vnltest::RunInOwnNetNamespace;

TEST(Broadcast, DiscoveryFindsEveryControllerAndRestoresTheClient) {
  RunInOwnNetNamespace([] {
    Simulator sim;  // 0.0.0.0:8442, so broadcasts reach it
    sim.AddController({.nad = 1000});
    sim.AddController({.nad = 2000});
    sim.Start();
    QLinkClient client;
    ControllerCommands commands(client);
    ASSERT_TRUE(client.Open("lo"));
    client.SetControllerNad(1000);
    client.SetControllerIp("127.0.0.9");
    client.SetWaitTime(700);
    client.SetRetries(2);

    std::vector<std::string> nads = {"stale"}, ips;
    EXPECT_TRUE(commands.DetectControllers(nads, ips, 300));
    std::sort(nads.begin(), nads.end());
    EXPECT_EQ(nads, (std::vector<std::string>{"1000", "2000"}));
    EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(sim.Controller(1000).RequestCount(kPing), 1u);
    EXPECT_EQ(client.ControllerNad(), 1000);
    EXPECT_EQ(client.ControllerIp(), "127.0.0.9");
    EXPECT_EQ(client.WaitTime(), 700);
    EXPECT_EQ(client.Retries(), 2);

    // A refusal ends the discovery wait at once; those who answered before still count.
    sim.Stop();
    Simulator refusing;
    refusing.AddController({.nad = 3000}).SetFaults({.refuse_code = kNotReady, .delay_ms = 50});
    refusing.AddController({.nad = 4000});
    refusing.Start();
    EXPECT_TRUE(commands.DetectControllers(nads, ips, 60000));
    EXPECT_EQ(nads, (std::vector<std::string>{"4000"}));
  });
}

TEST(Broadcast, DiscoveryWithoutControllersGivesEmptyLists) {
  RunInOwnNetNamespace([] {
    QLinkClient client;
    ControllerCommands commands(client);
    ASSERT_TRUE(client.Open("lo"));
    std::vector<std::string> nads = {"stale"}, ips = {"stale"};
    EXPECT_TRUE(commands.DetectControllers(nads, ips, 50));
    EXPECT_TRUE(nads.empty());
    EXPECT_TRUE(ips.empty());
  });
}

// The logger's way: bound to every adapter, the first request goes to each adapter's
// broadcast address, Connect learns where the controller is, and a new NAD forgets it.
TEST(Broadcast, ConnectLearnsTheAddressOfTheAnsweringController) {
  RunInOwnNetNamespace([] {
    Simulator sim;
    sim.AddController({.nad = 1000});
    sim.AddController({.nad = 2000});
    sim.Start();
    QLinkClient client;
    ControllerCommands commands(client);
    ASSERT_TRUE(client.Open(""));
    EXPECT_EQ(client.HostIp(), "0.0.0.0");
    client.SetControllerNad(1000);
    ASSERT_TRUE(commands.Connect());
    EXPECT_EQ(client.ControllerIp(), "127.0.0.1");
    client.SetControllerNad(2000);
    EXPECT_EQ(client.ControllerIp(), "");
    ASSERT_TRUE(commands.Connect());
    EXPECT_EQ(client.ControllerIp(), "127.0.0.1");
    EXPECT_EQ(sim.Controller(2000).RequestCount(kPing), 1u);
    EXPECT_EQ(sim.Controller(1000).RequestCount(kPing), 1u);  // not asked again
  });
}

// Direct connection: local port 65535 and every request to 255.255.255.255, which this
// namespace routes over lo.
TEST(Broadcast, DirectConnectionBroadcastsFromPort65535) {
  RunInOwnNetNamespace(
      [] {
        Simulator sim;
        SimController& ctl = sim.AddController({.nad = 1000});
        sim.Start();
        QLinkClient client;
        ControllerCommands commands(client);
        ASSERT_TRUE(client.Open("lo"));
        client.SetControllerNad(1000);
        client.SetControllerIp("127.0.0.1");  // not used in this mode
        client.SetControllerPort(4444);
        client.SetWaitTime(50);
        client.SetRetries(0);
        client.SetDirectConnection(true);
        EXPECT_EQ(client.HostPort(), 65535);
        EXPECT_FALSE(commands.Ping()) << "went to 127.0.0.1:4444 instead of broadcast to 8442?";
        client.SetControllerPort(8442);
        EXPECT_TRUE(commands.Ping());
        EXPECT_EQ(ctl.RequestCount(kPing), 1u);
      },
      vnltest::NamespaceRoutes::kDefaultViaLo);
}

}  // namespace
