// The memory and CPU limits of the process's control groups, from /proc/self/cgroup and
// the groups' files (here a fake tree of them), and what the memory limit leaves
// read-ahead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "cgroup_limits.hpp"
#include "read_ahead.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

TEST(MemoryLimit, WhereTheProcessLiesInItsGroups) {
  struct Case {
    const char* text;
    const char* unified;
    const char* memory;
    const char* cpu;
  };
  const Case cases[] = {
      {"0::/user.slice/session-2.scope\n", "/user.slice/session-2.scope", "", ""},
      {"12:pids:/\n4:memory:/box/job\n1:cpu,cpuacct:/box\n0::/\n", "", "/box/job", "/box"},
      {"3:cpu,memory,blkio:/a b\n", "", "/a b", "/a b"},  // several controllers in one
      {"0::/\n", "", "", ""},
      {"garbage\n\n5:memoryless:/x\n2:cpuacct:/y\n", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const CgroupPaths paths = parse_cgroup_paths(c.text);
    EXPECT_EQ(paths.unified, c.unified) << c.text;
    EXPECT_EQ(paths.memory, c.memory) << c.text;
    EXPECT_EQ(paths.cpu, c.cpu) << c.text;
  }
}

// A process's /proc/self/cgroup text, the files of its groups (below cg/), and the limit
// they set.
template <class Limit>
struct GroupCase {
  const char* what;
  std::string proc;
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<Limit> limit;
};

// Writes each case's text and files in a fake tree of groups (the folders `folders` below
// cg/, and those of every hierarchy the cases use), checks what `read` (the cgroup text's
// path, the tree's root) makes of them and removes the files again; then, that no cgroup
// text to read is no limit.
template <class Limit, class Read>
void check_groups(const std::vector<std::string>& folders,
                  const std::vector<GroupCase<Limit>>& cases, Read read) {
  test::TempDir dir;
  const std::string root = dir / "cg";
  std::vector<std::string> tree = {"cg/", "cg/job/", "cg/job/step/", "cg/unified/",
                                   "cg/unified/u/"};
  for (const std::string& folder : folders) tree.push_back("cg/" + folder + "/");
  test::make_tree(dir.path(), tree);
  const std::string self = dir / "cgroup";
  for (const GroupCase<Limit>& c : cases) {
    test::write_file(self, c.proc);
    for (const auto& [path, text] : c.files) test::write_file(root + "/" + path, text);
    EXPECT_EQ(read(self.c_str(), root), c.limit) << c.what;
    for (const auto& [path, text] : c.files) unlink((root + "/" + path).c_str());
  }
  EXPECT_EQ(read((dir / "none").c_str(), root), std::nullopt);
}

TEST(MemoryLimit, ReadFromTheGroupAndItsParents) {
  const std::vector<GroupCase<std::uint64_t>> cases = {
      {"v2, the lowest on the way up",
       "0::/job/step\n",
       {{"job/step/memory.max", "max\n"}, {"job/memory.max", "33554432\n"}},
       33554432},
      {"v2, no limit anywhere", "0::/job/step\n", {{"job/step/memory.max", "max\n"}}, {}},
      {"v2 on a hybrid system", "0::/u\n", {{"unified/u/memory.max", "16777216\n"}}, 16777216},
      {"v1, the hierarchical limit",
       "4:memory:/box\n0::/\n",
       {{"memory/box/memory.stat", "cache 0\nhierarchical_memory_limit 50331648\nswap 0\n"}},
       50331648},
      {"v1 without a limit",
       "4:memory:/box\n",
       {{"memory/box/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
       {}},
      {"nothing to read", "4:memory:/gone\n0::/gone\n", {}, {}},
  };
  check_groups({"memory", "memory/box"}, cases, [](const char* self, const std::string& root) {
    return cgroup_memory_limit(self, root);
  });
}

// A CPU quota: v2's cpu.max or v1's cfs quota over its period, the lowest on the way up.
TEST(CpuLimit, ReadFromTheGroupAndItsParents) {
  const std::vector<GroupCase<double>> cases = {
      {"v2, the lowest on the way up",
       "0::/job/step\n",
       {{"job/step/cpu.max", "max 100000\n"}, {"job/cpu.max", "150000 100000\n"}},
       1.5},
      {"v2 without a quota", "0::/job/step\n", {{"job/step/cpu.max", "max 100000\n"}}, {}},
      {"v2 on a hybrid system", "0::/u\n", {{"unified/u/cpu.max", "200000 50000\n"}}, 4.0},
      {"v1, the lowest on the way up",
       "2:cpu,cpuacct:/box/inner\n0::/\n",
       {{"cpu/box/inner/cpu.cfs_quota_us", "-1\n"},
        {"cpu/box/inner/cpu.cfs_period_us", "100000\n"},
        {"cpu/box/cpu.cfs_quota_us", "300000\n"},
        {"cpu/box/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1 without a quota",
       "2:cpu:/box\n",
       {{"cpu/box/cpu.cfs_quota_us", "-1\n"}, {"cpu/box/cpu.cfs_period_us", "100000\n"}},
       {}},
      {"nothing to read", "2:cpu:/gone\n0::/gone\n", {}, {}},
  };
  check_groups(
      {"cpu", "cpu/box", "cpu/box/inner"}, cases,
      [](const char* self, const std::string& root) { return cgroup_cpu_limit(self, root); });
}

TEST(MemoryLimit, ReadAheadTakesASixteenthAtMostAndShrinksItsWindow) {
  constexpr std::size_t kBudget = 4u << 20;
  EXPECT_EQ(budget_under(kBudget, std::nullopt), kBudget);
  EXPECT_EQ(budget_under(kBudget, 16u << 20), 1u << 20);  // the 16 MB group: 1 MiB
  EXPECT_EQ(budget_under(kBudget, 48u << 20), 3u << 20);
  EXPECT_EQ(budget_under(kBudget, std::uint64_t{1} << 40), kBudget);
  // The window and the look-ups in flight shrink with the budget, to a sixteenth at most.
  EXPECT_EQ(share_of(ReadAhead::kWindow, kBudget, kBudget), ReadAhead::kWindow);
  EXPECT_EQ(share_of(ReadAhead::kWindow, 2 * kBudget, kBudget), ReadAhead::kWindow);
  EXPECT_EQ(share_of(ReadAhead::kWindow, kBudget / 4, kBudget), ReadAhead::kWindow / 4);
  EXPECT_EQ(share_of(ReadAhead::kInFlight, kBudget / 2, kBudget), ReadAhead::kInFlight / 2);
  EXPECT_EQ(share_of(ReadAhead::kWindow, kBudget / 100, kBudget), ReadAhead::kWindow / 16);
  // Too little for read-ahead's buffers (a sixteenth of 1 MiB is less than its listing
  // buffer alone): it does not start.
  StatRing ring;
  ReadAhead read_ahead(ring, budget_under(kBudget, 1u << 20));
  test::TempDir dir;
  const int walk[] = {open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  EXPECT_FALSE(read_ahead.start(walk, "", false, false));
  close(walk[0]);
}

}  // namespace
}  // namespace snapwalk
