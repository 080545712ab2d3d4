// The request/answer exchange over loopback. Baseline: a plain blocking UDP client and an
// echo thread trading datagrams of the sizes a 200-variable ReadRandom uses. Against it:
// the protocol client's ReadRandom of 200 mixed variables against the simulator, and
// ReadVars of 10,000 variables (50 frames). Printed at the end: time per exchange of each
// and the ratio client/baseline.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ControllerClient.h"
#include "protocol/LittleEndian.h"
#include "vemtasim/lib/Simulator.h"

namespace {

// 40 bit, 80 word/int and 80 long/real variables: 406 request data bytes, 520 answer bytes.
constexpr int32_t Count1 = 40, Count2 = 80, Count4 = 80;
constexpr int32_t Mixed = Count1 + Count2 + Count4;
constexpr size_t RequestFrame = 19 + 6 + 2 * Mixed;
constexpr size_t AnswerFrame = 16 + Count1 + 2 * Count2 + 4 * Count4;
constexpr int32_t ManyVars = 10000;
constexpr int32_t SimNAD = 1000;

int LoopbackSocket() {
  const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0)
    throw std::runtime_error("no loopback socket");
  return Fd;
}

sockaddr_in AddressOf(int Fd) {
  sockaddr_in A{};
  socklen_t Len = sizeof(A);
  getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
  return A;
}

// Answers every datagram with AnswerFrame bytes until it receives a single byte.
class EchoPeer {
 public:
  EchoPeer() : fd_(LoopbackSocket()), thread_([this] { Run(); }) {}
  ~EchoPeer() {
    const uint8_t Stop = 0;
    const sockaddr_in To = AddressOf(fd_);
    const int Fd = LoopbackSocket();
    sendto(Fd, &Stop, 1, 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To));
    thread_.join();
    close(Fd);
    close(fd_);
  }
  sockaddr_in Address() const { return AddressOf(fd_); }

 private:
  void Run() {
    std::vector<uint8_t> Buffer(2048), Answer(AnswerFrame, 0x5A);
    for (;;) {
      sockaddr_in Peer{};
      socklen_t Len = sizeof(Peer);
      const ssize_t n =
          recvfrom(fd_, Buffer.data(), Buffer.size(), 0, reinterpret_cast<sockaddr*>(&Peer), &Len);
      if (n == 1) return;
      if (n > 0)
        sendto(fd_, Answer.data(), Answer.size(), 0, reinterpret_cast<sockaddr*>(&Peer), Len);
    }
  }

  int fd_;
  std::thread thread_;
};

void BM_RawUdpPingPong(benchmark::State& State) {
  EchoPeer Echo;
  const int Fd = LoopbackSocket();
  const sockaddr_in To = Echo.Address();
  std::vector<uint8_t> Request(RequestFrame, 0xA5), Buffer(2048);
  for (auto _ : State) {
    sendto(Fd, Request.data(), Request.size(), 0, reinterpret_cast<const sockaddr*>(&To),
           sizeof(To));
    if (recv(Fd, Buffer.data(), Buffer.size(), 0) != static_cast<ssize_t>(AnswerFrame))
      State.SkipWithError("echo lost");
  }
  close(Fd);
  State.counters["request_bytes"] = RequestFrame;
  State.counters["answer_bytes"] = AnswerFrame;
}

// The raw exchange received through our socket class: its listener thread takes the
// answer and signals the waiting thread, as the protocol client's wait does. The
// difference to the raw exchange is the cost of that hand-over.
void BM_SocketListenerPingPong(benchmark::State& State) {
  EchoPeer Echo;
  std::mutex Mutex;
  std::condition_variable Arrived;
  uint64_t Answers = 0;
  UdpSocket Socket;
  Socket.SetOnRead([&](const uint8_t*, size_t, const UdpPacketInfo&) {
    {
      std::lock_guard Lock(Mutex);
      ++Answers;
    }
    Arrived.notify_all();
  });
  Socket.SetBinding("127.0.0.1", 0);
  Socket.Activate();
  const uint16_t EchoPort = ntohs(Echo.Address().sin_port);
  std::vector<uint8_t> Request(RequestFrame, 0xA5);
  uint64_t Expected = 0;
  for (auto _ : State) {
    Socket.SendTo("127.0.0.1", EchoPort, Request.data(), Request.size());
    std::unique_lock Lock(Mutex);
    if (!Arrived.wait_for(Lock, std::chrono::seconds(1), [&] { return Answers > Expected; }))
      State.SkipWithError("echo lost");
    Expected = Answers;
  }
  Socket.Deactivate();
}

// A simulator with one controller on 127.0.0.1 and a client bound to lo talking to it.
struct SimAndClient {
  Simulator Sim{"127.0.0.1", 0};
  ControllerClient Comm;
  SimAndClient() {
    Sim.AddController({.NAD = SimNAD});
    Sim.Start();
    if (!Comm.Open("lo")) throw std::runtime_error("cannot bind to lo");
    Comm.SetControllerNAD(SimNAD);
    Comm.SetControllerIP("127.0.0.1");
    Comm.SetControllerPort(Sim.Port());
  }
};

void BM_ClientReadRandom200(benchmark::State& State) {
  SimAndClient Pair;
  std::vector<uint16_t> Addresses;
  for (int32_t i = 0; i < Mixed; ++i) Addresses.push_back(static_cast<uint16_t>(0x1000 + 4 * i));
  std::vector<uint8_t> Values(AnswerFrame);
  for (auto _ : State)
    if (!Pair.Comm.ReadRandom(Count1, Count2, Count4, Addresses, Values))
      State.SkipWithError("ReadRandom failed");
  State.counters["request_bytes"] = RequestFrame;
  State.counters["answer_bytes"] = AnswerFrame;
}

// The same request frame from a plain blocking socket to the simulator: what the
// simulator's own work adds to the raw exchange.
void BM_RawReadRandomToSim(benchmark::State& State) {
  Simulator Sim{"127.0.0.1", 0};
  Sim.AddController({.NAD = SimNAD});
  Sim.Start();
  std::vector<uint8_t> Frame(QLinkFrameBufSize);
  PutU16LE(Frame.data(), Count1);
  PutU16LE(Frame.data() + 2, Count2);
  PutU16LE(Frame.data() + 4, Count4);
  for (int32_t i = 0; i < Mixed; ++i)
    PutU16LE(Frame.data() + 6 + 2 * i, static_cast<uint16_t>(0x1000 + 4 * i));
  uint16_t Len = 6 + 2 * Mixed;
  BuildFrame(1, SimNAD, kReadRandom, kRequest, kCommandMessage, Frame.data(), Len, 0);
  const int Fd = LoopbackSocket();
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  To.sin_port = htons(Sim.Port());
  std::vector<uint8_t> Buffer(2048);
  for (auto _ : State) {
    sendto(Fd, Frame.data(), Len, 0, reinterpret_cast<const sockaddr*>(&To), sizeof(To));
    const ssize_t n = recv(Fd, Buffer.data(), Buffer.size(), 0);
    if (n != static_cast<ssize_t>(AnswerFrame))
      State.SkipWithError(("answer lost: " + std::to_string(n)).c_str());
  }
  close(Fd);
}

void BM_ClientReadVars10000(benchmark::State& State) {
  SimAndClient Pair;
  const VariableType Types[] = {kTypeBit, kTypeWord, kTypeInt, kTypeLong, kTypeReal};
  ControllerVariableList List;
  for (int32_t i = 0; i < ManyVars; ++i)
    List.Add(std::make_shared<ControllerVariable>("v" + std::to_string(i), 0x1000 + 4 * i, 4, 1, 0,
                                                  0, kScopeGlobal, Types[i % 5], kVisibilityUser,
                                                  kReadWrite, "", Variant()));
  for (auto _ : State)
    if (!Pair.Comm.ReadVars(&List)) State.SkipWithError("ReadVars failed");
  State.counters["frames"] = ManyVars / ControllerClient::ReadVarsBatch;
}

// Keeps the real time per iteration of every run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs)
      if (R.run_type == Run::RT_Iteration && !R.error_occurred)
        micros_[R.run_name.function_name] = R.GetAdjustedRealTime();  // in the run's unit
    ConsoleReporter::ReportRuns(Runs);
  }
  double Micros(const std::string& Name) const {
    const auto It = micros_.find(Name);
    return It == micros_.end() ? 0 : It->second;
  }

 private:
  std::map<std::string, double> micros_;
};

}  // namespace

BENCHMARK(BM_RawUdpPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocketListenerPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawReadRandomToSim)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientReadRandom200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientReadVars10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  const double Baseline = Reporter.Micros("BM_RawUdpPingPong");
  const double Handover = Reporter.Micros("BM_SocketListenerPingPong");
  const double SimRaw = Reporter.Micros("BM_RawReadRandomToSim");
  const double Client = Reporter.Micros("BM_ClientReadRandom200");
  const double PerFrame =
      Reporter.Micros("BM_ClientReadVars10000") / (ManyVars / ControllerClient::ReadVarsBatch);
  std::printf(
      "\nper exchange: raw UDP %.1f us, ReadRandom(200) %.1f us, ReadVars(10000) %.1f us "
      "per frame\n",
      Baseline, Client, PerFrame);
  if (Baseline > 0) {
    std::printf("ratio client/baseline: ReadRandom %.2f, ReadVars per frame %.2f (goal <= 2)\n",
                Client / Baseline, PerFrame / Baseline);
    std::printf(
        "of which: simulator's own work %.1f us, listener hand-over %.1f us, client's "
        "remaining work %.1f us\n",
        SimRaw - Baseline, Handover - Baseline, Client - SimRaw - (Handover - Baseline));
  }
  benchmark::Shutdown();
  return 0;
}
