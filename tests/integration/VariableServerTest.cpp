// The variable server against the simulator: request strings answered in all three
// output types, errors dropped per connection, the per-NAD groups behind the gate, and the
// server's settings reaching its connections.

#include <algorithm>

#include "server/VariableServer.h"
#include "tests/integration/ClientSimFixture.h"

namespace {

class VariableServerSim : public ClientSimFixture {
 protected:
  void SetUp() override {
    ClientSimFixture::SetUp();
    Ctl->SetValue("a", 1);
    Ctl->SetValue("temp", 25);
    AddConnection(NAD);
  }
  // A connection for a NAD the simulator hosts (never auto-created: that one would not be
  // bound to the loopback adapter).
  ControllerConnectionPtr AddConnection(int32_t nad) {
    Server.ConnectionList().AddNewControllerByNAD(nad);
    ControllerConnectionPtr V = Server.ConnectionList().GetByNAD(nad);
    Configure(*V);
    return V;
  }
  std::string Ask(AnswerFormat Type, const std::string& Request) {
    Server.SetOutputType(Type);
    return Server.ReadWriteVars(Request);
  }

  VariableServer Server;
};

TEST_F(VariableServerSim, RequestAnsweredAsTextHTMLAndXML) {
  EXPECT_EQ(Ask(kAnswerText, "c1000.a&c1000.b"), "c1000.a=1&c1000.b=?");
  EXPECT_EQ(Ask(kAnswerHtml, "c1000.a&c1000.b"),
            "<html><head></head><body>\r\nc1000.a=1<br>\r\nc1000.b=?\r\n</body></html>");
  EXPECT_EQ(Ask(kAnswerXml, "c1000.a&c1000.b"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n"
            "<var><name>c1000.a</name><value>1</value></var>\r\n"
            "<var><name>c1000.b</name><value>?</value></var>\r\n</data>");
  EXPECT_FALSE(Server.Reading());
}

TEST_F(VariableServerSim, WritesGoBeforeTheReadAndTheAnswerShowsTheValueReadBack) {
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp=5&c1000.level\\=2.5"), "c1000.temp=5&c1000.level=2.5");
  EXPECT_EQ(*Ctl->Value("temp"), 5);
  EXPECT_EQ(*Ctl->Value("level"), 2.5);
  // Not a decimal text: a plain read. Out of the variable's range: not taken, read back.
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp=abc&c1000.count=70000"), "c1000.temp=5&c1000.count=0");
  // The request's tags are gone after the answer; a plain read shows the same values.
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp&c1000.a"), "c1000.temp=5&c1000.a=1");
}

TEST_F(VariableServerSim, SyncRWGivesOneValueTextPerTag) {
  std::vector<std::string> Lines;
  EXPECT_TRUE(Server.SyncRW("c1000.a&c1000.level=0.1", &Lines));
  EXPECT_EQ(Lines, (std::vector<std::string>{"1", "0.100000001490116"}));
  EXPECT_FALSE(Server.SyncRW("c1000.temp&c1000.b&c1000.a", &Lines));
  EXPECT_EQ(Lines, (std::vector<std::string>{"25", "", "1"}));
  EXPECT_FALSE(Server.Reading());
}

TEST_F(VariableServerSim, ErrorOfOneConnectionIsDroppedAndTheOthersAreServed) {
  // NAD 1001 first in the list, with an allocation text that cannot be read.
  std::string Broken = kTestAlcText;
  Broken += "garbage line\r\n";
  SimController& Bad = Sim.AddController({.NAD = 1001, .AlcText = Broken});
  Server.Clear();
  ControllerConnectionPtr BadConn = AddConnection(1001);
  AddConnection(NAD);
  TagGroup Group2;
  auto Good = TagFrom("c1000.temp", &Group2);
  auto OfBad = TagFrom("c1001.temp", &Group2);

  EXPECT_NO_THROW(Server.UpdateGroup(Group2));
  EXPECT_EQ(ValueOf(Good), 25);
  EXPECT_FALSE(OfBad->Variable());
  EXPECT_EQ(BadConn->ProgramState(), kStateReadAlc);
  // The dropped error still tells why the tags stay unread.
  EXPECT_EQ(BadConn->FailureText(),
            "Error parsing ALC data on line " +
                std::to_string(std::count(Broken.begin(), Broken.end(), '\n') - 1));
  EXPECT_FALSE(Server.Reading());

  // The request answer is empty as a whole, and the connection after it is not served.
  Ctl->ResetCounters();
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp&c1001.temp"), "");
  EXPECT_EQ(Ctl->TotalRequests(), 0u);
  std::vector<std::string> Lines;
  EXPECT_FALSE(Server.SyncRW("c1000.temp&c1001.temp", &Lines));
  EXPECT_TRUE(Server.SyncRW("c1000.temp", &Lines));  // 1001 has nothing to do then

  // Repaired, the next update downloads again and serves it.
  Bad.ChangeProgram(std::string(kTestAlcText));
  Bad.SetValue("temp", 31);
  Server.UpdateGroup(Group2);
  EXPECT_EQ(BadConn->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(OfBad), 31);
}

TEST_F(VariableServerSim, PerNADGroupsAreServedOnlyOnceTheGateIsOpen) {
  Server.Clear();  // opens the gate; connections must come from Connect for per-NAD groups
  VariableServer Fresh;
  Fresh.SetTickSource([this] { return Now; });
  auto Registered = std::make_shared<TagGroup>();
  auto Temp = TagFrom("c1000.temp", Registered.get());
  Fresh.Connect(Registered);
  Configure(*Fresh.ConnectionList().GetByNAD(NAD));
  int Calls = 0;
  Fresh.SetUpdateProc([&Calls] { ++Calls; });

  Fresh.UpdateVars();
  EXPECT_EQ(Calls, 0);
  EXPECT_EQ(Ctl->TotalRequests(), 0u);
  EXPECT_FALSE(Temp->Variable());

  TagGroup Nothing;
  Fresh.UpdateGroupExclusive(Nothing);
  Fresh.UpdateVars();
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(ValueOf(Temp), 25);
}

TEST_F(VariableServerSim, PumpHookReachesConnectionsAddedLaterAndSeesTheServerBusy) {
  Server.Clear();
  int Pumped = 0;
  bool BusyInWait = true;
  Server.SetPumpHook([&] {
    ++Pumped;
    BusyInWait = BusyInWait && Server.Reading();
  });
  AddConnection(NAD);
  Ctl->SetFaults({.DelayMs = 20});  // every exchange waits
  TagGroup Group2;
  auto Temp = TagFrom("c1000.temp", &Group2);
  Server.UpdateGroup(Group2);
  EXPECT_EQ(ValueOf(Temp), 25);
  EXPECT_GT(Pumped, 0);
  EXPECT_TRUE(BusyInWait);
  EXPECT_FALSE(Server.Reading());

  // A request arriving during a wait finds the server busy and gets nothing.
  std::string Nested = "unset";
  bool Asked = false;
  Server.SetPumpHook([&] {
    if (Asked) return;
    Asked = true;
    Nested = Server.ReadWriteVars("c1000.temp");
  });
  Server.SetTickSource([this] { return Now += 100; });  // the busy wait runs out at once
  Server.UpdateGroup(Group2);
  EXPECT_EQ(Nested, "");
}

TEST_F(VariableServerSim, ClearDuringAWaitLeavesTheUpdateInProgressSound) {
  TagGroup Group2;
  auto Temp = TagFrom("c1000.temp", &Group2);
  Ctl->SetFaults({.DelayMs = 20});
  bool Cleared = false;
  Server.SetPumpHook([&] {
    if (!Cleared) {
      Cleared = true;
      Server.Clear();
    }
  });
  Server.UpdateGroup(Group2);
  EXPECT_TRUE(Cleared);
  EXPECT_EQ(Server.ConnectionList().Count(), 0);
  EXPECT_EQ(ValueOf(Temp), 25);  // the connection lived to the end of its update
}

}  // namespace
