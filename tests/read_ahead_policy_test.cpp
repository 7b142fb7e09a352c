// When a walk reads ahead: the walk's start rules and the warm test driven by a scripted
// clock and storage counter, alone and in real walks, where they decide what the walk
// does (start, refuse on a chain, end warm and start again, run on over a slow share).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "read_ahead_policy.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

using test::ScriptedProbes;
using test::slow_reads_to_cold;

TEST(ColdCacheDetector, CallsACacheColdWhereMoreThanTwoInNineReadsAreSlow) {
  using D = ColdCacheDetector;
  const std::int64_t slow = D::kSlowBaseNs + D::kSlowPerByteNs * 600 + 1;  // for 600 bytes
  const std::int64_t fast = 5'000;
  // A large block may take long on a warm cache too: the allowance grows with its bytes.
  const std::int64_t large_but_warm = D::kSlowBaseNs + D::kSlowPerByteNs * 60'000;
  using Reads = std::vector<std::pair<std::int64_t, std::size_t>>;  // nanoseconds, bytes
  // `times` reads, of which every `every`-th is slow.
  const auto reads = [&](unsigned times, unsigned every) {
    Reads out;
    for (unsigned i = 1; i <= times; ++i)
      out.emplace_back(every != 0 && i % every == 0 ? slow : fast, 600);
    return out;
  };
  const auto then = [](Reads first, const Reads& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  struct Case {
    const char* what;
    Reads reads;
    unsigned doublings;
    bool cold;
  };
  const Case cases[] = {
      {"warm", reads(10'000, 0), 0, false},
      {"warm, large directories", Reads(10'000, {large_but_warm, 60'000}), 0, false},
      {"cold: enough slow reads in a row", reads(slow_reads_to_cold(0), 1), 0, true},
      {"one fewer is not enough", reads(slow_reads_to_cold(0) - 1, 1), 0, false},
      {"one read in ten slow, for long", reads(100'000, 10), 0, false},
      {"one read in five slow, for long", reads(100'000, 5), 0, false},
      {"one read in four slow", reads(500, 4), 0, true},
      {"cold after a long warm stretch", then(reads(10'000, 0), reads(slow_reads_to_cold(0), 1)), 0,
       true},
      {"and stays cold", then(reads(slow_reads_to_cold(0), 1), reads(10'000, 0)), 0, true},
      {"a doubled threshold", reads(slow_reads_to_cold(1), 1), 1, true},
      {"one fewer is not enough for it", reads(slow_reads_to_cold(1) - 1, 1), 1, false},
      {"doubled twice at most", reads(slow_reads_to_cold(2), 1), 9, true},
      {"but twice", reads(slow_reads_to_cold(2) - 1, 1), 9, false},
  };
  for (const Case& c : cases) {
    D detector(c.doublings);
    bool cold = false;
    for (const auto& [ns, bytes] : c.reads) cold = detector.directory_read(ns, bytes);
    EXPECT_EQ(cold, c.cold) << c.what;
  }
}

// The reads of the last windows taken together end read-ahead only after several quiet
// windows, however much was read before them, keep it through gaps between bursts, and
// tell a steady trickle from a steady stream.
TEST(WarmByReads, EndsOnASustainedLowRateOnly) {
  using W = WarmByReads;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> windows;  // bytes read in each
    bool warm;
  };
  const auto steady = [](std::uint64_t bytes, unsigned windows) {
    return std::vector<std::uint64_t>(windows, bytes);
  };
  // However much a cold stretch read, the cache beyond it counts as warm soon after.
  const auto stretch_then_quiet = [&](unsigned quiet) {
    std::vector<std::uint64_t> windows = steady(4u << 20, 200);
    windows.insert(windows.end(), quiet, 0);
    return windows;
  };
  std::vector<std::uint64_t> bursts;  // 1 MiB, then three quiet windows, and again
  for (unsigned i = 0; i < 64; ++i) bursts.push_back(i % 4 == 0 ? 1u << 20 : 0);
  const Case cases[] = {
      {"nothing read: not before the sixth window", steady(0, 5), false},
      {"nothing read, six windows", steady(0, 6), true},
      {"bursts with quiet windows between", bursts, false},
      {"a steady stream above the bound", steady(W::kWarmBytes * 3 / 2, 200), false},
      {"a steady trickle below it", steady(W::kWarmBytes / 2, 200), true},
      {"a long cold stretch, then five quiet windows", stretch_then_quiet(5), false},
      {"a long cold stretch, then six quiet windows", stretch_then_quiet(6), true},
  };
  for (const Case& c : cases) {
    W judge;
    bool warm = false;
    for (const std::uint64_t bytes : c.windows) warm = judge.window_read(bytes);
    EXPECT_EQ(warm, c.warm) << c.what;
  }
}

// A sample of directory reads that read enough from storage calls the cache cold at its
// end, however fast the reads were; a threshold doubled per warm end, twice at most.
TEST(ColdByReads, CallsACacheColdOnceASampleReadEnough) {
  using C = ColdByReads;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> samples;  // bytes read from storage in each
    unsigned doublings;
    unsigned cold_at;  // the directory read that called it cold, or 0
  };
  const std::uint64_t enough = C::kColdBytes;
  const unsigned one = C::kSampleReads;
  const Case cases[] = {
      {"nothing read", std::vector<std::uint64_t>(100, 0), 0, 0},
      {"enough in the first sample", {enough}, 0, one},
      {"a byte short, for long", std::vector<std::uint64_t>(100, enough - 1), 0, 0},
      {"enough after quiet samples", {0, 0, enough - 1, enough}, 0, 4 * one},
      {"doubled", {enough, 2 * enough - 1, 2 * enough}, 1, 3 * one},
      {"doubled twice at most", {4 * enough - 1, 4 * enough}, 9, 2 * one},
  };
  for (const Case& c : cases) {
    std::uint64_t read = 4096;  // before the walk
    C by_reads(read, c.doublings);
    unsigned cold_at = 0;
    std::size_t next = 0;  // the sample whose bytes the next ask adds
    for (unsigned i = 1; i <= c.samples.size() * one && cold_at == 0; ++i) {
      const bool cold = by_reads.directory_read([&] { return read += c.samples.at(next++); });
      if (cold) cold_at = i;
    }
    EXPECT_EQ(cold_at, c.cold_at) << c.what;
    EXPECT_EQ(next, cold_at != 0 ? cold_at / one : c.samples.size())
        << c.what << ": asked once a sample";
  }
  // A counter that went back (another process's numbers cannot, a script's can) reads as
  // nothing read.
  C by_reads(1u << 30);
  for (unsigned i = 1; i < one; ++i) EXPECT_FALSE(by_reads.directory_read([] { return 0u; }));
  EXPECT_FALSE(by_reads.directory_read([] { return std::uint64_t{0}; }));
}

// Feeds `policy` directory reads, slow where `slow(i)` says (a small block each); the
// reads (from 1) at which it asked for a start, each start answered by `accept(start)`.
template <typename Slow, typename Accept>
std::vector<unsigned> drive(StartPolicy& policy, ScriptedProbes& script, unsigned reads, Slow slow,
                            Accept accept) {
  std::vector<unsigned> starts;
  for (unsigned i = 1; i <= reads; ++i) {
    script.step = slow(i) ? ColdCacheDetector::kSlowBaseNs * 2 : 1'000;
    const std::int64_t opened_at = policy.opening();
    if (opened_at == 0) continue;  // not timing: no start can come
    if (!policy.first_block(opened_at, 100)) continue;
    starts.push_back(i);
    if (accept(static_cast<unsigned>(starts.size()))) {
      policy.started();
    } else {
      policy.refused();
    }
  }
  return starts;
}

TEST(StartPolicy, ScriptedWalks) {
  const unsigned first = slow_reads_to_cold(0);
  const auto always = [](unsigned) { return true; };
  const auto never = [](unsigned) { return false; };
  ScriptedProbes script;
  const Probes probes = script.probes();
  {
    SCOPED_TRACE("a cold tree: a start once enough reads in a row are slow");
    StartPolicy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    EXPECT_EQ(drive(
                  policy, script, 1000, [](unsigned) { return true; }, always),
              std::vector<unsigned>{first});
    EXPECT_EQ(policy.opening(), 0);  // read-ahead runs: the walk times nothing
  }
  {
    SCOPED_TRACE("a warm tree: no start, the walk keeps timing its reads");
    StartPolicy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    EXPECT_TRUE(drive(
                    policy, script, 10'000, [](unsigned) { return false; }, always)
                    .empty());
    EXPECT_NE(policy.opening(), 0);
  }
  {
    SCOPED_TRACE("partly warm: cold directories in runs of a dozen among warm ones");
    StartPolicy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    EXPECT_TRUE(drive(
                    policy, script, 10'000, [](unsigned i) { return i % 100 < 12; }, always)
                    .empty());
    SCOPED_TRACE("...and in runs long enough");
    EXPECT_EQ(drive(
                  policy, script, 100, [](unsigned) { return true; }, always)
                  .size(),
              1u);
  }
  {
    SCOPED_TRACE("a cold tree whose reads are fast: a start once a sample read enough");
    ScriptedProbes reads_script;
    reads_script.storage = {0, ColdByReads::kColdBytes - 1, 2 * ColdByReads::kColdBytes};
    const Probes reads_probes = reads_script.probes();
    StartPolicy policy(ReadAheadMode::kWhenCold, reads_probes);
    policy.begin_walk();
    EXPECT_EQ(drive(
                  policy, reads_script, 1000, [](unsigned) { return false; }, always),
              std::vector<unsigned>{2 * ColdByReads::kSampleReads});
    EXPECT_TRUE(policy.reads_counted());
  }
  {
    SCOPED_TRACE("a chain: refused, tried again later each time, then not watched");
    StartPolicy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    const auto slow = [](unsigned) { return true; };
    const std::vector<unsigned> starts = drive(policy, script, 10'000, slow, never);
    const unsigned back_off = StartPolicy::kStartBackOff;
    EXPECT_EQ(starts, (std::vector<unsigned>{first, first + 2 * back_off, first + 6 * back_off}));
    EXPECT_EQ(starts.size(), StartPolicy::kStartTries);
    EXPECT_EQ(policy.refusals(), StartPolicy::kStartTries);
    EXPECT_EQ(policy.opening(), 0);
  }
  {
    SCOPED_TRACE("a warm end re-arms the walk with a doubled threshold, at most twice");
    StartPolicy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    const auto slow = [](unsigned) { return true; };
    for (unsigned doublings : {1u, 2u, 2u}) {
      policy.warm_end();
      EXPECT_NE(policy.opening(), 0);
      EXPECT_EQ(drive(policy, script, 1000, slow, always),
                std::vector<unsigned>{slow_reads_to_cold(doublings)});
    }
    EXPECT_EQ(policy.warm_ends(), 3u);
    EXPECT_EQ(policy.starts(), 3u);
  }
  {
    SCOPED_TRACE("never and always watch nothing");
    for (const ReadAheadMode mode : {ReadAheadMode::kNever, ReadAheadMode::kAlways}) {
      StartPolicy policy(mode, probes);
      policy.begin_walk();
      EXPECT_EQ(policy.always(), mode == ReadAheadMode::kAlways);
      EXPECT_EQ(policy.opening(), 0);
    }
  }
}

// Slow reads count as storage where the counter moved while the walk watched; a slow share
// moves it not.
TEST(StartPolicy, SlowReadsCountAsStorageOnlyWhereTheCounterMoved) {
  ScriptedProbes script;
  const Probes probes = script.probes();
  StartPolicy policy(ReadAheadMode::kWhenCold, probes);
  script.storage = {4096, 4096};  // a slow share: nothing read from storage
  policy.begin_walk();
  EXPECT_FALSE(policy.reads_counted());
  script.storage = {4096, 8192};
  script.storage_reads = 0;
  policy.begin_walk();
  EXPECT_TRUE(policy.reads_counted());
}

TEST(WarmTest, ScriptedAnswers) {
  constexpr unsigned kWindow = WarmTest::kWindowAnswers;
  constexpr std::int64_t kFast = 1'000, kSlow = ColdCacheDetector::kSlowBaseNs + 1;
  ScriptedProbes script;
  const Probes probes = script.probes();
  // The answer (from 1) at which the test first says warm, within `answers`; 0 for never.
  const auto first_warm = [&](bool until_warm, bool reads_counted, unsigned answers, auto waited,
                              std::vector<std::uint64_t> storage) {
    script.storage = std::move(storage);
    script.storage_reads = 0;
    WarmTest test;
    test.begin(probes, until_warm, reads_counted);
    for (unsigned i = 1; i <= answers; ++i) {
      if (test.answered(waited(i))) return i;
    }
    return 0u;
  };
  const auto fast = [&](unsigned) { return kFast; };
  const auto slow = [&](unsigned) { return kSlow; };
  const std::uint64_t quiet = WarmByReads::kWarmBytes - 1, busy = WarmByReads::kWarmBytes;
  // Storage read at each window's end, cumulative, from the start's reading.
  const auto windows = [](std::uint64_t per_window, unsigned count) {
    std::vector<std::uint64_t> out{0};
    for (unsigned w = 1; w <= count; ++w) out.push_back(w * per_window);
    return out;
  };
  // Counted reads: warm once the last windows together read little, however fast the
  // answers came; never while each window reads a block for every fourth answer.
  EXPECT_EQ(first_warm(true, true, 100 * kWindow, slow, windows(quiet, 100)),
            WarmByReads::kWindows * kWindow);
  EXPECT_EQ(first_warm(true, true, 100 * kWindow, fast, windows(busy, 100)), 0u);
  // A slow share: by the answers' times, a window at a time.
  EXPECT_EQ(first_warm(true, false, 100 * kWindow, fast, {}), kWindow);
  EXPECT_EQ(first_warm(true, false, 100 * kWindow, slow, {}), 0u);
  const auto few_slow = [&](unsigned i) {
    return i % kWindow < WarmTest::kMostSlow - 1 ? kSlow : kFast;
  };
  const auto enough_slow = [&](unsigned i) {
    return i % kWindow < WarmTest::kMostSlow ? kSlow : kFast;
  };
  EXPECT_EQ(first_warm(true, false, 100 * kWindow, few_slow, {}), kWindow);
  EXPECT_EQ(first_warm(true, false, 100 * kWindow, enough_slow, {}), 0u);
  // Read-ahead that runs to the end never tells warm.
  EXPECT_EQ(first_warm(false, false, 100 * kWindow, fast, {}), 0u);
}

// Real walks whose policy goes by a scripted clock and storage counter: what read-ahead
// then did, and that the output is the walk's own.
class PolicyInAWalk : public testing::Test {
 protected:
  void SetUp() override {
    StatRing ring;
    if (!ring.open()) GTEST_SKIP() << "io_uring is refused here: no read-ahead";
  }

  // Directories t/dNNN/s, `count` of them, each holding one image.
  void make_wide_tree(int count) {
    test::make_tree(dir_.path(), {"t/"});
    for (int i = 0; i < count; ++i) {
      const std::string d = "t/d" + std::to_string(i);
      test::make_tree(dir_.path(), {d + "/", d + "/s/", d + "/s/a.jpg"});
    }
  }

  // Walks `target` with read-ahead by the policy, and checks the output against the walk
  // that never reads ahead.
  ReadAheadActivity walk(const std::string& target, ScriptedProbes& script) {
    const ExtensionSet extensions(kDefaultExtensions);
    ResultList plain, read_ahead;
    Collector(plain, extensions,
              CollectOptions{.need_mtime = false, .read_ahead = ReadAheadMode::kNever})
        .register_target(target);
    Collector collector(read_ahead, extensions,
                        CollectOptions{.need_mtime = false, .probes = script.probes()});
    collector.register_target(target);
    EXPECT_EQ(test::timed_paths(read_ahead), test::timed_paths(plain));
    EXPECT_GT(plain.size(), 0u);
    return collector.last_walk();
  }

  test::TempDir dir_;
};

TEST_F(PolicyInAWalk, ColdTreeStartsAndRunsToTheEnd) {
  make_wide_tree(300);
  ScriptedProbes script;  // every read slow, and storage read all along
  for (std::uint64_t i = 0; i < 100'000; ++i) script.storage.push_back(i * (1u << 20));
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.warm_ends, 0u);
  EXPECT_GT(a.listed, 250u);  // nearly every directory with a subdirectory
}

// Reads that all look fast (storage that answers fast, or inodes read many at a time) but
// a storage counter that moves: a start by what the walk read, and no warm end.
TEST_F(PolicyInAWalk, ColdTreeOfFastReadsStartsByWhatItReads) {
  make_wide_tree(300);
  ScriptedProbes script;
  script.step = 1'000;
  for (std::uint64_t i = 0; i < 100'000; ++i) script.storage.push_back(i * (1u << 20));
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.warm_ends, 0u);
  EXPECT_GT(a.listed, 250u);
}

TEST_F(PolicyInAWalk, WarmTreeNeverStarts) {
  make_wide_tree(300);
  ScriptedProbes script;
  script.step = 1'000;
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts + a.refusals, 0u);
  EXPECT_EQ(a.listed, 0u);
}

TEST_F(PolicyInAWalk, ChainIsRefusedThenLeftAlone) {
  test::make_chain(dir_.path(), 300, [](int level) {
    return level % 50 == 0 ? std::string("x.jpg") : std::string();
  });
  ScriptedProbes script;
  const ReadAheadActivity a = walk(dir_ / "d", script);
  EXPECT_EQ(a.starts, 0u);
  EXPECT_EQ(a.refusals, StartPolicy::kStartTries);
}

// Storage read while the walk watched, then nothing more: read-ahead ends after its
// windows and the walk, still slow, starts it again later; the second start finds no
// storage read since, so it goes by the answers' times, all slow, and runs on.
TEST_F(PolicyInAWalk, WarmEndReArmsTheWalk) {
  make_wide_tree(1500);
  ScriptedProbes script;
  script.storage = {1u << 20, 2u << 20};
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.warm_ends, 1u);
  EXPECT_EQ(a.starts, 2u);
}

// Slowness that is not storage (a slow share): read-ahead goes by its answers' times, all
// slow here, and never ends warm.
TEST_F(PolicyInAWalk, SlowShareRunsOn) {
  make_wide_tree(1500);
  ScriptedProbes script;  // the counter never moves
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.warm_ends, 0u);
  EXPECT_GT(a.listed, 1400u);
}

}  // namespace
}  // namespace snapwalk
