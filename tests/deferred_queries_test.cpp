// The entry rules from a table, the descriptor table, and the deferred queries driven by a
// scripted ring.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "deferred_queries.hpp"
#include "descriptor_pins.hpp"
#include "entry_rules.hpp"
#include "support.hpp"

namespace snapwalk {
namespace {

// What a listed regular file costs: which names make no query, which wait for one, and
// when a batch may answer it. (What each listing type leads to is tested on real entries:
// Collector.TypeHintsAndBatchesChangeNothing.)
TEST(EntryRules, WhatAListedFileCosts) {
  using V = ExtensionVerdict;
  using F = ListedFile;
  struct Case {
    V verdict;
    bool need_mtime, searchable, deferrable;
    F rule;
  };
  const Case cases[] = {
      // Rejected names never cost a query.
      {V::kNone, true, true, true, F::kSkip},
      {V::kNotInSet, false, true, true, F::kSkip},
      // A warning still waits for the query that confirms a regular file.
      {V::kNotUtf8, false, true, true, F::kQuery},
      {V::kNotUtf8, true, true, true, F::kQuery},
      // Unsorted: no snapshot needed, once the directory is known to be searchable.
      {V::kInSet, false, true, false, F::kList},
      {V::kInSet, false, false, true, F::kQuery},
      // Sorted: the snapshot comes from a batch where one may be used.
      {V::kInSet, true, false, true, F::kDefer},
      {V::kInSet, true, true, false, F::kQuery},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_file_rule(c.verdict, c.need_mtime, c.searchable, c.deferrable), c.rule)
        << int(c.verdict) << c.need_mtime << c.searchable << c.deferrable;
  }
}

// A descriptor in the table is closed only once the walk is done with it and no pin is
// left, whichever goes last; an id is reused once its descriptor is closed.
TEST(DescriptorPins, ClosesADescriptorOnceNoHolderAndNoPinIsLeft) {
  const auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  struct Case {
    const char* steps;       // r: the walk done, p: pinned, u: unpinned
    const char* open_after;  // after each step: 1 open, 0 closed
  };
  const Case cases[] = {
      {"r", "0"},              // done, nothing out
      {"pru", "110"},          // a query out: closed at its answer
      {"ppuur", "11110"},      // the walk done last, after the queries
      {"pprupuu", "1111110"},  // the walk done between the queries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    DescriptorPins pins;
    const int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::uint32_t id = pins.add(fd);
    EXPECT_EQ(pins.fd(id), fd);
    for (std::size_t i = 0; c.steps[i] != '\0'; ++i) {
      switch (c.steps[i]) {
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

// A ring that answers from a script: in submission order or the reverse, with chosen
// queries failing, or failing as a whole after so many answers. It copies each name when
// it is queued, as StatRing does, and records it when it is submitted.
struct ScriptedRing {
  enum class State { kUnopened, kReady, kRefused, kFailed, kClosed };
  static constexpr unsigned kSlots = 32;
  struct Answer {
    std::uint64_t tag;
    int error;
    struct statx status;
  };

  bool refuse = false;
  bool with_poll_thread = false;
  bool reverse = false;
  std::set<std::string> failing;  // answered EIO
  int fail_after = -1;            // the whole ring fails after this many answers
  bool only_when_waited = false;  // an answer arrives only for a wait, as from a slow kernel

  State current = State::kUnopened;
  std::vector<std::string> submitted;
  int answers = 0;
  int waits = 0;             // for an answer while one was unanswered
  std::size_t most_out = 0;  // queries queued or in flight at once, at most

  State state() const { return current; }
  bool polled() const { return with_poll_thread && current == State::kReady; }
  bool open() {
    if (current == State::kUnopened) current = refuse ? State::kRefused : State::kReady;
    return current == State::kReady;
  }
  unsigned free_slots() const {
    return current == State::kReady
               ? kSlots - static_cast<unsigned>(queued_.size() + in_flight_.size())
               : 0;
  }
  bool queue(int fd, const char* name, std::uint64_t tag) {
    if (free_slots() == 0) return false;
    queued_.push_back(Queued{fd, std::string(name), tag});
    most_out = std::max(most_out, queued_.size() + in_flight_.size());
    return true;
  }
  void submit() {
    for (const Queued& q : queued_) {
      submitted.emplace_back(q.name);
      Answer answer{q.tag, 0, {}};
      if (failing.count(q.name) != 0) {
        answer.error = EIO;
      } else if (statx(q.fd, q.name.c_str(), AT_SYMLINK_NOFOLLOW, kStatusMask, &answer.status) !=
                 0) {
        answer.error = errno;
      }
      in_flight_.push_back(answer);
    }
    queued_.clear();
  }
  std::optional<Answer> next_answer(bool wait) {
    if (wait && !(queued_.empty() && in_flight_.empty())) ++waits;
    if (only_when_waited && !wait) return std::nullopt;
    if (!cancelled_.empty()) {
      const Answer answer = cancelled_.front();
      cancelled_.pop_front();
      return answer;
    }
    if (current != State::kReady) return std::nullopt;
    submit();
    if (in_flight_.empty()) return std::nullopt;
    if (answers == fail_after) {
      for (const Answer& a : in_flight_) cancelled_.push_back(Answer{a.tag, ECANCELED, {}});
      in_flight_.clear();
      current = State::kFailed;
      return next_answer(true);
    }
    ++answers;
    const Answer answer = reverse ? in_flight_.back() : in_flight_.front();
    if (reverse) {
      in_flight_.pop_back();
    } else {
      in_flight_.pop_front();
    }
    return answer;
  }
  void close() {
    EXPECT_TRUE(queued_.empty() && in_flight_.empty()) << "closed with answers to come";
    current = State::kClosed;
  }

 private:
  struct Queued {
    int fd;
    std::string name;
    std::uint64_t tag;
  };
  std::vector<Queued> queued_;
  std::deque<Answer> in_flight_;
  std::deque<Answer> cancelled_;
};

// One listing block as the walk holds it: the names one after the other, NUL-terminated.
struct Block {
  std::string bytes;
  std::vector<std::size_t> offsets;
  explicit Block(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      offsets.push_back(bytes.size());
      bytes += name;
      bytes += '\0';
    }
  }
};

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

class DeferredQueriesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i) + ".jpg";
      test::write_file(dir_ / name, "");
      test::set_mtime(dir_ / name, 1000 + i * 7 % 40, i);  // distinct, not in name order
      names_.push_back(name);
    }
    test::make_tree(dir_.path(), {"album.jpg/"});
  }

  struct Outcome {
    std::vector<std::pair<std::string, std::int64_t>> entries;  // path, mtime ns
    bool redo;
    bool fd_closed;
    std::size_t pending;
    int waits_before_end;  // the ring's waits for an answer before end_walk
    std::size_t pending_before_end;
  };

  // Defers `names` as one block of one listing, as the walk would, then ends the walk.
  // The block's bytes are overwritten once it has ended, as the next block would.
  Outcome run(ScriptedRing& ring, const std::vector<std::string>& names, bool share = false) {
    ResultList list;
    StatusCall status;
    DescriptorPins descriptors;
    DeferredQueries<ScriptedRing> queries(ring, status, list, descriptors);
    const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    queries.begin_walk(true);
    queries.on_a_share(share);
    Listing listing{};
    listing.walk.descriptor = descriptors.add(fd);
    queries.enter_listing(listing);
    Block block(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (queries.accepting()) {
        const std::optional<std::size_t> index =
            list.append(dir_ / names[i], FileStatus::pending());
        EXPECT_EQ(index, list.size() - 1);
        if (index) queries.defer(listing, *index, block.offsets[i], block.bytes.data());
        continue;
      }
      // Once the ring is out of the game, the walk asks for itself.
      const StatusResult result = status.query(fd, names[i].c_str(), false);
      if (result.ok() && S_ISREG(result.snapshot.type)) {
        list.append(dir_ / names[i], result.snapshot.status);
      }
    }
    queries.block_ends(listing, block.bytes.data());
    block.bytes.assign(block.bytes.size(), 'X');
    descriptors.release(listing.walk.descriptor);  // the walk is done with it
    Outcome outcome;
    outcome.waits_before_end = ring.waits;
    outcome.pending_before_end = queries.pending();
    outcome.redo = queries.end_walk();
    outcome.fd_closed = !is_open(fd);
    outcome.pending = queries.pending();
    outcome.entries = test::timed_paths(list);
    return outcome;
  }

  // The regular files of `names` with their times, in the order given.
  std::vector<std::pair<std::string, std::int64_t>> truth(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const std::string& name : names) {
      struct stat st;
      if (lstat((dir_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.emplace_back(dir_ / name, test::mtime_ns(st));
    }
    return out;
  }

  test::TempDir dir_;
  std::vector<std::string> names_;
};

// Whatever the ring does, every deferred file ends with its own snapshot, in its place;
// only a "file" that is a directory asks for the walk again.
TEST_F(DeferredQueriesTest, EveryFileGetsItsOwnAnswer) {
  std::vector<std::string> with_dir = names_;
  with_dir.insert(with_dir.begin() + 20, "album.jpg");
  const std::vector<std::string> few(names_.begin(), names_.begin() + 7);
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool refuse, reverse;
    std::set<std::string> failing;
    int fail_after;
    bool redo;
    bool ring_used;
  };
  const Case cases[] = {
      {"answers in order", names_, false, false, {}, -1, false, true},
      {"answers out of order", names_, false, true, {}, -1, false, true},
      {"failed answers", names_, false, true, {"f0.jpg", "f9.jpg", "f39.jpg"}, -1, false, true},
      {"the ring fails before its first answer", names_, false, false, {}, 0, false, true},
      {"the ring fails half way", names_, false, true, {}, 5, false, true},
      {"a file that is a directory", with_dir, false, false, {}, -1, true, true},
      {"refused ring", names_, true, false, {}, -1, false, false},
      {"too few files for a batch", few, false, false, {}, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRing ring;
    ring.refuse = c.refuse;
    ring.reverse = c.reverse;
    ring.failing = c.failing;
    ring.fail_after = c.fail_after;
    const Outcome outcome = run(ring, c.names);
    EXPECT_EQ(outcome.entries, truth(c.names));
    EXPECT_EQ(outcome.redo, c.redo);
    EXPECT_TRUE(outcome.fd_closed);
    EXPECT_EQ(outcome.pending, 0u);
    EXPECT_EQ(!ring.submitted.empty(), c.ring_used);
    // Every name the ring read was a name of the block, read while the block was there.
    for (const std::string& name : ring.submitted) {
      EXPECT_NE(std::find(c.names.begin(), c.names.end(), name), c.names.end()) << name;
    }
  }
}

// Where the ring has a poll thread, every file goes to it as it comes once the ring is set
// up: by a block of kMinBatch files, or once the run has held kEachFileAfter; without one,
// only blocks of kMinBatch files do. (Each case: the sizes of one listing's blocks, and how
// many files go to the ring with a poll thread and without.)
TEST_F(DeferredQueriesTest, WithAPollThreadEveryFileGoesToTheRingOnceItIsSetUp) {
  using Queries = DeferredQueries<ScriptedRing>;
  constexpr std::size_t kBatch = Queries::kMinBatch;
  std::vector<std::size_t> past_the_run(Queries::kEachFileAfter, 1);
  past_the_run.push_back(3);
  struct Case {
    const char* what;
    std::vector<std::size_t> blocks;
    std::size_t polled, plain;
  };
  const Case cases[] = {
      {"a block of a batch, then a small one", {kBatch, 3}, kBatch + 3, kBatch},
      {"small blocks, fewer files than the run needs", {kBatch - 1, 3}, 0, 0},
      {"small blocks past what the run needs", past_the_run, 1 + 3, 0},
  };
  for (const Case& c : cases) {
    for (const bool polled : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (polled ? ", a poll thread" : ", no poll thread"));
      ScriptedRing ring;
      ring.with_poll_thread = polled;
      ResultList list;
      StatusCall status;
      DescriptorPins descriptors;
      Queries queries(ring, status, list, descriptors);
      const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      queries.begin_walk(true);
      Listing listing{};
      listing.walk.descriptor = descriptors.add(fd);
      queries.enter_listing(listing);
      std::vector<std::string> all;
      for (const std::size_t size : c.blocks) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < size; ++i) names.push_back(names_[all.size() % names_.size()]);
        Block block(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
          ASSERT_TRUE(queries.accepting());
          const std::optional<std::size_t> index =
              list.append(dir_ / names[i], FileStatus::pending());
          queries.defer(listing, *index, block.offsets[i], block.bytes.data());
          all.push_back(names[i]);
        }
        queries.block_ends(listing, block.bytes.data());
      }
      descriptors.release(listing.walk.descriptor);
      EXPECT_FALSE(queries.end_walk());
      EXPECT_EQ(test::timed_paths(list), truth(all));
      EXPECT_EQ(ring.submitted.size(), polled ? c.polled : c.plain);
    }
  }
}

// A share full of queries not answered yet never makes the walk wait: the files past it
// are asked on the walk's thread, and the rest are taken once the walk ends.
TEST_F(DeferredQueriesTest, AFullShareMakesTheWalkAskRatherThanWait) {
  ASSERT_GT(names_.size(), ScriptedRing::kSlots);
  for (const bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "a poll thread" : "no poll thread");
    ScriptedRing ring;
    ring.with_poll_thread = polled;
    ring.only_when_waited = true;
    const Outcome outcome = run(ring, names_);
    EXPECT_EQ(outcome.waits_before_end, 0);
    EXPECT_EQ(outcome.pending_before_end, ScriptedRing::kSlots);
    EXPECT_EQ(ring.submitted.size(), ScriptedRing::kSlots);
    EXPECT_EQ(outcome.entries, truth(names_));
    EXPECT_EQ(outcome.pending, 0u);
    EXPECT_TRUE(outcome.fd_closed);
  }
}

// On a share every file goes to the ring, however few a listing has, and none is asked on
// the walk's thread; at most FilesWaiting::kInFlightADirectory of one directory are out at
// once, the rest waiting their turn, and the walk does not wait for them.
TEST_F(DeferredQueriesTest, OnAShareEveryFileGoesToTheRingAFewADirectory) {
  using Queries = DeferredQueries<ScriptedRing>;
  const std::vector<std::string> few(names_.begin(), names_.begin() + 3);
  ASSERT_LT(few.size(), Queries::kMinBatch);
  ASSERT_GT(names_.size(), ScriptedRing::kSlots);
  for (const auto& names : {names_, few}) {
    SCOPED_TRACE(names.size());
    ScriptedRing ring;
    ring.only_when_waited = true;
    const Outcome outcome = run(ring, names, true);
    EXPECT_EQ(ring.submitted.size(), names.size());
    EXPECT_EQ(ring.most_out, FilesWaiting::kInFlightADirectory);
    EXPECT_EQ(outcome.waits_before_end, 0);
    EXPECT_EQ(outcome.entries, truth(names));
    EXPECT_EQ(outcome.pending, 0u);
    EXPECT_TRUE(outcome.fd_closed);
  }
}

// On a share the walk waits for answers only where what waits is past its bounds: more
// than FilesWaiting::kMost files, or files of more than kDirectoriesOnAShare directories
// (their descriptors stay open). Each case: one listing of many files, and many listings
// of one file each, the walk leaving each once its file is deferred.
TEST_F(DeferredQueriesTest, OnAShareTheWalkWaitsOnlyPastTheWaitingListsBounds) {
  using Traffic = QueryTraffic<ScriptedRing>;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < FilesWaiting::kMost + 2 * ScriptedRing::kSlots; ++i) {
    many.push_back("w" + std::to_string(i) + ".jpg");
    test::write_file(dir_ / many.back(), "");
  }
  {
    ScriptedRing ring;
    ring.only_when_waited = true;
    const Outcome outcome = run(ring, many, true);
    EXPECT_GT(outcome.waits_before_end, 0);
    EXPECT_LE(outcome.pending_before_end, FilesWaiting::kMost + FilesWaiting::kInFlightADirectory);
    EXPECT_EQ(outcome.entries, truth(many));
  }
  for (const unsigned listings :
       {Traffic::kDirectoriesOnAShare - 8, Traffic::kDirectoriesOnAShare + 8}) {
    SCOPED_TRACE(listings);
    ScriptedRing ring;
    ring.only_when_waited = true;
    ResultList list;
    StatusCall status;
    DescriptorPins descriptors;
    DeferredQueries<ScriptedRing> queries(ring, status, list, descriptors);
    queries.begin_walk(true);
    queries.on_a_share(true);
    unsigned most_open = 0;
    for (unsigned i = 0; i < listings; ++i) {
      Listing listing{};
      listing.walk.descriptor =
          descriptors.add(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      queries.enter_listing(listing);
      Block block({many[i]});
      const std::optional<std::size_t> index = list.append(dir_ / many[i], FileStatus::pending());
      ASSERT_TRUE(index.has_value());
      queries.defer(listing, *index, block.offsets[0], block.bytes.data());
      queries.block_ends(listing, block.bytes.data());
      descriptors.release(listing.walk.descriptor);  // the walk leaves it
      most_open = std::max(most_open, descriptors.open());
    }
    EXPECT_EQ(ring.waits > 0, listings > Traffic::kDirectoriesOnAShare);
    EXPECT_LE(most_open, Traffic::kDirectoriesOnAShare);
    EXPECT_FALSE(queries.end_walk());
    EXPECT_EQ(list.size(), listings);
    EXPECT_EQ(descriptors.open(), 0u);
  }
}

// Short of descriptors, the walk has the ring give back every one it holds: a listing the
// walk has left, with answers still to come, is closed then, and its files are settled.
TEST_F(DeferredQueriesTest, ReleasingDescriptorsSettlesAndClosesLeftListings) {
  ScriptedRing ring;
  ResultList list;
  StatusCall status;
  DescriptorPins descriptors;
  DeferredQueries<ScriptedRing> queries(ring, status, list, descriptors);
  queries.begin_walk(true);
  const int outer = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int inner = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Listing outer_listing{};
  outer_listing.walk.descriptor = descriptors.add(outer);
  Listing inner_listing{};
  inner_listing.walk.descriptor = descriptors.add(inner);
  queries.enter_listing(outer_listing);
  queries.enter_listing(inner_listing);
  Block block(names_);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    queries.defer(inner_listing, *list.append(dir_ / names_[i], FileStatus::pending()),
                  block.offsets[i], block.bytes.data());
  }
  queries.block_ends(inner_listing, block.bytes.data());
  descriptors.release(inner_listing.walk.descriptor);
  EXPECT_TRUE(is_open(inner)) << "closed with answers to come";
  EXPECT_TRUE(queries.release_descriptors());
  EXPECT_FALSE(is_open(inner));
  EXPECT_TRUE(is_open(outer));
  EXPECT_FALSE(queries.accepting());
  EXPECT_EQ(ring.state(), ScriptedRing::State::kClosed);
  EXPECT_FALSE(queries.release_descriptors()) << "nothing is left to give back";
  EXPECT_EQ(queries.pending(), 0u);
  descriptors.release(outer_listing.walk.descriptor);
  EXPECT_FALSE(is_open(outer));
  EXPECT_FALSE(queries.end_walk());
  EXPECT_EQ(test::timed_paths(list), truth(names_));
}

// The ring keeps its own copy of a queued name: the buffer it came from may change (as the
// listing buffer does when the walk goes down) before the query is handed to the kernel.
TEST_F(DeferredQueriesTest, TheRingKeepsItsOwnCopyOfEachName) {
  StatRing whole;
  StatRing::Share ring(whole, StatRing::Party::kQueries);
  SNAPWALK_SKIP_WITHOUT_RING(ring.open());
  const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string name = names_[3];
  ASSERT_TRUE(ring.queue(fd, name.c_str(), 7));
  name.assign(name.size(), 'X');
  ring.submit();
  const std::optional<StatRing::Answer> answer = ring.next_answer(true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->tag, 7u);
  EXPECT_EQ(answer->error, 0);
  struct stat st;
  ASSERT_EQ(lstat((dir_ / names_[3]).c_str(), &st), 0);
  EXPECT_EQ(answer->status.stx_mtime.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(answer->status.stx_mtime.tv_nsec, st.st_mtim.tv_nsec);
  // A name longer than one name may be is not queued: the caller asks for itself.
  const std::string too_long(NAME_MAX + 1, 'a');
  EXPECT_FALSE(ring.queue(fd, too_long.c_str(), 8));
  ring.close();
  close(fd);
}

// The ring is shared: the status queries and read-ahead's look-ups each have slots of
// their own, and each share takes only its own answers, whichever arrive first; waiting on
// one share while only the other's are out does not wait.
TEST_F(DeferredQueriesTest, EachShareOfTheRingTakesOnlyItsOwnAnswers) {
  StatRing whole;
  StatRing::Share queries(whole, StatRing::Party::kQueries);
  StatRing::Share look_ups(whole, StatRing::Party::kReadAhead);
  SNAPWALK_SKIP_WITHOUT_RING(queries.open());
  const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  alarm(60);
  // The queries' share filled: the look-ups' is untouched.
  unsigned queued = 0;
  while (queries.queue(fd, names_[queued % names_.size()].c_str(), queued)) ++queued;
  EXPECT_EQ(queued, StatRing::kSlots);
  EXPECT_EQ(queries.free_slots(), 0u);
  EXPECT_EQ(look_ups.free_slots(), StatRing::kSlots);
  constexpr std::uint64_t kLookUpTags = 1000;
  unsigned looked_up = 0;
  for (; looked_up < 8; ++looked_up) {
    if (!look_ups.queue_look_up(fd, "\001absent", kLookUpTags + looked_up)) break;
  }
  queries.submit();
  if (looked_up > 0) {  // the kernel looks up through the ring
    for (unsigned i = 0; i < looked_up; ++i) {
      const std::optional<StatRing::Answer> answer = look_ups.next_answer(true);
      ASSERT_TRUE(answer.has_value());
      EXPECT_GE(answer->tag, kLookUpTags);
      EXPECT_EQ(answer->error, ENOENT);
    }
  }
  EXPECT_FALSE(look_ups.next_answer(true).has_value()) << "none of its own is out";
  std::vector<bool> seen(queued, false);
  for (unsigned i = 0; i < queued; ++i) {
    const std::optional<StatRing::Answer> answer = queries.next_answer(true);
    ASSERT_TRUE(answer.has_value()) << i << " of " << queued;
    ASSERT_LT(answer->tag, queued);
    EXPECT_FALSE(seen[answer->tag]);
    seen[answer->tag] = true;
    EXPECT_EQ(answer->error, 0);
    struct stat st;
    ASSERT_EQ(lstat((dir_ / names_[answer->tag % names_.size()]).c_str(), &st), 0);
    EXPECT_EQ(answer->status.stx_mtime.tv_sec, st.st_mtim.tv_sec);
  }
  EXPECT_FALSE(queries.next_answer(true).has_value());
  EXPECT_EQ(queries.free_slots(), StatRing::kSlots);
  whole.close();
  alarm(0);
  close(fd);
}

// Answers come to a caller that never waits: the ring calls into the kernel for them when
// it says there are some (or always, where it does not say).
TEST_F(DeferredQueriesTest, AnswersArriveWithoutAWait) {
  StatRing whole;
  StatRing::Share ring(whole, StatRing::Party::kQueries);
  SNAPWALK_SKIP_WITHOUT_RING(ring.open());
  const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(ring.queue(fd, names_[i].c_str(), i));
  ring.submit();
  std::vector<std::uint64_t> tags;
  for (int polls = 0; tags.size() < 4 && polls < 5000; ++polls) {
    while (const std::optional<StatRing::Answer> answer = ring.next_answer(false)) {
      EXPECT_EQ(answer->error, 0);
      tags.push_back(answer->tag);
    }
    if (tags.size() < 4) usleep(1000);
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_FALSE(ring.next_answer(true).has_value()) << "every answer was taken";
  ring.close();
  close(fd);
}

}  // namespace
}  // namespace snapwalk
