// Read-ahead: on a cold cache, brings the directories just ahead of a walk into the
// kernel's cache before the walk gets there. It hands the walk nothing else: the walk opens
// and lists every directory itself, as it would without read-ahead, and finds it in the
// cache.
//
// The kernel's io_uring workers are asked to look up a name that cannot be there (and new
// to each start, so that no name the kernel remembers as absent answers without a read) in
// each directory a little ahead of the walk: the look-up reads the directory's inode and a
// block of it, then fails. The status of each directory so answered is read by this
// thread, from the cache: its size tells how many more names to look up so that all its
// blocks come in at once, and its link count whether it has subdirectories; only then is
// it opened and listed, and they are looked up in turn. A directory listed is held open
// while its subdirectories are ahead, and their look-ups and opens start from it: one name
// to resolve, not the whole path (where no more descriptors may be held, read-ahead goes
// no deeper there). They never follow a link and never leave the directory they start
// from or its mount (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_XDEV), so no link swapped in during the run and no file system mounted below
// can lead them elsewhere.
//
// The window: the directories known, in the walk's own order (depth first, listing order),
// from where the walk stands; at most `kWindow` of them are looked up or listed ahead of
// it, `kInFlight` look-ups at once (both less under a memory limit: `share_of`), and what
// the walk has passed is forgotten. Its memory (records, names and buffers, counted whole)
// stays within the budget the caller gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "stat_ring.hpp"

namespace snapwalk {

/// What read-ahead may hold under a memory limit (a control group's): a sixteenth of it,
/// and never more than `budget`. Cold on a 1.5 M-entry tree the walk alone peaks at about
/// 12.7 MB resident, read-ahead with its 4 MiB at about 15 MB: in a 16 MB group that was
/// killed for memory, where a sixteenth (1 MiB) leaves the walk's own margin.
constexpr std::uint64_t kMemoryShare = 16;
constexpr std::size_t budget_under(std::size_t budget, std::optional<std::uint64_t> limit) {
  if (!limit) return budget;
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget, *limit / kMemoryShare));
}

/// `full` (the window's directories, the look-ups in flight) cut to the share of its budget
/// that a memory limit left (`budget` of `given`), and at least a sixteenth of it. A window
/// of a few thousand blocks ahead is reclaimed before the walk gets there where memory is
/// tight: in a 16 MB control group, cold on a 1.5 M-entry tree, 256 directories ahead (128
/// look-ups in flight) took 21-22 s against 12.5-13.4 s without read-ahead, a quarter of
/// that (the budget's share there) 10.9-11.8 s.
constexpr unsigned share_of(unsigned full, std::size_t budget, std::size_t given) {
  if (given == 0 || budget >= given) return full;
  const auto cut = static_cast<unsigned>(std::uint64_t{full} * budget / given);
  return std::max(cut, full / 16);
}

/// What read-ahead asks of the ring its look-ups go through: in the program, its share of
/// the run's StatRing (see StatRing::Share for what each call does); in tests, a script.
class LookUpRing {
 public:
  virtual ~LookUpRing() = default;
  /// Sets the ring up where nobody has yet: whether it is ready and takes look-ups.
  virtual bool open() = 0;
  virtual bool ready() const = 0;
  virtual bool polled() const = 0;
  virtual bool queue_look_up(int dirfd, const char* path, std::uint64_t tag) = 0;
  virtual bool queue_look_up_then_status(int dirfd, const char* path, const char* name,
                                         std::uint64_t look_up_tag, std::uint64_t status_tag) = 0;
  virtual void submit() = 0;
  virtual std::optional<StatRing::Answer> next_answer(bool wait) = 0;
};

/// The read-ahead of one walk at a time, told by the walk where it stands. Every call is
/// cheap while it is not started.
class ReadAhead {
 public:
  /// Directories looked up or listed ahead of the walk at most, and look-ups in flight.
  static constexpr unsigned kWindow = 256;
  static constexpr unsigned kInFlight = 128;
  /// Answers taken or moves of the walk between two fills of the window, which walks it
  /// from where the walk stands: a fill at each costs the walk's thread more than it
  /// brings in. Its figures: bench/README.md, the ablation ledger.
  static constexpr unsigned kEventsPerFill = 8;

  /// Names looked up in a directory of `blocks` blocks, past its first, so that all its
  /// blocks come in at once: none for two blocks or fewer (one holds the index of a hashed
  /// directory, and the first look-up reads the other), else L (ln L + 1) for its L leaf
  /// blocks, as for collecting coupons, and at most kMostNames of the kInFlight look-ups,
  /// leaving the rest to the next directories. Cold `-n` over the icon theme, whose
  /// directories have up to ~100 blocks: 307 and 333 ms at 24 against 288 and 283 at 96;
  /// /usr at 400 (and twice the names) 646 against 629 ms (11 rounds).
  static constexpr unsigned kMostNames = 96;
  static unsigned names_for_blocks(std::uint64_t blocks);

  /// A directory with one subdirectory waits for the walk's own listing to name it, not
  /// listed ahead, once this many times as many of those met since the start were hidden
  /// as were walked (the first this many are listed ahead). Its figures: bench/README.md,
  /// the ablation ledger.
  static constexpr unsigned kHiddenSingles = 3;

  /// Descriptors of directories it holds open at most (and a quarter of what the process
  /// may have): a directory listed holds one while its subdirectories are ahead, and beyond
  /// the held read-ahead goes no deeper. The window may list as many as it has directories,
  /// passed ones stay held while look-ups from them are in flight, and the walk's descent
  /// holds its own: at kWindow, cold `-n` over /usr went no deeper 111 times, over the
  /// 1.5 M-entry tree 408 times; at twice that, never.
  static constexpr unsigned kHeldDescriptors = 2 * kWindow;

  /// Its look-ups go through its share of `ring`, which outlives it. Bytes its records,
  /// names and buffers (and that share) may take at most: `budget_bytes`, or less under a
  /// memory limit (`budget_under`), read from the process's control group at the first
  /// start.
  ReadAhead(StatRing& ring, std::size_t budget_bytes);
  /// The same through `ring`, which outlives it.
  ReadAhead(LookUpRing& ring, std::size_t budget_bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Starts reading ahead of a walk whose open listings' descriptors are `walk` (its first
  /// directory first), standing in the last, named `below_root` below the first ("" for the first
  /// itself, else names joined by "/"), and not in any of its subdirectories yet; hidden
  /// directories only with `dohidden`. The directories above it are read ahead from where
  /// the walk stands in them; read-ahead lists each from a descriptor of its own. Started
  /// `when_cold` (by the walk's policy), it does not start where at most one directory lies
  /// ahead at first. False (and nothing to do) where it does not start: warming does not
  /// pay there (`FileSystemTraits::remote`), or io_uring or openat2 is not to be had (the ring
  /// refused, failed or closed, or takes no look-ups: StatRing::takes_look_ups).
  bool start(std::span<const int> walk, std::string_view below_root, bool dohidden, bool when_cold);
  bool running() const { return active_; }

  /// The walk, `depth` listings deep, is about to open the subdirectory `name` of the
  /// last: should its look-up still be out, the answers are taken until it is in. Where the
  /// walk stood deeper before, it has left those directories.
  void descending(std::size_t depth, std::string_view name) {
    if (active_) descending_known(depth, name);
  }
  /// The walk, `depth` listings deep, has read `block` (getdents64 records) of the last,
  /// open on `fd`: where read-ahead left that directory's one subdirectory to the walk's
  /// own listing, it looks it up once the block names it, from a duplicate of `fd`.
  void heard(std::size_t depth, std::string_view block, int fd) {
    if (active_) heard_known(depth, block, fd);
  }
  /// Takes the answers that have arrived and fills the window again; no wait.
  void pump() {
    if (active_) pump_known();
  }

  /// Ends the read-ahead of this walk: every answer taken, everything forgotten, every
  /// descriptor it held closed.
  void finish();

  /// Ends it for want of descriptors, giving back those it held: whether it held any.
  bool give_way();

  /// What it did since it was made: directories it listed, and directories it brought
  /// into the cache.
  std::size_t listed() const;
  std::size_t brought_in() const;

 private:
  void descending_known(std::size_t depth, std::string_view name);
  void pump_known();
  void heard_known(std::size_t depth, std::string_view block, int fd);

  struct Impl;
  std::unique_ptr<LookUpRing> own_ring_;  // where it was given a StatRing
  std::unique_ptr<Impl> impl_;
  bool active_ = false;
};

}  // namespace snapwalk
