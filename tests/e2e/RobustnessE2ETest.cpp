// The program where a plant's box goes wrong: a disk that fills up, a burst of
// reload requests, a configuration that is no file to load.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/e2e/E2ESupport.h"

namespace e2e {
namespace {

using RobustnessE2E = E2ETest;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of a text, each of which must end in CR LF, with nothing after the
// last one.
std::vector<std::string> WholeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(line.ends_with('\r')) << "a line without CR LF: " << line;
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "ends in the middle of a line: " << text.substr(start);
  return lines;
}

// The data folder on a tmpfs of 64 KiB in a mount namespace of the logger's
// own; the test fills it up with a file of its own, takes that away again, and
// reads the files through /proc/PID/root.
TEST_F(RobustnessE2E, FullDiskLeavesOnlyWholeRowsAndCountsTheLostOnes) {
  if (const std::string why = TmpfsRefusal(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> env = Env();
  AddController(1000);
  StartSim();
  // Forty tags make a row of some 700 bytes, so the disk fills within a row.
  std::string body = "[1s]\n";
  for (int k = 1; k <= 40; ++k)
    body += "Var" + std::to_string(k) + "=c1000.arr[" + std::to_string(k % 4) + "]\n";
  WriteIni(body, "source.ini");
  const std::string disk = File("disk");
  std::filesystem::create_directory(disk);
  Process logger({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=64k vnl-full \"$1\" || exit 99\n"
                  "cp \"$2\" \"$1/VemtaNiloLogger.ini\" || exit 98\n"
                  "exec \"$3\" --headless --config \"$1/VemtaNiloLogger.ini\"",
                  "sh", disk, File("source.ini"), LoggerProgram()},
                 env, File("full.out"), File("full.err"));
  ASSERT_TRUE(logger.WaitForOut("logging started", kStartTimeoutMs)) << logger.Err();
  const std::string root = "/proc/" + std::to_string(logger.Pid()) + "/root" + disk;
  const std::string data = root + "/VemtaNiloLogger.txt";
  const std::string log = root + "/VemtaNiloLogger.log";
  auto rows = [&] { return CountOf(ReadFile(data), "\n"); };
  ASSERT_TRUE(WaitUntil([&] { return rows() >= 2; }, kStartTimeoutMs)) << logger.Out();

  // Fill the disk.
  {
    const int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  // Each lost row is told, in the program log while it takes a line, else on stderr.
  auto lost_told = [&] { return CountOf(ReadFile(log) + logger.Err(), "row not written: "); };
  ASSERT_TRUE(WaitUntil([&] { return lost_told() >= 3; }, 15000)) << logger.Out();
  const size_t rows_while_full = rows();

  ASSERT_EQ(unlink((root + "/filler").c_str()), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (ReadFile(log) + logger.Err()).find("rows not written between ") !=
               std::string::npos;
      },
      kStartTimeoutMs))
      << logger.Err();
  ASSERT_TRUE(WaitUntil([&] { return rows() >= rows_while_full + 2; }, kStartTimeoutMs));

  // Every line is a whole row of forty values under its own time stamp.
  const std::vector<std::string> lines = WholeLines(ReadFile(data));
  for (const std::string& line : lines) {
    EXPECT_TRUE(StartsWithTimeStamp(line)) << line;
    EXPECT_EQ(CountOf(line, " c1000.arr["), 40u) << line;
    EXPECT_EQ(CountOf(line, "="), 40u) << line;
  }
  for (const std::string& line : WholeLines(ReadFile(log))) EXPECT_TRUE(StartsWithTimeStamp(line));
  logger.Signal(SIGTERM);
  EXPECT_EQ(logger.WaitExit(kStartTimeoutMs), 0) << logger.Err();
}

// 200 reload requests 50 ms apart: they fold into a few loads, and the 1 s
// group goes on writing rows with values all the while.
TEST_F(RobustnessE2E, BurstOfHangupsKeepsTheRowsComing) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\nVar2=c1000.w\n");
  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 2, kStartTimeoutMs)) << logger->Out();
  const size_t before = Lines("VemtaNiloLogger.txt").size();
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 200; ++k) {
    logger->Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::vector<std::string> lines = Lines("VemtaNiloLogger.txt");
  const size_t during = lines.size() - before;
  // A load costs at most the row of the second it falls in, and a load per 200 ms
  // tick falls right after that tick's row: the rows go on at their pace.
  EXPECT_GE(during, static_cast<size_t>(seconds / 2)) << logger->Out();

  for (size_t n = before; n < lines.size(); ++n) {
    EXPECT_EQ(lines[n].substr(19), " c1000.i=-5 c1000.w=65535");
  }
  EXPECT_LT(CountOf(logger->Out(), "configuration reloaded"), 200u);
  StopLogger(*logger);
}

// What a crash in the middle of a write leaves: a data file whose last row
// stops at an entry (it would read as a whole row with fewer tags), a program
// log cut inside a line, and a csv file that is one fragment without any line
// end. The start cuts each back to its last line end and says so once; a
// rotated copy is history and stays as it is.
TEST_F(RobustnessE2E, PartialLastLinesLeftByACrashAreCutAtStart) {
  AddController(1000);
  StartSim();
  WriteIni("[1s]\nVar1=c1000.i\nVar2=c1000.w\n");
  const std::string whole_row = "2026-01-01 00:00:00 c1000.i=-5 c1000.w=65535\r\n";
  const std::string row_fragment = "2026-01-01 00:00:01 c1000.i=-5";
  const std::string whole_log = "2026-01-01 00:00:00: something happened\r\n";
  const std::string log_fragment = "2026-01-01 00:00:01: half a li";
  const std::string csv_fragment = "2026-01-01 00:00:02;c1000;i;-5;c10";
  const struct {
    const char* name;
    std::string content;
    size_t cut;  // bytes of the fragment
  } files[] = {
      {"VemtaNiloLogger.txt", whole_row + row_fragment, row_fragment.size()},
      {"VemtaNiloLogger.log", whole_log + log_fragment + "\r", log_fragment.size() + 1},
      {"VemtaNiloLogger.csv", csv_fragment, csv_fragment.size()},
  };
  for (const auto& f : files) std::ofstream(File(f.name), std::ios::binary) << f.content;
  std::ofstream(File("VemtaNiloLogger000"), std::ios::binary) << whole_row + row_fragment;

  auto logger = StartLogger();
  ASSERT_TRUE(WaitForLines("VemtaNiloLogger.txt", 3, kStartTimeoutMs)) << logger->Out();
  StopLogger(*logger);
  // Started again, nothing is left to cut and nothing more is said.
  logger = StartLogger();
  StopLogger(*logger);

  const std::vector<std::string> rows = Lines("VemtaNiloLogger.txt");
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0] + "\r\n", whole_row);
  for (size_t n = 1; n < rows.size(); ++n) {
    EXPECT_TRUE(StartsWithTimeStamp(rows[n])) << rows[n];
    EXPECT_EQ(rows[n].substr(19), " c1000.i=-5 c1000.w=65535");
  }
  EXPECT_EQ(ReadFile(File("VemtaNiloLogger.csv")), "");
  EXPECT_EQ(ReadFile(File("VemtaNiloLogger000")), whole_row + row_fragment);
  const std::vector<std::string> log = Lines("VemtaNiloLogger.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0] + "\r\n", whole_log);
  const std::string log_text = ReadFile(File("VemtaNiloLogger.log"));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string told =
        File(f.name) +
        " ended in a partial line, left by a write cut short: " + std::to_string(f.cut) +
        " bytes cut off";
    EXPECT_EQ(CountOf(log_text, told), 1u) << log_text;
  }
}

// Under a descriptor limit too small for its controllers (set for the child, so the
// program cannot raise it), those past the limit say why in the system's words, not that
// their adapter is missing.
TEST_F(RobustnessE2E, ControllersPastTheDescriptorLimitNameTheSystemsReason) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << prlimit << " is not installed";
#ifdef VNL_SANITIZE
  // The sanitizers check memory through a pipe of their own; with every descriptor
  // taken they take valid objects for bad ones and stop the program.
  GTEST_SKIP() << "built with " << VNL_SANITIZE << ": its checks need descriptors";
#endif
  AddController(1000);
  StartSim();
  std::string vars = "[1s]\n";
  for (int k = 0; k < 40; ++k)
    vars += "Var" + std::to_string(k + 1) + "=c" + std::to_string(1000 + k) + ".w\n";
  WriteIni(vars);
  Process logger({prlimit, "--nofile=64:64", LoggerProgram(), "--headless", "--config",
                  File("VemtaNiloLogger.ini")},
                 Env(), File("limited.out"), File("limited.err"));
  EXPECT_TRUE(logger.WaitForOut(": Cannot open socket! (", kStartTimeoutMs))
      << logger.Out() << logger.Err();
  logger.Signal(SIGTERM);
  EXPECT_EQ(logger.WaitExit(kStartTimeoutMs), 0) << logger.Err();
  const std::string out = logger.Out();
  for (size_t at = out.find(": Cannot open socket! ("); at != std::string::npos;
       at = out.find(": Cannot open socket! (", at + 1)) {
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(std::strerror(EMFILE)), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("no network adapter"), std::string::npos) << out;
  EXPECT_EQ(out.find("not found!"), std::string::npos) << out;
}

// A link to a device and a pipe: the start neither reads from them for ever
// nor waits for a writer; it ends with a message and status 1.
TEST_F(RobustnessE2E, ConfigurationThatIsNoFileStopsTheStart) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string message;  // the start resolves links: the target is named
  } cases[] = {
      {"device.ini",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/urandom", path); },
       "configuration /dev/urandom not loaded: it is not a regular file (a character device)"},
      {"pipe.ini", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       "pipe.ini not loaded: it is not a regular file (a pipe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(File(c.name));
    auto p = Run({"--headless", "--config", File(c.name)}, "refused");
    EXPECT_EQ(p->WaitExit(kStartTimeoutMs), 1);
    EXPECT_NE(p->Err().find(c.message), std::string::npos) << p->Err();
  }
}

}  // namespace
}  // namespace e2e
