// Opens ahead: what is out for each listing and in all, that each open is the walk's
// directory, and that every descriptor opened ahead is the walk's or closed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "listing.hpp"
#include "opens_ahead.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool is_subdirectory(const struct dirent64& entry) {
  const std::string_view name(entry.d_name);
  return entry.d_type == DT_DIR && name != "." && name != "..";
}

TEST(OpensAhead, AFewOfEachListingOutEachTheWalksOwnAndNoneLeftOpen) {
  test::TempDir dir;
  for (int i = 0; i < 10; ++i) test::make_tree(dir.path(), {"d" + std::to_string(i) + "/"});
  test::make_tree(dir.path(), {"a.jpg", "b.txt"});
  StatRing whole;
  SNAPWALK_SKIP_WITHOUT_RING(whole.open(false));
  StatRing::Share share(whole, StatRing::Party::kOpens);
  const int before = open_descriptors();

  ListingStack listings;
  listings.path() = dir.path();
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  listings.push(fd);
  ASSERT_TRUE(listings.read_block());
  const std::string_view block = listings.block();
  OpensAhead ahead(share);
  ahead.begin_walk(true);
  ASSERT_TRUE(ahead.on());
  ahead.block_read(1, fd, block, is_subdirectory);
  EXPECT_EQ(ahead.out(), OpensAhead::kALevel);
  // Listings further down (the same block stands in for theirs) take the rest, up to the
  // bound in all.
  for (unsigned level = 2; level <= 6; ++level) ahead.block_read(level, fd, block, is_subdirectory);
  EXPECT_EQ(ahead.out(), OpensAhead::kMost);
  ahead.leave(2);
  EXPECT_EQ(ahead.out(), OpensAhead::kALevel);

  // The walk takes each subdirectory in the listing's order: its own directory, and more
  // are opened as it goes while any are left; a file was never opened.
  int taken = 0;
  while (!listings.block_done()) {
    const struct dirent64* entry = listings.next();
    const std::size_t at = static_cast<std::size_t>(entry->d_name - block.data());
    const auto opened = ahead.take(1, fd, block, at, is_subdirectory);
    if (!is_subdirectory(*entry)) {
      EXPECT_FALSE(opened.has_value()) << entry->d_name;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << entry->d_name;
    ASSERT_TRUE(opened->ok()) << entry->d_name << ": " << opened->error;
    struct stat got;
    struct stat want;
    ASSERT_EQ(fstat(opened->fd, &got), 0);
    ASSERT_EQ(stat((dir / entry->d_name).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino) << entry->d_name;
    close(opened->fd);
    ++taken;
    EXPECT_EQ(ahead.out(), std::min(10 - taken, static_cast<int>(OpensAhead::kALevel)));
  }
  EXPECT_EQ(taken, 10);

  // Left untaken, they are closed when the walk leaves the listing, when descriptors run
  // out (and no more are opened ahead), and at the walk's end.
  ahead.block_read(1, fd, block, is_subdirectory);
  ahead.leave(1);
  EXPECT_EQ(open_descriptors(), before + 1);  // the listing's own
  ahead.block_read(1, fd, block, is_subdirectory);
  EXPECT_TRUE(ahead.give_back());
  EXPECT_FALSE(ahead.on());
  EXPECT_EQ(open_descriptors(), before + 1);
  ahead.begin_walk(true);
  ahead.block_read(1, fd, block, is_subdirectory);
  ahead.end_walk();
  EXPECT_EQ(open_descriptors(), before + 1);
  close(fd);
}

}  // namespace
}  // namespace snapwalk
