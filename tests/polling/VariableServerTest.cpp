// The server's parts that need no controller: request strings into tags, answers out of
// bound tags, the per-NAD filing of registered groups, the busy wait and the trivial
// requests. No test here lets a connection serve a tag of its NAD (that would send); the
// serving paths are tested against the simulator.

#include <gtest/gtest.h>

#include "polling/VariableServer.h"

namespace {

// The server with its request-string steps reachable.
class TestServer : public VariableServer {
 public:
  using VariableServer::BuildOutputStr;
  using VariableServer::FormatOutputVar;
  using VariableServer::ParseInputStr;
};

// Makes the variable that a test binds to a tag with SetVariable. SetValue converts the number for
// typ, so the answer shows the stored value and not the literal passed in.
ControllerVariablePtr Var(const std::string& name, VariableType typ, double value) {
  auto v = std::make_shared<ControllerVariable>(name, 0x100, 4, 1, 0, 0, kScopeGlobal, typ,
                                                kVisibilityUser, kReadWrite, "", Variant());
  v->SetValue(Variant(value));
  return v;
}

// A comparable copy of what parsing sets in a tag. Tags are held by shared pointer, and comparing
// the pointers would say nothing about their contents.
struct ParsedTag {
  std::string full_name;
  std::string name;
  int32_t nad;
  int32_t array_index;
  std::string write_value;
  bool write_req;
  friend bool operator==(const ParsedTag&, const ParsedTag&) = default;
};

// Lets gtest show both lists in readable form when a case fails; write_req prints as 0 or 1.
std::ostream& operator<<(std::ostream& os, const ParsedTag& t) {
  return os << "{" << t.full_name << ", " << t.name << ", " << t.nad << ", " << t.array_index
            << ", '" << t.write_value << "', " << t.write_req << "}";
}

// Keeps the order of the list, so the comparison also proves that tags follow the order of the
// segments. A null entry is not allowed here.
std::vector<ParsedTag> Parsed(const TagGroup& list) {
  std::vector<ParsedTag> result;
  for (const auto& t : list)
    result.push_back(
        {t->FullName(), t->Name(), t->NAD(), t->ArrayIndex(), t->WriteValue(), t->WriteReq()});
  return result;
}

// Here the connection list decides which NADs are served. Connections are not created on demand
// unless that is switched on, which is why c999 yields no tag.
TEST(VariableServerRequest, SegmentsBecomeTagsOfNADsWithAConnection) {
  const struct {
    const char* request;
    bool accepted;
    std::vector<ParsedTag> tags;
  } cases[] = {
      {"c1000.a", true, {{"c1000.a", "a", 1000, -1, "", false}}},
      {"c1000.temp&c1000.levels[3]&c1001.setpoint=21.5",
       true,
       {{"c1000.temp", "temp", 1000, -1, "", false},
        {"c1000.levels[3]", "levels", 1000, 3, "", false},
        {"c1001.setpoint", "setpoint", 1001, -1, "21.5", true}}},
      // "\" before "&" is dropped, it does not escape the "&".
      {"c1000.a\\&c1000.b",
       true,
       {{"c1000.a", "a", 1000, -1, "", false}, {"c1000.b", "b", 1000, -1, "", false}}},
      {"c1000.x\\=5", true, {{"c1000.x", "x", 1000, -1, "5", true}}},
      {"c1000.x=5", true, {{"c1000.x", "x", 1000, -1, "5", true}}},
      {"c1000.x=abc", true, {{"c1000.x", "x", 1000, -1, "", false}}},
      {"&c1000.a", true, {{"c1000.a", "a", 1000, -1, "", false}}},
      {"c1000.a&&c1000.b&",
       true,
       {{"c1000.a", "a", 1000, -1, "", false}, {"c1000.b", "b", 1000, -1, "", false}}},
      {"x1000.a", false, {}},
      {"c1000", false, {}},
      {"x1000.a&c1000", false, {}},
      {"", false, {}},
      // A tag text of a NAD without connection is accepted but gives no tag.
      {"c999.a", true, {}},
      {"c999.a&c1000.b", true, {{"c1000.b", "b", 1000, -1, "", false}}},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so connections and state left by one request cannot influence
    // the next.
    TestServer server;
    server.ConnectionList().AddNewControllerByNAD(1000);
    server.ConnectionList().AddNewControllerByNAD(1001);
    TagGroup list;
    list.Add(std::make_shared<Tag>("c1.old"));  // whatever the list held goes
    EXPECT_EQ(server.ParseInputStr(c.request, list), c.accepted) << c.request;
    EXPECT_EQ(Parsed(list), c.tags) << c.request;
    for (const auto& t : list) EXPECT_TRUE(t->ReadReq());
  }
}

// All five segments read as tags, so the request is accepted either way. With creation on, c1000
// and c1001 get one connection each in order of first appearance; the second c1000 segment reuses
// the first connection. The tags of 0 and -5 are left out, which leaves three. With creation off
// there is neither connection nor tag.
TEST(VariableServerRequest, AutoCreateMakesConnectionsOnlyForNADsAboveZero) {
  for (bool auto_create : {false, true}) {
    TestServer server;
    server.SetAutoCreateControllers(auto_create);
    TagGroup list;
    EXPECT_TRUE(server.ParseInputStr("c1000.a&c0.b&c-5.c&c1000.d&c1001.e", list));
    if (auto_create) {
      // Fatal on purpose: the next two lines index into the list.
      ASSERT_EQ(server.ConnectionList().Count(), 2);
      EXPECT_EQ(server.ConnectionList().Items(0)->NAD(), 1000);
      EXPECT_EQ(server.ConnectionList().Items(1)->NAD(), 1001);
      EXPECT_EQ(list.Count(), 3);
    } else {
      EXPECT_EQ(server.ConnectionList().Count(), 0);
      EXPECT_EQ(list.Count(), 0);
    }
  }
}

// The parsing step lets the exception through; ReadWriteVars and SyncRW turn the same overflow
// into an empty answer and false.
TEST(VariableServerRequest, WriteValueBeyondSingleRangeRaises) {
  TestServer server;
  server.ConnectionList().AddNewControllerByNAD(1000);
  TagGroup list;
  EXPECT_THROW(server.ParseInputStr("c1000.x=1e39", list), OverflowError);
}

// A group as a request for c1000.a&c1000.b leaves it when a reads 1 and b is no variable.
class VariableServerAnswer : public ::testing::Test {
 protected:
  // Only a gets a variable. A tag that was never bound has no value to show and comes out as "?".
  void SetUp() override {
    auto a = std::make_shared<Tag>("c1000.a", "a", 1000, -1, "");
    a->SetVariable(Var("a", kTypeInt, 1));
    group_.Add(a);
    group_.Add(std::make_shared<Tag>("c1000.b", "b", 1000, -1, ""));
  }
  // The output type is state of the server and stays set until changed, so it has to be chosen
  // before the answer is built.
  std::string Answer(AnswerFormat type) {
    server_.SetOutputType(type);
    return server_.BuildOutputStr(group_);
  }

  TestServer server_;
  TagGroup group_;
};

// The separator stands between items only: "&" for text, a break tag with a line break for HTML, a
// line break alone for XML. Head and tail bring their own line breaks, and text has neither head
// nor tail.
TEST_F(VariableServerAnswer, ThreeOutputTypesAsInTheExamples) {
  EXPECT_EQ(Answer(kAnswerText), "c1000.a=1&c1000.b=?");
  EXPECT_EQ(Answer(kAnswerHtml),
            "<html><head></head><body>\r\nc1000.a=1<br>\r\nc1000.b=?\r\n</body></html>");
  EXPECT_EQ(Answer(kAnswerXml),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n"
            "<var><name>c1000.a</name><value>1</value></var>\r\n"
            "<var><name>c1000.b</name><value>?</value></var>\r\n</data>");
}

TEST_F(VariableServerAnswer, HeadAndTailAloneForNoTagAndNoSeparatorForOne) {
  TagGroup empty;
  server_.SetOutputType(kAnswerHtml);
  EXPECT_EQ(server_.BuildOutputStr(empty), "<html><head></head><body>\r\n\r\n</body></html>");
  server_.SetOutputType(kAnswerText);
  EXPECT_EQ(server_.BuildOutputStr(empty), "");
  group_.Remove(group_[1]);
  server_.SetOutputType(kAnswerHtml);
  EXPECT_EQ(server_.BuildOutputStr(group_).find("<br>"), std::string::npos);
  // A null tag is tolerated and gives an item with an empty name and the mark for an unread value.
  EXPECT_EQ(server_.FormatOutputVar(nullptr), "=?");
}

// The tag has no variable, so only its name carries special characters. Markup answers replace
// each of the five once, and the text answer passes them through unchanged.
TEST_F(VariableServerAnswer, MarkupAnswersEscapeNamesAndValuesTextStaysAsItIs) {
  TagGroup hostile;
  hostile.Add(std::make_shared<Tag>("c1000.<b>&\"'", "x", 1000, -1, ""));
  server_.SetOutputType(kAnswerHtml);
  EXPECT_EQ(server_.BuildOutputStr(hostile),
            "<html><head></head><body>\r\nc1000.&lt;b&gt;&amp;&quot;&#39;=?\r\n</body></html>");
  server_.SetOutputType(kAnswerXml);
  EXPECT_NE(server_.BuildOutputStr(hostile).find(
                "<var><name>c1000.&lt;b&gt;&amp;&quot;&#39;</name><value>?</value></var>"),
            std::string::npos);
  server_.SetOutputType(kAnswerText);
  EXPECT_EQ(server_.BuildOutputStr(hostile), "c1000.<b>&\"'=?");
}

// The separator comes from the server's settings, not from the tag. With a comma, 21.5 becomes
// 21,5, while a whole number such as -1 has nothing to replace.
TEST_F(VariableServerAnswer, ValuesAreValueTextsInTheRegionalFormat) {
  const struct {
    VariableType typ;
    double value;
    const char* separator;
    const char* item;
  } cases[] = {
      {kTypeReal, 0.1, ".", "c1000.a=0.100000001490116"},  // single precision, widened
      {kTypeReal, 21.5, ",", "c1000.a=21,5"},
      {kTypeInt, -1, ",", "c1000.a=-1"},
      {kTypeReal, 0x1p-20, ",", "c1000.a=9,5367431640625E-7"},
  };
  for (const auto& c : cases) {
    // Binding again replaces the variable of the previous case, so the same tag serves all four.
    group_[0]->SetVariable(Var("a", c.typ, c.value));
    FormatSettings settings;
    settings.decimal_separator = c.separator;
    server_.SetSettings(settings);
    EXPECT_EQ(server_.FormatOutputVar(group_[0].get()), c.item);
  }
}

// Separates a request with nothing to do from one that is wrong. Through ReadWriteVars both look
// like an empty string; SyncRW tells them apart by its result and by what it does to the lines.
TEST(VariableServerTrivialRequests, EmptyBlankAndRejectedRequests) {
  VariableServer server;
  server.ConnectionList().AddNewControllerByNAD(1000);
  EXPECT_EQ(server.ReadWriteVars(""), "");
  EXPECT_EQ(server.ReadWriteVars("   "), "");
  EXPECT_EQ(server.ReadWriteVars("x1000.a&c1000"), "");

  std::vector<std::string> lines = {"kept"};
  // Without a place for the answer the call fails, even though the request itself is well formed.
  EXPECT_FALSE(server.SyncRW("c1000.a", nullptr));
  EXPECT_TRUE(server.SyncRW("", &lines));
  EXPECT_TRUE(server.SyncRW(" \t ", &lines));
  // Empty and blank requests succeed without touching the lines, whereas the rejected request
  // below clears them before it returns false.
  EXPECT_EQ(lines, std::vector<std::string>{"kept"});
  EXPECT_FALSE(server.SyncRW("x1000.a", &lines));
  EXPECT_TRUE(lines.empty());
  // None of these early ways out may leave the busy flag set, or later requests would wait for
  // nobody.
  EXPECT_FALSE(server.Reading());
}

// The request is accepted but yields no tag, so XML consists of head and tail alone. SyncRW counts
// this as success and removes the old line, unlike for an empty request.
TEST(VariableServerTrivialRequests, NADWithoutConnectionIsLeftOutOfBothAnswers) {
  VariableServer server;
  server.SetOutputType(kAnswerXml);
  EXPECT_EQ(server.ReadWriteVars("c1000.a"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n\r\n</data>");
  std::vector<std::string> lines = {"old"};
  EXPECT_TRUE(server.SyncRW("c1000.a", &lines));
  EXPECT_TRUE(lines.empty());
  // An overflowing write value is an error: empty answer, false.
  EXPECT_EQ(server.ReadWriteVars("c1000.a=1e39"), "");
  EXPECT_FALSE(server.SyncRW("c1000.a=1e39", &lines));
}

TEST(VariableServerBusy, ReadWriteVarsGivesUpAfterTwoSecondsOfBusyServer) {
  VariableServer server;
  // The count starts 1024 ticks before the wrap and passes it at the 11th pump, 1100 ticks in.
  // Only an unsigned difference from the start stays correct across that point; comparing with a
  // precomputed end time would not.
  uint32_t now = 0xFFFFFC00;  // the wait must survive a wrap of the tick count
  int pumped = 0;
  server.SetTickSource([&now] { return now; });
  // The hook is the only thing that moves the clock, so the test takes no real time and the number
  // of calls equals the waited time divided by 100.
  server.SetPumpHook([&] {
    ++pumped;
    now += 100;
  });
  server.SetReading(true);
  EXPECT_EQ(server.ReadWriteVars("c1000.a"), "");
  EXPECT_EQ(pumped, 21);  // 2000 ms are not yet too long; 2100 ms are
  // The flag belongs to whoever set it. A call that gave up waiting must not clear it.
  EXPECT_TRUE(server.Reading());

  // A server that becomes free during the wait answers.
  pumped = 0;
  // This hook leaves the clock alone, so the wait can end only through the cleared flag, at the
  // fifth call.
  server.SetPumpHook([&] {
    if (++pumped == 5) server.SetReading(false);
  });
  EXPECT_EQ(server.ReadWriteVars("c1000.a"), "");  // no connection: empty text answer
  EXPECT_EQ(pumped, 5);
  // After its own turn the server has released the flag again, so the next request starts without
  // a wait.
  EXPECT_FALSE(server.Reading());
  server.SetOutputType(kAnswerHtml);
  EXPECT_EQ(server.ReadWriteVars("c1000.a"), "<html><head></head><body>\r\n\r\n</body></html>");
}

// NADs of 0 and below get neither connection nor group, and the null entry is skipped. That leaves
// three of the six entries: two for 1000 and one for 1001.
TEST(VariableServerGroups, ConnectFilesTagsIntoOneGroupPerNewNAD) {
  VariableServer server;
  auto group = std::make_shared<TagGroup>();
  for (const char* text : {"c1000.a", "c1000.b", "c1001.c", "c0.d", "c-1.e"})
    group->Add(std::make_shared<Tag>(text));
  group->Add(nullptr);
  server.Connect(group);
  ASSERT_EQ(server.ConnectionList().Count(), 2);
  EXPECT_EQ(server.ConnectionList().Items(0)->NAD(), 1000);
  EXPECT_EQ(server.ConnectionList().Items(1)->NAD(), 1001);
  // A reference to the server's own list, so the checks further down see what later calls to
  // Connect and Disconnect change.
  const TagGroupList& per_nad = server.ControllerTagGroups();
  ASSERT_EQ(per_nad.Count(), 2);
  EXPECT_EQ(per_nad[0]->NAD(), 1000);
  EXPECT_EQ(per_nad[0]->Count(), 2);
  EXPECT_EQ(per_nad[1]->NAD(), 1001);
  EXPECT_EQ(per_nad[1]->Count(), 1);
  EXPECT_EQ(server.TagGroups().Count(), 1);

  // A second group of a known NAD files into the same group, without a new connection.
  auto more = std::make_shared<TagGroup>();
  more->Add(std::make_shared<Tag>("c1001.f"));
  server.Connect(more);
  EXPECT_EQ(server.ConnectionList().Count(), 2);
  EXPECT_EQ(per_nad[1]->Count(), 2);

  // Takes out the tags of this group only. c1001.c leaves the group of 1001, while c1001.f,
  // registered through the other group, moves up to index 0.
  server.Disconnect(group);
  EXPECT_EQ(per_nad[0]->Count(), 0);
  EXPECT_EQ(per_nad[1]->Count(), 1);
  EXPECT_EQ(per_nad[1]->IndexOf((*more)[0]), 0);
  EXPECT_EQ(server.TagGroups().Count(), 1);
  EXPECT_EQ(server.ConnectionList().Count(), 2);  // connections and per-NAD groups stay
  EXPECT_EQ(per_nad.Count(), 2);
  // A null group must simply be accepted.
  server.Disconnect(nullptr);
}

// The per-NAD group is made together with the connection that Connect adds. As 1000 already has
// one, no group appears and its tag is filed nowhere, although the group itself is registered.
TEST(VariableServerGroups, ConnectionsMadeBeforeAnyConnectGetNoGroup) {
  VariableServer server;
  server.ConnectionList().AddNewControllerByNAD(1000);
  auto group = std::make_shared<TagGroup>();
  group->Add(std::make_shared<Tag>("c1000.a"));
  server.Connect(group);
  EXPECT_EQ(server.ConnectionList().Count(), 1);
  EXPECT_EQ(server.ControllerTagGroups().Count(), 0);

  server.Connect(nullptr);  // registered all the same
  EXPECT_EQ(server.TagGroups().Count(), 2);
}

TEST(VariableServerGroups, ClearFreesConnectionsAndKeepsTheGroups) {
  VariableServer server;
  auto group = std::make_shared<TagGroup>();
  group->Add(std::make_shared<Tag>("c1000.a"));
  server.Connect(group);
  // A weak pointer does not keep the connection alive, so its expiry proves that Clear released
  // the last owner and did more than empty a list.
  std::weak_ptr<ControllerConnection> connection = server.ConnectionList().Items(0);
  server.Clear();
  EXPECT_TRUE(connection.expired());
  EXPECT_EQ(server.ControllerTagGroups().Count(), 1);
  EXPECT_EQ(server.TagGroups().Count(), 1);
}

// Connect alone does not open the gate. UpdateVars returns without calling UpdateProc until
// UpdateGroupExclusive has run once.
TEST(VariableServerGroups, ClosedGateServesNothingAndSkipsUpdateProc) {
  VariableServer server;
  auto group = std::make_shared<TagGroup>();
  // Tags without requests: serving them sends nothing, but shows whether the loop ran.
  auto tag = std::make_shared<Tag>("c1000.a");
  tag->SetReadReq(false);
  group->Add(tag);
  server.Connect(group);
  int calls = 0;
  server.SetUpdateProc([&calls] { ++calls; });
  server.UpdateVars();
  EXPECT_EQ(calls, 0);
  TagGroup nothing;
  // An empty group is enough to open the gate, and it gives the connection nothing to send.
  server.UpdateGroupExclusive(nothing);
  server.UpdateVars();
  EXPECT_EQ(calls, 1);

  // Without per-NAD groups only UpdateProc runs, gate or not.
  VariableServer bare;
  // Both servers share the counter, so the expected total goes from 1 to 2.
  bare.SetUpdateProc([&calls] { ++calls; });
  bare.UpdateVars();
  EXPECT_EQ(calls, 2);
}

}  // namespace
