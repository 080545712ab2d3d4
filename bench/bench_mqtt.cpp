// The MQTT output: appending one 1,000-tag row to the spool (what the cycle
// pays per row), with the bare JSON formatting as the baseline in the same run;
// and the replay of a 100,000-row backlog of 20 tags to a local mosquitto
// started on a free port of 127.0.0.1.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/RowJson.h"
#include "output/mqtt/RowSpool.h"
#include "tests/common/MqttTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The benchmarks measure the spool and the publisher, not what they have to say.
class NullLog : public ProgramLog {
 public:
  void Write(const std::string&, Severity) override {}
} null_log;

std::string TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "vnl-bench-mqtt-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A row of n tags of ten controllers, reals and whole numbers, a few unread.
Row MakeRow(int n) {
  auto columns = std::make_shared<RowColumns>();
  Row row;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  for (int i = 0; i < n; ++i) {
    const std::string name = "value_" + std::to_string(i);
    const int nad = 1000 + i % 10;
    columns->push_back({nad, name, -1, "c" + std::to_string(nad) + "." + name});
    if (i % 50 == 49) {
      row.cells.push_back({CellState::kUnread, Variant()});
    } else if (i % 2 == 0) {
      row.cells.push_back(
          {CellState::kValue, Variant(static_cast<double>(static_cast<float>(real(rng))))});
    } else {
      row.cells.push_back({CellState::kValue, Variant(static_cast<int32_t>(i * 37))});
    }
  }
  row.columns = columns;
  row.time = {1765710000000, 3600};  // 2025-12-14 12:00:00 in central Europe
  return row;
}

void BM_RowJson1000Tags(benchmark::State& state) {
  const Row row = MakeRow(1000);
  std::string json;
  uint64_t seq = 0;
  for (auto _ : state) {
    json.clear();
    AppendRowJson(json, row, ++seq);
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_RowJson1000Tags);

// The spool's own part: one record of a prepared 1,000-tag message.
void BM_SpoolAppendPrepared1000Tags(benchmark::State& state) {
  const std::string folder = TempFolder();
  std::string json;
  AppendRowJson(json, MakeRow(1000), 1);
  {
    RowSpool spool(folder + "/x.spool", 256LL << 20, null_log);
    for (auto _ : state) benchmark::DoNotOptimize(spool.Append(json));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_SpoolAppendPrepared1000Tags);

// What Write costs the cycle: the JSON and the append to the spool file.
void BM_SpoolAppend1000Tags(benchmark::State& state) {
  const std::string folder = TempFolder();
  const Row row = MakeRow(1000);
  {
    RowSpool spool(folder + "/x.spool", 256LL << 20, null_log);
    std::string json;
    for (auto _ : state) {
      json.clear();
      AppendRowJson(json, row, spool.NextSeq());
      benchmark::DoNotOptimize(spool.Append(json));
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_SpoolAppend1000Tags);

// Replays a spool of 100,000 rows of 20 tags with QoS 1: rows per second until
// the broker has acknowledged the last one.
void BM_Replay100kRows20Tags(benchmark::State& state) {
  if (system("command -v mosquitto >/dev/null 2>&1") != 0) {
    state.SkipWithError("mosquitto is not installed");
    return;
  }
  constexpr int kRows = 100000;
  const std::string folder = TempFolder();
  mqtt_test::Broker broker(folder);
  try {
    broker.Start();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const int port = broker.Port();
  const Row row = MakeRow(20);
  MqttSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.client_id = "vnl-bench";
  settings.topic = "bench";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string spool = folder + "/r" + std::to_string(++round) + ".spool";
    {
      RowSpool s(spool, 256LL << 20, null_log);
      std::string json;
      for (int i = 0; i < kRows; ++i) {
        json.clear();
        AppendRowJson(json, row, s.NextSeq());
        s.Append(json);
      }
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    MqttPublisher pub(settings, spool, null_log);
    while (pub.Counters().rows_sent < kRows) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["rows_per_s"] = kRows / seconds;
  }
  broker.Stop();
  fs::remove_all(folder);
}
BENCHMARK(BM_Replay100kRows20Tags)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
