// The name rules, the extension set and the walk, in process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "cli.hpp"
#include "collect.hpp"
#include "listing.hpp"
#include "mounts.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

TEST(NameRules, ExtensionOfFinalName) {
  struct Case {
    std::string name;
    bool has;
    std::string ext;
  };
  const Case cases[] = {
      {"photo.jpg", true, "jpg"},
      {"IMG_0042.JPG", true, "JPG"},
      {"archive.tar.gz", true, "gz"},
      {"README", false, ""},
      {".jpg", false, ""},
      {"..jpg", true, "jpg"},
      {"photo.", true, ""},
      {"...", true, ""},
      {"..", false, ""},
      {".", false, ""},
      {"a.b.", true, ""},
      {"x\xFF.jpg", true, "jpg"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> ext = name_extension(c.name);
    EXPECT_EQ(ext.has_value(), c.has) << c.name;
    EXPECT_EQ(std::string(ext.value_or("")), c.ext) << c.name;
  }
}

TEST(NameRules, VerdictAgainstTheSet) {
  const ExtensionSet defaults(kDefaultExtensions);
  const ExtensionSet custom(std::vector<std::string>{"JPG", "", "jpg", "JPG", ".png"});
  EXPECT_EQ(custom.size(), 4u);
  struct Case {
    const ExtensionSet* set;
    std::string name;
    ExtensionVerdict verdict;
  };
  const Case cases[] = {
      {&defaults, "a.jpg", ExtensionVerdict::kInSet},
      {&defaults, "a.svg", ExtensionVerdict::kInSet},
      {&defaults, "a.JPG", ExtensionVerdict::kNotInSet},
      {&defaults, "a.", ExtensionVerdict::kNotInSet},
      {&defaults, "README", ExtensionVerdict::kNone},
      {&defaults, "scan.\xFF", ExtensionVerdict::kNotUtf8},
      {&defaults, "\xFF.jpg", ExtensionVerdict::kInSet},
      {&custom, "a.JPG", ExtensionVerdict::kInSet},
      {&custom, "a.jpg", ExtensionVerdict::kInSet},
      {&custom, "a.", ExtensionVerdict::kInSet},         // the empty text is a member
      {&custom, "a.png", ExtensionVerdict::kNotInSet},   // ".png" can never match
      {&custom, "a.jpeg", ExtensionVerdict::kNotInSet},  // user values replace the defaults
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_name(c.name, *c.set).verdict, c.verdict) << testing::PrintToString(c.name);
  }
  EXPECT_TRUE(is_hidden(".x"));
  EXPECT_FALSE(is_hidden("x."));
  EXPECT_FALSE(is_hidden("\xFF.x"));
}

// The directories that hold a mount point, and those above them, from a mount table whose
// mount points carry the table's octal escapes.
TEST(MountMap, HoldersAndWhatLiesAboveThem) {
  const std::string table =
      "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 0:30 / /mnt/my\\040disk rw - tmpfs tmpfs rw\n"
      "25 24 0:31 /x /mnt/my\\040disk/a\\134b/c\\011d rw - tmpfs tmpfs rw\n"
      "short line\n";
  test::TempDir dir;
  test::write_file(dir / "mountinfo", table);
  // Read from a file (from its start, wherever its offset stands) or parsed from text, the
  // same table.
  const int fd = open((dir / "mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 40, SEEK_SET), 40);
  const std::optional<MountMap> read = MountMap::read(fd);
  close(fd);
  ASSERT_TRUE(read);
  for (const MountMap& map : {MountMap::parse(table), *read}) {
    EXPECT_TRUE(map.holds_mount("/"));
    EXPECT_TRUE(map.holds_mount("/mnt"));
    EXPECT_TRUE(map.holds_mount("/mnt/my disk/a\\b"));
    EXPECT_FALSE(map.holds_mount("/mnt/my disk"));
    EXPECT_FALSE(map.holds_mount("/proc"));
    EXPECT_FALSE(map.holds_mount("/mnt/my\\040disk/a\\134b"));
    EXPECT_TRUE(map.holds_mount_below("/"));
    EXPECT_TRUE(map.holds_mount_below("/mnt"));
    EXPECT_TRUE(map.holds_mount_below("/mnt/my disk"));
    EXPECT_FALSE(map.holds_mount_below("/mnt/my disk/a\\b"));
    EXPECT_FALSE(map.holds_mount_below("/proc"));
    EXPECT_TRUE(map.has_submounts(22));
    EXPECT_TRUE(map.has_submounts(24));
    EXPECT_FALSE(map.has_submounts(23));
    EXPECT_FALSE(map.has_submounts(25));
    // The root's parent is out of view (as, in a chroot, is the mount the chroot lies in):
    // not known, yet something is mounted inside it.
    EXPECT_TRUE(map.has_submounts(1));
    EXPECT_FALSE(map.knows(1));
    EXPECT_TRUE(map.knows(25));
    EXPECT_FALSE(map.knows(26));
    EXPECT_EQ(map.mounts(), 4u);
  }
  // A table that cannot be read, or lists nothing, is no table: the walk then trusts no
  // listing type.
  const int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(MountMap::read(empty));
  close(empty);
  EXPECT_FALSE(MountMap::read(-1));
}

// The table is read only from procfs: a file at its place that lists the walk's own mount
// with nothing mounted inside it, as a chroot's /proc that is a plain directory may, places
// nothing, so no listing type is trusted.
TEST(MountPlacement, ReadsTheTableOnlyFromProcfs) {
  test::TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct statx answer;
  ASSERT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &answer), 0);
  if ((answer.stx_mask & STATX_MNT_ID) == 0) {
    close(fd);
    GTEST_SKIP() << "the kernel gives no mount id";
  }
  const std::string table = dir / "mountinfo";
  test::write_file(table, std::to_string(answer.stx_mnt_id) + " 1 0:1 / / rw - ext4 none rw\n");
  MountPlacement fake(table.c_str());
  const MountTrust trust = fake.place_root(fd, answer.stx_mnt_id);
  EXPECT_FALSE(trust.types);
  EXPECT_FALSE(fake.placed());
  MountPlacement real("/proc/self/mountinfo");
  real.place_root(fd, answer.stx_mnt_id);
  EXPECT_TRUE(real.placed());
  close(fd);
}

// Appending gives the entry's index; a path the list cannot hold is refused, not dropped
// behind the caller's back, and leaves the list as it was.
// getdents64 records, one a name, each giving the offset of what follows it.
std::vector<struct dirent64> records(std::initializer_list<std::int64_t> offsets) {
  std::vector<struct dirent64> block;
  for (const std::int64_t offset : offsets) {
    struct dirent64& entry = block.emplace_back();
    entry.d_off = offset;
    entry.d_reclen = sizeof entry;
    std::memcpy(entry.d_name, "name", 5);
  }
  return block;
}

TEST(ListingStack, TheEndMarkIsTheLastRecordsOffset) {
  const struct {
    std::initializer_list<std::int64_t> offsets;
    bool marks;
  } cases[] = {{{}, false},
               {{INT64_MAX}, true},
               {{12, 40, INT64_MAX}, true},
               {{INT64_MAX, 40}, false},
               {{INT64_MAX - 1}, false}};
  for (const auto& c : cases) {
    const std::vector<struct dirent64> block = records(c.offsets);
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()),
                                 block.size() * sizeof(struct dirent64));
    EXPECT_EQ(ListingStack::marks_end(bytes), c.marks) << c.offsets.size();
  }
}

// Where the file system marks a listing's end, the block that ends so is the last one: no
// read follows it, which here would list another directory now open on the descriptor.
TEST(ListingStack, MakesNoReadAfterABlockThatMarksTheEnd) {
  const test::TempDir dir;
  test::make_numbered_files(dir.path(), "many", 40, "f", ".jpg");
  test::make_numbered_files(dir.path(), "few", 3, "g", ".jpg");
  const int probe = open((dir / "many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const bool marks = file_system_traits(probe).marks_listing_end;
  close(probe);
  if (!marks) GTEST_SKIP() << "the temporary directory is not on ext2/3/4";
  for (const bool trust : {true, false}) {
    ListingStack listings;
    listings.trust_end_marks(trust);
    const int fd = open((dir / "many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int other = open((dir / "few").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    listings.push(fd);
    ASSERT_TRUE(listings.read_block());
    EXPECT_TRUE(ListingStack::marks_end(listings.block()));
    ASSERT_EQ(dup2(other, fd), fd);
    EXPECT_EQ(listings.read_block(), !trust) << trust;
    listings.pop();
    close(fd);
    close(other);
  }
}

TEST(ResultList, AppendGivesTheIndexOrRefusesAnOverlongPath) {
  ResultList list;
  EXPECT_EQ(list.append("a.jpg", FileStatus::pending()), 0u);
  EXPECT_EQ(list.append(std::string(70'000, 'x'), FileStatus{}), std::nullopt);
  EXPECT_EQ(list.append("b.jpg", FileStatus{1, 2}), 1u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.path(list.entries()[1]), "b.jpg");
  EXPECT_TRUE(list.entries()[0].status.is_pending());
  EXPECT_FALSE(list.entries()[1].status.is_pending());
  EXPECT_FALSE(FileStatus::not_needed().is_pending());
}

// Whole paths and names in directories, interleaved, across many chunks of the arena: each
// entry keeps its own path, in two parts, through a sort; a directory's path is kept once.
TEST(ResultList, KeepsPathBytesAcrossChunks) {
  ResultList list;
  std::vector<std::string> paths;
  std::vector<std::uint32_t> directories;
  for (int d = 0; d < 40; ++d) {
    const std::string prefix = "dir " + std::to_string(d) + std::string(900, 'd') + "/";
    directories.push_back(*list.add_directory(prefix));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string name(static_cast<std::size_t>(700 + i % 300),
                           static_cast<char>('a' + i % 26));
    if (i % 3 == 0) {
      paths.push_back(name);
      list.append(name, FileStatus{3000 - i, 0});
    } else {
      const int d = i % 40;
      paths.push_back("dir " + std::to_string(d) + std::string(900, 'd') + "/" + name);
      list.append(directories[static_cast<std::size_t>(d)], name, FileStatus{3000 - i, 0});
    }
  }
  ASSERT_EQ(list.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(list.path(list.entries()[i]), paths[i]) << i;
    const EntryPath parts = list.parts(list.entries()[i]);
    EXPECT_EQ(parts.directory.empty(), i % 3 == 0) << i;
    EXPECT_EQ(parts.name.size(), static_cast<std::size_t>(700 + i % 300)) << i;
  }
  list.stable_sort_by([](FileStatus s) { return s.mtime_sec; });
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(list.path(list.entries()[i]), paths[paths.size() - 1 - i]) << i;
  }
  EXPECT_EQ(list.add_directory(std::string(70'000, 'x')), std::nullopt);
}

// The paths found, each with the modification time it was found with (in nanoseconds; 0
// where the run needs none).
using Found = std::vector<std::pair<std::string, std::int64_t>>;

Found collect(const std::vector<std::string>& targets, CollectOptions options) {
  ResultList list;
  const ExtensionSet set(kDefaultExtensions);
  Collector collector(list, set, options);
  for (const std::string& t : targets) collector.register_target(t);
  return test::timed_paths(list);
}

std::vector<std::string> paths(const Found& found) {
  std::vector<std::string> out;
  for (const auto& [path, mtime] : found) out.push_back(path);
  return out;
}

// The listing's type hints, queries in batches and read-ahead may only save time: with and
// without them (and with no mount table, which turns the hints off) the walk finds the same files
// in the same order, each with its own time, for every kind of entry.
TEST(Collector, TypeHintsAndBatchesChangeNothing) {
  test::TempDir dir;
  test::make_standard_trees(dir.path(), {test::Tree::kBasic, test::Tree::kLinks, test::Tree::kTimes,
                                         test::Tree::kWeirdNames});
  test::make_numbered_files(dir.path(), "pics/2024/many", 40, "IMG_", ".jpg", 5000);
  test::make_numbered_files(dir.path(), "pics/2024/more", 300, "IMG_", ".jpg", 6000);
  // Besides the links and the FIFO of the standard trees, a socket: never listed either.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir / "pics/sock.jpg";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(sock);
  const std::vector<std::string> targets = {dir / "pics", dir / "q", dir / "u", dir / "w"};
  for (const bool hidden : {false, true}) {
    for (const bool need_mtime : {false, true}) {
      SCOPED_TRACE(testing::Message() << "hidden " << hidden << ", need_mtime " << need_mtime);
      CollectOptions hinted{.dohidden = hidden, .need_mtime = need_mtime, .warning_fd = -1};
      CollectOptions full = hinted;
      full.trust_type_hints = false;
      CollectOptions no_table = hinted;
      no_table.mount_table = "/nonexistent/mountinfo";
      CollectOptions one_at_a_time = hinted;
      one_at_a_time.batch_queries = false;
      CollectOptions read_ahead = hinted;
      read_ahead.read_ahead = ReadAheadMode::kAlways;
      const Found with_hints = collect(targets, hinted);
      ASSERT_EQ(with_hints.size(), hidden ? 352u : 350u);
      if (!need_mtime) {
        // Without sorting an entry may carry a time or not; what is found is the same.
        for (const CollectOptions& other : {full, no_table, one_at_a_time, read_ahead}) {
          EXPECT_EQ(paths(with_hints), paths(collect(targets, other)));
        }
        continue;
      }
      // Sorted: each file with the time it has, whichever way it was asked.
      for (const auto& [path, mtime] : with_hints) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(mtime, test::mtime_ns(st)) << path;
      }
      EXPECT_EQ(with_hints, collect(targets, full));
      EXPECT_EQ(with_hints, collect(targets, no_table));
      EXPECT_EQ(with_hints, collect(targets, one_at_a_time));
      EXPECT_EQ(with_hints, collect(targets, read_ahead));
    }
  }
}

TEST(Collector, DepthFirstPreOrderInListingOrder) {
  test::TempDir dir;
  test::make_tree(dir.path(), {"r/", "r/a.jpg", "r/b.jpg", "r/s/", "r/s/c.jpg", "r/t.jpg"});
  std::vector<std::string> expected;
  for (const std::string& name : test::listing_order(dir / "r")) {
    if (name == "s") {
      expected.push_back(dir / "r/s/c.jpg");
    } else {
      expected.push_back(dir / ("r/" + name));
    }
  }
  EXPECT_EQ(paths(collect({dir / "r"}, {})), expected);
}

}  // namespace
}  // namespace snapwalk
