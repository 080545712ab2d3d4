// Allocation text parser: lines per second over a generated 100,000-line text,
// and the memory a loaded list costs per variable.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "model/ControllerVariable.h"
#include "model/TextLines.h"

// Every allocation of the program goes through here, so the live heap can be
// measured in the sizes malloc really hands out.
namespace {
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_allocations{0};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes += static_cast<int64_t>(malloc_usable_size(p));
  ++g_allocations;
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

constexpr int kLines = 100000;

std::string MakeAlcText(int lines) {
  static const char* const kTypes[] = {"bit", "word", "int", "long", "real", "timer", "counter"};
  static const int kSizes[] = {1, 2, 2, 4, 4, 4, 4};
  std::string text = ";CPU Vemta-2 generated program\r\n";
  text += ";Addr Flags Count Offset Size Scope Type Name Description\r\n";
  char line[160];
  unsigned addr = 0x1000;
  for (int i = 0; i < lines - 2; ++i) {
    const int t = i % 7;
    const int count = (i % 10 == 9) ? 8 : 1;
    const char* scope = (i % 23 == 0) ? "local" : "global";
    const char* type = (i % 31 == 0) ? "const" : kTypes[t];
    if (i % 3 == 0) {
      std::snprintf(line, sizeof line, "%08X %X %d 0 %d %s %s %s_%d Value %d of the plant\r\n",
                    addr, i & 3, count, kSizes[t], scope, type, kTypes[t], i, i);
    } else {
      std::snprintf(line, sizeof line, "%08X %X %d 0 %d %s %s v%d\r\n", addr, i & 3, count,
                    kSizes[t], scope, type, i);
    }
    text += line;
    addr += static_cast<unsigned>(count * kSizes[t]);
  }
  return text;
}

const std::string& AlcText() {
  static const std::string kText = MakeAlcText(kLines);
  return kText;
}

void BM_LoadFromBytes(benchmark::State& state) {
  const std::string& text = AlcText();
  int64_t vars = 0;
  for (auto _ : state) {
    ControllerVariableList list;
    list.LoadFromBytes(text, 1000);
    vars = list.Count();
    benchmark::DoNotOptimize(list.GetItem(0));
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["vars"] = static_cast<double>(vars);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadFromBytes)->Unit(benchmark::kMillisecond);

// The same through the line-list entry point with lines held as strings.
void BM_LoadFromStrLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (auto l : SplitTextLines(AlcText())) lines.emplace_back(l);
  for (auto _ : state) {
    ControllerVariableList list;
    list.LoadFromStr(lines, 1000, false);
    benchmark::DoNotOptimize(list.GetItem(0));
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadFromStrLines)->Unit(benchmark::kMillisecond);

// Memory held by a loaded list, per variable: what the heap hands out for it
// (usable sizes of all its blocks) and, from mallinfo2, including malloc's own
// chunk overhead.
void BM_MemoryPerVariable(benchmark::State& state) {
  const std::string& text = AlcText();
  double usable_per_var = 0, heap_per_var = 0, allocs_per_var = 0;
  for (auto _ : state) {
    const int64_t live_before = g_live_bytes.load();
    const int64_t allocs_before = g_allocations.load();
    const size_t heap_before = mallinfo2().uordblks;
    auto* list = new ControllerVariableList;
    list->LoadFromBytes(text, 1000);
    const double n = list->Count();
    usable_per_var = static_cast<double>(g_live_bytes.load() - live_before) / n;
    heap_per_var = static_cast<double>(mallinfo2().uordblks - heap_before) / n;
    allocs_per_var = static_cast<double>(g_allocations.load() - allocs_before) / n;
    delete list;
  }
  state.counters["bytes/var"] = usable_per_var;
  state.counters["heap bytes/var"] = heap_per_var;
  state.counters["allocs/var"] = allocs_per_var;
}
BENCHMARK(BM_MemoryPerVariable)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
