/*
 * Checks how a vemtasim command line becomes a set of hosted controllers, in two stages. The
 * SimOptions tests call ParseSimArgs alone and inspect the options it returns or the
 * std::invalid_argument it throws. The SimOptionsApply tests hand the parsed options to
 * ApplySimOptions with a Simulator on which they never call Start, then look at the controllers,
 * the returned warnings or the exception. Their fixture writes an allocation file before each test
 * and removes it afterwards, so --alc has a real file to read.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/sim/SimTestSupport.h"
#include "vemtasim/lib/SimOptions.h"

namespace {

TEST(SimOptions, DefaultsServeOneDemoControllerOnThePort8442) {
  const SimOptions o = ParseSimArgs({});
  EXPECT_EQ(o.bind, "0.0.0.0");
  EXPECT_EQ(o.port, 8442);
  EXPECT_FALSE(o.verbose);
  ASSERT_EQ(o.controllers.size(), 1u);
  EXPECT_EQ(o.controllers[0].config.nad, 1000);
  EXPECT_EQ(o.controllers[0].config.model, 10);
  EXPECT_TRUE(o.controllers[0].alc_file.empty());
}

TEST(SimOptions, OptionsBeforeTheFirstNadApplyToEveryController) {
  // What comes before the first --nad is the default set: a.alc, model 4 and the ramp reach both
  // controllers. What follows --nad 1001 changes that controller alone. There a single value such
  // as the file is replaced, while behaviours are appended to the inherited ones.
  const SimOptions o = ParseSimArgs({"--bind",    "127.0.0.1",  "--port", "0",        "--alc",
                                     "a.alc",     "--model",    "4",      "--ramp",   "level",
                                     "--nad",     "1000",       "--nad",  "1001",     "--alc",
                                     "b.alc",     "--password", "pw",     "--square", "flag:500",
                                     "--trigger", "trig:1:2.5", "--set",  "count=7",  "-v"});
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.verbose);
  ASSERT_EQ(o.controllers.size(), 2u);
  const auto& a = o.controllers[0];
  const auto& b = o.controllers[1];
  EXPECT_EQ(a.config.nad, 1000);
  EXPECT_EQ(a.alc_file, "a.alc");
  EXPECT_EQ(a.config.model, 4);
  EXPECT_EQ(a.config.password, "");
  ASSERT_EQ(a.behaviours.size(), 1u);
  EXPECT_EQ(a.behaviours[0].kind, SimBehaviourOption::kRamp);
  // The ramp was given as a bare name, so its period and top value are the defaults.
  EXPECT_EQ(a.behaviours[0].period_ms, 60000);
  EXPECT_EQ(a.behaviours[0].high, 100);

  EXPECT_EQ(b.config.nad, 1001);
  EXPECT_EQ(b.alc_file, "b.alc");
  EXPECT_EQ(b.config.model, 4);
  EXPECT_EQ(b.config.password, "pw");
  // The inherited ramp at index 0 plus the controller's own square, trigger and set make four, in
  // command line order.
  ASSERT_EQ(b.behaviours.size(), 4u);
  EXPECT_EQ(b.behaviours[1].kind, SimBehaviourOption::kSquare);
  EXPECT_EQ(b.behaviours[1].name, "flag");
  EXPECT_EQ(b.behaviours[1].period_ms, 500);
  EXPECT_EQ(b.behaviours[2].kind, SimBehaviourOption::kTrigger);
  // The last trigger field is in seconds and may be a fraction, so 2.5 becomes 2500 ms. The value
  // in the middle field is kept in high, as is the value of --set.
  EXPECT_EQ(b.behaviours[2].period_ms, 2500);
  EXPECT_EQ(b.behaviours[2].high, 1);
  EXPECT_EQ(b.behaviours[3].kind, SimBehaviourOption::kSet);
  EXPECT_EQ(b.behaviours[3].name, "count");
  EXPECT_EQ(b.behaviours[3].high, 7);
}

// A range is one entry standing for a controller per NAD; what follows it applies to all.
TEST(SimOptions, NadRangeTakesTheOptionsAfterIt) {
  // Both ends belong to the range, so the count is 2000 - 1001 + 1 = 1000. The password after
  // --nads stays with the range and does not carry over to NAD 7.
  const SimOptions o =
      ParseSimArgs({"--model", "4", "--nads", "1001-2000", "--password", "pw", "--nad", "7"});
  ASSERT_EQ(o.controllers.size(), 2u);
  EXPECT_EQ(o.controllers[0].config.nad, 1001);
  EXPECT_EQ(o.controllers[0].nad_count, 1000);
  EXPECT_EQ(o.controllers[0].config.model, 4);
  EXPECT_EQ(o.controllers[0].config.password, "pw");
  EXPECT_EQ(o.controllers[1].config.nad, 7);
  EXPECT_EQ(o.controllers[1].nad_count, 1);
  EXPECT_EQ(o.controllers[1].config.password, "");
  EXPECT_EQ(ParseSimArgs({"--nads", "5-5"}).controllers[0].nad_count, 1);
}

TEST(SimOptions, RampAndSquareTakeOptionalRanges) {
  // Without --nad the options land on the one default controller. The optional fields are low,
  // then high, and they come as a pair: a:1000:5 is among the rejected arguments below.
  const SimOptions o = ParseSimArgs({"--ramp", "a:1000:-5:5", "--square", "b:200:3:4"});
  const auto& bs = o.controllers[0].behaviours;
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0].period_ms, 1000);
  EXPECT_EQ(bs[0].low, -5);
  EXPECT_EQ(bs[0].high, 5);
  EXPECT_EQ(bs[1].low, 3);
  EXPECT_EQ(bs[1].high, 4);
}

TEST(SimOptions, BadArgumentsNameTheOption) {
  // Each entry is a whole command line that must be refused, for reasons such as a number out of
  // range, trailing characters, a missing value, an empty name or a reversed range. 1-100001 is
  // well formed but spans too many controllers, and the bare 1000 belongs to no option.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "-1"},     {"--port", "8x"},         {"--port"},
      {"--nad", "0"},      {"--nad", "abc"},     {"--nads", "1001"},       {"--nads", "0-5"},
      {"--nads", "20-10"}, {"--nads", "1-x"},    {"--nads", "1-100001"},   {"--model", "70000"},
      {"--frobnicate"},    {"--square", "flag"}, {"--square", "flag:abc"}, {"--ramp", "a:1000:5"},
      {"--ramp", ":1000"}, {"--trigger", "t:1"}, {"--trigger", "t:1:0"},   {"--trigger", "t:x:1"},
      {"--set", "count"},  {"--set", "=5"},      {"--set", "count=five"},  {"1000"},
  };
  for (const auto& args : bad) {
    try {
      ParseSimArgs(args);
      ADD_FAILURE() << "accepted: " << args[0] << (args.size() > 1 ? " " + args[1] : "");
    } catch (const std::invalid_argument& e) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test: for --port 65536 the message must begin with "--port: ".
      EXPECT_EQ(std::string(e.what()).rfind(args[0] + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(SimOptions, HelpNamesEveryOption) {
  EXPECT_TRUE(ParseSimArgs({"--help"}).help);
  const std::string help = SimHelpText();
  for (const char* o : {"--bind ADDR", "--port N", "--alc FILE", "--nad N", "--nads FIRST-LAST",
                        "--model N", "--password TEXT", "--ramp NAME", "--square NAME:PERIOD_MS",
                        "--trigger NAME:VALUE:EVERY_S", "--set NAME=VALUE", "--verbose", "--help"})
    EXPECT_NE(help.find(o), std::string::npos) << o;
}

class SimOptionsApply : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the test body passes its name on.
  void SetUp() override { std::ofstream(file_, std::ios::binary) << kTestAlcText; }
  void TearDown() override { std::remove(file_.c_str()); }
  // Named after the test: ctest runs tests side by side.
  std::string file_ = ::testing::TempDir() +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".alc";
};

TEST_F(SimOptionsApply, ControllersGetTheirFileValuesAndBehaviours) {
  Simulator sim("127.0.0.1", 0);
  const auto warnings = ApplySimOptions(
      sim, ParseSimArgs({"--alc", file_, "--nad", "5", "--set", "arr=3", "--set", "count=9",
                         "--nad", "6", "--model", "4", "--password", "x"}));
  EXPECT_TRUE(warnings.empty());
  SimController& a = sim.Controller(5);
  // arr=3 names no index, yet elements 0 and 2 both read 3: the value is spread over the array.
  EXPECT_EQ(a.Value("arr", 0), 3);
  EXPECT_EQ(a.Value("arr", 2), 3);
  EXPECT_EQ(a.Value("count"), 9);
  const auto files = ReadZip(a.AlcArchive());
  ASSERT_EQ(files.size(), 1u);
  // The archive entry is named after the file without its directory.
  EXPECT_EQ(files[0].name, "ControllersGetTheirFileValuesAndBehaviours.alc");
  EXPECT_EQ(files[0].data, kTestAlcText);
  EXPECT_EQ(sim.Controller(6).CodeHeaderAddr(), 0x20000u);
}

TEST_F(SimOptionsApply, EveryControllerOfARangeGetsTheFileAndBehaviours) {
  Simulator sim("127.0.0.1", 0);
  EXPECT_TRUE(
      ApplySimOptions(sim, ParseSimArgs({"--alc", file_, "--nads", "10-12", "--set", "count=9"}))
          .empty());
  for (const int32_t nad : {10, 11, 12}) {
    EXPECT_EQ(sim.Controller(nad).Value("count"), 9) << nad;
    EXPECT_EQ(ReadZip(sim.Controller(nad).AlcArchive()).at(0).data, kTestAlcText) << nad;
  }
  EXPECT_THROW(sim.Controller(13), std::out_of_range);
  // A range overlapping a controller already hosted is refused like a second --nad.
  Simulator overlap("127.0.0.1", 0);
  EXPECT_THROW(ApplySimOptions(overlap, ParseSimArgs({"--nad", "11", "--nads", "10-12"})),
               std::invalid_argument);
}

TEST_F(SimOptionsApply, UnusableFileOrVariableIsAnError) {
  Simulator sim("127.0.0.1", 0);
  // Both command lines are well formed, so the error comes from applying them. It is a
  // std::runtime_error, not the std::invalid_argument used for bad syntax.
  EXPECT_THROW(ApplySimOptions(sim, ParseSimArgs({"--alc", file_ + ".missing"})),
               std::runtime_error);
  Simulator sim2("127.0.0.1", 0);
  EXPECT_THROW(ApplySimOptions(sim2, ParseSimArgs({"--alc", file_, "--ramp", "nosuch"})),
               std::runtime_error);
}

TEST_F(SimOptionsApply, PartlyBadAllocationFileGivesAWarning) {
  std::ofstream(file_, std::ios::binary)
      << ";CPU Vemta-2 \r\n0100 2 1 0 2 global int a\r\nxyz \r\n";
  Simulator sim("127.0.0.1", 0);
  const auto warnings = ApplySimOptions(sim, ParseSimArgs({"--alc", file_}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "controller 1000: Error parsing ALC data on line 2");
}

}  // namespace
