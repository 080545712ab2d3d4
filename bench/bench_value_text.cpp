// The value text is written for every value of every data row. Baseline in the
// same run: snprintf with "%.15G", which gives nearly the same text.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "model/ValueText.h"

namespace {

std::vector<double> Values() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-8, 12);
  std::vector<double> v;
  for (int i = 0; i < 4096; ++i) {
    switch (i % 4) {
      case 0:  // whole numbers, as most controller values are
        v.push_back(static_cast<double>(static_cast<int>(mantissa(rng) * 100000)));
        break;
      case 1:  // single-precision values widened
        v.push_back(static_cast<double>(static_cast<float>(mantissa(rng) * 1000)));
        break;
      default:
        v.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
        break;
    }
  }
  return v;
}

void BM_AppendValueText(benchmark::State& state) {
  const auto values = Values();
  const FormatSettings fs;
  std::string row;
  for (auto _ : state) {
    for (double d : values) {
      row.clear();
      AppendValueText(row, d, fs);
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_AppendValueText);

void BM_Baseline_snprintf_15G(benchmark::State& state) {
  const auto values = Values();
  char buf[40];
  for (auto _ : state) {
    for (double d : values) {
      benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.15G", d));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_Baseline_snprintf_15G);

}  // namespace

BENCHMARK_MAIN();
