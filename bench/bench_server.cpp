// One steady-state UpdateGroup of 10,000 tags on a controller with 20,000 variables, split
// into its parts (binding, exchanges, copying), against the raw loopback ping-pong of
// datagrams the size of its read frames, measured in the same run.
//
// Goals: binding + copying at most 5 ms; the whole update at most 2 x (50 x ping-pong),
// 50 being the number of read frames (200 variables each).
//
// The simulator listens on 127.0.0.1 at a system-chosen port; the connection is bound to
// the loopback adapter, so its first request goes to 127.255.255.255 and nothing leaves
// this host.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/VariableServer.h"
#include "vemtasim/lib/Simulator.h"

namespace {

constexpr int32_t NAD = 1000;
constexpr int VariableCount = 20000;
constexpr int TagCount = 10000;
constexpr int ReadFrames = TagCount / ControllerClient::ReadVarsBatch;
// A read frame of 200 variables: 406 bytes of request data, 800 bytes of answer data.
constexpr size_t RequestFrameSize = 406 + 19;
constexpr size_t AnswerFrameSize = 800 + 14;

// Variables of every transferable type, packed from 0x0100 on.
std::string BenchAlcText() {
  struct Kind {
    const char* Type;
    int Size;
  };
  const Kind Kinds[] = {{"bit", 1}, {"word", 2}, {"int", 2}, {"long", 4}, {"real", 4}};
  std::string Text = ";CPU Vemta-2 bench\r\n;Addr Flags Count Offset Size Scope Type Name\r\n";
  unsigned Address = 0x0100;
  char Line[96];
  for (int i = 0; i < VariableCount; ++i) {
    const Kind& K = Kinds[i % 5];
    std::snprintf(Line, sizeof Line, "%04X 2 1 0 %d global %s v%d\r\n", Address, K.Size, K.Type, i);
    Text += Line;
    Address += static_cast<unsigned>(K.Size);
  }
  if (Address > 0x10000) throw std::logic_error("variables beyond data memory");
  return Text;
}

// Two sockets on 127.0.0.1; the echo side answers every datagram with AnswerFrameSize bytes.
class PingPong {
 public:
  PingPong() {
    sockaddr_in Unused{};
    client_ = Bound(Unused);
    echo_ = Bound(echo_addr_);
    echo_thread_ = std::thread([this] {
      std::vector<uint8_t> In(2048), Out(AnswerFrameSize, 0x5A);
      sockaddr_in Peer{};
      socklen_t Len = sizeof Peer;
      while (!stop_) {
        const ssize_t n =
            recvfrom(echo_, In.data(), In.size(), 0, reinterpret_cast<sockaddr*>(&Peer), &Len);
        if (n <= 1) continue;  // the one-byte datagram only wakes the thread to stop
        sendto(echo_, Out.data(), Out.size(), 0, reinterpret_cast<sockaddr*>(&Peer), Len);
      }
    });
  }
  ~PingPong() {
    stop_ = true;
    const uint8_t Wake = 0;
    sendto(client_, &Wake, 1, 0, reinterpret_cast<const sockaddr*>(&echo_addr_), sizeof echo_addr_);
    echo_thread_.join();
    close(client_);
    close(echo_);
  }
  void RoundTrip() {
    sendto(client_, request_.data(), request_.size(), 0,
           reinterpret_cast<const sockaddr*>(&echo_addr_), sizeof echo_addr_);
    recv(client_, answer_.data(), answer_.size(), 0);
  }

 private:
  static int Bound(sockaddr_in& A) {
    const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
    A = {};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
      throw std::runtime_error("loopback socket");
    socklen_t Len = sizeof A;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    return Fd;
  }

  int client_ = -1, echo_ = -1;
  sockaddr_in echo_addr_{};
  std::atomic<bool> stop_{false};
  std::thread echo_thread_;
  std::vector<uint8_t> request_ = std::vector<uint8_t>(RequestFrameSize, 0xA5);
  std::vector<uint8_t> answer_ = std::vector<uint8_t>(2048);
};

// The controller, the server with its one connection in kStateRun, and the group.
struct World {
  World() {
    Sim.AddController({.NAD = NAD, .AlcText = BenchAlcText()});
    Sim.Start();
    Server.SetTickSource([] { return 1000u; });  // no program re-check during the runs
    Server.ConnectionList().AddNewControllerByNAD(NAD);
    Conn = Server.ConnectionList().GetByNAD(NAD);
    Conn->SetEthAdapterID("lo");
    if (Conn->EthAdapterID() != "lo") throw std::runtime_error("no loopback adapter");
    Conn->SetPort(Sim.Port());
    Conn->Comm().SetWaitTime(5000);
    for (int i = 0; i < TagCount; ++i) {
      const std::string Name = "v" + std::to_string(2 * i);
      Group.Add(std::make_shared<Tag>("c1000." + Name, Name, NAD, -1, ""));
    }
    Server.UpdateGroup(Group);
    if (Conn->ProgramState() != kStateRun || !Group.AllTagsOk())
      throw std::runtime_error("connection did not reach psRun: " + Conn->FailureText());
  }

  Simulator Sim{"127.0.0.1", 0};
  VariableServer Server;
  ControllerConnectionPtr Conn;
  TagGroup Group;
};

World* world = nullptr;

// Median seconds of one call of Step over Runs runs of Repeat calls each.
template <typename F>
double Median(int Runs, int Repeat, F Step) {
  std::vector<double> Times;
  for (int Run = 0; Run < Runs; ++Run) {
    const auto Start = std::chrono::steady_clock::now();
    for (int i = 0; i < Repeat; ++i) Step();
    Times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count() / Repeat);
  }
  std::sort(Times.begin(), Times.end());
  return Times[Times.size() / 2];
}

void RawLoopbackPingPong(benchmark::State& State) {
  PingPong P;
  for (auto _ : State) P.RoundTrip();
}

void Binding(benchmark::State& State) {
  for (auto _ : State) world->Conn->AssignVariablesToTags(world->Group);
}

void Exchanges(benchmark::State& State) {
  world->Conn->AssignVariablesToTags(world->Group);
  for (auto _ : State) {
    if (!world->Conn->ReadVars()) State.SkipWithError("read failed");
  }
}

void Copying(benchmark::State& State) {
  world->Conn->AssignVariablesToTags(world->Group);
  for (auto _ : State) world->Conn->CopyValuesToTags(world->Group);
}

void Whole(benchmark::State& State) {
  for (auto _ : State) world->Server.UpdateGroup(world->Group);
  if (world->Conn->ProgramState() != kStateRun) State.SkipWithError("left psRun");
}

// The same parts measured once more side by side, with the goals.
void Summary() {
  ControllerConnection& C = *world->Conn;
  double ping_pong;
  {
    PingPong P;
    ping_pong = Median(9, 1000, [&] { P.RoundTrip(); });
  }
  const double Bind = Median(9, 5, [&] { C.AssignVariablesToTags(world->Group); });
  const double Read = Median(9, 5, [&] { C.ReadVars(); });
  const double Copy = Median(9, 5, [&] { C.CopyValuesToTags(world->Group); });
  const double Update = Median(9, 5, [&] { world->Server.UpdateGroup(world->Group); });
  const double Goal = 2 * ReadFrames * ping_pong;
  std::printf("\nsteady-state UpdateGroup, %d tags of %d variables, medians:\n", TagCount,
              VariableCount);
  std::printf("  raw loopback ping-pong (%zu-byte request, %zu-byte answer): %8.1f us\n",
              RequestFrameSize, AnswerFrameSize, ping_pong * 1e6);
  std::printf("  binding                                 %8.3f ms\n", Bind * 1e3);
  std::printf("  exchanges (%d read frames)              %8.3f ms  (%.2f x ping-pong per frame)\n",
              ReadFrames, Read * 1e3, Read / ReadFrames / ping_pong);
  std::printf("  copying                                 %8.3f ms\n", Copy * 1e3);
  std::printf("  binding + copying                       %8.3f ms  (goal 5 ms)\n",
              (Bind + Copy) * 1e3);
  std::printf(
      "  whole update                            %8.3f ms  (goal 2 x 50 x ping-pong = "
      "%.3f ms; ratio %.2f)\n",
      Update * 1e3, Goal * 1e3, Update / Goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World W;
  world = &W;
  benchmark::RegisterBenchmark("RawLoopbackPingPong", RawLoopbackPingPong)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("UpdateGroup10000of20000/binding", Binding)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("UpdateGroup10000of20000/exchanges", Exchanges)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("UpdateGroup10000of20000/copying", Copying)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("UpdateGroup10000of20000/whole", Whole)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  Summary();
  benchmark::Shutdown();
  return 0;
}
