// The program as a process: signals, the single-instance guard, the front end
// choice, and the controller tools of the command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "tests/common/TestAllocationText.h"
#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using ProgramE2E = E2ETest;

// Waiting for two rows before the stop means the exit line sums up a run that really read values,
// and gives the loop over the rows something to check.
TEST_F(ProgramE2E, SigtermEndsAfterTheCycleAndReleasesTheGuard) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs));
  StopLogger(*logger);
  const std::string out = logger->Out();
  EXPECT_NE(out.find("VemtaNiloLogger v1.2.4 exits (read cycles "), std::string::npos) << out;
  // The cycle count depends on timing, so only the text on both sides of it is compared. Matching
  // the end of the whole output also requires that nothing is printed after the exit line.
  EXPECT_TRUE(out.ends_with(", read errors 0)\n")) << out;
  // The first 19 characters are the time stamp, as in "2026-01-01 00:00:00"; the rest, with its
  // leading space, must be the one tag and its value.
  for (const std::string& row : Lines("VemtaNiloLogger.txt"))
    EXPECT_EQ(row.substr(19), " c1000.i=-5");

  // The next start for this configuration is counted anew and runs.
  auto again = StartLogger();
  EXPECT_EQ(again->Out().find("already running"), std::string::npos);
  StopLogger(*again);
}

TEST_F(ProgramE2E, HangupReloadsAtOnceEvenWithoutAChangedFileTime) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  // Taken before the logger starts, so these are the times of the file it loads first.
  struct stat before {};
  ASSERT_EQ(stat(File("VemtaNiloLogger.ini").c_str(), &before), 0);
  auto logger = StartLogger();
  // A row with the old variable proves the first configuration is in use before the file is
  // rewritten. Otherwise the new text could be picked up by the first load, and the signal would
  // prove nothing.
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=-5", kStartTimeoutMs));

  // The same file time as before: the 10 s check would not reload it.
  WriteIni("[1s]\nVar1=c1000.w\n");
  // utimensat expects the access time first and the modification time second.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Must come after the rewrite, which sets a new file time, and before the signal. With the old
  // time back in place, only SIGHUP can explain the reload.
  ASSERT_EQ(utimensat(AT_FDCWD, File("VemtaNiloLogger.ini").c_str(), times, 0), 0);
  logger->Signal(SIGHUP);
  EXPECT_TRUE(logger->WaitForOut("configuration reloaded", 5000)) << logger->Out();
  // c1000.w is not in the old configuration, so its value shows that the new text was read and not
  // just that a reload was announced.
  EXPECT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.w=65535", 5000));
  StopLogger(*logger);
}

// Another spelling of the same path meets the same guard.
TEST_F(ProgramE2E, SecondStartForTheSameConfigurationEndsAtOnce) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  auto first = StartLogger();
  // The system walks through "sub" to resolve "sub/..", so the folder has to exist for the second
  // spelling to lead to the file.
  std::filesystem::create_directory(File("sub"));
  auto second = Run({"--headless", "--config", Dir() + "/sub/../VemtaNiloLogger.ini"}, "second");
  // Meeting the guard counts as success, status 0; being refused the data files, as in the next
  // test, is a failure with status 1.
  EXPECT_EQ(second->WaitExit(5000), 0);
  // The message gives the plain path, not the spelling with "sub/.." from the command line.
  EXPECT_NE(
      second->Out().find("VemtaNiloLogger is already running for " + File("VemtaNiloLogger.ini")),
      std::string::npos)
      << second->Out() << second->Err();
  EXPECT_TRUE(first->Running());

  // A configuration of its own runs alongside.
  WriteIni("[1s]\nVar1=c1000.b\n", "Other.ini");
  // The data file takes the base name of the configuration, Other.ini giving Other.txt, so both
  // copies can write in one folder.
  auto other = StartLogger("Other.ini");
  EXPECT_TRUE(WaitForLineWith("Other.txt", " c1000.b=1", kStartTimeoutMs));
  StopLogger(*other);
  StopLogger(*first);
}

// Two configurations of one name given one --data-dir would write one data
// file, rows of different columns under the same time stamps. The guard does
// not see them (their paths differ); the lock on what is written does.
TEST_F(ProgramE2E, SecondCopyThatWouldWriteTheSameDataFileIsRefused) {
  AddController(1000);
  StartSim();
  for (const char* folder : {"a", "b", "data"}) std::filesystem::create_directory(File(folder));
  WriteIni("[1s]\nVar1=c1000.i\n", "a/VemtaNiloLogger.ini");
  WriteIni("[1s]\nVar1=c1000.w\n", "b/VemtaNiloLogger.ini");
  // Starts the configuration in the given folder with the shared data folder; the folder name also
  // labels the run.
  auto start = [&](const char* folder) {
    return Run({"--headless", "--config", File(folder) + "/VemtaNiloLogger.ini", "--data-dir",
                File("data")},
               folder);
  };
  auto first = start("a");
  ASSERT_TRUE(first->WaitForOut("logging started", kStartTimeoutMs)) << first->Err();
  // The first copy must already be writing when the second starts, or it would be open which of
  // the two is refused.
  ASSERT_TRUE(WaitForLines("data/VemtaNiloLogger.txt", 1, kStartTimeoutMs));

  auto second = start("b");
  EXPECT_EQ(second->WaitExit(kStartTimeoutMs), 1) << second->Out() << second->Err();
  // The refusal names the holder by process number and configuration, so it is compared with the
  // first copy's own pid and path.
  EXPECT_NE(second->Err().find("VemtaNiloLogger: " + File("data/VemtaNiloLogger") +
                               ".txt, .csv and .log are written by another copy (process " +
                               std::to_string(first->Pid()) + ", configuration " +
                               File("a/VemtaNiloLogger.ini") + "); this copy does not start"),
            std::string::npos)
      << second->Err();
  EXPECT_EQ(second->Out().find("logging started"), std::string::npos) << second->Out();
  // Going from at least one row to three shows the first copy still writes after the refusal.
  ASSERT_TRUE(WaitForLines("data/VemtaNiloLogger.txt", 3, kStartTimeoutMs));
  StopLogger(*first);
  // A row with c1000.w would come from the second configuration. This has to be checked before
  // "later" starts, since that copy may rightly write such rows to the same file.
  for (const std::string& row : Lines("data/VemtaNiloLogger.txt")) {
    EXPECT_EQ(row.substr(19), " c1000.i=-5");
  }

  // Once the first has ended, the other configuration may take the folder.
  auto later = start("b");
  EXPECT_TRUE(later->WaitForOut("logging started", kStartTimeoutMs)) << later->Err();
  StopLogger(*later);
}

// The same configuration reached through a bind mount has another path, so the
// guard counts it as another program; it would still write the same files.
TEST_F(ProgramE2E, SameConfigurationThroughABindMountIsRefused) {
  std::filesystem::create_directory(File("view"));
  {
    // Tries the same mount on its own first. The private propagation keeps it inside the new
    // namespace, where it ends with the process. The "sh" after the script becomes $0, so Dir() is
    // $1 and the view folder $2.
    Process probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind \"$1\" \"$2\"", "sh", Dir(), File("view")},
                  Env(), File("probe.out"), File("probe.err"));
    if (probe.WaitExit(kStartTimeoutMs) != 0) {
      GTEST_SKIP() << "needs a mount namespace and a bind mount (unshare -m, as root or with "
                      "user namespaces): "
                   << ReadFile(File("probe.err"));
    }
  }
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\n");
  auto first = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 1, kStartTimeoutMs));
  // Only this copy sees the mount; the first runs outside the namespace. Exit 99 tells a failed
  // mount from the expected status 1, and exec puts the logger in the shell's place, so the status
  // awaited is its own.
  Process second({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount --bind \"$1\" \"$2\" || exit 99\n"
                  "exec \"$3\" --headless --config \"$2/VemtaNiloLogger.ini\"",
                  "sh", Dir(), File("view"), LoggerProgram()},
                 Env(), File("second.out"), File("second.err"));
  EXPECT_EQ(second.WaitExit(kStartTimeoutMs), 1) << second.Out() << second.Err();
  // The path is the one the second copy sees, under "view", though the files behind it are those
  // of the first.
  EXPECT_NE(second.Err().find(File("view/VemtaNiloLogger") +
                              ".txt, .csv and .log are written by another copy"),
            std::string::npos)
      << second.Err();
  EXPECT_TRUE(first->Running());
  StopLogger(*first);
}

TEST_F(ProgramE2E, SecondStartBringsTheDesktopCopyForward) {
  AddController(1000);
  StartSim();
  WriteIni("Autorun=1\n[1s]\nVar1=c1000.i\n");
  // The offscreen platform counts as a display, so the first copy runs its window.
  auto first =
      Run({"--config", File("VemtaNiloLogger.ini")}, "desktop", {"QT_QPA_PLATFORM=offscreen"});
  // Both front ends write rows, so this wait works for either build; after it, stderr tells which
  // one is running.
  ASSERT_TRUE(WaitForLineWith("VemtaNiloLogger.txt", " c1000.i=", kStartTimeoutMs))
      << first->Out() << first->Err();
  if (first->Err().find("running headless") != std::string::npos) {
    // GTEST_SKIP leaves the test, so the copy is stopped before it.
    StopLogger(*first);
    GTEST_SKIP() << "built without the desktop front end";
  }
  auto second = Run({"--config", File("VemtaNiloLogger.ini")}, "second");
  EXPECT_EQ(second->WaitExit(5000), 0) << second->Out() << second->Err();
  EXPECT_NE(second->Out().find("is already running"), std::string::npos) << second->Out();
  // The line comes from the first process in its own time, so it is waited for even though the
  // second has already ended.
  EXPECT_TRUE(first->WaitForOut("window shown at the request of a later start", 5000))
      << first->Out() << first->Err();
  StopLogger(*first);
}

TEST_F(ProgramE2E, WithoutDisplayTheProgramRunsHeadlessAndSaysSo) {
  WriteIni("");
  // Neither --headless nor a Qt platform is passed, so the program has to choose the front end
  // itself.
  auto logger = Run({"--config", File("VemtaNiloLogger.ini")}, "nodisplay");
  EXPECT_TRUE(logger->WaitForOut("logging started", kStartTimeoutMs)) << logger->Err();
  EXPECT_NE(logger->Err().find("running headless"), std::string::npos) << logger->Err();
  StopLogger(*logger);
}

TEST_F(ProgramE2E, HelpVersionAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Status 2 stands for a command line that cannot be used; a proper command that fails, such as a
  // discovery without answers, ends with 1.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: VemtaNiloLogger", ""},
      {{"--version"}, 0, "VemtaNiloLogger 1.2.4\n", ""},
      {{"--bogus"}, 2, "", "--bogus: unknown option"},
      {{"--adapter", "lo"}, 2, "", "--adapter belongs to"},
      {{"--headless", "--config", "/"}, 2, "", "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto p = Run(c.args, "cmdline");
    EXPECT_EQ(p->WaitExit(5000), c.status);
    // Both texts are searched for anywhere in the output, so a case needs only the telling part of
    // a message.
    EXPECT_NE(p->Out().find(c.out), std::string::npos) << p->Out();
    EXPECT_NE(p->Err().find(c.err), std::string::npos) << p->Err();
  }
}

TEST_F(ProgramE2E, DiscoverListsTheControllersThatAnswer) {
  AddController(1000);
  AddController(2000);
  // This controller is part of the simulation but does not reply, so it must be absent from the
  // list without making the command fail.
  AddController(3000).SetFaults({.silent = true});
  StartSim();
  auto p = Run({"--discover", "--adapter", "lo", "--timeout", "500"}, "discover");
  ASSERT_EQ(p->WaitExit(5000), 0) << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("c1000 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("c2000 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("c3000"), std::string::npos) << out;
}

TEST_F(ProgramE2E, DiscoverWithoutAnswersOrWithAnUnknownAdapterFails) {
  AddController(1000).SetFaults({.silent = true});
  StartSim();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--discover", "--adapter", "lo", "--timeout", "300"},
       "no controller answered within 300 ms"},
      // Never a fall-back to every adapter.
      {{"--discover", "--adapter", "nosuch0"}, "no network adapter named nosuch0"},
      {{"--variables", "1000", "--adapter", "nosuch0"}, "no network adapter named nosuch0"},
  };
  for (const Case& c : cases) {
    // The third argument labels the case: "lo", "nosuch0" and, for --variables, "--adapter". A new
    // case needs at least three arguments.
    SCOPED_TRACE(c.args[2]);
    auto p = Run(c.args, "nodiscover");
    EXPECT_EQ(p->WaitExit(5000), 1);
    EXPECT_NE(p->Err().find(c.err), std::string::npos) << p->Err();
  }
}

TEST_F(ProgramE2E, VariablesListsTheGlobalVariablesOfTheProgram) {
  AddController(1000);
  StartSim();
  auto p = Run({"--variables", "1000", "--adapter", "lo"}, "variables");
  ASSERT_EQ(p->WaitExit(10000), 0) << p->Err();
  const std::string out = p->Out();
  EXPECT_NE(out.find("c1000 at 127.0.0.1: 9 global variables\n"), std::string::npos) << out;
  // name, type, array count, access, description
  for (const char* line : {"b      bit              1  read-write  A bit\n",
                           "r      real             1  read-write  A real\n",
                           "arr    int              4  read-write  Four ints\n",
                           "ro     long             1  read-only   Read only\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("scratch"), std::string::npos) << "a local variable";
}

// The allocation text with a UTF-8 or UTF-16LE byte-order mark lists the same variables as
// the plain text.
TEST_F(ProgramE2E, VariablesAreListedAlikeInEveryEncoding) {
  SimController& c = AddController(1000);
  StartSim();
  std::string plain;
  // The plain text has to come first, because its output is what the later rounds are compared
  // with.
  for (const TextEncoding encoding :
       {TextEncoding::kPlain, TextEncoding::kUtf8Bom, TextEncoding::kUtf16LeBom}) {
    SCOPED_TRACE(EncodingName(encoding));
    // Replaces the text while the simulator runs; each round then asks with a new process.
    c.ChangeProgram(EncodeText(kE2EAlcText, encoding));
    auto p = Run({"--variables", "1000", "--adapter", "lo"},
                 "variables" + std::to_string(static_cast<int>(encoding)));
    ASSERT_EQ(p->WaitExit(10000), 0) << p->Err();
    if (encoding == TextEncoding::kPlain) {
      plain = p->Out();
      // Without this check, three equally wrong listings would pass as alike.
      EXPECT_NE(plain.find("9 global variables"), std::string::npos) << plain;
    } else {
      EXPECT_EQ(p->Out(), plain);
    }
  }
}

TEST_F(ProgramE2E, VariablesOfAControllerThatDoesNotAnswerFails) {
  AddController(1000).SetFaults({.silent = true});
  StartSim();
  auto p = Run({"--variables", "1000", "--adapter", "lo"}, "novariables");
  // The program has to give up by itself; the limit is longer than the 10 s allowed for a listing
  // that succeeds.
  EXPECT_EQ(p->WaitExit(15000), 1);
  EXPECT_NE(p->Err().find("controller c1000: does not answer"), std::string::npos) << p->Err();
}

}  // namespace
}  // namespace e2e
