/*
 * Checks which argument lists ParseCommandLine accepts and which it refuses. Two tables drive most
 * of it: one pairs arguments with the fields expected in the result, the other pairs them with a
 * piece of the expected error text. Password, ini and period have small tests of their own, as the
 * first table does not cover them. The parser gets plain string vectors, so no case depends on
 * another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

// One row of the accepted table, filled by position, so the order of the fields matters. A row
// states the whole expected result, including the fields its arguments leave at their defaults.
struct Accepted {
  std::vector<std::string> args;
  CommandLine::Action action;
  std::string config;
  bool headless;
  std::string adapter;
  int32_t timeout;
  int32_t nad;
  // Last and with a default, so that rows without --data-dir can leave it out and still check that
  // it stays empty.
  std::string data_dir = {};
};

TEST(CommandLine, AcceptsTheDocumentedForms) {
  // Expected in each row that gives no --timeout, also for actions other than discovery.
  const int32_t t = CommandLine::kDefaultDiscoverTimeout;
  // Both --name value and --name=value are covered, and options in a different order. $3E8 is
  // hexadecimal, 3*256 + 14*16 + 8 = 1000, so "$3E8", "c1000" and "C$3E8" must give the same NAD;
  // the letter may have either case. The empty first row makes a plain run the result of no
  // arguments.
  const Accepted cases[] = {
      {{}, CommandLine::kRun, "", false, "", t, 0},
      {{"--headless"}, CommandLine::kRun, "", true, "", t, 0},
      {{"--config", "/etc/vnl/plant.ini", "--headless"},
       CommandLine::kRun,
       "/etc/vnl/plant.ini",
       true,
       "",
       t,
       0},
      {{"--config=rel/x.ini"}, CommandLine::kRun, "rel/x.ini", false, "", t, 0},
      // The last of a repeated option counts, as with most programs.
      {{"--config", "a.ini", "--config", "b.ini"}, CommandLine::kRun, "b.ini", false, "", t, 0},
      {{"--help"}, CommandLine::kHelp, "", false, "", t, 0},
      {{"-h"}, CommandLine::kHelp, "", false, "", t, 0},
      {{"--version"}, CommandLine::kVersion, "", false, "", t, 0},
      {{"--discover"}, CommandLine::kDiscover, "", false, "", t, 0},
      {{"--discover", "--adapter", "lo", "--timeout", "500"},
       CommandLine::kDiscover,
       "",
       false,
       "lo",
       500,
       0},
      {{"--timeout=300", "--adapter=lo", "--discover"},
       CommandLine::kDiscover,
       "",
       false,
       "lo",
       300,
       0},
      {{"--variables", "1000"}, CommandLine::kVariables, "", false, "", t, 1000},
      // NADs are written as in tag texts, hexadecimal included.
      {{"--variables", "$3E8", "--adapter", "lo"},
       CommandLine::kVariables,
       "",
       false,
       "lo",
       t,
       1000},
      {{"--variables=7"}, CommandLine::kVariables, "", false, "", t, 7},
      // The NAD as a tag text writes it.
      {{"--variables", "c1000"}, CommandLine::kVariables, "", false, "", t, 1000},
      {{"--variables", "C$3E8"}, CommandLine::kVariables, "", false, "", t, 1000},
      {{"--check"}, CommandLine::kCheck, "", false, "", t, 0},
      {{"--check", "--config", "/etc/vnl/a.ini"},
       CommandLine::kCheck,
       "/etc/vnl/a.ini",
       false,
       "",
       t,
       0},
      {{"--headless", "--config", "/etc/vnl/a.ini", "--data-dir", "/var/lib/vnl/a"},
       CommandLine::kRun,
       "/etc/vnl/a.ini",
       true,
       "",
       t,
       0,
       "/var/lib/vnl/a"},
      {{"--data-dir=data"}, CommandLine::kRun, "", false, "", t, 0, "data"},
  };
  for (const Accepted& c : cases) {
    // Prints the arguments with a failure, since the line number is the same for each row.
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A refusal throws, which would end the test here and leave the later rows unchecked; a wrong
    // field only fails its own EXPECT and the loop goes on.
    const CommandLine r = ParseCommandLine(c.args);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.config_file, c.config);
    EXPECT_EQ(r.headless, c.headless);
    EXPECT_EQ(r.adapter, c.adapter);
    EXPECT_EQ(r.timeout, c.timeout);
    EXPECT_EQ(r.nad, c.nad);
    EXPECT_EQ(r.data_dir, c.data_dir);
  }
}

TEST(CommandLine, TakesThePasswordForVariables) {
  EXPECT_EQ(ParseCommandLine({"--variables", "5", "--password", "secret"}).password, "secret");
}

TEST(CommandLine, TakesTheSectionTextOptionsForVariables) {
  const CommandLine plain = ParseCommandLine({"--variables", "5"});
  EXPECT_FALSE(plain.ini);
  const CommandLine ini = ParseCommandLine({"--variables", "5", "--ini"});
  EXPECT_TRUE(ini.ini);
  // Without --period the parser itself fills in 1s.
  EXPECT_EQ(ini.period, "1s");
  // Written as the section names are matched, without regard to letter case.
  EXPECT_EQ(ParseCommandLine({"--variables", "5", "--ini", "--period=10MIN"}).period, "10min");
}

// message_part is searched for within the error text, so a row can fix a whole phrase or just the
// option's name.
struct Rejected {
  std::vector<std::string> args;
  std::string message_part;
};

TEST(CommandLine, RefusesWhatItWouldOtherwiseIgnore) {
  // A missing value and an empty one are told apart: "--config" alone needs a value, "--config="
  // needs a file name. "-5" after --variables is taken as its value and refused as a NAD, not as
  // an unknown option. For "2s" the expected text stops after 10s, so the rest of the message is
  // left open.
  const Rejected cases[] = {
      {{"--bogus"}, "--bogus: unknown option"},
      {{"plant.ini"}, "plant.ini: unknown argument"},
      {{"--config"}, "--config needs a value"},
      {{"--config="}, "--config needs a file name"},
      {{"--headless=1"}, "--headless takes no value"},
      {{"--variables"}, "--variables needs a value"},
      {{"--variables", "0"}, "\"0\" is no controller NAD"},
      {{"--variables", "-5"}, "\"-5\" is no controller NAD"},
      {{"--variables", "cc1000"}, "\"cc1000\" is no controller NAD"},
      {{"--variables", "c"}, "\"c\" is no controller NAD"},
      {{"--variables", "c0"}, "\"c0\" is no controller NAD"},
      {{"--variables", "1000.temp"}, "\"1000.temp\" is no controller NAD"},
      {{"--ini"}, "--ini belongs to --variables"},
      {{"--discover", "--ini"}, "--ini belongs to --variables"},
      {{"--variables", "5", "--period", "10s"}, "--period belongs to --variables NAD --ini"},
      {{"--variables", "5", "--ini", "--period", "2s"}, "\"2s\" is none of 1s, 10s"},
      {{"--check", "--headless"}, "--check runs on its own"},
      {{"--check", "--data-dir", "/tmp"}, "--check runs on its own"},
      {{"--check", "--adapter", "lo"}, "--adapter belongs to --discover or --variables"},
      {{"--check", "--password", "x"}, "--password belongs to --variables"},
      {{"--check", "--discover"}, "cannot be combined"},
      {{"--discover", "--timeout", "0"}, "--timeout"},
      {{"--discover", "--timeout", "1s"}, "--timeout"},
      {{"--discover", "--variables", "5"}, "cannot be combined"},
      {{"--help", "--version"}, "cannot be combined"},
      // Each of these would quietly do something else than asked.
      {{"--adapter", "lo"}, "--adapter belongs to --discover or --variables"},
      {{"--headless", "--adapter", "lo"}, "--adapter belongs to"},
      {{"--timeout", "100"}, "--timeout belongs to --discover"},
      {{"--variables", "5", "--timeout", "100"}, "--timeout belongs to --discover"},
      {{"--discover", "--password", "x"}, "--password belongs to --variables"},
      {{"--discover", "--config", "a.ini"}, "runs on its own"},
      {{"--variables", "5", "--headless"}, "runs on its own"},
      {{"--discover", "--adapter", ""}, "--adapter needs an adapter name"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--data-dir="}, "--data-dir needs a folder name"},
      {{"--discover", "--data-dir", "/tmp"}, "runs on its own"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      ParseCommandLine(c.args);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& e) {
      // Only CommandLineError counts as a refusal; an exception of an unrelated type would leave
      // the loop and fail the test. The full message is printed when the expected part is not in
      // it.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
