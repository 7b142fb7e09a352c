// The modification-time order.
#include <gtest/gtest.h>

#include "order.hpp"

namespace snapwalk {
namespace {

// Appends each path with its status to a ResultList in the order given, sorts the list in place
// and copies the paths out, so tests compare plain string vectors. The append order is the
// discovery order that equal keys must keep. The results are owned strings, because the list dies
// on return.
std::vector<std::string> sorted(const std::vector<std::pair<std::string, FileStatus>>& items) {
  ResultList list;
  for (const auto& [path, t] : items) list.append(path, t);
  sort_by_mtime(list);
  std::vector<std::string> out;
  for (const ImageEntry& e : list.entries()) out.emplace_back(list.path(e));
  return out;
}

TEST(SortByMtime, OldestFirstStableWithEpochForInvalidTimes) {
  EXPECT_TRUE(sorted({}).empty());
  EXPECT_EQ(sorted({{"only", {5, 0}}}), std::vector<std::string>{"only"});
  // Seconds are compared before nanoseconds: 9 s with 999'999'999 ns still precedes both 10 s
  // entries, which only their 1 and 2 ns tell apart.
  EXPECT_EQ(sorted({{"late", {10, 2}}, {"early", {10, 1}}, {"first", {9, 999'999'999}}}),
            (std::vector<std::string>{"first", "early", "late"}));
  // Before the epoch: -2 s + 0.9 s comes before -1 s + 0.1 s, and both before the epoch.
  EXPECT_EQ(sorted({{"epoch", {0, 0}}, {"b", {-1, 100'000'000}}, {"a", {-2, 900'000'000}}}),
            (std::vector<std::string>{"a", "b", "epoch"}));
  // Equal keys keep discovery order; an invalid nanosecond count sorts as the epoch.
  EXPECT_EQ(sorted({{"x1", {7, 7}},
                    {"bad", {-5, 1'000'000'000}},
                    {"x2", {7, 7}},
                    {"zero", {0, 0}},
                    {"neg", {-1, 0}}}),
            (std::vector<std::string>{"neg", "bad", "zero", "x1", "x2"}));
}

TEST(SortByMtime, StableOnManyTies) {
  std::vector<std::pair<std::string, FileStatus>> items;
  std::vector<std::string> expected_even;
  std::vector<std::string> expected_odd;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = std::to_string(i);
    // 5000 items share just two keys, 1 s for even numbers and 0 s for odd. A stable sort must
    // therefore give 1, 3 ... 4999, then 0, 2 ... 4998.
    items.push_back({name, FileStatus{i % 2 == 0 ? 1 : 0, 0}});
    (i % 2 == 0 ? expected_even : expected_odd).push_back(name);
  }
  std::vector<std::string> expected = expected_odd;
  expected.insert(expected.end(), expected_even.begin(), expected_even.end());
  EXPECT_EQ(sorted(items), expected);
}

// Ties keep the order of the list however it came to be: entries cut off and appended
// again, removed, and their times set after they were appended, as the walk's queries do.
TEST(SortByMtime, TiesKeepTheListsOrderAfterItWasEdited) {
  ResultList list;
  for (int i = 0; i < 3000; ++i) list.append("a" + std::to_string(i), FileStatus::pending());
  list.truncate(1000);
  for (int i = 0; i < 2000; ++i) list.append("b" + std::to_string(i), FileStatus::pending());
  std::vector<std::size_t> odd;
  for (std::size_t i = 1; i < list.size(); i += 2) odd.push_back(i);
  list.erase_sorted(odd);
  std::vector<std::string> expected[2];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int second = i % 3 == 0 ? 1 : 0;  // two times, interleaved
    list.set_status(i, FileStatus{second, 0});
    expected[second].push_back(list.path(list.entries()[i]));
  }
  expected[0].insert(expected[0].end(), expected[1].begin(), expected[1].end());
  sort_by_mtime(list);
  std::vector<std::string> out;
  for (const ImageEntry& e : list.entries()) out.push_back(list.path(e));
  EXPECT_EQ(out, expected[0]);
}

}  // namespace
}  // namespace snapwalk
