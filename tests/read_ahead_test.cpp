// Read-ahead: what it lists and brings in on real trees (it needs io_uring, and skips
// where that is refused).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "listing.hpp"
#include "read_ahead.hpp"
#include "stat_ring.hpp"
#include "status.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

// Read-ahead in the program's own walk (`program_walk`), from its first directory on or
// started by its policy at a chosen directory; the few tests of what read-ahead hands
// the walk call it directly.
class ReadAheadTest : public testing::Test {
 protected:
  void SetUp() override {
    StatRing ring;
    SNAPWALK_SKIP_WITHOUT_RING(ring.open());
  }

  // The program's own walk of `root`, reading ahead from its first directory on, or,
  // where `start_at` is given (a multiple of the policy's sample), from its start_at-th
  // directory opened (the first directory is 1) on, where the policy calls the cache cold
  // by what the process read from storage (nothing before, much from then on). Its output
  // is checked against that of the walk that never reads ahead, and it leaves no
  // descriptor open: what read-ahead did.
  static ReadAheadActivity program_walk(const std::string& root, bool dohidden,
                                        std::size_t budget = 4u << 20, unsigned start_at = 0) {
    const ExtensionSet extensions(kDefaultExtensions);
    ResultList plain, ahead;
    Collector(plain, extensions,
              CollectOptions{
                  .dohidden = dohidden, .need_mtime = false, .read_ahead = ReadAheadMode::kNever})
        .register_target(root);
    const std::size_t open_before = test::open_descriptors();
    // The counter is read as the walk begins and at the end of each sample.
    test::ScriptedProbes storage;
    storage.add(start_at / StartPolicy::kSampleReads, 0);
    storage.add(1000, 2 * StartPolicy::kColdBytes);
    ReadAheadActivity activity;
    {
      Collector collector(ahead, extensions,
                          CollectOptions{.dohidden = dohidden,
                                         .need_mtime = false,
                                         .read_ahead = start_at != 0 ? ReadAheadMode::kWhenCold
                                                                     : ReadAheadMode::kAlways,
                                         .read_ahead_budget = budget,
                                         .probes = storage.probes()});
      collector.register_target(root);
      activity = collector.last_walk();
    }
    EXPECT_EQ(test::timed_paths(ahead), test::timed_paths(plain)) << root;
    EXPECT_EQ(test::open_descriptors(), open_before) << "every descriptor closed";
    return activity;
  }

  // The directories below `root` in the walk's order, as paths below it.
  static std::vector<std::string> walk_order(const std::string& root, bool dohidden,
                                             const std::string& below = "") {
    std::vector<std::string> order;
    const std::string path = below.empty() ? root : root + "/" + below;
    for (const std::string& name : test::listing_order(path)) {
      struct stat st;
      if (lstat((path + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!dohidden && name[0] == '.') continue;
      order.push_back(below.empty() ? name : below + "/" + name);
      for (std::string& deeper : walk_order(root, dohidden, order.back())) {
        order.push_back(std::move(deeper));
      }
    }
    return order;
  }

  test::TempDir dir_;
};

// Every directory once, hidden ones only when asked for, never through a link, in the
// program's own walk; started part way, nothing the walk has passed; a budget too small
// for its buffers, nothing.
TEST_F(ReadAheadTest, ListsWhatIsAheadOfTheWalkOnce) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/x/", "t/a/y/", "t/b/", "t/b/z/", "t/.h/",
                                "t/.h/in/", "t/f.jpg", "t/c/", "t/c/w/"});
  for (int i = 0; i < 40; ++i) test::make_tree(dir_.path(), {"t/b/z/" + std::to_string(i) + "/"});
  ASSERT_EQ(symlink("a", (dir_ / "t/link").c_str()), 0);
  // a, a/x, a/y, b, b/z, z's 40, c, c/w
  ReadAheadActivity a = program_walk(dir_ / "t", false);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.brought_in, 7u + 40u);
  EXPECT_EQ(a.listed, 5u);  // only those with subdirectories: t, a, b, b/z, c
  EXPECT_EQ(program_walk(dir_ / "t", true).brought_in, 9u + 40u);  // and .h, .h/in
  {
    // On one CPU: a ring without a poll thread, and every status asked by this thread.
    SCOPED_TRACE("one CPU");
    const test::OneCpu one_cpu;
    a = program_walk(dir_ / "t", false);
    EXPECT_EQ(a.brought_in, 7u + 40u);
    EXPECT_EQ(a.listed, 5u);
  }
  // Started part way, by the policy, in the directory the walk has just opened: what lies
  // ahead in the walk's order, and nothing before. The first directory is opened first,
  // the others follow in the walk's order.
  const std::vector<std::string> order = walk_order(dir_ / "t", false);
  // The earliest the policy can start (its first sample), and part way; in the last
  // directory, a start is refused (too narrow to pay) and nothing is read ahead.
  const auto reads = static_cast<unsigned>(order.size()) + 1;
  constexpr unsigned kSample = StartPolicy::kSampleReads;
  ASSERT_EQ(reads % kSample, 0u) << "the tree's last directory lies on a sample";
  for (const unsigned start : {kSample, 2 * kSample, reads}) {
    SCOPED_TRACE("started in " + order[start - 2]);
    const bool narrow = start == reads;
    a = program_walk(dir_ / "t", false, 4u << 20, start);
    EXPECT_EQ(a.starts, narrow ? 0u : 1u);
    EXPECT_EQ(a.refusals, narrow ? 1u : 0u);
    EXPECT_EQ(a.brought_in, narrow ? 0u : reads - start);
  }
  a = program_walk(dir_ / "t", false, 4096);
  EXPECT_EQ(a.starts, 0u);
  EXPECT_EQ(a.brought_in, 0u);
}

// A directory with one subdirectory is listed ahead for it while the walk enters most of
// those met so far; where most were hidden (a folder of thumbnails in each folder of
// photos), the walk's own listing names it, and read-ahead looks it up from there.
TEST_F(ReadAheadTest, HearsOneSubdirectoryFromTheWalkWhereMostAreHidden) {
  std::vector<std::string> hidden = {"h/"};
  std::vector<std::string> walked = {"w/"};
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    hidden.insert(hidden.end(), {"h/e" + n + "/", "h/e" + n + "/.thumbs/", "h/e" + n + "/a.jpg"});
    walked.insert(walked.end(), {"w/e" + n + "/", "w/e" + n + "/sub/", "w/e" + n + "/sub/a.jpg"});
  }
  test::make_tree(dir_.path(), hidden);
  test::make_tree(dir_.path(), walked);
  // The first kHiddenSingles met are listed, and the rest heard; with hidden directories
  // walked, each is listed.
  static_assert(ReadAhead::kHiddenSingles < 10);
  ReadAheadActivity a = program_walk(dir_ / "h", false);
  EXPECT_EQ(a.listed, 1u + ReadAhead::kHiddenSingles);
  EXPECT_EQ(a.brought_in, 10u);
  a = program_walk(dir_ / "h", true);
  EXPECT_EQ(a.listed, 1u + 10u);
  EXPECT_EQ(a.brought_in, 20u);
  a = program_walk(dir_ / "w", false);
  EXPECT_EQ(a.listed, 1u + 10u);
  EXPECT_EQ(a.brought_in, 20u);
}

// A directory the walk reads in more than one block is listed ahead as any other: its
// subdirectories, wherever in its listing, are brought in, and what lies below them.
TEST_F(ReadAheadTest, ListsALongListingAheadForAllItsSubdirectories) {
  std::vector<std::string> paths = {"t/", "t/long/"};
  for (int i = 0; i < 4000; ++i) {
    paths.push_back("t/long/IMG_" + std::to_string(100000 + i) + "_from_the_holidays.jpg");
  }
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    paths.insert(paths.end(), {"t/long/s" + n + "/", "t/long/s" + n + "/in/"});
  }
  test::make_tree(dir_.path(), paths);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "t/long").c_str(), &st), 0);
  ASSERT_GT(static_cast<std::size_t>(st.st_size), ListingStack::kBlockSize);
  const ReadAheadActivity a = program_walk(dir_ / "t", false);
  EXPECT_EQ(a.listed, 1u + 1u + 5u);  // t, long, and each s for its one subdirectory
  EXPECT_EQ(a.brought_in, 1u + 10u);  // long, each s and its subdirectory
}

// Read-ahead holds open at most a quarter of the descriptors the process may have (and
// kHeldDescriptors): a directory listed past that is not held, and read-ahead goes no
// deeper there. The output stays the walk's own, and no descriptor is left open.
TEST_F(ReadAheadTest, HoldsAQuarterOfTheDescriptorsAtMost) {
  std::vector<std::string> paths = {"t/"};
  for (int i = 0; i < 100; ++i) {
    const std::string d = "t/d" + std::to_string(i) + "/";
    paths.insert(paths.end(), {d, d + "s/"});
  }
  test::make_tree(dir_.path(), paths);
  EXPECT_EQ(program_walk(dir_ / "t", false).brought_in, 200u);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < StatRing::kSlots) GTEST_SKIP() << "the hard limit is below the ring's";
  struct rlimit low = saved;
  low.rlim_cur = StatRing::kSlots;  // 64 held at most, the ring's table still allowed
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const ReadAheadActivity a = program_walk(dir_ / "t", false);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_GT(a.brought_in, 100u);  // every dN, and the subdirectories of those held
  EXPECT_LT(a.brought_in, 200u);
}

// A ring whose look-ups are answered only when the test says: each as a real look-up of
// the absent name would be (ENOENT where the directory is there), and with the
// directory's real status where one was linked to it. Submitted look-ups wait in order.
class ScriptedLookUps final : public LookUpRing {
 public:
  bool open() override { return true; }
  bool ready() const override { return true; }
  bool polled() const override { return with_status; }
  bool queue_look_up(int dirfd, const char* path, std::uint64_t tag) override {
    queued_.push_back({dirfd, path, {}, tag, 0, false});
    return true;
  }
  bool queue_look_up_then_status(int dirfd, const char* path, const char* name,
                                 std::uint64_t look_up_tag, std::uint64_t status_tag) override {
    queued_.push_back({dirfd, path, name, look_up_tag, status_tag, true});
    return true;
  }
  void submit() override {
    for (Queued& q : queued_) sent_.push_back(std::move(q));
    queued_.clear();
  }
  // Answers come only as `arrive` lets them (a wait lets the next in).
  std::optional<StatRing::Answer> next_answer(bool wait) override {
    if (answers_.empty() && wait) arrive(1);
    if (answers_.empty()) return std::nullopt;
    const StatRing::Answer answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  // The next `count` look-ups sent are answered.
  void arrive(std::size_t count) {
    for (; count > 0 && !sent_.empty(); --count) {
      const Queued q = sent_.front();
      sent_.erase(sent_.begin());
      const std::string directory = q.path.substr(0, q.path.find('/'));
      struct stat st;
      const bool there =
          fstatat(q.dirfd, directory.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      answers_.push_back({q.look_up_tag, there ? ENOENT : ENOTDIR, {}});
      if (!q.with_status) continue;
      StatRing::Answer status{q.status_tag, 0, {}};
      if (statx(q.dirfd, q.name.c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &status.status) != 0) {
        status.error = errno;
      }
      answers_.push_back(status);
    }
  }
  std::size_t sent() const { return sent_.size(); }

  bool with_status = true;

 private:
  struct Queued {
    int dirfd;
    std::string path;
    std::string name;
    std::uint64_t look_up_tag;
    std::uint64_t status_tag;
    bool with_status;
  };
  std::vector<Queued> queued_;
  std::vector<Queued> sent_;
  std::vector<StatRing::Answer> answers_;
};

// The window is filled again (the directories found by the last listings looked up) once
// kEventsPerFill answers have been taken or moves of the walk made since the last fill:
// fewer leave them until the walk's moves make up the rest. (A look-up is answered once,
// and once more with its directory's status where the ring has a poll thread.)
TEST_F(ReadAheadTest, FillsTheWindowAfterAFewAnswersOrMoves) {
  for (const bool with_status : {true, false}) {
    const unsigned answers = with_status ? 2 : 1;
    const unsigned fewer = (ReadAhead::kEventsPerFill - 1) / answers;
    for (const unsigned count : {fewer, fewer + 1}) {
      SCOPED_TRACE(std::to_string(count) + (with_status ? " with status" : ""));
      const std::string top = "t" + std::to_string(count) + (with_status ? "s" : "");
      std::vector<std::string> paths = {top + "/"};
      for (unsigned i = 0; i < count; ++i) {
        const std::string d = top + "/d" + std::to_string(i) + "/";
        paths.insert(paths.end(), {d, d + "s/"});
      }
      test::make_tree(dir_.path(), paths);
      ScriptedLookUps ring;
      ring.with_status = with_status;
      ReadAhead read_ahead(ring, 4u << 20);
      const int walk[] = {open((dir_ / top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      ASSERT_TRUE(read_ahead.start(walk, "", false, false));
      ASSERT_EQ(ring.sent(), count);  // the first fill: each dN
      ring.arrive(count);
      read_ahead.pump();
      EXPECT_EQ(read_ahead.brought_in(), count);
      EXPECT_EQ(read_ahead.listed(), 1u + count);  // each dN, listed as it came in
      if (count * answers < ReadAhead::kEventsPerFill) {
        // Moves of the walk make up the rest (into a directory read-ahead does not know,
        // so that it passes none it does): no fill before the last.
        const unsigned moves = ReadAhead::kEventsPerFill - count * answers;
        for (unsigned m = 0; m < moves; ++m) {
          EXPECT_EQ(ring.sent(), 0u) << "a fill after " << m << " moves";
          read_ahead.descending(1, "elsewhere");
        }
      }
      EXPECT_EQ(ring.sent(), count);  // each dN/s
      ring.arrive(count);
      read_ahead.pump();
      EXPECT_EQ(read_ahead.brought_in(), 2u * count);
      read_ahead.finish();
      close(walk[0]);
    }
  }
}

// How many more names bring a directory's blocks in: none where the first look-up reads
// them all, L (ln L + 1) for L leaves, and never more than kMostNames.
TEST(ReadAheadNames, ForTheBlocksOfADirectory) {
  const struct {
    std::uint64_t blocks;
    unsigned names;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 3}, {5, 9}, {10, 28}, {24, 95}, {25, 96}, {100000, 96}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAhead::names_for_blocks(c.blocks), c.names) << c.blocks << " blocks";
  }
  EXPECT_EQ(ReadAhead::names_for_blocks(1u << 20), ReadAhead::kMostNames);
}

// Told only where the walk stands, a depth and a name at each descent, read-ahead follows
// it, whatever it was told before (a depth it never reached, a name it does not know): each
// directory ahead is brought in once, those with subdirectories listed once. It holds no
// descriptor once it ends; giving way, it says whether it held any.
TEST_F(ReadAheadTest, FollowsTheWalkByItsDescentsAlone) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/x/", "t/a/y/", "t/b/", "t/b/z/", "t/c/"});
  const std::size_t open_before = test::open_descriptors();
  StatRing ring;
  ReadAhead read_ahead(ring, 4u << 20);
  const int walk[] = {open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(read_ahead.start(walk, "", false, false));
  // In the walk's order, as a walk descends, with a depth it never reached and a name it
  // does not know on the way.
  read_ahead.descending(5, "nowhere");
  read_ahead.descending(1, "unknown");
  for (const std::string& path : walk_order(dir_ / "t", false)) {
    const std::size_t slash = path.rfind('/');
    const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    read_ahead.descending(depth, slash == std::string::npos ? path : path.substr(slash + 1));
  }
  EXPECT_EQ(read_ahead.brought_in(), 6u);  // a, b, c, a/x, a/y, b/z
  EXPECT_EQ(read_ahead.listed(), 3u);      // t, a, b: those with subdirectories
  read_ahead.finish();
  EXPECT_FALSE(read_ahead.give_way());  // it holds nothing once finished
  // The walk's own, and the ring's.
  const std::size_t kept = 1 + (ring.state() == StatRing::State::kReady);
  EXPECT_EQ(test::open_descriptors(), open_before + kept);
  ASSERT_TRUE(read_ahead.start(walk, "", false, false));
  EXPECT_TRUE(read_ahead.give_way());
  EXPECT_EQ(test::open_descriptors(), open_before + kept);
  close(walk[0]);
}

// Under a limit on descriptors below the ring's table of files for look-ups (one per slot
// of a share), the kernel refuses that table: read-ahead does not start, and costs the
// walk nothing. (It used to start there, hold descriptors and list the walk's
// directories, and look nothing up.) At that limit, it starts.
TEST_F(ReadAheadTest, DoesNotStartWhereTheRingTakesNoLookUps) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/x/", "t/b/", "t/b/y/"});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < StatRing::kSlots) GTEST_SKIP() << "the hard limit is below the table";
  const int walk[] = {open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const std::size_t open_before = test::open_descriptors();
  for (const rlim_t limit : {rlim_t{StatRing::kSlots} - 1, rlim_t{StatRing::kSlots}}) {
    SCOPED_TRACE(limit);
    const bool enough = limit >= StatRing::kSlots;
    StatRing ring;
    ReadAhead read_ahead(ring, 4u << 20);
    struct rlimit low = saved;
    low.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool started = read_ahead.start(walk, "", false, false);
    const bool takes_look_ups = ring.takes_look_ups();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(takes_look_ups, enough);
    EXPECT_EQ(started, enough);
    EXPECT_EQ(ring.state(), StatRing::State::kReady) << "the status queries still take it";
    read_ahead.finish();
    EXPECT_EQ(test::open_descriptors(), open_before + (ring.state() == StatRing::State::kReady));
  }
  close(walk[0]);
}

// A directory of the tree replaced by a link while read-ahead runs, after its look-up went
// out and before it is listed: nothing the link leads to is looked up or listed. The
// canary's access time would move with any listing of it.
TEST_F(ReadAheadTest, ALinkSwappedInLeadsNowhere) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/share/", "t/a/share/sub/", "t/b/", "canary/",
                                "canary/share/", "canary/share/inner/"});
  const std::string canary = dir_ / "canary/share";
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, canary.c_str(), old_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (canary + "/inner").c_str(), old_times, 0), 0);

  StatRing ring;
  ReadAhead read_ahead(ring, 4u << 20);
  const int fd = open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int walk[] = {fd};
  // The start lists t and sends the look-ups of a and b; a (which has a subdirectory,
  // unlike b) would be listed at a later pump, once its answer is taken.
  ASSERT_TRUE(read_ahead.start(walk, "", false, false));
  ASSERT_EQ(read_ahead.listed(), 1u);
  ASSERT_EQ(rename((dir_ / "t/a").c_str(), (dir_ / "a.gone").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "canary").c_str(), (dir_ / "t/a").c_str()), 0);
  for (int i = 0; i < 50; ++i) {
    usleep(1000);
    read_ahead.pump();
  }
  read_ahead.descending(1, "a");  // as the walk, which then fails to open a link
  read_ahead.descending(1, "b");
  read_ahead.finish();
  close(fd);
  EXPECT_EQ(read_ahead.listed(), 1u);
  struct stat st;
  ASSERT_EQ(stat(canary.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 946684800) << "read-ahead listed the canary through the link";
  ASSERT_EQ(stat((canary + "/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 946684800);
}

}  // namespace
}  // namespace snapwalk
