// The web API's heavy answers: /api/values for 10,000 tags and /metrics for 200
// controllers, each built from a snapshot and also fetched over HTTP on loopback
// (a kept-alive connection, as a page or a monitoring system polls). The goal is
// at most 10 ms per answer. The logger's own cost per row, feeding the model, is
// measured beside them, with the cost of taking a snapshot under the lock.
// Last, the time to answer a normal request while slow clients hold connections.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/HttpAbuse.h"
#include "web/ApiJson.h"
#include "web/Metrics.h"
#include "web/StatusModel.h"
#include "web/WebServer.h"

namespace {

constexpr int kTags = 10'000;
constexpr int kControllers = 200;
// 2026-12-14 12:00:00 in central Europe.
constexpr Instant kNoon{1797246000000, 3600};

std::shared_ptr<const RowColumns> ManyColumns() {
  auto columns = std::make_shared<RowColumns>();
  for (int i = 0; i < kTags; ++i) {
    RowColumn c;
    c.nad = 1000 + i % kControllers;
    c.name = "value_" + std::to_string(i);
    c.label = "c" + std::to_string(c.nad) + "." + c.name;
    columns->push_back(c);
  }
  return columns;
}

// Half whole numbers, half widened singles, one in fifty unread.
Row ManyCells(const std::shared_ptr<const RowColumns>& columns, Instant time) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  Row row;
  row.time = time;
  row.columns = columns;
  for (int i = 0; i < kTags; ++i) {
    if (i % 50 == 49) {
      row.cells.push_back({CellState::kUnread, Variant()});
    } else if (i % 2 == 0) {
      row.cells.push_back(
          {CellState::kValue, Variant(static_cast<double>(static_cast<float>(real(rng))))});
    } else {
      row.cells.push_back({CellState::kValue, Variant(static_cast<int32_t>(i * 37))});
    }
  }
  return row;
}

struct Plant {
  Plant() {
    const auto columns = ManyColumns();
    model.Open(columns);
    model.Write(ManyCells(columns, kNoon));
    LoggerStatus status;
    status.version = "1.2.4";
    status.running = true;
    status.last_row_time = kNoon;
    for (int i = 0; i < kControllers; ++i) {
      ControllerStatus c;
      c.nad = 1000 + i;
      c.state = i % 10 == 9 ? ControllerState::kDown : ControllerState::kRunning;
      c.last_error = i % 10 == 9 ? "PLC not found" : "";
      c.last_good_answer =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(kNoon.unix_ms));
      c.round_trip_us = 800 + i;
      c.reads = 100'000 + i;
      c.read_errors = i;
      c.exchanges = 300'000 + i;
      c.skipped_jobs = i % 3;
      status.controllers.push_back(c);
    }
    model.SetStatus(status);
  }
  StatusModel model;
};

Plant& ThePlant() {
  static Plant plant;
  return plant;
}

void BM_ValuesJson10000Tags(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ValuesJson(ThePlant().model.Snapshot()));
}
BENCHMARK(BM_ValuesJson10000Tags)->Unit(benchmark::kMillisecond);

void BM_MetricsText200Controllers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MetricsText(ThePlant().model.Snapshot()));
}
BENCHMARK(BM_MetricsText200Controllers)->Unit(benchmark::kMillisecond);

void HttpGet(benchmark::State& state, const char* target) {
  WebServer server(ThePlant().model, {});
  std::string error;
  if (!server.Start({"127.0.0.1", 0, true}, "", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  httplib::Client client("127.0.0.1", server.Port());
  client.set_keep_alive(true);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto res = client.Get(target);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = res->body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_HttpApiValues10000Tags(benchmark::State& state) {
  HttpGet(state, "/api/values");
}
BENCHMARK(BM_HttpApiValues10000Tags)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpMetrics200Controllers(benchmark::State& state) {
  HttpGet(state, "/metrics");
}
BENCHMARK(BM_HttpMetrics200Controllers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The logger thread's share: one row of 10,000 tags into the model (values and
// history ring), and a snapshot as a web thread takes it.
void BM_ModelWriteRow10000Tags(benchmark::State& state) {
  StatusModel model;
  const auto columns = ManyColumns();
  model.Open(columns);
  Row row = ManyCells(columns, kNoon);
  for (auto _ : state) {
    row.time.unix_ms += 1000;
    model.Write(row);
  }
}
BENCHMARK(BM_ModelWriteRow10000Tags)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ThePlant().model.Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// A normal request on a connection of its own (/api/status, as a monitoring
// system asks) while slow clients each send a header line a second and never end
// their request: arguments are their number and the number of their source
// addresses (127.0.0.2 on). A request not answered within 3 s counts as 3 s and
// in `unanswered`.
void BM_HttpAnswerBesideSlowClients(benchmark::State& state) {
  const int slow_count = static_cast<int>(state.range(0));
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(2 * slow_count + 200)) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  WebServer server(ThePlant().model, {});
  std::string error;
  if (!server.Start({"127.0.0.1", 0, true}, "", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  http_test::SlowClients slow(server.Port(), slow_count, static_cast<int>(state.range(1)), 2);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int tick = 1; !stop; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (tick % 10 == 0) slow.Trickle(false);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int unanswered = 0;
  for (auto _ : state) {
    http_test::RawClient client(server.Port());
    client.Send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (http_test::StatusOf(client.Receive(3000)) != 200) ++unanswered;
  }
  stop = true;
  trickle.join();
  state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_HttpAnswerBesideSlowClients)
    ->Args({0, 1})
    ->Args({128, 1})
    ->Args({128, 16})
    ->Args({1000, 125})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
