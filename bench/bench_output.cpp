// One data row per cycle: formatting 1,000 tags and appending the row to the
// data file, as the logging cycle does. Baseline in the same run: appending a
// row of the same length that needs no formatting, so a slow disk shows as such.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "output/datafile/DataRow.h"
#include "output/datafile/OutputFiles.h"

namespace {

constexpr int kTags = 1000;

// 1,000 tags of ten controllers, a mix of whole numbers and widened singles,
// some array elements, a few unread.
struct Cycle {
  Cycle() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> real(-1000.0, 1000.0);
    auto columns = std::make_shared<RowColumns>();
    row.time = InstantFromLocalDateTime(EncodeDateTime(2024, 1, 15, 12, 0, 10), 3600);
    for (int i = 0; i < kTags; ++i) {
      const bool array = i % 5 == 0;
      columns->push_back(
          MakeRowColumn(1000 + i % 10, "value_" + std::to_string(i), array ? 3 : -1));
      RowCell cell;
      if (i % 50 != 49) {
        const bool is_real = i % 2 == 0;
        auto var = std::make_shared<ControllerVariable>(
            "value", 0, 4, 1, 0, 0, kScopeGlobal, is_real ? kTypeReal : kTypeLong, kVisibilityUser,
            kReadWrite, "", Variant(0.0));
        var->SetValue(is_real ? Variant(real(rng)) : Variant(static_cast<int32_t>(i * 37)));
        cell = {CellState::kValue, var->Value()};
      } else {
        cell.state = CellState::kUnread;
      }
      row.cells.push_back(cell);
    }
    row.columns = columns;
  }
  Row row;
};

class OutputDir {
 public:
  OutputDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vnl-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~OutputDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void RowBenchmark(benchmark::State& state, DataRowLayout layout, const char* file_name,
                  bool append) {
  static const Cycle kCycle;
  const OutputDir dir;
  const std::string file = dir.File(file_name);
  const FormatSettings settings;
  std::string row;
  for (auto _ : state) {
    FormatDataRow(row, kCycle.row, layout, settings);
    // The default limit of 4 MiB: the file is rotated every ~150 rows, as in use.
    if (append) AppendToFile(file, row, 4);
    benchmark::DoNotOptimize(row.data());
  }
  state.counters["row_bytes"] = static_cast<double>(row.size());
}

void BM_CsvTableRow1000(benchmark::State& state) {
  RowBenchmark(state, {true, 1}, "bench.csv", true);
}
void BM_TxtRow1000(benchmark::State& state) {
  RowBenchmark(state, {false, 0}, "bench.txt", true);
}
void BM_CsvTableRow1000FormatOnly(benchmark::State& state) {
  RowBenchmark(state, {true, 1}, "unused.csv", false);
}

void BM_AppendPreparedRow(benchmark::State& state) {
  static const Cycle kCycle;
  const OutputDir dir;
  std::string row;
  FormatDataRow(row, kCycle.row, {true, 1}, FormatSettings{});
  const std::string file = dir.File("baseline.csv");
  for (auto _ : state) AppendToFile(file, row, 4);
  state.counters["row_bytes"] = static_cast<double>(row.size());
}

}  // namespace

BENCHMARK(BM_CsvTableRow1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TxtRow1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CsvTableRow1000FormatOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendPreparedRow)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
