// The logging cycle with its pollers against one simulator hosting N controllers, each
// with 20 tags in [1s] and answering 2 ms late: the time from a cycle's dispatch to its
// row written. Controllers served side by side cost about as much as the slowest one;
// served one after the other they would cost N times one.
//
//   BM_Cycle/N            N healthy controllers
//   BM_CycleOneSilent/N   the same with one more controller that never answers
//   BM_Turnaround         one controller, 2,000 tags (ten ReadRandom per cycle): from an
//                         answer's arrival at the socket to the poller's next request
//   BM_CycleStatusPage/N/P  N controllers; P 0: no status page, 1: the page served and fed,
//                         no client, 2: a client asks for /api/status ten times a second
//
// Counters: threads and resident kB of the process after the warm-up.
//
// The simulator listens on 127.0.0.1 at a system-chosen port; the controllers are bound to
// the loopback adapter, so nothing leaves this host.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/headless/HeadlessView.h"
#include "logger/Logger.h"
#include "logger/MainView.h"
#include "loop/EventLoop.h"
#include "model/Time.h"
#include "output/datafile/DataFileOutput.h"
#include "polling/PollerPool.h"
#include "tests/common/NullPool.h"
#include "vemtasim/lib/Simulator.h"
#include "web/WebStatus.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string AlcText(int variables) {
  std::string text = ";CPU Vemta-2 bench\r\n;Addr Flags Count Offset Size Scope Type Name\r\n";
  char line[80];
  for (int i = 0; i < variables; ++i) {
    std::snprintf(line, sizeof line, "%04X 2 1 0 2 global int v%d\r\n", 0x100 + 2 * i, i);
    text += line;
  }
  return text;
}

int64_t ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

// A logger in a temporary folder reading `controllers` controllers of `tags` tags each
// from the simulator; `silent` more controllers never answer.
class Rig {
 public:
  Rig(int controllers, int tags, int silent, int delay_ms) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const std::string alc = AlcText(tags);
    std::string ini = "[General]\r\nAdapter=lo\r\n[1s]\r\n";
    int n = 0;
    for (int c = 0; c < controllers + silent; ++c) {
      const int32_t nad = 1000 + c;
      SimController& sim = sim_.AddController({.nad = nad, .alc_text = alc});
      if (c >= controllers) {
        sim.SetFaults({.silent = true});
      } else if (delay_ms > 0) {
        sim.SetFaults({.delay_ms = delay_ms});
      }
      for (int t = 0; t < tags; ++t) {
        ini += "Var" + std::to_string(++n) + "=c" + std::to_string(nad) + ".v" + std::to_string(t) +
               "\r\n";
      }
    }
    sim_.Start();
    std::ofstream(dir_ + "/bench.ini", std::ios::binary) << ini;
    auto pool = std::make_unique<PollerPool>(dir_);
    pool->SetPollerSetup([this](ControllerPoller& p) {
      p.Connection().SetPort(sim_.Port());
      if (observer_) p.SetTurnaroundObserver(observer_);
    });
    pool_ = pool.get();
    logger_ = std::make_unique<Logger>(dir_ + "/bench.ini", std::move(pool), view_, loop_,
                                       FormatSettings{}, [this] { return now_; });
    logger_->SetStartOnLoad(true);
    logger_->Outputs().Add(std::make_unique<DataFileOutput>(
        logger_->Log(), logger_->OutputBaseName(), FormatSettings{}));
    healthy_ = controllers;
  }
  ~Rig() {
    logger_.reset();
    sim_.Stop();
    std::filesystem::remove_all(dir_);
  }

  void Observe(std::function<void(std::chrono::nanoseconds)> observer) { observer_ = observer; }
  // Before Load: the status page on a free port of 127.0.0.1.
  void ServePage() {
    std::ofstream(dir_ + "/bench.ini", std::ios::binary | std::ios::app)
        << "[Web]\r\nListen=127.0.0.1:0\r\n";
    logger_->Outputs().Add(
        std::make_unique<WebStatus>(logger_->Pool(), FormatSettings{}, logger_->Log()));
  }
  // After Load: the page's port, 0 without one.
  int PagePort() const {
    const std::string url = logger_->Status().status_page_url;
    const size_t colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  }
  void Load() { logger_->Initialize(); }

  // One cycle: its time from dispatch to the row written.
  std::chrono::nanoseconds Cycle() {
    now_.unix_ms += 1000;
    const auto start = Clock::now();
    // The read tick at once: the loop's clock skips the wait for it.
    skipped_ += Logger::kReadInterval;
    loop_.Dispatch();
    while (logger_->CycleRunning()) loop_.RunOnce();
    return Clock::now() - start;
  }
  // Cycles until every healthy controller answers its job.
  bool WarmUp() {
    // The first probes and connections take their time; the cycles meanwhile are quick.
    for (int i = 0; i < 300; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Cycle();
      const Row row = logger_->LastRow();
      const size_t healthy_cells = row.cells.size() * static_cast<size_t>(healthy_) /
                                   std::max<size_t>(1, pool_->Status().size());
      bool all = !row.cells.empty();
      for (size_t c = 0; c < healthy_cells && all; ++c)
        all = row.cells[c].state == CellState::kValue;
      if (all) return true;
    }
    return false;
  }

 private:
  Simulator sim_{"127.0.0.1", 0};
  std::string dir_;
  NullStream null_out_;
  HeadlessView view_{null_out_};
  int64_t skipped_ = 0;
  EventLoop loop_{[this] { return MonotonicMilliseconds() + skipped_; }};
  PollerPool* pool_ = nullptr;
  std::unique_ptr<Logger> logger_;
  Instant now_ = InstantFromLocalDateTime(EncodeDateTime(2024, 1, 15, 10, 0, 0, 500), 3600);
  int healthy_ = 0;
  std::function<void(std::chrono::nanoseconds)> observer_;
};

void RunCycles(benchmark::State& state, int silent) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n, 20, silent, 2);
  rig.Load();
  if (!rig.WarmUp()) {
    state.SkipWithError("the controllers did not all answer");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(std::chrono::duration<double>(rig.Cycle()).count());
    state.SetIterationTime(times.back());
  }
  // The median: a busy machine's stray delays do not move it.
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2] * 1000;
  state.counters["threads"] = static_cast<double>(ProcStatus("Threads:"));
  state.counters["rss_kB"] = static_cast<double>(ProcStatus("VmRSS:"));
}

void BM_Cycle(benchmark::State& state) {
  RunCycles(state, 0);
}
void BM_CycleOneSilent(benchmark::State& state) {
  RunCycles(state, 1);
}

void BM_Turnaround(benchmark::State& state) {
  // Filled on the poller's thread; read after the cycle's row, which the poller's
  // result hands over.
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  Rig rig(1, 2000, 0, 0);
  rig.Observe([&samples](std::chrono::nanoseconds d) {
    if (samples.size() < samples.capacity()) samples.push_back(d.count());
  });
  rig.Load();
  if (!rig.WarmUp()) {
    state.SkipWithError("the controller did not answer");
    return;
  }
  samples.clear();
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(rig.Cycle()).count());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["turnaround_median_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["turnaround_p90_us"] = samples[samples.size() * 9 / 10] / 1000.0;
    state.counters["turnarounds"] = static_cast<double>(samples.size());
  }
}

// The cycle's time with the status page off, on, and on with a client polling it.
void BM_CycleStatusPage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t page = state.range(1);
  Rig rig(n, 20, 0, 2);
  if (page > 0) rig.ServePage();
  rig.Load();
  if (!rig.WarmUp()) {
    state.SkipWithError("the controllers did not all answer");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answers{0};
  std::thread client;
  if (page == 2) {
    const int port = rig.PagePort();
    if (port == 0) {
      state.SkipWithError("no status page");
      return;
    }
    client = std::thread([&stop, &answers, port] {
      httplib::Client c("127.0.0.1", port);
      auto next = Clock::now();
      while (!stop) {
        if (const auto res = c.Get("/api/status"); res && res->status == 200) ++answers;
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::vector<double> times;
  for (auto _ : state) {
    times.push_back(std::chrono::duration<double>(rig.Cycle()).count());
    state.SetIterationTime(times.back());
  }
  stop = true;
  if (client.joinable()) client.join();
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2] * 1000;
  state.counters["status_answers"] = static_cast<double>(answers);
}

}  // namespace

BENCHMARK(BM_CycleStatusPage)
    ->ArgsProduct({{10, 200}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);
BENCHMARK(BM_Cycle)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
BENCHMARK(BM_CycleOneSilent)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
BENCHMARK(BM_Turnaround)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
