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
    Simulator sim;  // 0.0.0.0:8442, so broadcasts reach it
    sim.AddController({.nad = 1000});
    sim.AddController({.nad = 2000});
    sim.Start();
    ControllerClient comm;
    ASSERT_TRUE(comm.Open("lo"));
    comm.SetControllerNAD(1000);
    comm.SetControllerIP("127.0.0.9");
    comm.SetWaitTime(700);
    comm.SetRetryCount(2);

    std::vector<std::string> na_ds = {"stale"}, i_ps;
    EXPECT_TRUE(comm.DetectControllers(na_ds, i_ps, 300));
    std::sort(na_ds.begin(), na_ds.end());
    EXPECT_EQ(na_ds, (std::vector<std::string>{"1000", "2000"}));
    EXPECT_EQ(i_ps, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(sim.Controller(1000).RequestCount(kPing), 1u);
    EXPECT_EQ(comm.ControllerNAD(), 1000);
    EXPECT_EQ(comm.ControllerIP(), "127.0.0.9");
    EXPECT_EQ(comm.WaitTime(), 700);
    EXPECT_EQ(comm.RetryCount(), 2);

    // A refusal ends the discovery wait at once; those who answered before still count.
    sim.Stop();
    Simulator refusing;
    refusing.AddController({.nad = 3000}).SetFaults({.refuse_code = kNotReady, .delay_ms = 50});
    refusing.AddController({.nad = 4000});
    refusing.Start();
    EXPECT_TRUE(comm.DetectControllers(na_ds, i_ps, 60000));
    EXPECT_EQ(na_ds, (std::vector<std::string>{"4000"}));
  });
}

TEST(Broadcast, DiscoveryWithoutControllersGivesEmptyLists) {
  RunInOwnNetNamespace([] {
    ControllerClient comm;
    ASSERT_TRUE(comm.Open("lo"));
    std::vector<std::string> na_ds = {"stale"}, i_ps = {"stale"};
    EXPECT_TRUE(comm.DetectControllers(na_ds, i_ps, 50));
    EXPECT_TRUE(na_ds.empty());
    EXPECT_TRUE(i_ps.empty());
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
    ControllerClient comm;
    ASSERT_TRUE(comm.Open(""));
    EXPECT_EQ(comm.HostIP(), "0.0.0.0");
    comm.SetControllerNAD(1000);
    ASSERT_TRUE(comm.Connect());
    EXPECT_EQ(comm.ControllerIP(), "127.0.0.1");
    comm.SetControllerNAD(2000);
    EXPECT_EQ(comm.ControllerIP(), "");
    ASSERT_TRUE(comm.Connect());
    EXPECT_EQ(comm.ControllerIP(), "127.0.0.1");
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
        ControllerClient comm;
        ASSERT_TRUE(comm.Open("lo"));
        comm.SetControllerNAD(1000);
        comm.SetControllerIP("127.0.0.1");  // not used in this mode
        comm.SetControllerPort(4444);
        comm.SetWaitTime(50);
        comm.SetRetryCount(0);
        comm.SetDirectConnection(true);
        EXPECT_EQ(comm.HostPort(), 65535);
        EXPECT_FALSE(comm.Ping()) << "went to 127.0.0.1:4444 instead of broadcast to 8442?";
        comm.SetControllerPort(8442);
        EXPECT_TRUE(comm.Ping());
        EXPECT_EQ(ctl.RequestCount(kPing), 1u);
      },
      vnltest::NamespaceRoutes::kDefaultViaLo);
}

}  // namespace
