// Request strings without a controller: the string into tags, the answer out of values,
// and the read through a pool that answers at once. Reads through real pollers are tested
// against the simulator.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "polling/RequestReader.h"
#include "tests/common/NullPool.h"

namespace {

using std::chrono::milliseconds;

// The number goes in through SetValue and the tests read it back with Value(), so it passes
// through the conversion for typ: 0.1 held as kTypeReal comes out as 0.100000001490116.
ControllerVariablePtr Var(const std::string& name, VariableType typ, double value) {
  auto v = std::make_shared<ControllerVariable>(name, 0x100, 4, 1, 0, 0, kScopeGlobal, typ,
                                                kVisibilityUser, kReadWrite, "", Variant());
  v->SetValue(Variant(value));
  return v;
}

// Holds the tag properties a request string decides as plain values, so one comparison covers a
// whole list, including its order and length.
struct ParsedTag {
  std::string full_name;
  std::string name;
  int32_t nad;
  int32_t array_index;
  std::string write_value;
  bool write_req;
  // Being defaulted, the comparison takes in a newly added member by itself; the printer and
  // Parsed() have to be extended by hand.
  friend bool operator==(const ParsedTag&, const ParsedTag&) = default;
};

// Found by gtest through the namespace of ParsedTag; without it a failed comparison would print
// raw bytes. The quotes keep an empty write value visible.
std::ostream& operator<<(std::ostream& os, const ParsedTag& t) {
  return os << "{" << t.full_name << ", " << t.name << ", " << t.nad << ", " << t.array_index
            << ", '" << t.write_value << "', " << t.write_req << "}";
}

// Dereferences each entry, so the list must hold no null tag. The braces below fill ParsedTag by
// position, and neighbours of equal type (FullName and Name, NAD and ArrayIndex) could be swapped
// without a compile error.
std::vector<ParsedTag> Parsed(const TagGroup& list) {
  std::vector<ParsedTag> result;
  for (const auto& t : list)
    result.push_back(
        {t->FullName(), t->Name(), t->NAD(), t->ArrayIndex(), t->WriteValue(), t->WriteReq()});
  return result;
}

bool ServesTwo(int32_t nad) {
  return nad == 1000 || nad == 1001;
}

// Acceptance and the resulting tags are checked separately: a request is refused when none of its
// segments reads as a tag, while empty segments beside a good one are skipped. An array index of
// -1 means that the text had none. A write part that is no number, as in "=abc", leaves a plain
// read with an empty write value.
TEST(RequestString, SegmentsBecomeTagsOfServedNADs) {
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
      // A tag text of a NAD that is not served is accepted but gives no tag.
      {"c999.a", true, {}},
      {"c999.a&c1000.b", true, {{"c1000.b", "b", 1000, -1, "", false}}},
  };
  for (const auto& c : cases) {
    TagGroup list;
    list.Add(std::make_shared<Tag>("c1.old"));  // whatever the list held goes
    EXPECT_EQ(ParseRequestString(c.request, list, ServesTwo), c.accepted) << c.request;
    EXPECT_EQ(Parsed(list), c.tags) << c.request;
    // A tag with a write part asks for a read as well, so c1001.setpoint=21.5 carries both
    // requests.
    for (const auto& t : list) EXPECT_TRUE(t->ReadReq());
  }
}

// The largest single is about 3.4e38, so 1e39 does not fit. The parser reports this by throwing,
// not by returning false, so a caller has to handle both ways of failing.
TEST(RequestString, WriteValueBeyondSingleRangeRaises) {
  TagGroup list;
  EXPECT_THROW(ParseRequestString("c1000.x=1e39", list, ServesTwo), OverflowError);
}

// The answer for c1000.a&c1000.b when a reads 1 and b stays unread.
class RequestAnswerText : public ::testing::Test {
 protected:
  void SetUp() override {
    tags_.Add(std::make_shared<Tag>("c1000.a", "a", 1000, -1, ""));
    tags_.Add(std::make_shared<Tag>("c1000.b", "b", 1000, -1, ""));
    // Values belong to tags by position: index 0 answers c1000.a, and the empty optional at index
    // 1 is what prints as "?".
    values_ = {Var("a", kTypeInt, 1)->Value(), std::nullopt};
  }
  // Reads the fixture's members at the time of the call, so a test changes tags_, values_ or
  // settings_ first and then asks for the answer.
  std::string Answer(AnswerFormat format) const {
    return FormatRequestAnswer(tags_, values_, format, settings_);
  }

  TagGroup tags_;
  std::vector<std::optional<Variant>> values_;
  FormatSettings settings_;
};

TEST_F(RequestAnswerText, ThreeOutputTypesAsInTheExamples) {
  EXPECT_EQ(Answer(kAnswerText), "c1000.a=1&c1000.b=?");
  EXPECT_EQ(Answer(kAnswerHtml),
            "<html><head></head><body>\r\nc1000.a=1<br>\r\nc1000.b=?\r\n</body></html>");
  EXPECT_EQ(Answer(kAnswerXml),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<data>\r\n"
            "<var><name>c1000.a</name><value>1</value></var>\r\n"
            "<var><name>c1000.b</name><value>?</value></var>\r\n</data>");
}

TEST_F(RequestAnswerText, HeadAndTailAloneForNoTagAndNoSeparatorForOne) {
  const TagGroup empty;
  // With no item between them, the line break that ends the head meets the one that starts the
  // tail, hence two in a row.
  EXPECT_EQ(FormatRequestAnswer(empty, {}, kAnswerHtml, settings_),
            "<html><head></head><body>\r\n\r\n</body></html>");
  EXPECT_EQ(FormatRequestAnswer(empty, {}, kAnswerText, settings_), "");
  // Only the tag goes; values_ still has two entries, so this answer is built with more values
  // than tags.
  tags_.Remove(tags_[1]);
  EXPECT_EQ(Answer(kAnswerHtml).find("<br>"), std::string::npos);
  // Fewer values than tags: the rest is unread.
  values_.clear();
  EXPECT_EQ(Answer(kAnswerText), "c1000.a=?");
}

// The name holds the five characters that markup treats specially. The ampersand that starts each
// replacement must not be escaped a second time. No values are passed, so the tag prints as
// unread.
TEST_F(RequestAnswerText, MarkupAnswersEscapeNamesAndValuesTextStaysAsItIs) {
  TagGroup hostile;
  hostile.Add(std::make_shared<Tag>("c1000.<b>&\"'", "x", 1000, -1, ""));
  EXPECT_EQ(FormatRequestAnswer(hostile, {}, kAnswerHtml, settings_),
            "<html><head></head><body>\r\nc1000.&lt;b&gt;&amp;&quot;&#39;=?\r\n</body></html>");
  EXPECT_NE(FormatRequestAnswer(hostile, {}, kAnswerXml, settings_)
                .find("<var><name>c1000.&lt;b&gt;&amp;&quot;&#39;</name><value>?</value></var>"),
            std::string::npos);
  EXPECT_EQ(FormatRequestAnswer(hostile, {}, kAnswerText, settings_), "c1000.<b>&\"'=?");
}

// 2^-20 is exact in single precision, so its digits show no widening error, unlike 0.1. It also
// shows that the separator changes in the mantissa while the exponent keeps its form.
TEST_F(RequestAnswerText, ValuesAreValueTextsInTheRegionalFormat) {
  const struct {
    VariableType typ;
    double value;
    const char* separator;
    const char* answer;
  } cases[] = {
      {kTypeReal, 0.1, ".", "c1000.a=0.100000001490116"},  // single precision, widened
      {kTypeReal, 21.5, ",", "c1000.a=21,5"},
      {kTypeInt, -1, ",", "c1000.a=-1"},
      {kTypeReal, 0x1p-20, ",", "c1000.a=9,5367431640625E-7"},
  };
  tags_.Remove(tags_[1]);
  for (const auto& c : cases) {
    values_ = {Var("a", c.typ, c.value)->Value()};
    settings_.decimal_separator = c.separator;
    EXPECT_EQ(Answer(kAnswerText), c.answer);
  }
}

// Serves 1000 and 1001 and answers a read at once, with the value it holds for each tag's
// full name (none where it holds none). A NAD in `dropped` is gone from the load by the
// time it is read.
class AnsweringPool : public NullPool {
 public:
  // These two NADs are the ones the pool knows; a tag such as c9.z therefore drops out of the
  // request before any read.
  AnsweringPool() {
    AddController(1000, {});
    AddController(1001, {});
  }
  // Calls done before returning, so no thread or wait is involved. The names are recorded ahead of
  // the dropped check, which means a refused read still shows up in reads. On false, done is never
  // called, and the reader must leave those tags unread instead of waiting for them.
  bool ReadOnce(int32_t nad, std::shared_ptr<TagGroup> tags, ReadDone done) override {
    std::vector<std::string> names;
    for (const TagPtr& t : *tags) names.push_back(t->FullName());
    reads[nad] = names;
    if (nad == dropped) return false;
    std::vector<std::optional<Variant>> out;
    for (const std::string& name : names) {
      const auto it = values.find(name);
      // The optional is spelled out so that both branches of the conditional share a type with
      // nullopt. One entry is pushed per name, found or not, to keep values and tags aligned.
      out.push_back(it == values.end() ? std::nullopt : std::optional<Variant>(it->second));
    }
    done(true, std::move(out));
    return true;
  }

  std::map<std::string, Variant> values;
  std::map<int32_t, std::vector<std::string>> reads;  // per NAD, the tags it was asked for
  // 0 drops nothing, as the pool serves only 1000 and 1001.
  int32_t dropped = 0;
};

RequestAnswer Read(AnsweringPool& pool, const std::string& request) {
  return ReadRequestString(pool, request, kAnswerText, {}, milliseconds(1000));
}

// The five segments give four tags, since c9 is not served. They are split by NAD into two reads,
// with the repeated c1000.a kept twice, and the values are then put back at their places in the
// request. c1001.y has no value in the pool and prints as "?".
TEST(RequestRead, OneReadPerControllerAndTheAnswerInRequestOrder) {
  AnsweringPool pool;
  pool.values = {{"c1001.x", Variant(int32_t{7})}, {"c1000.a", Variant(1.5)}};
  const RequestAnswer answer = Read(pool, "c1001.x&c1000.a&c9.z&c1001.y&c1000.a");
  EXPECT_EQ(answer.outcome, RequestAnswer::Outcome::kAnswered);
  EXPECT_EQ(answer.text, "c1001.x=7&c1000.a=1.5&c1001.y=?&c1000.a=1.5");
  EXPECT_EQ(pool.reads, (std::map<int32_t, std::vector<std::string>>{
                            {1000, {"c1000.a", "c1000.a"}}, {1001, {"c1001.x", "c1001.y"}}}));

  // A controller the load dropped meanwhile: its tags stay unread, the others are answered.
  pool.dropped = 1001;
  EXPECT_EQ(Read(pool, "c1001.x&c1000.a").text, "c1001.x=?&c1000.a=1.5");
}

// A single write refuses the whole request, including the plain read of c1000.a beside it, and the
// text names the writing tag. The parser's overflow exception does not escape: its message becomes
// the text of a kWrites answer.
TEST(RequestRead, RequestsWithoutTagsOrWithWritesAreRefusedUnread) {
  const struct {
    const char* request;
    RequestAnswer::Outcome outcome;
    const char* text;
  } cases[] = {
      {"", RequestAnswer::Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"   ", RequestAnswer::Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"x1000.a&c1000", RequestAnswer::Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"c9.a", RequestAnswer::Outcome::kNoTag,
       "the request string names no tag of a controller this logger reads"},
      {"c1000.a&c1001.b=5", RequestAnswer::Outcome::kWrites, "c1001.b writes a value"},
      {"c1000.a=1e39", RequestAnswer::Outcome::kWrites, "Floating point overflow"},
  };
  for (const auto& c : cases) {
    // A new pool for each case, so that the check for empty reads speaks of this request alone.
    AnsweringPool pool;
    const RequestAnswer answer = Read(pool, c.request);
    EXPECT_EQ(answer.outcome, c.outcome) << c.request;
    EXPECT_EQ(answer.text, c.text) << c.request;
    EXPECT_TRUE(pool.reads.empty()) << c.request;
  }
}

}  // namespace
