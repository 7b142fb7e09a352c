// Micro-benchmarks of the hot loops: text conversion, quoting, emission and the sort.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "emit.hpp"
#include "entries.hpp"
#include "order.hpp"
#include "text.hpp"

namespace {

using namespace snapwalk;

// The fixed seed gives each run the same paths. Awkward ones keep the space in "event N", and
// every sixteenth also ends in a byte that is not valid UTF-8: 256 of 4,096. The others have no
// space or other character that needs quoting.
std::vector<std::string> sample_paths(std::size_t n, bool awkward) {
  std::mt19937_64 rng(42);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) {
    std::string p = "Photos/20" + std::to_string(10 + rng() % 15) + "/0" +
                    std::to_string(1 + rng() % 9) + "/event " + std::to_string(rng() % 9) +
                    "/IMG_" + std::to_string(rng() % 10000) + ".jpg";
    if (!awkward) {
      for (char& c : p) {
        if (c == ' ') c = '_';
      }
    } else if (i % 16 == 0) {
      p += "\xFF";
    }
    paths.push_back(std::move(p));
  }
  return paths;
}

void BM_LossyTextValid(benchmark::State& state) {
  const auto paths = sample_paths(4096, false);
  std::string scratch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      // Keeps the compiler from dropping a call whose result is otherwise unused.
      benchmark::DoNotOptimize(lossy_text(p, scratch));
      bytes += p.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LossyTextValid);

// Times conversion and quoting together, as one feeds the other. The two scratch strings stay
// apart because the converted text may lie in `a` while the quoted text is built in `b`.
void BM_ShellQuoteAwkward(benchmark::State& state) {
  const auto paths = sample_paths(4096, true);
  std::string a;
  std::string b;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      benchmark::DoNotOptimize(shell_quote(lossy_text(p, a), b));
      bytes += p.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ShellQuoteAwkward);

// Accepts everything at once without error, so the emission benchmark measures no system calls.
class NullSink : public OutputSink {
 public:
  WriteAttempt write_some(const char*, std::size_t size) override { return {size, 0}; }
};

// The argument chooses both the kind of paths and the third parameter of `emit_entries`, so 0 and
// 1 are two matched cases.
void BM_EmitEntries(benchmark::State& state) {
  const auto paths = sample_paths(100'000, state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The list is moved away by each round and has to be built again, outside the measured time.
    state.PauseTiming();
    ResultList list;
    for (const std::string& p : paths) list.append(p, FileStatus{});
    state.ResumeTiming();
    NullSink sink;
    benchmark::DoNotOptimize(emit_entries(std::move(list), false, state.range(0) != 0, sink));
    // Counts path bytes plus one per entry; added quotes do not raise the reported rate.
    for (const std::string& p : paths) bytes += p.size() + 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EmitEntries)->Arg(0)->Arg(1);

// The times are drawn once and copied into a new list each round, since sorting a list left in
// order by the round before would measure something else.
void BM_SortMillion(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<FileStatus> times;
  for (int i = 0; i < 1'000'000; ++i) {
    times.push_back(FileStatus{static_cast<std::int64_t>(rng() % 600'000'000),
                               static_cast<std::uint32_t>(rng() % 1'000'000'000)});
  }
  for (auto _ : state) {
    state.PauseTiming();
    ResultList list;
    for (const FileStatus& t : times) list.append("p", t);
    state.ResumeTiming();
    sort_by_mtime(list);
    benchmark::DoNotOptimize(list.entries().data());
  }
}
BENCHMARK(BM_SortMillion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
