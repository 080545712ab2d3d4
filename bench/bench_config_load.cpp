// Loading the configuration: one section with many tag keys, from a file on
// disk through the INI reader into groups, slots and connections, as a start or
// a reload does. The curve over the key counts shows whether the load grows in
// proportion to the file. Baseline in the same run: reading the file's bytes and
// splitting them into lines, which any reader has to do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include "frontend/headless/HeadlessView.h"
#include "logger/Logger.h"
#include "loop/EventLoop.h"
#include "model/TextLines.h"
#include "output/datafile/DataFileOutput.h"
#include "output/mqtt/MqttOutput.h"
#include "polling/ControllerPool.h"
#include "tests/common/NullPool.h"

namespace {

// A configuration file with Keys tag keys in [1s], removed at the end.
class ConfigFile {
 public:
  explicit ConfigFile(int64_t keys) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    path_ = dir_ + "/VemtaNiloLogger.ini";
    std::ofstream out(path_, std::ios::binary);
    out << "[General]\r\nAutorun=0\r\n[1s]\r\n";
    for (int64_t k = 1; k <= keys; ++k) {
      out << "Var" << k << "=c1000.value_" << k << "\r\n";
    }
  }
  ~ConfigFile() { std::filesystem::remove_all(dir_); }
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_LoadConfiguration(benchmark::State& state) {
  const ConfigFile file(state.range(0));
  NullStream null_out;
  HeadlessView view(null_out);
  EventLoop loop;
  Logger logger(file.Path(), std::make_unique<NullPool>(), view, loop, FormatSettings{});
  // The outputs that read their settings at every load, as in the program.
  logger.Outputs().Add(
      std::make_unique<MqttOutput>(logger.Log(), logger.OutputBaseName(), logger.IniFile()));
  logger.Outputs().Add(
      std::make_unique<DataFileOutput>(logger.Log(), logger.OutputBaseName(), FormatSettings{}));
  for (auto _ : state) {
    logger.ReloadConfiguration();
    benchmark::DoNotOptimize(logger.VariableCount());
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
  state.counters["ns_per_key"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadAndSplitBaseline(benchmark::State& state) {
  const ConfigFile file(state.range(0));
  for (auto _ : state) {
    std::ifstream in(file.Path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(SplitTextLines(bytes).size());
  }
  state.counters["keys"] = static_cast<double>(state.range(0));
}

// 1k to 200k keys; the large sizes run once or twice, enough for a curve.
#define VNL_KEY_COUNTS ->Arg(1000)->Arg(10000)->Arg(25000)->Arg(50000)->Arg(100000)->Arg(200000)
BENCHMARK(BM_ReadAndSplitBaseline) VNL_KEY_COUNTS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadConfiguration) VNL_KEY_COUNTS->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
