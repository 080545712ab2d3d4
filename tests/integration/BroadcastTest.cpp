// Exchanges that broadcast or use the controllers' fixed port 8442. Each runs in a network
// namespace of its own, where lo is the only adapter: nothing leaves the machine, and the
// fixed ports cannot collide with other tests.

#include <algorithm>

#include "protocol/ControllerClient.h"
#include "tests/common/NetNamespace.h"
#include "vemtasim/lib/Simulator.h"

namespace {

using vnltest::RunInOwnNetNamespace;

TEST(Broadcast, DiscoveryFindsEveryControllerAndRestoresTheClient) {
  RunInOwnNetNamespace([] {
    Simulator Sim;  // 0.0.0.0:8442, so broadcasts reach it
    Sim.AddController({.NAD = 1000});
    Sim.AddController({.NAD = 2000});
    Sim.Start();
    ControllerClient Comm;
    ASSERT_TRUE(Comm.Open("lo"));
    Comm.SetControllerNAD(1000);
    Comm.SetControllerIP("127.0.0.9");
    Comm.SetWaitTime(700);
    Comm.SetRetryCount(2);

    std::vector<std::string> NADs = {"stale"}, IPs;
    EXPECT_TRUE(Comm.DetectControllers(NADs, IPs, 300));
    std::sort(NADs.begin(), NADs.end());
    EXPECT_EQ(NADs, (std::vector<std::string>{"1000", "2000"}));
    EXPECT_EQ(IPs, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(Sim.Controller(1000).RequestCount(kPing), 1u);
    EXPECT_EQ(Comm.ControllerNAD(), 1000);
    EXPECT_EQ(Comm.ControllerIP(), "127.0.0.9");
    EXPECT_EQ(Comm.WaitTime(), 700);
    EXPECT_EQ(Comm.RetryCount(), 2);

    // A refusal ends the discovery wait at once; those who answered before still count.
    Sim.Stop();
    Simulator Refusing;
    Refusing.AddController({.NAD = 3000}).SetFaults({.RefuseCode = kNotReady, .DelayMs = 50});
    Refusing.AddController({.NAD = 4000});
    Refusing.Start();
    EXPECT_TRUE(Comm.DetectControllers(NADs, IPs, 60000));
    EXPECT_EQ(NADs, (std::vector<std::string>{"4000"}));
  });
}

TEST(Broadcast, DiscoveryWithoutControllersGivesEmptyLists) {
  RunInOwnNetNamespace([] {
    ControllerClient Comm;
    ASSERT_TRUE(Comm.Open("lo"));
    std::vector<std::string> NADs = {"stale"}, IPs = {"stale"};
    EXPECT_TRUE(Comm.DetectControllers(NADs, IPs, 50));
    EXPECT_TRUE(NADs.empty());
    EXPECT_TRUE(IPs.empty());
  });
}

// The logger's way: bound to every adapter, the first request goes to each adapter's
// broadcast address, Connect learns where the controller is, and a new NAD forgets it.
TEST(Broadcast, ConnectLearnsTheAddressOfTheAnsweringController) {
  RunInOwnNetNamespace([] {
    Simulator Sim;
    Sim.AddController({.NAD = 1000});
    Sim.AddController({.NAD = 2000});
    Sim.Start();
    ControllerClient Comm;
    ASSERT_TRUE(Comm.Open(""));
    EXPECT_EQ(Comm.HostIP(), "0.0.0.0");
    Comm.SetControllerNAD(1000);
    ASSERT_TRUE(Comm.Connect());
    EXPECT_EQ(Comm.ControllerIP(), "127.0.0.1");
    Comm.SetControllerNAD(2000);
    EXPECT_EQ(Comm.ControllerIP(), "");
    ASSERT_TRUE(Comm.Connect());
    EXPECT_EQ(Comm.ControllerIP(), "127.0.0.1");
    EXPECT_EQ(Sim.Controller(2000).RequestCount(kPing), 1u);
    EXPECT_EQ(Sim.Controller(1000).RequestCount(kPing), 1u);  // not asked again
  });
}

// Direct connection: local port 65535 and every request to 255.255.255.255, which this
// namespace routes over lo.
TEST(Broadcast, DirectConnectionBroadcastsFromPort65535) {
  RunInOwnNetNamespace(
      [] {
        Simulator Sim;
        SimController& Ctl = Sim.AddController({.NAD = 1000});
        Sim.Start();
        ControllerClient Comm;
        ASSERT_TRUE(Comm.Open("lo"));
        Comm.SetControllerNAD(1000);
        Comm.SetControllerIP("127.0.0.1");  // not used in this mode
        Comm.SetControllerPort(4444);
        Comm.SetWaitTime(50);
        Comm.SetRetryCount(0);
        Comm.SetDirectConnection(true);
        EXPECT_EQ(Comm.HostPort(), 65535);
        EXPECT_FALSE(Comm.Ping()) << "went to 127.0.0.1:4444 instead of broadcast to 8442?";
        Comm.SetControllerPort(8442);
        EXPECT_TRUE(Comm.Ping());
        EXPECT_EQ(Ctl.RequestCount(kPing), 1u);
      },
      vnltest::NamespaceRoutes::DefaultViaLo);
}

}  // namespace
