// The variable server against the simulator: request strings answered in all three
// output types, errors dropped per connection, the per-NAD groups behind the gate, and the
// server's settings reaching its connections.

#include <algorithm>

#include "polling/VariableServer.h"
#include "tests/integration/ClientSimFixture.h"

namespace {

class VariableServerSim : public ClientSimFixture {
 protected:
  void SetUp() override {
    ClientSimFixture::SetUp();
    ctl_->SetValue("a", 1);
    ctl_->SetValue("temp", 25);
    AddConnection(kNad);
  }
  // A connection for a NAD the simulator hosts (never auto-created: that one would not be
  // bound to the loopback adapter).
  ControllerConnectionPtr AddConnection(int32_t nad) {
    server_.ConnectionList().AddNewControllerByNAD(nad);
    ControllerConnectionPtr v = server_.ConnectionList().GetByNAD(nad);
    Configure(*v);
    return v;
  }
  std::string Ask(AnswerFormat type, const std::string& request) {
    server_.SetOutputType(type);
    return server_.ReadWriteVars(request);
  }

  VariableServer server_;
};

TEST_F(VariableServerSim, RequestAnsweredAsTextHTMLAndXML) {
  EXPECT_EQ(Ask(kAnswerText, "c1000.a&c1000.b"), "c1000.a=1&c1000.b=?");
  EXPECT_EQ(Ask(kAnswerHtml, "c1000.a&c1000.b"),
            "<html><head></head><body>\r\nc1000.a=1<br>\r\nc1000.b=?\r\n</body></html>");
  EXPECT_EQ(Ask(kAnswerXml, "c1000.a&c1000.b"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n"
            "<var><name>c1000.a</name><value>1</value></var>\r\n"
            "<var><name>c1000.b</name><value>?</value></var>\r\n</data>");
  EXPECT_FALSE(server_.Reading());
}

TEST_F(VariableServerSim, WritesGoBeforeTheReadAndTheAnswerShowsTheValueReadBack) {
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp=5&c1000.level\\=2.5"), "c1000.temp=5&c1000.level=2.5");
  EXPECT_EQ(*ctl_->Value("temp"), 5);
  EXPECT_EQ(*ctl_->Value("level"), 2.5);
  // Not a decimal text: a plain read. Out of the variable's range: not taken, read back.
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp=abc&c1000.count=70000"), "c1000.temp=5&c1000.count=0");
  // The request's tags are gone after the answer; a plain read shows the same values.
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp&c1000.a"), "c1000.temp=5&c1000.a=1");
}

TEST_F(VariableServerSim, SyncRWGivesOneValueTextPerTag) {
  std::vector<std::string> lines;
  EXPECT_TRUE(server_.SyncRW("c1000.a&c1000.level=0.1", &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "0.100000001490116"}));
  EXPECT_FALSE(server_.SyncRW("c1000.temp&c1000.b&c1000.a", &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"25", "", "1"}));
  EXPECT_FALSE(server_.Reading());
}

TEST_F(VariableServerSim, ErrorOfOneConnectionIsDroppedAndTheOthersAreServed) {
  // NAD 1001 first in the list, with an allocation text that cannot be read.
  std::string broken = kTestAlcText;
  broken += "garbage line\r\n";
  SimController& bad = sim_.AddController({.nad = 1001, .alc_text = broken});
  server_.Clear();
  ControllerConnectionPtr bad_conn = AddConnection(1001);
  AddConnection(kNad);
  TagGroup group2;
  auto good = TagFrom("c1000.temp", &group2);
  auto of_bad = TagFrom("c1001.temp", &group2);

  EXPECT_NO_THROW(server_.UpdateGroup(group2));
  EXPECT_EQ(ValueOf(good), 25);
  EXPECT_FALSE(of_bad->Variable());
  EXPECT_EQ(bad_conn->ProgramState(), kStateReadAlc);
  // The dropped error still tells why the tags stay unread.
  EXPECT_EQ(bad_conn->FailureText(),
            "Error parsing ALC data on line " +
                std::to_string(std::count(broken.begin(), broken.end(), '\n') - 1));
  EXPECT_FALSE(server_.Reading());

  // The request answer is empty as a whole, and the connection after it is not served.
  ctl_->ResetCounters();
  EXPECT_EQ(Ask(kAnswerText, "c1000.temp&c1001.temp"), "");
  EXPECT_EQ(ctl_->TotalRequests(), 0u);
  std::vector<std::string> lines;
  EXPECT_FALSE(server_.SyncRW("c1000.temp&c1001.temp", &lines));
  EXPECT_TRUE(server_.SyncRW("c1000.temp", &lines));  // 1001 has nothing to do then

  // Repaired, the next update downloads again and serves it.
  bad.ChangeProgram(std::string(kTestAlcText));
  bad.SetValue("temp", 31);
  server_.UpdateGroup(group2);
  EXPECT_EQ(bad_conn->ProgramState(), kStateRun);
  EXPECT_EQ(ValueOf(of_bad), 31);
}

TEST_F(VariableServerSim, PerNADGroupsAreServedOnlyOnceTheGateIsOpen) {
  server_.Clear();  // opens the gate; connections must come from Connect for per-NAD groups
  VariableServer fresh;
  fresh.SetTickSource([this] { return now_; });
  auto registered = std::make_shared<TagGroup>();
  auto temp = TagFrom("c1000.temp", registered.get());
  fresh.Connect(registered);
  Configure(*fresh.ConnectionList().GetByNAD(kNad));
  int calls = 0;
  fresh.SetUpdateProc([&calls] { ++calls; });

  fresh.UpdateVars();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ctl_->TotalRequests(), 0u);
  EXPECT_FALSE(temp->Variable());

  TagGroup nothing;
  fresh.UpdateGroupExclusive(nothing);
  fresh.UpdateVars();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ValueOf(temp), 25);
}

TEST_F(VariableServerSim, PumpHookReachesConnectionsAddedLaterAndSeesTheServerBusy) {
  server_.Clear();
  int pumped = 0;
  bool busy_in_wait = true;
  server_.SetPumpHook([&] {
    ++pumped;
    busy_in_wait = busy_in_wait && server_.Reading();
  });
  AddConnection(kNad);
  ctl_->SetFaults({.delay_ms = 20});  // every exchange waits
  TagGroup group2;
  auto temp = TagFrom("c1000.temp", &group2);
  server_.UpdateGroup(group2);
  EXPECT_EQ(ValueOf(temp), 25);
  EXPECT_GT(pumped, 0);
  EXPECT_TRUE(busy_in_wait);
  EXPECT_FALSE(server_.Reading());

  // A request arriving during a wait finds the server busy and gets nothing.
  std::string nested = "unset";
  bool asked = false;
  server_.SetPumpHook([&] {
    if (asked) return;
    asked = true;
    nested = server_.ReadWriteVars("c1000.temp");
  });
  server_.SetTickSource([this] { return now_ += 100; });  // the busy wait runs out at once
  server_.UpdateGroup(group2);
  EXPECT_EQ(nested, "");
}

TEST_F(VariableServerSim, ClearDuringAWaitLeavesTheUpdateInProgressSound) {
  TagGroup group2;
  auto temp = TagFrom("c1000.temp", &group2);
  ctl_->SetFaults({.delay_ms = 20});
  bool cleared = false;
  server_.SetPumpHook([&] {
    if (!cleared) {
      cleared = true;
      server_.Clear();
    }
  });
  server_.UpdateGroup(group2);
  EXPECT_TRUE(cleared);
  EXPECT_EQ(server_.ConnectionList().Count(), 0);
  EXPECT_EQ(ValueOf(temp), 25);  // the connection lived to the end of its update
}

}  // namespace
