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

#include "protocol/ControllerCommands.h"
#include "protocol/LittleEndian.h"
#include "protocol/QLinkClient.h"
#include "vemtasim/lib/Simulator.h"

namespace {

// 40 bit, 80 word/int and 80 long/real variables: 406 request data bytes, 520 answer bytes.
constexpr int32_t kCount1 = 40, kCount2 = 80, kCount4 = 80;
constexpr int32_t kMixed = kCount1 + kCount2 + kCount4;
constexpr size_t kRequestFrame = 19 + 6 + 2 * kMixed;
constexpr size_t kAnswerFrame = 16 + kCount1 + 2 * kCount2 + 4 * kCount4;
constexpr int32_t kManyVars = 10000;
constexpr int32_t kSimNad = 1000;

int LoopbackSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("no loopback socket");
  return fd;
}

sockaddr_in AddressOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Answers every datagram with AnswerFrame bytes until it receives a single byte.
class EchoPeer {
 public:
  EchoPeer() : fd_(LoopbackSocket()), thread_([this] { Run(); }) {}
  ~EchoPeer() {
    const uint8_t stop = 0;
    const sockaddr_in to = AddressOf(fd_);
    const int fd = LoopbackSocket();
    sendto(fd, &stop, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    thread_.join();
    close(fd);
    close(fd_);
  }
  sockaddr_in Address() const { return AddressOf(fd_); }

 private:
  void Run() {
    std::vector<uint8_t> buffer(2048), answer(kAnswerFrame, 0x5A);
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      const ssize_t n =
          recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n == 1) return;
      if (n > 0)
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  int fd_;
  std::thread thread_;
};

void BM_RawUdpPingPong(benchmark::State& state) {
  EchoPeer echo;
  const int fd = LoopbackSocket();
  const sockaddr_in to = echo.Address();
  std::vector<uint8_t> request(kRequestFrame, 0xA5), buffer(2048);
  for (auto _ : state) {
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    if (recv(fd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(kAnswerFrame))
      state.SkipWithError("echo lost");
  }
  close(fd);
  state.counters["request_bytes"] = kRequestFrame;
  state.counters["answer_bytes"] = kAnswerFrame;
}

// The raw exchange received through our socket class: its listener thread takes the
// answer and signals the waiting thread, as the protocol client's wait does. The
// difference to the raw exchange is the cost of that hand-over.
void BM_SocketListenerPingPong(benchmark::State& state) {
  EchoPeer echo;
  std::mutex mutex;
  std::condition_variable arrived;
  uint64_t answers = 0;
  UdpSocket socket;
  socket.SetOnRead([&](const uint8_t*, size_t, const UdpPacketInfo&) {
    {
      std::lock_guard lock(mutex);
      ++answers;
    }
    arrived.notify_all();
  });
  socket.SetBinding("127.0.0.1", 0);
  socket.Activate();
  const uint16_t echo_port = ntohs(echo.Address().sin_port);
  std::vector<uint8_t> request(kRequestFrame, 0xA5);
  uint64_t expected = 0;
  for (auto _ : state) {
    socket.SendTo("127.0.0.1", echo_port, request.data(), request.size());
    std::unique_lock lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(1), [&] { return answers > expected; }))
      state.SkipWithError("echo lost");
    expected = answers;
  }
  socket.Deactivate();
}

// A simulator with one controller on 127.0.0.1 and a client bound to lo talking to it.
struct SimAndClient {
  Simulator sim{"127.0.0.1", 0};
  QLinkClient client;
  ControllerCommands commands{client};
  SimAndClient() {
    sim.AddController({.nad = kSimNad});
    sim.Start();
    if (!client.Open("lo")) throw std::runtime_error("cannot bind to lo");
    client.SetControllerNad(kSimNad);
    client.SetControllerIp("127.0.0.1");
    client.SetControllerPort(sim.Port());
  }
};

void BM_ClientReadRandom200(benchmark::State& state) {
  SimAndClient pair;
  std::vector<uint16_t> addresses;
  for (int32_t i = 0; i < kMixed; ++i) addresses.push_back(static_cast<uint16_t>(0x1000 + 4 * i));
  std::vector<uint8_t> values(kAnswerFrame);
  for (auto _ : state)
    if (!pair.commands.ReadRandom(kCount1, kCount2, kCount4, addresses, values))
      state.SkipWithError("ReadRandom failed");
  state.counters["request_bytes"] = kRequestFrame;
  state.counters["answer_bytes"] = kAnswerFrame;
}

// The same request frame from a plain blocking socket to the simulator: what the
// simulator's own work adds to the raw exchange.
void BM_RawReadRandomToSim(benchmark::State& state) {
  Simulator sim{"127.0.0.1", 0};
  sim.AddController({.nad = kSimNad});
  sim.Start();
  std::vector<uint8_t> frame(kQLinkFrameBufSize);
  PutU16LE(frame.data(), kCount1);
  PutU16LE(frame.data() + 2, kCount2);
  PutU16LE(frame.data() + 4, kCount4);
  for (int32_t i = 0; i < kMixed; ++i)
    PutU16LE(frame.data() + 6 + 2 * i, static_cast<uint16_t>(0x1000 + 4 * i));
  uint16_t len = 6 + 2 * kMixed;
  BuildFrame(1, kSimNad, kReadRandom, kRequest, kCommandMessage, frame.data(), len, 0);
  const int fd = LoopbackSocket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sim.Port());
  std::vector<uint8_t> buffer(2048);
  for (auto _ : state) {
    sendto(fd, frame.data(), len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n != static_cast<ssize_t>(kAnswerFrame))
      state.SkipWithError(("answer lost: " + std::to_string(n)).c_str());
  }
  close(fd);
}

void BM_ClientReadVars10000(benchmark::State& state) {
  SimAndClient pair;
  const VariableType types[] = {kTypeBit, kTypeWord, kTypeInt, kTypeLong, kTypeReal};
  ControllerVariableList list;
  for (int32_t i = 0; i < kManyVars; ++i)
    list.Add(std::make_shared<ControllerVariable>("v" + std::to_string(i), 0x1000 + 4 * i, 4, 1, 0,
                                                  0, kScopeGlobal, types[i % 5], kVisibilityUser,
                                                  kReadWrite, "", Variant()));
  for (auto _ : state)
    if (!pair.commands.ReadVars(&list)) state.SkipWithError("ReadVars failed");
  state.counters["frames"] = kManyVars / ControllerCommands::kReadVarsBatch;
}

// Keeps the real time per iteration of every run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        micros_[r.run_name.function_name] = r.GetAdjustedRealTime();  // in the run's unit
    ConsoleReporter::ReportRuns(runs);
  }
  double Micros(const std::string& name) const {
    const auto it = micros_.find(name);
    return it == micros_.end() ? 0 : it->second;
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
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double baseline = reporter.Micros("BM_RawUdpPingPong");
  const double handover = reporter.Micros("BM_SocketListenerPingPong");
  const double sim_raw = reporter.Micros("BM_RawReadRandomToSim");
  const double client = reporter.Micros("BM_ClientReadRandom200");
  const double per_frame =
      reporter.Micros("BM_ClientReadVars10000") / (kManyVars / ControllerCommands::kReadVarsBatch);
  std::printf(
      "\nper exchange: raw UDP %.1f us, ReadRandom(200) %.1f us, ReadVars(10000) %.1f us "
      "per frame\n",
      baseline, client, per_frame);
  if (baseline > 0) {
    std::printf("ratio client/baseline: ReadRandom %.2f, ReadVars per frame %.2f (goal <= 2)\n",
                client / baseline, per_frame / baseline);
    std::printf(
        "of which: simulator's own work %.1f us, listener hand-over %.1f us, client's "
        "remaining work %.1f us\n",
        sim_raw - baseline, handover - baseline, client - sim_raw - (handover - baseline));
  }
  benchmark::Shutdown();
  return 0;
}
