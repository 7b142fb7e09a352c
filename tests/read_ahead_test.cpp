// Read-ahead: the cold-cache detector from a table, and what the read-ahead lists on real
// trees (it needs io_uring, and skips where that is refused).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "read_ahead.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

TEST(ColdCacheDetector, CallsACacheColdOnlyOnAWindowWithEnoughSlowReads) {
  using D = ColdCacheDetector;
  const std::int64_t slow = D::kSlowBaseNs + D::kSlowPerByteNs * 600 + 1;  // for 600 bytes
  // A large block may take long on a warm cache too: the allowance grows with its bytes.
  const std::int64_t large_but_warm = D::kSlowBaseNs + D::kSlowPerByteNs * 60'000;
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::size_t>> reads;  // nanoseconds, bytes
    bool cold;
  };
  const auto repeat = [](std::int64_t ns, std::size_t bytes, unsigned times) {
    return std::vector<std::pair<std::int64_t, std::size_t>>(times, {ns, bytes});
  };
  auto sparse = repeat(5'000, 600, D::kWindow * 4);  // one slow read in each window
  for (std::size_t i = 0; i < sparse.size(); i += D::kWindow) sparse[i].first = slow;
  auto late = repeat(5'000, 600, D::kWindow * 3);  // warm at first, then cold
  for (std::size_t i = D::kWindow * 2; i < D::kWindow * 2 + D::kSlowToCall; ++i) {
    late[i].first = slow;
  }
  const Case cases[] = {
      {"warm", repeat(5'000, 600, D::kWindow * 4), false},
      {"warm, large directories", repeat(large_but_warm, 60'000, D::kWindow * 4), false},
      {"cold", repeat(slow, 600, D::kSlowToCall), true},
      {"a few slow reads in every window", sparse, false},
      {"cold after two warm windows", late, true},
  };
  for (const Case& c : cases) {
    D detector;
    bool cold = false;
    for (const auto& [ns, bytes] : c.reads) cold = detector.directory_read(ns, bytes);
    EXPECT_EQ(cold, c.cold) << c.what;
  }
}

class ReadAhead : public testing::Test {
 protected:
  void SetUp() override {
    StatRing ring;
    if (!ring.open()) GTEST_SKIP() << "io_uring is refused here: no read-ahead";
  }

  std::size_t run(const std::string& root, bool dohidden, std::size_t budget = 64u << 20) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::size_t listed = read_ahead(fd, dohidden, budget);
    close(fd);
    return listed;
  }

  test::TempDir dir_;
};

// Every directory below the root once, hidden ones only when asked for, never through a
// link; a budget too small for any path lists the root alone.
TEST_F(ReadAhead, ListsEachDirectoryOnce) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/x/", "t/a/y/", "t/b/", "t/b/z/", "t/.h/",
                                "t/.h/in/", "t/f.jpg"});
  for (int i = 0; i < 40; ++i) test::make_tree(dir_.path(), {"t/b/z/" + std::to_string(i) + "/"});
  ASSERT_EQ(symlink("a", (dir_ / "t/link").c_str()), 0);
  EXPECT_EQ(run(dir_ / "t", false), 1u + 5u + 40u);  // t, a, a/x, a/y, b, b/z, z's 40
  EXPECT_EQ(run(dir_ / "t", true), 1u + 7u + 40u);   // and .h, .h/in
  EXPECT_EQ(run(dir_ / "t", true, 0), 1u);
}

// A chain of single directories offers nothing to do at once: read-ahead leaves it to the
// walk after a few steps.
TEST_F(ReadAhead, GivesUpOnAChain) {
  const std::vector<std::string> files =
      test::make_chain(dir_.path(), 200, [](int) { return std::string(); });
  const std::size_t listed = run(dir_ / "d", false);
  EXPECT_GT(listed, 8u);
  EXPECT_LT(listed, 100u);
}

}  // namespace
}  // namespace snapwalk
