// The server's parts that need no controller: request strings into tags, answers out of
// bound tags, the per-NAD filing of registered groups, the busy wait and the trivial
// requests. No test here lets a connection serve a tag of its NAD (that would send); the
// serving paths are tested against the simulator.

#include <gtest/gtest.h>

#include "server/VariableServer.h"

namespace {

// The server with its request-string steps reachable.
class TestServer : public VariableServer {
 public:
  using VariableServer::BuildOutputStr;
  using VariableServer::FormatOutputVar;
  using VariableServer::ParseInputStr;
};

// A global scalar of the given type. The value goes in as a double and is held in the variable's
// own type, so 0.1 in a kTypeReal reads back as 0.100000001490116.
ControllerVariablePtr Var(const std::string& Name, VariableType Typ, double Value) {
  auto V = std::make_shared<ControllerVariable>(Name, 0x100, 4, 1, 0, 0, kScopeGlobal, Typ,
                                                kVisibilityUser, kReadWrite, "", Variant());
  V->SetValue(Variant(Value));
  return V;
}

// A plain copy of what parsing decides about a tag, so that whole lists can be compared with one
// EXPECT_EQ. Equality covers every field, and the order of the tags counts too.
struct ParsedTag {
  std::string FullName;
  std::string Name;
  int32_t NAD;
  int32_t ArrayIndex;
  std::string WriteValue;
  bool WriteReq;
  friend bool operator==(const ParsedTag&, const ParsedTag&) = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print the tags of
// a failed comparison in readable form.
std::ostream& operator<<(std::ostream& os, const ParsedTag& T) {
  return os << "{" << T.FullName << ", " << T.Name << ", " << T.NAD << ", " << T.ArrayIndex << ", '"
            << T.WriteValue << "', " << T.WriteReq << "}";
}

// Dereferences each entry, so the list must not hold a null tag.
std::vector<ParsedTag> Parsed(const TagGroup& List) {
  std::vector<ParsedTag> Result;
  for (const auto& T : List)
    Result.push_back(
        {T->FullName(), T->Name(), T->NAD(), T->ArrayIndex(), T->WriteValue(), T->WriteReq()});
  return Result;
}

// Empty segments between or around "&" are skipped, and a request whose segments all lack the c,
// number, dot, name form is refused. A write value that is not a number is dropped and the tag
// stays as a plain read. Acceptance speaks only of the form: c999.a is accepted although it yields
// no tag.
TEST(VariableServerRequest, SegmentsBecomeTagsOfNADsWithAConnection) {
  const struct {
    const char* Request;
    bool Accepted;
    std::vector<ParsedTag> Tags;
  } Cases[] = {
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
  for (const auto& C : Cases) {
    // A fresh server for each case, with connections for 1000 and 1001 only, which makes 999 the
    // NAD without one.
    TestServer Server;
    Server.ConnectionList().AddNewControllerByNAD(1000);
    Server.ConnectionList().AddNewControllerByNAD(1001);
    TagGroup List;
    List.Add(std::make_shared<Tag>("c1.old"));  // whatever the list held goes
    EXPECT_EQ(Server.ParseInputStr(C.Request, List), C.Accepted) << C.Request;
    EXPECT_EQ(Parsed(List), C.Tags) << C.Request;
    // Holds for write tags as well: c1000.x=5 asks for a write and a read.
    for (const auto& T : List) EXPECT_TRUE(T->ReadReq());
  }
}

// The request names the NADs 1000, 0, -5, 1000 and 1001. With creation on, the second 1000 reuses
// the first connection, which leaves two connections and the three tags a, d and e. With it off
// the request is still accepted but gives nothing.
TEST(VariableServerRequest, AutoCreateMakesConnectionsOnlyForNADsAboveZero) {
  for (bool AutoCreate : {false, true}) {
    TestServer Server;
    Server.SetAutoCreateControllers(AutoCreate);
    TagGroup List;
    EXPECT_TRUE(Server.ParseInputStr("c1000.a&c0.b&c-5.c&c1000.d&c1001.e", List));
    if (AutoCreate) {
      ASSERT_EQ(Server.ConnectionList().Count(), 2);
      EXPECT_EQ(Server.ConnectionList().Items(0)->NAD(), 1000);
      EXPECT_EQ(Server.ConnectionList().Items(1)->NAD(), 1001);
      EXPECT_EQ(List.Count(), 3);
    } else {
      EXPECT_EQ(Server.ConnectionList().Count(), 0);
      EXPECT_EQ(List.Count(), 0);
    }
  }
}

// The largest single precision value is about 3.4e38, so 1e39 cannot be held. The error leaves
// ParseInputStr here; ReadWriteVars and SyncRW turn it into an empty answer and false.
TEST(VariableServerRequest, WriteValueBeyondSingleRangeRaises) {
  TestServer Server;
  Server.ConnectionList().AddNewControllerByNAD(1000);
  TagGroup List;
  EXPECT_THROW(Server.ParseInputStr("c1000.x=1e39", List), OverflowError);
}

// A group as a request for c1000.a&c1000.b leaves it when a reads 1 and b is no variable.
class VariableServerAnswer : public ::testing::Test {
 protected:
  // Tag b gets no variable, which is what makes its value come out as "?".
  void SetUp() override {
    auto A = std::make_shared<Tag>("c1000.a", "a", 1000, -1, "");
    A->SetVariable(Var("a", kTypeInt, 1));
    Group.Add(A);
    Group.Add(std::make_shared<Tag>("c1000.b", "b", 1000, -1, ""));
  }
  // The output type is a setting of the server and stays in force for later calls in the same
  // test.
  std::string Answer(AnswerFormat Type) {
    Server.SetOutputType(Type);
    return Server.BuildOutputStr(Group);
  }

  TestServer Server;
  TagGroup Group;
};

// Items are joined by "&" in text, by "<br>" and a line break in HTML and by a line break alone in
// XML. The separator stands between items, so none follows the last one.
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
  TagGroup Empty;
  Server.SetOutputType(kAnswerHtml);
  // The two line breaks in a row are the end of the head and the start of the tail, with no item
  // between them.
  EXPECT_EQ(Server.BuildOutputStr(Empty), "<html><head></head><body>\r\n\r\n</body></html>");
  Server.SetOutputType(kAnswerText);
  EXPECT_EQ(Server.BuildOutputStr(Empty), "");
  // Leaves only tag a, so a "<br>" in the answer could come only from a misplaced separator.
  Group.Remove(Group[1]);
  Server.SetOutputType(kAnswerHtml);
  EXPECT_EQ(Server.BuildOutputStr(Group).find("<br>"), std::string::npos);
  // A null tag is formatted like an unbound one with an empty name.
  EXPECT_EQ(Server.FormatOutputVar(nullptr), "=?");
}

// The name holds all five characters that markup reserves. Each must be escaped exactly once:
// replacing "&" after "<" would turn "&lt;" into "&amp;lt;" and fail here.
TEST_F(VariableServerAnswer, MarkupAnswersEscapeNamesAndValuesTextStaysAsItIs) {
  TagGroup Hostile;
  Hostile.Add(std::make_shared<Tag>("c1000.<b>&\"'", "x", 1000, -1, ""));
  Server.SetOutputType(kAnswerHtml);
  EXPECT_EQ(Server.BuildOutputStr(Hostile),
            "<html><head></head><body>\r\nc1000.&lt;b&gt;&amp;&quot;&#39;=?\r\n</body></html>");
  Server.SetOutputType(kAnswerXml);
  EXPECT_NE(Server.BuildOutputStr(Hostile).find(
                "<var><name>c1000.&lt;b&gt;&amp;&quot;&#39;</name><value>?</value></var>"),
            std::string::npos);
  Server.SetOutputType(kAnswerText);
  EXPECT_EQ(Server.BuildOutputStr(Hostile), "c1000.<b>&\"'=?");
}

// Reals are written with up to 15 significant digits and the separator from the settings. It
// applies to the mantissa of an exponent form as well: 2 to the power of -20 is 9.5367431640625E-7
// and comes out with a comma. Integers have no place for it.
TEST_F(VariableServerAnswer, ValuesAreValueTextsInTheRegionalFormat) {
  const struct {
    VariableType Typ;
    double Value;
    const char* Separator;
    const char* Item;
  } Cases[] = {
      {kTypeReal, 0.1, ".", "c1000.a=0.100000001490116"},  // single precision, widened
      {kTypeReal, 21.5, ",", "c1000.a=21,5"},
      {kTypeInt, -1, ",", "c1000.a=-1"},
      {kTypeReal, 0x1p-20, ",", "c1000.a=9,5367431640625E-7"},
  };
  for (const auto& C : Cases) {
    Group[0]->SetVariable(Var("a", C.Typ, C.Value));
    FormatSettings Settings;
    Settings.DecimalSeparator = C.Separator;
    Server.SetSettings(Settings);
    EXPECT_EQ(Server.FormatOutputVar(Group[0].get()), C.Item);
  }
}

// Blank requests count as done and leave the caller's lines alone, while a rejected request
// returns false and empties them. A missing line list is refused even for a well-formed request.
TEST(VariableServerTrivialRequests, EmptyBlankAndRejectedRequests) {
  VariableServer Server;
  Server.ConnectionList().AddNewControllerByNAD(1000);
  EXPECT_EQ(Server.ReadWriteVars(""), "");
  EXPECT_EQ(Server.ReadWriteVars("   "), "");
  EXPECT_EQ(Server.ReadWriteVars("x1000.a&c1000"), "");

  std::vector<std::string> Lines = {"kept"};
  EXPECT_FALSE(Server.SyncRW("c1000.a", nullptr));
  EXPECT_TRUE(Server.SyncRW("", &Lines));
  EXPECT_TRUE(Server.SyncRW(" \t ", &Lines));
  EXPECT_EQ(Lines, std::vector<std::string>{"kept"});
  EXPECT_FALSE(Server.SyncRW("x1000.a", &Lines));
  EXPECT_TRUE(Lines.empty());
  // The busy flag must be down again after every outcome, or the next request would wait for
  // nothing.
  EXPECT_FALSE(Server.Reading());
}

// Creation of connections is not switched on here, so the request parses but yields no tag.
// ReadWriteVars then returns head and tail with nothing between them, and SyncRW succeeds with an
// emptied list.
TEST(VariableServerTrivialRequests, NADWithoutConnectionIsLeftOutOfBothAnswers) {
  VariableServer Server;
  Server.SetOutputType(kAnswerXml);
  EXPECT_EQ(Server.ReadWriteVars("c1000.a"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n\r\n</data>");
  std::vector<std::string> Lines = {"old"};
  EXPECT_TRUE(Server.SyncRW("c1000.a", &Lines));
  EXPECT_TRUE(Lines.empty());
  // An overflowing write value is an error: empty answer, false.
  EXPECT_EQ(Server.ReadWriteVars("c1000.a=1e39"), "");
  EXPECT_FALSE(Server.SyncRW("c1000.a=1e39", &Lines));
}

TEST(VariableServerBusy, ReadWriteVarsGivesUpAfterTwoSecondsOfBusyServer) {
  VariableServer Server;
  // This start lies 1024 ms before the wrap, so the eleventh step of 100 ms passes it and the
  // count reads 76. Only an unsigned difference to the start still gives the right 1100 ms.
  uint32_t Now = 0xFFFFFC00;  // the wait must survive a wrap of the tick count
  int Pumped = 0;
  Server.SetTickSource([&Now] { return Now; });
  // The hook moves the fake clock, so the two seconds pass without real waiting. It is also what
  // ends the loop: with a clock that stands still and a busy flag that stays up, the wait would
  // not finish.
  Server.SetPumpHook([&] {
    ++Pumped;
    Now += 100;
  });
  Server.SetReading(true);
  EXPECT_EQ(Server.ReadWriteVars("c1000.a"), "");
  EXPECT_EQ(Pumped, 21);  // 2000 ms are not yet too long; 2100 ms are
  // The flag belongs to whoever set it, so a request that gave up must not clear it.
  EXPECT_TRUE(Server.Reading());

  // A server that becomes free during the wait answers.
  Pumped = 0;
  // The clock no longer moves here, so only the cleared flag can end the wait, at the fifth call.
  Server.SetPumpHook([&] {
    if (++Pumped == 5) Server.SetReading(false);
  });
  EXPECT_EQ(Server.ReadWriteVars("c1000.a"), "");  // no connection: empty text answer
  EXPECT_EQ(Pumped, 5);
  EXPECT_FALSE(Server.Reading());
  // An empty text answer looks the same as a refusal; the HTML frame shows that the request was
  // really answered.
  Server.SetOutputType(kAnswerHtml);
  EXPECT_EQ(Server.ReadWriteVars("c1000.a"), "<html><head></head><body>\r\n\r\n</body></html>");
}

// Connect makes a connection and a per-NAD group for each new NAD above zero and files the tags
// there. The tags of NAD 0 and -1 and the null entry are passed over, which leaves a and b under
// 1000 and c under 1001.
TEST(VariableServerGroups, ConnectFilesTagsIntoOneGroupPerNewNAD) {
  VariableServer Server;
  auto Group = std::make_shared<TagGroup>();
  for (const char* Text : {"c1000.a", "c1000.b", "c1001.c", "c0.d", "c-1.e"})
    Group->Add(std::make_shared<Tag>(Text));
  Group->Add(nullptr);
  Server.Connect(Group);
  ASSERT_EQ(Server.ConnectionList().Count(), 2);
  EXPECT_EQ(Server.ConnectionList().Items(0)->NAD(), 1000);
  EXPECT_EQ(Server.ConnectionList().Items(1)->NAD(), 1001);
  // A reference, not a copy, so the checks after the later Connect and Disconnect calls see the
  // current state.
  const TagGroupList& PerNAD = Server.ControllerTagGroups();
  ASSERT_EQ(PerNAD.Count(), 2);
  EXPECT_EQ(PerNAD[0]->NAD(), 1000);
  EXPECT_EQ(PerNAD[0]->Count(), 2);
  EXPECT_EQ(PerNAD[1]->NAD(), 1001);
  EXPECT_EQ(PerNAD[1]->Count(), 1);
  EXPECT_EQ(Server.TagGroups().Count(), 1);

  // A second group of a known NAD files into the same group, without a new connection.
  auto More = std::make_shared<TagGroup>();
  More->Add(std::make_shared<Tag>("c1001.f"));
  Server.Connect(More);
  EXPECT_EQ(Server.ConnectionList().Count(), 2);
  EXPECT_EQ(PerNAD[1]->Count(), 2);

  // Takes out only the tags of this group: a and b leave 1000 empty, c leaves 1001, and f from the
  // second group moves up to position 0.
  Server.Disconnect(Group);
  EXPECT_EQ(PerNAD[0]->Count(), 0);
  EXPECT_EQ(PerNAD[1]->Count(), 1);
  EXPECT_EQ(PerNAD[1]->IndexOf((*More)[0]), 0);
  EXPECT_EQ(Server.TagGroups().Count(), 1);
  EXPECT_EQ(Server.ConnectionList().Count(), 2);  // connections and per-NAD groups stay
  EXPECT_EQ(PerNAD.Count(), 2);
  Server.Disconnect(nullptr);
}

// A per-NAD group comes into being together with the connection that Connect makes. For a NAD that
// already has a connection but no group, the tag is filed nowhere, although the group itself is
// registered.
TEST(VariableServerGroups, ConnectionsMadeBeforeAnyConnectGetNoGroup) {
  VariableServer Server;
  Server.ConnectionList().AddNewControllerByNAD(1000);
  auto Group = std::make_shared<TagGroup>();
  Group->Add(std::make_shared<Tag>("c1000.a"));
  Server.Connect(Group);
  EXPECT_EQ(Server.ConnectionList().Count(), 1);
  EXPECT_EQ(Server.ControllerTagGroups().Count(), 0);

  Server.Connect(nullptr);  // registered all the same
  EXPECT_EQ(Server.TagGroups().Count(), 2);
}

// The weak pointer expires only if the server held the last reference to the connection.
// Registered groups and per-NAD groups are separate lists, and both outlast Clear.
TEST(VariableServerGroups, ClearFreesConnectionsAndKeepsTheGroups) {
  VariableServer Server;
  auto Group = std::make_shared<TagGroup>();
  Group->Add(std::make_shared<Tag>("c1000.a"));
  Server.Connect(Group);
  std::weak_ptr<ControllerConnection> Connection = Server.ConnectionList().Items(0);
  Server.Clear();
  EXPECT_TRUE(Connection.expired());
  EXPECT_EQ(Server.ControllerTagGroups().Count(), 1);
  EXPECT_EQ(Server.TagGroups().Count(), 1);
}

// The gate is closed on a new server, so the first UpdateVars returns without calling UpdateProc.
// A call of UpdateGroupExclusive opens it, even with an empty group, and the next UpdateVars runs
// through.
TEST(VariableServerGroups, ClosedGateServesNothingAndSkipsUpdateProc) {
  VariableServer Server;
  auto Group = std::make_shared<TagGroup>();
  // Tags without requests: serving them sends nothing, but shows whether the loop ran.
  auto tag = std::make_shared<Tag>("c1000.a");
  tag->SetReadReq(false);
  Group->Add(tag);
  Server.Connect(Group);
  // Shared by both servers below, so the final 2 is one call from each.
  int Calls = 0;
  Server.SetUpdateProc([&Calls] { ++Calls; });
  Server.UpdateVars();
  EXPECT_EQ(Calls, 0);
  TagGroup Nothing;
  Server.UpdateGroupExclusive(Nothing);
  Server.UpdateVars();
  EXPECT_EQ(Calls, 1);

  // Without per-NAD groups only UpdateProc runs, gate or not.
  VariableServer Bare;
  Bare.SetUpdateProc([&Calls] { ++Calls; });
  Bare.UpdateVars();
  EXPECT_EQ(Calls, 2);
}

}  // namespace
