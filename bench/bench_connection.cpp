// One steady-state update of a connection serving 10,000 tags on a controller with 20,000
// variables, split into its parts (binding, exchanges, copying), against the raw loopback
// ping-pong of datagrams the size of its read frames, measured in the same run.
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

#include "polling/ControllerConnection.h"
#include "vemtasim/lib/Simulator.h"

namespace {

constexpr int32_t kNad = 1000;
constexpr int kVariableCount = 20000;
constexpr int kTagCount = 10000;
constexpr int kReadFrames = kTagCount / ControllerCommands::kReadVarsBatch;
// A read frame of 200 variables: 406 bytes of request data, 800 bytes of answer data.
constexpr size_t kRequestFrameSize = 406 + 19;
constexpr size_t kAnswerFrameSize = 800 + 14;

// Variables of every transferable type, packed from 0x0100 on.
std::string BenchAlcText() {
  struct Kind {
    const char* type;
    int size;
  };
  const Kind kinds[] = {{"bit", 1}, {"word", 2}, {"int", 2}, {"long", 4}, {"real", 4}};
  std::string text = ";CPU Vemta-2 bench\r\n;Addr Flags Count Offset Size Scope Type Name\r\n";
  unsigned address = 0x0100;
  char line[96];
  for (int i = 0; i < kVariableCount; ++i) {
    const Kind& k = kinds[i % 5];
    std::snprintf(line, sizeof line, "%04X 2 1 0 %d global %s v%d\r\n", address, k.size, k.type, i);
    text += line;
    address += static_cast<unsigned>(k.size);
  }
  if (address > 0x10000) throw std::logic_error("variables beyond data memory");
  return text;
}

// Two sockets on 127.0.0.1; the echo side answers every datagram with AnswerFrameSize bytes.
class PingPong {
 public:
  PingPong() {
    sockaddr_in unused{};
    client_ = Bound(unused);
    echo_ = Bound(echo_addr_);
    echo_thread_ = std::thread([this] {
      std::vector<uint8_t> in(2048), out(kAnswerFrameSize, 0x5A);
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      while (!stop_) {
        const ssize_t n =
            recvfrom(echo_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 1) continue;  // the one-byte datagram only wakes the thread to stop
        sendto(echo_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    });
  }
  ~PingPong() {
    stop_ = true;
    const uint8_t wake = 0;
    sendto(client_, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&echo_addr_), sizeof echo_addr_);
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
  static int Bound(sockaddr_in& a) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("loopback socket");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return fd;
  }

  int client_ = -1, echo_ = -1;
  sockaddr_in echo_addr_{};
  std::atomic<bool> stop_{false};
  std::thread echo_thread_;
  std::vector<uint8_t> request_ = std::vector<uint8_t>(kRequestFrameSize, 0xA5);
  std::vector<uint8_t> answer_ = std::vector<uint8_t>(2048);
};

// The controller, its connection in kStateRun, and the group.
struct World {
  World() {
    sim.AddController({.nad = kNad, .alc_text = BenchAlcText()});
    sim.Start();
    conn.SetTickSource([] { return 1000u; });  // no program re-check during the runs
    conn.SetEthAdapterID("lo");
    if (conn.EthAdapterID() != "lo") throw std::runtime_error("no loopback adapter");
    conn.SetPort(sim.Port());
    conn.Client().SetWaitTime(5000);
    for (int i = 0; i < kTagCount; ++i) {
      const std::string name = "v" + std::to_string(2 * i);
      group.Add(std::make_shared<Tag>("c1000." + name, name, kNad, -1, ""));
    }
    conn.Update(group);
    const bool all_bound =
        std::all_of(group.begin(), group.end(), [](const TagPtr& t) { return t && t->Variable(); });
    if (conn.ProgramState() != kStateRun || !all_bound)
      throw std::runtime_error("connection did not reach psRun: " + conn.FailureText());
  }

  Simulator sim{"127.0.0.1", 0};
  ControllerConnection conn{kNad};
  TagGroup group;
};

World* world = nullptr;

// Median seconds of one call of Step over Runs runs of Repeat calls each.
template <typename F>
double Median(int runs, int repeat, F step) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) step();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeat);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void RawLoopbackPingPong(benchmark::State& state) {
  PingPong p;
  for (auto _ : state) p.RoundTrip();
}

void Binding(benchmark::State& state) {
  for (auto _ : state) world->conn.AssignVariablesToTags(world->group);
}

void Exchanges(benchmark::State& state) {
  world->conn.AssignVariablesToTags(world->group);
  for (auto _ : state) {
    if (!world->conn.ReadVars()) state.SkipWithError("read failed");
  }
}

void Copying(benchmark::State& state) {
  world->conn.AssignVariablesToTags(world->group);
  for (auto _ : state) world->conn.CopyValuesToTags(world->group);
}

void Whole(benchmark::State& state) {
  for (auto _ : state) world->conn.Update(world->group);
  if (world->conn.ProgramState() != kStateRun) state.SkipWithError("left psRun");
}

// The same parts measured once more side by side, with the goals.
void Summary() {
  ControllerConnection& c = world->conn;
  double ping_pong;
  {
    PingPong p;
    ping_pong = Median(9, 1000, [&] { p.RoundTrip(); });
  }
  const double bind = Median(9, 5, [&] { c.AssignVariablesToTags(world->group); });
  const double read = Median(9, 5, [&] { c.ReadVars(); });
  const double copy = Median(9, 5, [&] { c.CopyValuesToTags(world->group); });
  const double update = Median(9, 5, [&] { c.Update(world->group); });
  const double goal = 2 * kReadFrames * ping_pong;
  std::printf("\nsteady-state connection update, %d tags of %d variables, medians:\n", kTagCount,
              kVariableCount);
  std::printf("  raw loopback ping-pong (%zu-byte request, %zu-byte answer): %8.1f us\n",
              kRequestFrameSize, kAnswerFrameSize, ping_pong * 1e6);
  std::printf("  binding                                 %8.3f ms\n", bind * 1e3);
  std::printf("  exchanges (%d read frames)              %8.3f ms  (%.2f x ping-pong per frame)\n",
              kReadFrames, read * 1e3, read / kReadFrames / ping_pong);
  std::printf("  copying                                 %8.3f ms\n", copy * 1e3);
  std::printf("  binding + copying                       %8.3f ms  (goal 5 ms)\n",
              (bind + copy) * 1e3);
  std::printf(
      "  whole update                            %8.3f ms  (goal 2 x 50 x ping-pong = "
      "%.3f ms; ratio %.2f)\n",
      update * 1e3, goal * 1e3, update / goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  benchmark::RegisterBenchmark("RawLoopbackPingPong", RawLoopbackPingPong)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Update10000of20000/binding", Binding)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Update10000of20000/exchanges", Exchanges)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Update10000of20000/copying", Copying)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Update10000of20000/whole", Whole)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  Summary();
  benchmark::Shutdown();
  return 0;
}
