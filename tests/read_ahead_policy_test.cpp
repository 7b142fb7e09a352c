// When a walk reads ahead: the walk's start rules driven by a scripted storage counter,
// alone and in real walks, where they decide what the walk does (start, refuse on a chain,
// end warm and start again).
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cgroup_limits.hpp"
#include "cli.hpp"
#include "collect.hpp"
#include "read_ahead_policy.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

using test::ScriptedProbes;
using Policy = StartPolicy;
constexpr unsigned kSample = Policy::kSampleReads;

// The directory opens at which the policy started read-ahead and ended it, over `opens`
// opens, read-ahead `running` at first or not; a start is taken where `accept` says so,
// else refused. While it runs, read-ahead brings in one directory for each the walk opens,
// but none at the opens of `idle` (its window full while the walk catches up).
struct Steps {
  std::vector<unsigned> starts;
  std::vector<unsigned> ends;
};
struct Opens {
  unsigned from = 0;  // the first
  unsigned to = 0;    // past the last
};
Steps drive(Policy& policy, unsigned opens, bool accept = true, bool running = false,
            Opens idle = {}) {
  Steps steps;
  std::uint64_t brought_in = 0;
  for (unsigned i = 1; i <= opens; ++i) {
    if (running && (i < idle.from || i >= idle.to)) ++brought_in;
    switch (policy.directory_opened(running, brought_in)) {
      case Policy::Step::kNone:
        break;
      case Policy::Step::kStart:
        steps.starts.push_back(i);
        if (accept) {
          policy.started();
          running = true;
        } else {
          policy.refused();
        }
        break;
      case Policy::Step::kEnd:
        steps.ends.push_back(i);
        running = false;
        break;
    }
  }
  return steps;
}

// Each case scripts what every sample of kSampleReads opens reads from storage, the first
// reading being the walk's start.
TEST(StartPolicy, ScriptedWalks) {
  using V = std::vector<unsigned>;
  constexpr std::uint64_t kCold = Policy::kColdBytes;
  constexpr std::uint64_t kWarm = kSample * Policy::kWarmBytesPerDirectory;
  constexpr unsigned kWindow = Policy::kWarmSamples;
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint64_t>> samples;  // how many, bytes each
    bool accept;
    V starts;
    V ends;
    Opens idle = {};
  };
  const Case cases[] = {
      {"cold all along: a start at the first sample, no end",
       {{1, 0}, {100, 2 * kCold}},
       true,
       V{kSample},
       V{}},
      {"just below cold: no start", {{1, 0}, {100, kCold - 1}}, true, V{}, V{}},
      {"partly warm after a pause, 4 KiB a directory: no start",
       {{1, 0}, {100, kSample * 4096}},
       true,
       V{},
       V{}},
      {"cold for 10 samples, then warm: an end once a window of samples read little",
       {{1, 0}, {10, kCold}, {100, kWarm - 1}},
       true,
       V{kSample},
       V{(10 + kWindow) * kSample}},
      {"warm at the rate that ends it, not below: no end",
       {{1, 0}, {10, kCold}, {100, kWarm}},
       true,
       V{kSample},
       V{}},
      {"little read while read-ahead brings nothing in: no end (it tells nothing)",
       {{1, 0}, {10, kCold}, {100, 0}},
       true,
       V{kSample},
       V{},
       {kSample + 1, UINT_MAX}},
      {"...and once it brings directories in again, an end after a window of such samples",
       {{1, 0}, {1, kCold}, {100, 0}},
       true,
       V{kSample},
       V{(40 + kWindow - 1) * kSample},
       {kSample + 1, 40 * kSample}},
      {"cold again after a warm end: a start only at twice the bytes",
       {{1, 0}, {1, kCold}, {kWindow, 0}, {5, 2 * kCold - 1}, {1, 2 * kCold}, {100, 4 * kCold}},
       true,
       V{kSample, (1 + kWindow + 5 + 1) * kSample},
       V{(1 + kWindow) * kSample}},
      {"refused each time: tried at the next cold samples, then not again",
       {{1, 0}, {100, kCold}},
       false,
       V{kSample, 2 * kSample, 3 * kSample},
       V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProbes script;
    for (const auto& [count, bytes] : c.samples) script.add(count, bytes);
    const Probes probes = script.probes();
    Policy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    const Steps steps = drive(policy, 80 * kSample, c.accept, false, c.idle);
    EXPECT_EQ(steps.starts, c.starts);
    EXPECT_EQ(steps.ends, c.ends);
    EXPECT_EQ(policy.refusals(), c.accept ? 0u : c.starts.size());
  }
  // The cold sample that starts read-ahead at kSlowDirectoryNs a directory tells slow
  // storage; one a nanosecond a directory faster does not.
  for (const std::uint64_t ns : {Policy::kSlowDirectoryNs, Policy::kSlowDirectoryNs - 1}) {
    ScriptedProbes script;
    script.add(1, 0);
    script.add(100, 2 * kCold);
    script.ns_per_reading = kSample * ns;
    const Probes probes = script.probes();
    Policy policy(ReadAheadMode::kWhenCold, probes);
    policy.begin_walk();
    EXPECT_EQ(drive(policy, 4 * kSample).starts, V{kSample});
    EXPECT_EQ(policy.slow_storage(), ns == Policy::kSlowDirectoryNs) << ns;
  }
  // Never: nothing to decide. Always: started by the walk at its first directory, then
  // ended where the cache shows warm, and started again where it shows cold, as any start.
  {
    ScriptedProbes script;
    script.add(100, 2 * kCold);
    const Probes probes = script.probes();
    Policy policy(ReadAheadMode::kNever, probes);
    policy.begin_walk();
    EXPECT_FALSE(policy.always());
    const Steps steps = drive(policy, 10 * kSample);
    EXPECT_TRUE(steps.starts.empty() && steps.ends.empty());
  }
  {
    ScriptedProbes script;
    script.add(1, 0);
    script.add(kWindow, kWarm - 1);
    script.add(100, 2 * kCold);
    const Probes probes = script.probes();
    Policy policy(ReadAheadMode::kAlways, probes);
    policy.begin_walk();
    EXPECT_TRUE(policy.always());
    policy.started();
    const Steps steps = drive(policy, (kWindow + 10) * kSample, true, true);
    EXPECT_EQ(steps.ends, V{kWindow * kSample});
    EXPECT_EQ(steps.starts, V{(kWindow + 1) * kSample});
  }
}

// Real walks whose policy goes by a scripted storage counter: what read-ahead then did,
// and that the output is the walk's own.
class PolicyInAWalk : public testing::Test {
 protected:
  void SetUp() override {
    StatRing ring;
    SNAPWALK_SKIP_WITHOUT_RING(ring.open());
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
  ScriptedProbes script;
  script.add(1000, 2 * StartPolicy::kColdBytes);
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.warm_ends, 0u);
  EXPECT_GT(a.listed, 250u);  // nearly every directory with a subdirectory
}

// Where the cold start took kSlowDirectoryNs a directory, the ring read-ahead sets up has
// no poll thread; where it was faster, one where CPUs are to spare.
TEST_F(PolicyInAWalk, SlowStorageSetsTheRingUpWithoutAPollThread) {
  make_wide_tree(300);
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "slow" : "fast");
    ScriptedProbes script;
    script.add(1000, 2 * StartPolicy::kColdBytes);
    script.ns_per_reading =
        StartPolicy::kSampleReads * StartPolicy::kSlowDirectoryNs / (slow ? 1 : 4);
    const ReadAheadActivity a = walk(dir_ / "t", script);
    EXPECT_EQ(a.starts, 1u);
    EXPECT_EQ(a.poll_thread, !slow && StatRing::poll_thread_pays(cgroup_cpu_limit()));
  }
}

TEST_F(PolicyInAWalk, WarmTreeNeverStarts) {
  make_wide_tree(300);
  ScriptedProbes script;
  const ReadAheadActivity a = walk(dir_ / "t", script);
  EXPECT_EQ(a.starts + a.refusals, 0u);
  EXPECT_EQ(a.listed, 0u);
}

TEST_F(PolicyInAWalk, ChainIsRefusedThenLeftAlone) {
  test::make_chain(dir_.path(), 300, [](int level) {
    return level % 50 == 0 ? std::string("x.jpg") : std::string();
  });
  ScriptedProbes script;
  script.add(1000, 2 * StartPolicy::kColdBytes);
  const ReadAheadActivity a = walk(dir_ / "d", script);
  EXPECT_EQ(a.starts, 0u);
  EXPECT_EQ(a.refusals, StartPolicy::kStartTries);
}

// Cold for a few samples, warm for a window of them, then cold again at twice the bytes:
// read-ahead ends warm and starts again. The counter is read only at samples in which
// read-ahead brought directories in: where it brought the whole tree in within fewer
// (seen on a machine whose every CPU was busy), nothing is left for the policy to judge.
TEST_F(PolicyInAWalk, WarmEndReArmsTheWalk) {
  make_wide_tree(1500);
  ScriptedProbes script;
  script.add(1, 0);
  script.add(3, StartPolicy::kColdBytes);
  script.add(StartPolicy::kWarmSamples, 0);
  script.add(1000, 2 * StartPolicy::kColdBytes);
  const ReadAheadActivity a = walk(dir_ / "t", script);
  if (a.warm_ends == 0 && script.storage_reads < 1 + 3 + StartPolicy::kWarmSamples) {
    GTEST_SKIP() << "read-ahead brought the tree in within " << script.storage_reads
                 << " samples: no window of them to end by";
  }
  EXPECT_EQ(a.warm_ends, 1u);
  EXPECT_EQ(a.starts, 2u);
}

}  // namespace
}  // namespace snapwalk
