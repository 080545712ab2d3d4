// The vemtasim program as a user runs it: options, serving on loopback, stopping by signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/sim/SimTestSupport.h"

namespace {

const std::string kProgram = std::string(VNL_BINARY_DIR) + "/vemtasim";

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Runs the program with its standard output on a pipe. The caller owns the result: it closes out
// and collects the process with WaitExit. The pid is -1 when the pipe or the fork failed.
Child Launch(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kProgram.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers and flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  // While the parent held its own write end, reading would never reach end of file after the child
  // is gone.
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

std::string ReadLine(FILE* f) {
  char line[512];
  return std::fgets(line, sizeof line, f) ? std::string(line) : std::string();
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so an exit code of 0 after kill proves that the program
  // caught the signal and ended by itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VemtaSimProgram : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " not built";
  }
};

TEST_P(VemtaSimProgram, ServesAControllerOnLoopbackAndStopsOnSignal) {
  const std::string alc =
      ::testing::TempDir() + "program_test_" + std::to_string(GetParam()) + ".alc";
  std::ofstream(alc, std::ios::binary) << kTestAlcText;
  Child c = Launch({"--bind", "127.0.0.1", "--port", "0", "--alc", alc, "--nad", "1000",
                    "--password", "pw", "--set", "temp=-3"});
  ASSERT_GT(c.pid, 0);
  // Blocks until the program reports that it is listening, so no request is sent too early. The
  // line also holds the port chosen for --port 0.
  const std::string first = ReadLine(c.out);
  const std::string prefix = "vemtasim: listening on 127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
  EXPECT_EQ(ReadLine(c.out), "vemtasim: controller 1000, model 10, 7 variables, password\n");

  LoopbackClient client;
  const uint16_t crc = CalcStrCRC("pw", 0);
  // The ping goes without the password and its answer returns the password's CRC, which the read
  // below must carry.
  client.Send(port, RequestFrame(1000, kPing, {}));
  auto ping = client.Receive(5000);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ParseAnswer(*ping)->data, LE16({crc}));
  client.Send(port, RequestFrame(1000, kReadRandom, LE16({0, 1, 0, 0x104}), crc));
  auto read = client.Receive(5000);
  ASSERT_TRUE(read);
  // The value -3 from --set arrives as 16-bit two's complement: 65536 - 3 = 0xFFFD.
  EXPECT_EQ(ParseAnswer(*read)->data, LE16({0xFFFD}));

  kill(c.pid, GetParam());
  EXPECT_EQ(ReadLine(c.out), "vemtasim: stopped\n");
  EXPECT_EQ(WaitExit(c.pid), 0);
  std::fclose(c.out);
  std::remove(alc.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, VemtaSimProgram, ::testing::Values(SIGINT, SIGTERM));

TEST(VemtaSimProgramOptions, HelpSucceedsAndBadOptionsFail) {
  if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " not built";
  Child help = Launch({"--help"});
  EXPECT_EQ(ReadLine(help.out).rfind("Usage: vemtasim", 0), 0u);
  std::fclose(help.out);
  EXPECT_EQ(WaitExit(help.pid), 0);
  // The first command line fails in parsing, while the second parses and fails on the missing
  // file.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--port", "x"},
        {"--bind", "127.0.0.1", "--port", "0", "--alc", "/nonexistent/x.alc"}}) {
    Child c = Launch(bad);
    std::fclose(c.out);
    EXPECT_NE(WaitExit(c.pid), 0) << bad[0];
  }
}

}  // namespace
