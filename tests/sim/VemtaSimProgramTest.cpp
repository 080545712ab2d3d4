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

const std::string Program = std::string(VNL_BINARY_DIR) + "/vemtasim";

struct Child {
  pid_t Pid = -1;
  FILE* Out = nullptr;
};

Child Launch(const std::vector<std::string>& Args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(Program.c_str())};
    for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(Program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fdopen(fds[0], "r")};
}

std::string ReadLine(FILE* F) {
  char line[512];
  return std::fgets(line, sizeof line, F) ? std::string(line) : std::string();
}

int WaitExit(pid_t Pid) {
  int status = 0;
  waitpid(Pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VemtaSimProgram : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(Program)) GTEST_SKIP() << Program << " not built";
  }
};

TEST_P(VemtaSimProgram, ServesAControllerOnLoopbackAndStopsOnSignal) {
  const std::string alc =
      ::testing::TempDir() + "program_test_" + std::to_string(GetParam()) + ".alc";
  std::ofstream(alc, std::ios::binary) << kTestAlcText;
  Child c = Launch({"--bind", "127.0.0.1", "--port", "0", "--alc", alc, "--nad", "1000",
                    "--password", "pw", "--set", "temp=-3"});
  ASSERT_GT(c.Pid, 0);
  const std::string first = ReadLine(c.Out);
  const std::string prefix = "vemtasim: listening on 127.0.0.1:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
  EXPECT_EQ(ReadLine(c.Out), "vemtasim: controller 1000, model 10, 7 variables, password\n");

  LoopbackClient client;
  const uint16_t crc = CalcStrCRC("pw", 0);
  client.Send(port, RequestFrame(1000, kPing, {}));
  auto ping = client.Receive(5000);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ParseAnswer(*ping)->Data, LE16({crc}));
  client.Send(port, RequestFrame(1000, kReadRandom, LE16({0, 1, 0, 0x104}), crc));
  auto read = client.Receive(5000);
  ASSERT_TRUE(read);
  EXPECT_EQ(ParseAnswer(*read)->Data, LE16({0xFFFD}));

  kill(c.Pid, GetParam());
  EXPECT_EQ(ReadLine(c.Out), "vemtasim: stopped\n");
  EXPECT_EQ(WaitExit(c.Pid), 0);
  std::fclose(c.Out);
  std::remove(alc.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, VemtaSimProgram, ::testing::Values(SIGINT, SIGTERM));

TEST(VemtaSimProgramOptions, HelpSucceedsAndBadOptionsFail) {
  if (!std::filesystem::exists(Program)) GTEST_SKIP() << Program << " not built";
  Child help = Launch({"--help"});
  EXPECT_EQ(ReadLine(help.Out).rfind("Usage: vemtasim", 0), 0u);
  std::fclose(help.Out);
  EXPECT_EQ(WaitExit(help.Pid), 0);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--port", "x"},
        {"--bind", "127.0.0.1", "--port", "0", "--alc", "/nonexistent/x.alc"}}) {
    Child c = Launch(bad);
    std::fclose(c.Out);
    EXPECT_NE(WaitExit(c.Pid), 0) << bad[0];
  }
}

}  // namespace
