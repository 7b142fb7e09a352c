// Deferred queries: in sorted runs, the snapshots of files that the listing calls regular,
// asked through the ring in batches. Such a file takes its place in the list when the walk
// meets it; its answer settles it later, with its snapshot or its removal. This unit owns
// the held files, the batches, the settling and the removals; each query pins its listing's
// descriptor in the descriptor table, so that it stays open until its last answer is in.
#pragma once

#include <limits.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "descriptor_pins.hpp"
#include "entries.hpp"
#include "listing.hpp"
#include "stat_ring.hpp"
#include "status.hpp"

namespace snapwalk {

/// The tag of a query: its entry's index in the list and its directory's descriptor's id
/// in the descriptor table.
struct QueryTag {
  static constexpr unsigned kIdBits = 24;
  static bool fits(std::size_t index, std::uint32_t id) {
    return id < (1u << kIdBits) && index < (std::uint64_t{1} << (64 - kIdBits));
  }
  static std::uint64_t make(std::size_t index, std::uint32_t id) {
    return (std::uint64_t{index} << kIdBits) | id;
  }
  static std::size_t index(std::uint64_t tag) { return static_cast<std::size_t>(tag >> kIdBits); }
  static std::uint32_t id(std::uint64_t tag) {
    return static_cast<std::uint32_t>(tag & ((1u << kIdBits) - 1));
  }
};

/// The final name of a list entry's path, NUL-terminated in `out` (NAME_MAX + 1 bytes).
const char* final_name(std::string_view path, char* out);

/// On a share: the files waiting for the ring, in the walk's order, and the queries out of
/// each directory. A FUSE file system looks the names of one directory up one at a time
/// (the kernel locks the directory for each), so at most kInFlightADirectory of a
/// directory go out at once, and the ring's other slots go to other directories.
class FilesWaiting {
 public:
  static constexpr unsigned kInFlightADirectory = 2;
  /// Files waiting at most before the walk waits for answers: 64 KiB of the list's 16-byte
  /// records, a bound on memory (the year of photos over sshfs never came near it).
  static constexpr std::size_t kMost = 4096;

  struct File {
    std::size_t index;  // in the list, which holds its name
    std::uint32_t id;   // its directory's descriptor
  };

  void add(const File& file) { files_.push_back(file); }
  std::size_t size() const { return files_.size(); }

  /// Offers `send` each file, in order, of a directory with fewer than kInFlightADirectory
  /// out, while `room()` says there is room; keeps those it refuses.
  template <class Room, class Send>
  void send(Room room, Send send) {
    std::size_t kept = 0;
    for (const File& file : files_) {
      if (!room() || in_flight(file.id) >= kInFlightADirectory || !send(file)) {
        files_[kept++] = file;
        continue;
      }
      if (file.id >= in_flight_.size()) in_flight_.resize(file.id + 1, 0);
      ++in_flight_[file.id];
    }
    files_.resize(kept);
  }
  /// A query sent by `send` of the directory `id` has been answered.
  void answered(std::uint32_t id) {
    if (in_flight(id) > 0) --in_flight_[id];
  }
  /// Hands every file still waiting to `settle`, and forgets them.
  template <class Settle>
  void drain(Settle settle) {
    for (const File& file : files_) settle(file);
    files_.clear();
  }

 private:
  unsigned in_flight(std::uint32_t id) const { return id < in_flight_.size() ? in_flight_[id] : 0; }

  std::vector<File> files_;
  std::vector<std::uint16_t> in_flight_;  // by descriptor id
};

/// The status queries in flight through a ring's share, for `DeferredQueries`: each file
/// queued from its directory's descriptor (pinned until its answer is taken), handed over
/// kSubmitGroup at a time, settled by its answer, or asked synchronously where the ring
/// could not give one.
template <QueryRing Ring>
class QueryTraffic {
 public:
  static constexpr unsigned kSubmitGroup = 16;  // queries handed over per system call
  /// On a share: the walk waits for answers once the files waiting lie in more
  /// directories than this, whose descriptors stay open meanwhile: an eighth of the 1,024
  /// descriptors the table is sized for at start-up, a bound, not a tuned figure.
  static constexpr unsigned kDirectoriesOnAShare = 128;

  QueryTraffic(Ring& ring, StatusCall& status, ResultList& list, DescriptorPins& descriptors)
      : ring_(ring), status_(status), list_(list), descriptors_(descriptors) {}

  /// See DeferredQueries::on_a_share.
  void on_a_share(bool share) { on_a_share_ = share; }
  bool on_a_share() const { return on_a_share_; }

  /// A file to settle: `pending` counts it until it is.
  void expect() { ++pending_; }
  std::size_t pending() const { return pending_; }

  /// Queues the query of the file at `index`, named `name` in the directory whose
  /// descriptor is `id`; asks it synchronously where the ring takes it not: false then
  /// (the ring may have failed).
  bool queue(std::size_t index, std::uint32_t id, const char* name) {
    if (on_a_share_) return wait_on_a_share(index, id);
    if (ring_.free_slots() < Ring::kSlots / 4) {
      submit();
      take_arrived();
    }
    // Why the walk asks itself where the share is still full (the class's rule): on a
    // warm cache the call costs about 1.5 µs and the wait a switch to a kernel worker and
    // back, 10-70 µs an answer (warm sorted icon theme, 5.6 k images: 22-26 ms against
    // 29-34; the photo library 285-302 against 317-340), and on a cold one the share stays
    // full of reads while the walk's own goes on (cold photo library 492 against 747 ms,
    // /usr a tie).
    const int fd = descriptors_.fd(id);
    if (!QueryTag::fits(index, id) || !ring_.queue(fd, name, QueryTag::make(index, id))) {
      settle(index, status_.query(fd, name, false));
      return false;
    }
    descriptors_.pin(id);
    if (++unsubmitted_ == kSubmitGroup) submit();
    return true;
  }

  void submit() {
    if (unsubmitted_ == 0) return;
    ring_.submit();
    unsubmitted_ = 0;
  }

  /// Takes the answers that have arrived (and, on a share, hands the ring what waits).
  void take_arrived() {
    while (const auto answer = ring_.next_answer(false)) take(*answer);
    if (on_a_share_) send_waiting();
  }

  /// Takes every answer, and asks what is left where the ring cannot answer it.
  void take_all() {
    do {
      send_waiting();
      submit();
    } while (take_one());
    settle_waiting();
  }

  // A regular file keeps its place with its snapshot; anything else leaves.
  void settle(std::size_t index, const StatusResult& result) {
    --pending_;
    if (result.ok() && S_ISREG(result.snapshot.type)) {
      list_.set_status(index, result.snapshot.status);
      return;
    }
    removed_.push_back(index);
    if (result.ok() && S_ISDIR(result.snapshot.type)) redo_ = true;
  }

  /// Removes the files settled as no regular file; whether one was a directory.
  bool finish() {
    if (!removed_.empty()) {
      std::sort(removed_.begin(), removed_.end());
      list_.erase_sorted(removed_);
      removed_.clear();
    }
    return std::exchange(redo_, false);
  }

 private:
  // On a share: the file at `index` of the directory whose descriptor is `id` waits its
  // turn; the walk goes on once the list and the directories waiting are within bounds.
  bool wait_on_a_share(std::size_t index, std::uint32_t id) {
    descriptors_.pin(id);  // until its answer is taken
    waiting_.add({index, id});
    take_arrived();
    while (waiting_.size() > FilesWaiting::kMost || descriptors_.open() > kDirectoriesOnAShare) {
      if (!take_one()) break;
      send_waiting();
    }
    if (ring_.state() == Ring::State::kReady) return true;
    settle_waiting();
    return false;
  }

  // Hands the ring the waiting files it has slots for.
  void send_waiting() {
    waiting_.send(
        [this] { return ring_.free_slots() > 0; },
        [this](const FilesWaiting::File& file) {
          char buffer[NAME_MAX + 1];
          const char* name = name_of(file.index, buffer);
          if (!QueryTag::fits(file.index, file.id) ||
              !ring_.queue(descriptors_.fd(file.id), name, QueryTag::make(file.index, file.id))) {
            return false;
          }
          if (++unsubmitted_ == kSubmitGroup) submit();
          return true;
        });
  }

  // The files still waiting where the ring can take none of them: asked here.
  void settle_waiting() {
    waiting_.drain([this](const FilesWaiting::File& file) {
      char buffer[NAME_MAX + 1];
      settle(file.index,
             status_.query(descriptors_.fd(file.id), name_of(file.index, buffer), false));
      descriptors_.unpin(file.id);
    });
  }

  const char* name_of(std::size_t index, char* buffer) const {
    return final_name(list_.parts(list_.entries()[index]).name, buffer);
  }

  // Hands over what is queued and waits for one answer: false where none is to come.
  bool take_one() {
    submit();
    const auto answer = ring_.next_answer(true);
    if (answer) take(*answer);
    return answer.has_value();
  }

  void take(const typename Ring::Answer& answer) {
    const std::size_t index = QueryTag::index(answer.tag);
    const std::uint32_t id = QueryTag::id(answer.tag);
    waiting_.answered(id);
    if (answer.error == 0) {
      settle(index, StatusResult{0, snapshot_of(answer.status)});
    } else {
      char buffer[NAME_MAX + 1];
      settle(index, status_.query(descriptors_.fd(id), name_of(index, buffer), false));
    }
    descriptors_.unpin(id);
  }

  Ring& ring_;
  StatusCall& status_;
  ResultList& list_;
  DescriptorPins& descriptors_;
  FilesWaiting waiting_;  // on a share
  std::vector<std::size_t> removed_;
  std::size_t pending_ = 0;
  unsigned unsubmitted_ = 0;
  bool on_a_share_ = false;
  bool redo_ = false;
};

/// The deferred queries of one walk at a time. `Ring` is a share of a `StatRing`, or a fake
/// in tests.
///
/// Per listing block: its first files are held back; once a block has `kMinBatch` of them,
/// they and the rest of the block go to the ring, and a block that never gets there has its
/// held files queried one at a time at its end, so trees with few images per directory keep
/// the plain calls. Where the ring has a poll thread of its own, though, every file goes to
/// it as it comes once the ring is set up (by a block of `kMinBatch` files, by read-ahead,
/// or once the run has held `kEachFileAfter` files): queuing costs the walk's thread no
/// call then, and the kernel's workers read the files' inodes while the walk reads on.
/// A file that finds the ring's share full is asked on the walk's thread, so the walk waits
/// for answers only at its end; on a share (`on_a_share`) every file goes to the ring
/// instead, through a waiting list that spreads the queries in flight over directories. An
/// answer the ring could not give (a failure of the query or
/// of the ring) is asked again synchronously: the synchronous call has the last word. What
/// is held of a listing is kept in it (`Listing::held_files`), whose descriptor's id
/// (`walk.descriptor`) the queries start from; a name queued is the ring's
/// copy from then on.
template <QueryRing Ring>
class DeferredQueries {
 public:
  static constexpr std::size_t kMinBatch = 8;
  /// Files held in a run after which the ring is set up for every file to go to it, where
  /// it has a poll thread: setting the ring and its thread up and ending them cost a run
  /// about 2.5 ms (warm, 10 images one a directory: 6.1 against 4.0 ms), and each file
  /// through it saves the walk's thread about 1.8 µs warm (the source tree's 72 k images:
  /// 1,078 against 1,208 ms), 10 µs cold. Without the poll thread each query wakes a
  /// worker from the walk's thread (warm 1.16-1.25× there): blocks of kMinBatch stay.
  static constexpr std::size_t kEachFileAfter = 2048;

  DeferredQueries(Ring& ring, StatusCall& status, ResultList& list, DescriptorPins& descriptors)
      : ring_(ring),
        status_(status),
        descriptors_(descriptors),
        traffic_(ring, status, list, descriptors) {}

  /// Whether a file may be deferred now: the walk allows it and the ring is not refused,
  /// failed or closed.
  bool accepting() const { return accepting_; }

  /// Starts a walk; `allowed` is false for a walk made with one query at a time.
  void begin_walk(bool allowed) {
    allowed_ = allowed;
    traffic_.on_a_share(false);
    refresh();
  }

  /// The walk's first directory lies on a FUSE or network file system, where a query takes
  /// a round trip or two to the server and the ring's workers wait for many at once: every
  /// file goes to the ring, none is asked on the walk's thread, through `FilesWaiting`
  /// while the walk goes on. (A year of photos over sshfs at a 4.5 ms round trip, without
  /// caching: asking the files past a full share on the walk's thread took 10.3 s, 858 of
  /// the 5,175 images at 9.2 ms each; waiting for the ring instead, with 256 queries out
  /// against two or three directories and their workers queued on those directories'
  /// locks, 14.1 s.)
  void on_a_share(bool share) { traffic_.on_a_share(share); }

  /// The walk has opened the directory of `listing` and made it the top listing.
  void enter_listing(Listing& listing) {
    listing.held_files.from = held_.size();
    listing.held_files.batching = false;
  }

  /// Defers the query of a file in the top listing, `listing`, already appended to the
  /// list at `index`. Its name lies at `name_offset` in the listing buffer starting at
  /// `base`, until its block ends.
  void defer(Listing& listing, std::size_t index, std::size_t name_offset, const char* base) {
    traffic_.expect();
    Listing::HeldFiles& held = listing.held_files;
    if (held.batching) {
      queue(index, listing, base + name_offset);
      return;
    }
    held_.push_back(Held{index, name_offset});
    if (held_in_run_ < kEachFileAfter) ++held_in_run_;
    if (held_.size() - held.from < kMinBatch && !each_file_to_ring()) return;
    if (!ring_.open()) {  // sets the ring up the first time
      refresh();
      query_held(listing, base);
      return;
    }
    held.batching = true;
    for (std::size_t i = held.from; i < held_.size(); ++i) {
      queue(held_[i].index, listing, base + held_[i].name_offset);
    }
    held_.resize(held.from);
  }

  /// The top listing's block is about to be replaced (its names go): its held files are
  /// queried now, and what is queued is handed over, so that the kernel works on it while
  /// the walk reads on.
  void block_ends(Listing& listing, const char* base) {
    query_held(listing, base);
    submit();
    listing.held_files.batching = false;
  }

  /// The walk is about to open a subdirectory: what is queued is handed over first, so
  /// that the kernel works on it while the walk goes down.
  void before_descent() {
    if (traffic_.on_a_share()) traffic_.take_arrived();
    submit();
  }

  /// Gives every descriptor the ring holds back (takes every answer, closes the ring, once
  /// any other share of it has taken its own) so that an open refused for want of
  /// descriptors can be tried again; false when it held none. The rest of the run makes one
  /// query at a time, and reads nothing ahead.
  bool release_descriptors() {
    if (ring_.state() != Ring::State::kReady) return false;
    traffic_.take_all();
    ring_.close();
    // Not accepting from here on: no file is deferred, so no listing batches again.
    refresh();
    return true;
  }

  /// Settles every deferred file and removes those that were no regular file; whether the
  /// walk must be made again, because one of them was a directory that it should have
  /// entered.
  bool end_walk() {
    traffic_.take_all();
    const bool redo = traffic_.finish();
    refresh();
    return redo;
  }

  /// Deferred files not settled yet.
  std::size_t pending() const { return traffic_.pending(); }

 private:
  struct Held {
    std::size_t index;        // in the list
    std::size_t name_offset;  // in the listing buffer, valid until the block ends
  };

  // Whether every file goes to the ring as it comes: on a share, or where the ring is set
  // up, or the run has held kEachFileAfter files, which sets it up, and it has a poll
  // thread.
  bool each_file_to_ring() {
    if (traffic_.on_a_share()) return ring_.open();
    const bool set_up = ring_.state() == Ring::State::kReady || held_in_run_ >= kEachFileAfter;
    return set_up && ring_.open() && ring_.polled();
  }

  void refresh() {
    const auto state = ring_.state();
    accepting_ = allowed_ && (state == Ring::State::kUnopened || state == Ring::State::kReady);
  }

  void queue(std::size_t index, const Listing& listing, const char* name) {
    if (!traffic_.queue(index, listing.walk.descriptor, name)) refresh();
  }

  void submit() {
    traffic_.submit();
    refresh();
  }

  void query_held(const Listing& listing, const char* base) {
    const int fd = descriptors_.fd(listing.walk.descriptor);
    for (std::size_t i = listing.held_files.from; i < held_.size(); ++i) {
      traffic_.settle(held_[i].index, status_.query(fd, base + held_[i].name_offset, false));
    }
    held_.resize(listing.held_files.from);
  }

  Ring& ring_;
  StatusCall& status_;
  DescriptorPins& descriptors_;
  QueryTraffic<Ring> traffic_;
  std::vector<Held> held_;       // each listing's segment, a subdirectory's above its parent's
  std::size_t held_in_run_ = 0;  // files held since it was made, up to kEachFileAfter
  bool allowed_ = false;
  bool accepting_ = false;
};

}  // namespace snapwalk
