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
constexpr int ReadFrames = TagCount / TCommunicator::ReadVarsBatch;
// A read frame of 200 variables: 406 bytes of request data, 800 bytes of answer data.
constexpr size_t RequestFrameSize = 406 + 19;
constexpr size_t AnswerFrameSize = 800 + 14;

// Variables of every transferable type, packed from 0x0100 on.
std::string BenchAlcText() {
  struct TKind {
    const char* Type;
    int Size;
  };
  const TKind Kinds[] = {{"bit", 1}, {"word", 2}, {"int", 2}, {"long", 4}, {"real", 4}};
  std::string Text = ";CPU Vemta-2 bench\r\n;Addr Flags Count Offset Size Scope Type Name\r\n";
  unsigned Address = 0x0100;
  char Line[96];
  for (int i = 0; i < VariableCount; ++i) {
    const TKind& K = Kinds[i % 5];
    std::snprintf(Line, sizeof Line, "%04X 2 1 0 %d global %s v%d\r\n", Address, K.Size, K.Type, i);
    Text += Line;
    Address += static_cast<unsigned>(K.Size);
  }
  if (Address > 0x10000) throw std::logic_error("variables beyond data memory");
  return Text;
}

// Two sockets on 127.0.0.1; the echo side answers every datagram with AnswerFrameSize bytes.
class TPingPong {
 public:
  TPingPong() {
    sockaddr_in Unused{};
    fClient = Bound(Unused);
    fEcho = Bound(fEchoAddr);
    fEchoThread = std::thread([this] {
      std::vector<uint8_t> In(2048), Out(AnswerFrameSize, 0x5A);
      sockaddr_in Peer{};
      socklen_t Len = sizeof Peer;
      while (!fStop) {
        const ssize_t n =
            recvfrom(fEcho, In.data(), In.size(), 0, reinterpret_cast<sockaddr*>(&Peer), &Len);
        if (n <= 1) continue;  // the one-byte datagram only wakes the thread to stop
        sendto(fEcho, Out.data(), Out.size(), 0, reinterpret_cast<sockaddr*>(&Peer), Len);
      }
    });
  }
  ~TPingPong() {
    fStop = true;
    const uint8_t Wake = 0;
    sendto(fClient, &Wake, 1, 0, reinterpret_cast<const sockaddr*>(&fEchoAddr), sizeof fEchoAddr);
    fEchoThread.join();
    close(fClient);
    close(fEcho);
  }
  void RoundTrip() {
    sendto(fClient, fRequest.data(), fRequest.size(), 0,
           reinterpret_cast<const sockaddr*>(&fEchoAddr), sizeof fEchoAddr);
    recv(fClient, fAnswer.data(), fAnswer.size(), 0);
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

  int fClient = -1, fEcho = -1;
  sockaddr_in fEchoAddr{};
  std::atomic<bool> fStop{false};
  std::thread fEchoThread;
  std::vector<uint8_t> fRequest = std::vector<uint8_t>(RequestFrameSize, 0xA5);
  std::vector<uint8_t> fAnswer = std::vector<uint8_t>(2048);
};

// The controller, the server with its one connection in psRun, and the group.
struct TWorld {
  TWorld() {
    Sim.AddController({.NAD = NAD, .AlcText = BenchAlcText()});
    Sim.Start();
    Server.SetTickSource([] { return 1000u; });  // no program re-check during the runs
    Server.VemtaList().AddNewVemtaByNAD(NAD);
    Conn = Server.VemtaList().GetByNAD(NAD);
    Conn->SetEthAdapterID("lo");
    if (Conn->EthAdapterID() != "lo") throw std::runtime_error("no loopback adapter");
    Conn->SetPort(Sim.Port());
    Conn->Comm().SetWaitTime(5000);
    for (int i = 0; i < TagCount; ++i) {
      const std::string Name = "v" + std::to_string(2 * i);
      Group.Add(std::make_shared<TGadgetVar>("c1000." + Name, Name, NAD, -1, ""));
    }
    Server.UpdateGroup(Group);
    if (Conn->ProgramState() != psRun || !Group.AllTagsOk())
      throw std::runtime_error("connection did not reach psRun: " + Conn->ErrorS());
  }

  TVemtaSim Sim{"127.0.0.1", 0};
  TVemtaServer Server;
  TVemtaPtr Conn;
  TGadgetVarList Group;
};

TWorld* World = nullptr;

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
  TPingPong P;
  for (auto _ : State) P.RoundTrip();
}

void Binding(benchmark::State& State) {
  for (auto _ : State) World->Conn->AssignVemtaVarsToGadgetVars(World->Group);
}

void Exchanges(benchmark::State& State) {
  World->Conn->AssignVemtaVarsToGadgetVars(World->Group);
  for (auto _ : State) {
    if (!World->Conn->ReadVars()) State.SkipWithError("read failed");
  }
}

void Copying(benchmark::State& State) {
  World->Conn->AssignVemtaVarsToGadgetVars(World->Group);
  for (auto _ : State) World->Conn->CopyValuesToGadgetVars(World->Group);
}

void Whole(benchmark::State& State) {
  for (auto _ : State) World->Server.UpdateGroup(World->Group);
  if (World->Conn->ProgramState() != psRun) State.SkipWithError("left psRun");
}

// The same parts measured once more side by side, with the goals.
void Summary() {
  TVemta& C = *World->Conn;
  double PingPong;
  {
    TPingPong P;
    PingPong = Median(9, 1000, [&] { P.RoundTrip(); });
  }
  const double Bind = Median(9, 5, [&] { C.AssignVemtaVarsToGadgetVars(World->Group); });
  const double Read = Median(9, 5, [&] { C.ReadVars(); });
  const double Copy = Median(9, 5, [&] { C.CopyValuesToGadgetVars(World->Group); });
  const double Update = Median(9, 5, [&] { World->Server.UpdateGroup(World->Group); });
  const double Goal = 2 * ReadFrames * PingPong;
  std::printf("\nsteady-state UpdateGroup, %d tags of %d variables, medians:\n", TagCount,
              VariableCount);
  std::printf("  raw loopback ping-pong (%zu-byte request, %zu-byte answer): %8.1f us\n",
              RequestFrameSize, AnswerFrameSize, PingPong * 1e6);
  std::printf("  binding                                 %8.3f ms\n", Bind * 1e3);
  std::printf("  exchanges (%d read frames)              %8.3f ms  (%.2f x ping-pong per frame)\n",
              ReadFrames, Read * 1e3, Read / ReadFrames / PingPong);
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
  TWorld W;
  World = &W;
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
