// Read-ahead: its listing pool, and what the read-ahead lists on real
// trees (it needs io_uring, and skips where that is refused).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "descriptor_pins.hpp"
#include "directory_records.hpp"
#include "listing_pool.hpp"
#include "read_ahead.hpp"
#include "stat_ring.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

// The pool keeps what it is given within its capacity, and makes room again as strings
// are dropped: a chunk comes back once all of its strings are gone.
TEST(ListingPool, KeepsWithinItsCapacityAndReusesEmptiedChunks) {
  ListingPool pool;
  pool.set_capacity(2 * ListingPool::kChunk);
  const std::string item(ListingPool::kMaxItem, 'x');
  std::vector<std::uint32_t> kept;
  for (int i = 0; i < 8; ++i) {  // two chunks of four
    const std::optional<std::uint32_t> at = pool.put(item);
    ASSERT_TRUE(at.has_value()) << i;
    kept.push_back(*at);
  }
  EXPECT_EQ(pool.put("y"), std::nullopt);  // full
  EXPECT_EQ(pool.put(std::string(ListingPool::kMaxItem + 1, 'z')), std::nullopt);
  EXPECT_EQ(std::string_view(pool.bytes_at(kept[5]), item.size()), item);
  for (std::size_t i = 0; i < 3; ++i) pool.drop(kept[i]);
  EXPECT_EQ(pool.put("y"), std::nullopt);  // the first chunk still holds one
  pool.drop(kept[3]);
  const std::optional<std::uint32_t> again = pool.put("again");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::string_view(pool.bytes_at(*again), 5), "again");
  EXPECT_EQ(std::string_view(pool.bytes_at(kept[7]), item.size()), item);  // untouched
  EXPECT_EQ(pool.chunks(), 2u);
  pool.clear();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(pool.put(item).has_value()) << i;
  EXPECT_EQ(pool.chunks(), 2u);
}

// A descriptor in the table is closed only once no holder and no pin is left, whichever
// goes last: the walk and read-ahead holding it in either order, queries and look-ups out
// from it; an id is reused once its descriptor is closed.
TEST(DescriptorPins, ClosesADescriptorOnceNoHolderAndNoPinIsLeft) {
  const auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  struct Case {
    const char* steps;       // h: one more holder, r: a holder done, p: pinned, u: unpinned
    const char* open_after;  // after each step: 1 open, 0 closed
  };
  const Case cases[] = {
      {"r", "0"},              // its one holder done, nothing out
      {"pru", "110"},          // a query out: closed at its answer
      {"hrr", "110"},          // read-ahead and the walk, read-ahead done first
      {"hppruur", "1111110"},  // the walk done last, after the look-ups
      {"hpprruu", "1111110"},  // both done, a look-up still out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    DescriptorPins pins;
    const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::uint32_t id = pins.add(fd);
    EXPECT_EQ(pins.fd(id), fd);
    for (std::size_t i = 0; c.steps[i] != '\0'; ++i) {
      switch (c.steps[i]) {
        case 'h':
          pins.hold(id);
          break;
        case 'r':
          pins.release(id);
          break;
        case 'p':
          pins.pin(id);
          break;
        case 'u':
          pins.unpin(id);
          break;
      }
      EXPECT_EQ(is_open(fd), c.open_after[i] == '1') << "after step " << i;
    }
    EXPECT_EQ(pins.open(), 0u);
  }
  DescriptorPins pins;
  const int a = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::uint32_t first = pins.add(a);
  pins.release(first);
  const int b = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(pins.add(b), first);  // its room is free again
  EXPECT_EQ(pins.open(), 1u);
}

// Records: children in the order added, paths from the nearest directory held (or the
// root), a forgotten subtree out of its parent's children, its generations moved on, its
// held descriptor closed and its room reused; no more of read-ahead's records than its
// bound, nor descriptors held, while the walk's are never refused. Where read-ahead ends,
// the records the walk stands in stay, without what read-ahead knew of them.
TEST(DirectoryRecords, KeepTheTreeAndForgetWholeSubtrees) {
  constexpr std::uint32_t kNone = DirectoryRecords::kNone;
  DescriptorPins descriptors;
  DirectoryRecords records(descriptors);
  records.bound_read_ahead(4, ListingPool::kChunk, 1);
  const std::uint32_t root = records.add_walked(kNone, {});
  const std::uint32_t a = records.add(root, "a");
  const std::uint32_t b = records.add(a, "b");
  const std::uint32_t c = records.add(root, "c");
  const std::uint32_t d = records.add(b, "d");
  EXPECT_EQ(records.add(c, "full"), kNone);
  const std::uint32_t walked = records.add_walked(c, "w");  // the walk's own: not bounded
  ASSERT_NE(walked, kNone);
  EXPECT_EQ(records[c].first_child, kNone);  // nor among its parent's children
  EXPECT_EQ(records[root].first_child, a);
  EXPECT_EQ(records[a].next_sibling, c);
  char path[64];
  const auto path_of = [&](std::uint32_t base, std::uint32_t n) {
    const std::optional<std::size_t> size = records.path_from(base, n, path, sizeof path, 0);
    return size ? std::string(path, *size) : std::string("(too long)");
  };
  EXPECT_EQ(path_of(kNone, d), "a/b/d");
  EXPECT_EQ(path_of(kNone, walked), "c/w");
  EXPECT_EQ(path_of(kNone, root), ".");
  EXPECT_EQ(records.path_from(kNone, d, path, sizeof path, 60), std::nullopt);
  EXPECT_EQ(records.base_of(d, 99).node, kNone);
  EXPECT_EQ(records.base_of(d, 99).fd, 99);
  const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  records.hold(a, fd);
  const int second = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  records.hold(b, second);  // one held at most: closed instead
  EXPECT_EQ(fcntl(second, F_GETFD), -1);
  EXPECT_EQ(records[b].held, kNone);
  EXPECT_EQ(records.base_of(d, 99).node, a);
  EXPECT_EQ(records.base_of(d, 99).fd, fd);
  EXPECT_EQ(path_of(a, d), "b/d");
  EXPECT_EQ(path_of(a, a), ".");
  EXPECT_TRUE(records.keep_listing(b, "listing"));
  EXPECT_EQ(records.listing(b), "listing");
  const std::uint32_t generation = records[d].generation;
  records.forget(a);  // the first child of the root
  EXPECT_EQ(records[root].first_child, c);
  EXPECT_EQ(records[d].generation, generation + 1);
  EXPECT_FALSE(records[d].in_use);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with its record
  EXPECT_EQ(records.held(), 0u);
  EXPECT_EQ(descriptors.open(), 0u);
  std::vector<std::uint32_t> again;
  for (const char* name : {"x", "y", "z"}) again.push_back(records.add(c, name));
  EXPECT_EQ(std::count(again.begin(), again.end(), kNone), 0);
  EXPECT_EQ(records.add(c, "full"), kNone);
  EXPECT_EQ(records.listing(again[0]), "");  // a reused record keeps nothing of the old one
  EXPECT_EQ(records[again[0]].held, kNone);

  // Read-ahead ends while the walk stands in the root, in c (read-ahead's record, which it
  // held open and kept a listing of) and in w below it.
  EXPECT_EQ(records.walk_into(c, records[c].generation, root, "c"), c);
  const std::uint32_t y = again[1];
  const std::uint32_t y_generation = records[y].generation;
  const int held = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  records.hold(c, held);
  EXPECT_TRUE(records.keep_listing(c, "listing"));
  records.forget_read_ahead();
  for (const std::uint32_t n : again) EXPECT_FALSE(records[n].in_use);
  for (const std::uint32_t n : {root, c, walked}) {
    EXPECT_TRUE(records[n].in_use);
    EXPECT_EQ(records[n].first_child, kNone);
    EXPECT_EQ(records[n].ahead.cursor, kNone);
  }
  EXPECT_EQ(records[c].held, kNone);
  EXPECT_EQ(fcntl(held, F_GETFD), -1);
  EXPECT_EQ(records.listing(c), "");
  EXPECT_EQ(path_of(kNone, walked), "c/w");
  EXPECT_EQ(records.in_use(), 3u);
  EXPECT_EQ(records.read_ahead_records(), 1u);  // c, until the walk forgets it
  // The walk opens y, which read-ahead named before it ended: it stands in a record of its
  // own.
  const std::uint32_t entered = records.walk_into(y, y_generation, c, "y");
  EXPECT_TRUE(records[entered].in_use);
  EXPECT_TRUE(records[entered].on_walk);
  EXPECT_EQ(records[entered].name_view(), "y");
  EXPECT_EQ(path_of(kNone, entered), "c/y");
  EXPECT_EQ(records.in_use(), 4u);
  for (const std::uint32_t n : {entered, walked, c, root}) records.forget(n);
  EXPECT_EQ(records.in_use(), 0u);
  EXPECT_EQ(records.read_ahead_records(), 0u);
}

// The poll thread: only where the process may run on enough CPUs; with one, look-ups are
// all answered, over more submits than the ring has slots, and the ring then closes (a
// count of queries in flight off by one would wait for ever: the alarm ends that).
TEST(StatRing, APollThreadWhereCpusAreToSpareAnswersEveryLookUp) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const bool enough = static_cast<unsigned>(CPU_COUNT(&all)) >= StatRing::kPollThreadCpus;
  EXPECT_EQ(StatRing::poll_thread_pays(std::nullopt), enough);
  // A quota of fewer CPUs than it may run on: their time is what counts.
  EXPECT_FALSE(StatRing::poll_thread_pays(StatRing::kPollThreadCpus - 0.5));
  EXPECT_EQ(StatRing::poll_thread_pays(StatRing::kPollThreadCpus), enough);
  {
    const test::OneCpu one_cpu;
    EXPECT_FALSE(StatRing::poll_thread_pays(std::nullopt));
    EXPECT_FALSE(StatRing::poll_thread_pays(64.0));
  }

  StatRing whole;
  if (!whole.open(true)) GTEST_SKIP() << "io_uring is refused here";
  if (!whole.polled()) GTEST_SKIP() << "the kernel gives this process no poll thread";
  StatRing::Share ring(whole, StatRing::Party::kReadAhead);
  const auto threads_named = [](const std::string& prefix) {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (test::read_file(task.path() / "comm").rfind(prefix, 0) == 0) ++found;
    }
    return found;
  };
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alarm(60);
  std::vector<int> answers(3 * StatRing::kSlots, -1);
  std::size_t queued = 0;
  std::size_t taken = 0;
  while (taken < answers.size()) {
    while (queued < answers.size() && ring.queue_look_up(root,
                                                         "\x01"
                                                         "absent",
                                                         queued))
      ++queued;
    ring.submit();
    const std::optional<StatRing::Answer> answer = ring.next_answer(true);
    ASSERT_TRUE(answer.has_value()) << taken << " of " << answers.size() << " answered";
    answers[answer->tag] = answer->error;
    ++taken;
  }
  EXPECT_EQ(ring.next_answer(true), std::nullopt);
  EXPECT_GE(threads_named("iou-sqp-"), 1);  // named once it has run
  ring.close();
  alarm(0);
  close(root);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), ENOENT), 3 * StatRing::kSlots);
}

// Read-ahead in the program's own walk (`program_walk`), from its first directory on or
// started by its policy at a chosen directory; the few tests of what read-ahead hands
// the walk call it directly.
class ReadAheadTest : public testing::Test {
 protected:
  void SetUp() override {
    StatRing ring;
    if (!ring.open()) GTEST_SKIP() << "io_uring is refused here: no read-ahead";
  }

  // The program's own walk of `root`, reading ahead from its first directory on, or,
  // where `start_at` is given, from its start_at-th directory read (the first directory
  // is read 1) on, where the policy calls the cache cold by the time of the reads (the
  // clock: fast before, slow from the reads just enough for that on). Its output is
  // checked against that of the walk that never reads ahead, and it leaves no descriptor
  // open: what read-ahead did.
  static ReadAheadActivity program_walk(const std::string& root, bool dohidden,
                                        std::size_t budget = 4u << 20, unsigned start_at = 0) {
    const ExtensionSet extensions(kDefaultExtensions);
    ResultList plain, ahead;
    Collector(plain, extensions,
              CollectOptions{
                  .dohidden = dohidden, .need_mtime = false, .read_ahead = ReadAheadMode::kNever})
        .register_target(root);
    const std::size_t open_before = test::open_descriptors();
    // Every directory read fast until the reads that call the cache cold at read
    // `start_at`, and every read and look-up slow from there on. The walk reads the clock
    // twice a directory read while it watches (before the open, after the first block),
    // which is all that reads it before a start; nothing is read from storage, so the
    // cache is told by the time alone.
    test::ScriptedProbes clock;
    clock.step = 1'000;
    clock.then_step = ColdCacheDetector::kSlowBaseNs * 4;
    if (start_at > test::slow_reads_to_cold(0)) {
      clock.then_after = 2 * (start_at - test::slow_reads_to_cold(0));
    }
    ReadAheadActivity activity;
    {
      Collector collector(ahead, extensions,
                          CollectOptions{.dohidden = dohidden,
                                         .need_mtime = false,
                                         .read_ahead = start_at != 0 ? ReadAheadMode::kWhenCold
                                                                     : ReadAheadMode::kAlways,
                                         .read_ahead_budget = budget,
                                         .probes = clock.probes()});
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

  // The names of getdents64 records.
  static std::vector<std::string> names_of(std::string_view records) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < records.size();) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(records.data() + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
  }

  // Makes the tree and lets the clock that stamps its change times move on to the next
  // whole second (and past the coarse clock's step), so that its directories count as
  // unchanged since read-ahead listed them.
  void make_settled_tree(const std::vector<std::string>& entries) {
    test::make_tree(dir_.path(), entries);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    usleep(static_cast<useconds_t>((1'000'000'000 - now.tv_nsec) / 1000 + 30'000));
  }

  DescriptorPins pins_;  // the walk's and read-ahead's descriptors
  DirectoryRecords records_{pins_};
  test::TempDir dir_;
};

// Every directory once, hidden ones only when asked for, never through a link, in the
// program's own walk; started part way, nothing the walk has passed; a budget too small
// for its buffers, nothing.
TEST_F(ReadAheadTest, ListsWhatIsAheadOfTheWalkOnce) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/x/", "t/a/y/", "t/b/", "t/b/z/", "t/.h/",
                                "t/.h/in/", "t/f.jpg", "t/c/", "t/c/w/"});
  for (int i = 0; i < 40; ++i) test::make_tree(dir_.path(), {"t/b/z/" + std::to_string(i) + "/"});
  make_settled_tree({});
  ASSERT_EQ(symlink("a", (dir_ / "t/link").c_str()), 0);
  const int tmp_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool kept_by_kernel = kernel_keeps_directories(tmp_fd);
  close(tmp_fd);
  // a, a/x, a/y, b, b/z, z's 40, c, c/w
  ReadAheadActivity a = program_walk(dir_ / "t", false);
  EXPECT_EQ(a.starts, 1u);
  EXPECT_EQ(a.brought_in, 7u + 40u);
  EXPECT_EQ(a.listed, 5u);  // only those with subdirectories: t, a, b, b/z, c
  // Kept for the walk, which lists none of those again: a, b, b/z and c, listed ahead in
  // one block each, where the file system is one whose directories the kernel keeps.
  // Each of them still held open by read-ahead (it has subdirectories), the walk takes
  // that descriptor too.
  EXPECT_EQ(a.listings_taken, kept_by_kernel ? 4u : 0u);
  EXPECT_EQ(a.descriptors_taken, a.listings_taken);
  EXPECT_EQ(program_walk(dir_ / "t", true).brought_in, 9u + 40u);  // and .h, .h/in
  {
    // On one CPU: a ring without a poll thread, and every status asked by this thread.
    SCOPED_TRACE("one CPU");
    const test::OneCpu one_cpu;
    a = program_walk(dir_ / "t", false);
    EXPECT_EQ(a.brought_in, 7u + 40u);
    EXPECT_EQ(a.listed, 5u);
    EXPECT_EQ(a.listings_taken, kept_by_kernel ? 4u : 0u);
  }
  // Started part way, by the policy, in the directory the walk has just read: what lies
  // ahead in the walk's order, and nothing before. The first directory is read 1, the
  // others follow in the walk's order.
  const std::vector<std::string> order = walk_order(dir_ / "t", false);
  // The earliest the policy can start (after 16 slow reads), and part way; with only the
  // last directory ahead, a start is refused (too narrow to pay) and nothing is read ahead.
  const auto reads = static_cast<unsigned>(order.size()) + 1;
  for (const unsigned start : {17u, reads / 2, reads - 1}) {
    SCOPED_TRACE("started in " + order[start - 2]);
    const bool narrow = start == reads - 1;
    a = program_walk(dir_ / "t", false, 4u << 20, start);
    EXPECT_EQ(a.starts, narrow ? 0u : 1u);
    EXPECT_EQ(a.refusals, narrow ? 1u : 0u);
    EXPECT_EQ(a.brought_in, narrow ? 0u : reads - start);
  }
  a = program_walk(dir_ / "t", false, 4096);
  EXPECT_EQ(a.starts, 0u);
  EXPECT_EQ(a.brought_in, 0u);
}

// A listing read ahead goes to the walk only where the directory the walk opened by its
// name is the one read-ahead listed, unchanged since: not where a name was added to it or
// removed, it was locked, or another directory took its name. The same goes for the
// descriptor read-ahead listed it on, which is then the walk's: read-ahead never closes
// it.
TEST_F(ReadAheadTest, AListingChangedSinceItWasReadIsNotHandedOver) {
  const std::vector<std::string> names = {"same", "added", "removed", "locked", "replaced"};
  std::vector<std::string> entries = {"t/"};
  for (const std::string& name : names) {
    entries.insert(entries.end(), {"t/" + name + "/", "t/" + name + "/sub/", "t/" + name + "/x"});
  }
  make_settled_tree(entries);
  StatRing ring;
  DescriptorPins descriptors;
  DirectoryRecords records(descriptors);
  ReadAhead read_ahead(ring, records, 4u << 20);
  const int fd = open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<Listing> walk(1);
  walk[0].fd = fd;
  walk[0].record = records.add_walked(DirectoryRecords::kNone, {});
  ASSERT_TRUE(read_ahead.start(walk, "", false, false));
  for (int i = 0; i < 2000 && read_ahead.listed() < 1 + names.size(); ++i) {
    usleep(1000);
    read_ahead.pump(walk);
  }
  ASSERT_EQ(read_ahead.listed(), 1 + names.size());
  test::write_file(dir_ / "t/added/new.jpg", "");
  ASSERT_EQ(unlink((dir_ / "t/removed/x").c_str()), 0);
  ASSERT_EQ(chmod((dir_ / "t/locked").c_str(), 0), 0);
  ASSERT_EQ(rename((dir_ / "t/replaced").c_str(), (dir_ / "replaced.old").c_str()), 0);
  test::make_tree(dir_.path(), {"t/replaced/", "t/replaced/sub/", "t/replaced/x"});
  std::vector<std::string> handed;
  std::vector<std::string> handed_open;
  for (const std::string& name : test::listing_order(dir_ / "t")) {
    const std::uint32_t n = read_ahead.enter(walk, name);
    const ReadAhead::HandOver given = read_ahead.hand_over(n, fd, name.c_str());
    if (given.fd >= 0) {
      handed_open.push_back(name);
      struct stat theirs;
      struct stat now;
      ASSERT_EQ(fstat(given.fd, &theirs), 0);
      ASSERT_EQ(lstat((dir_ / ("t/" + name)).c_str(), &now), 0);
      EXPECT_TRUE(theirs.st_dev == now.st_dev && theirs.st_ino == now.st_ino) << name;
      EXPECT_EQ(names_of(given.listing), test::listing_order(dir_ / ("t/" + name))) << name;
    }
    // Opened as the walk opens it; root opens the locked one too.
    const int walk_fd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (walk_fd >= 0) {
      // A descriptor whose status cannot be had gets nothing.
      EXPECT_TRUE(read_ahead.listing(n, -1).empty()) << name;
      const std::string_view listed = read_ahead.listing(n, walk_fd);
      if (!listed.empty()) {
        handed.push_back(name);
        EXPECT_EQ(names_of(listed), test::listing_order(dir_ / ("t/" + name))) << name;
      }
      close(walk_fd);
    }
    // The walk stands in it, and leaves it.
    walk.emplace_back();
    walk.back().fd = given.fd;
    walk.back().record = records.walk_into(n, n != ReadAhead::kNone ? records[n].generation : 0,
                                           walk[0].record, name);
    read_ahead.entered(walk);
    read_ahead.leave(walk);
    records.forget(walk.back().record);
    walk.pop_back();
    if (given.fd >= 0) {
      EXPECT_GE(fcntl(given.fd, F_GETFD), 0) << "read-ahead closed the walk's descriptor";
      descriptors.release(given.id);
    }
  }
  read_ahead.leave(walk);
  records.forget(walk[0].record);
  close(fd);
  EXPECT_EQ(descriptors.open(), 0u);
  ASSERT_EQ(chmod((dir_ / "t/locked").c_str(), 0755), 0);
  // On a file system whose directories the kernel does not keep, none is handed over.
  const int tmp_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool kept = kernel_keeps_directories(tmp_fd);
  close(tmp_fd);
  EXPECT_EQ(handed, kept ? std::vector<std::string>{"same"} : std::vector<std::string>{});
  EXPECT_EQ(handed_open, handed);
}

// Under a limit on descriptors below the ring's table of files for look-ups (one per slot
// of a share), the kernel refuses that table: read-ahead does not start, and costs the
// walk nothing. (It used to start there, hold descriptors and list the walk's
// directories, and look nothing up.) At that limit, it starts.
TEST_F(ReadAheadTest, DoesNotStartWhereTheRingTakesNoLookUps) {
  make_settled_tree({"t/", "t/a/", "t/a/x/", "t/b/", "t/b/y/"});
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < StatRing::kSlots) GTEST_SKIP() << "the hard limit is below the table";
  std::vector<Listing> walk(1);
  walk[0].fd = open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  walk[0].record = records_.add_walked(DirectoryRecords::kNone, {});
  for (const rlim_t limit : {rlim_t{StatRing::kSlots} - 1, rlim_t{StatRing::kSlots}}) {
    SCOPED_TRACE(limit);
    const bool enough = limit >= StatRing::kSlots;
    StatRing ring;
    ReadAhead read_ahead(ring, records_, 4u << 20);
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
    EXPECT_EQ(pins_.open(), 0u);
    EXPECT_EQ(records_.in_use(), 1u);
  }
  records_.forget(walk[0].record);
  close(walk[0].fd);
}

// A chain of single directories offers nothing to do at once: read-ahead leaves it to the
// walk after a few steps.
TEST_F(ReadAheadTest, GivesUpOnAChain) {
  test::make_chain(dir_.path(), 200, [](int) { return std::string(); });
  const std::size_t brought_in = program_walk(dir_ / "d", false).brought_in;
  EXPECT_GT(brought_in, 8u);
  EXPECT_LT(brought_in, 100u);
}

// A directory of the tree replaced by a link while read-ahead runs: nothing it leads to is
// looked up or listed. The canary's access time would move with any listing of it.
TEST_F(ReadAheadTest, ALinkSwappedInLeadsNowhere) {
  test::make_tree(dir_.path(), {"t/", "t/a/", "t/a/share/", "t/a/share/sub/", "t/b/", "canary/",
                                "canary/share/", "canary/share/inner/"});
  const std::string canary = dir_ / "canary/share";
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, canary.c_str(), old_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (canary + "/inner").c_str(), old_times, 0), 0);

  StatRing ring;
  DescriptorPins descriptors;
  DirectoryRecords records(descriptors);
  ReadAhead read_ahead(ring, records, 4u << 20);
  const int fd = open((dir_ / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<Listing> walk(1);
  walk[0].fd = fd;
  walk[0].record = records.add_walked(DirectoryRecords::kNone, {});
  ASSERT_TRUE(read_ahead.start(walk, "", false, false));
  // Until a (which has a subdirectory, unlike b) is listed, and a/share is being looked up
  // or is in the cache.
  for (int i = 0; i < 200 && read_ahead.listed() < 2; ++i) {
    usleep(1000);
    read_ahead.pump(walk);
  }
  ASSERT_EQ(read_ahead.listed(), 2u);  // t, a
  ASSERT_EQ(rename((dir_ / "t/a").c_str(), (dir_ / "a.gone").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "canary").c_str(), (dir_ / "t/a").c_str()), 0);
  for (int i = 0; i < 50; ++i) {
    usleep(1000);
    read_ahead.pump(walk);
  }
  read_ahead.enter(walk, "a");  // as the walk, which then fails to open a link
  const std::uint32_t b = read_ahead.enter(walk, "b");
  walk.emplace_back();
  walk.back().fd = openat(fd, "b", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  walk.back().record =
      records.walk_into(b, b != ReadAhead::kNone ? records[b].generation : 0, walk[0].record, "b");
  read_ahead.entered(walk);
  read_ahead.leave(walk);
  records.forget(walk.back().record);
  close(walk.back().fd);
  walk.pop_back();
  read_ahead.leave(walk);
  records.forget(walk[0].record);
  close(fd);
  EXPECT_EQ(read_ahead.listed(), 2u);
  struct stat st;
  ASSERT_EQ(stat(canary.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 946684800) << "read-ahead listed the canary through the link";
  ASSERT_EQ(stat((canary + "/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 946684800);
}

}  // namespace
}  // namespace snapwalk
