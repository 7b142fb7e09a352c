// The ring: non-following status queries and look-ups handed to the kernel many at a time
// through one io_uring, which answers them concurrently (on a cold cache the storage then
// reads many inodes at once), and, on a share, the walk's opens of directories ahead. The
// program itself stays on one thread. The sorted run's status queries, read-ahead's
// look-ups and the opens ahead each have a share of the ring's slots and take only their
// own answers: one set-up, one descriptor and one poll thread for all.
#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage_interrupts.hpp"

namespace snapwalk {

/// Every query queued is answered exactly once, to the share that queued it, through that
/// share's `next_answer`, whatever happens to the ring: a query the kernel could not answer
/// (not submitted, or in flight when the ring failed) is answered with ECANCELED, and the
/// caller asks it again synchronously.
class StatRing {
 public:
  /// Queries of one share that can be in flight at once.
  static constexpr unsigned kSlots = 256;

  /// Who queues through the ring, each through a share of its own (`Share`).
  enum class Party : unsigned char { kQueries, kReadAhead, kOpens };
  static constexpr unsigned kParties = 3;

  enum class State {
    kUnopened,  // not set up yet: `open` tries
    kReady,     // set up and taking queries
    kRefused,   // io_uring is not to be had: missing, refused (disabled, a seccomp filter, a
                // memlock limit), without statx, or a build without liburing
    kFailed,    // a submit or a wait failed for good: the ring is closed
    kClosed,    // closed by `close`
  };

  /// What one share of a ring holds in this process's memory once open: its slots (each
  /// query's name and answer; a page of them is touched only once used), their lists, and
  /// its part of the ring's own.
  static std::size_t memory_bytes();

  StatRing();
  ~StatRing();
  StatRing(const StatRing&) = delete;
  StatRing& operator=(const StatRing&) = delete;

  State state() const;

  /// Sets the ring up when it has not been tried yet; whether it is ready. With
  /// `poll_thread`, a thread of the ring's own in the kernel takes the queries from it
  /// (where the kernel lets it), so that handing them to the kernel's workers (each
  /// status query and each look-up wakes one) costs the caller's thread no call; without
  /// the argument, where CPUs are to spare (`poll_thread_pays`).
  bool open(bool poll_thread);
  bool open();
  /// What it answers lies on a FUSE or network file system (`FileSystemTraits::remote`): each
  /// answer is a round trip, and a poll thread would stay awake through all of them (on a
  /// loopback sshfs mount, a sorted run over 11 k entries used 1.4 CPU-seconds a second),
  /// so `open` sets it up without one.
  void no_poll_thread() { poll_thread_wanted_ = false; }
  /// What it answers lies on slow local storage (StartPolicy::slow_storage): `open` sets it
  /// up without a poll thread, which would stay awake through every read, and with answers
  /// posted as they come rather than only when the walk asks (deferred task running),
  /// since the walk's thread spends much of its time blocked in reads of its own. On an
  /// ext4 image whose every read takes 4.5 ms, cold `-n` over 300 k entries takes about
  /// 2.6 s, and in some runs 3.9-4.5 s: 9 of 31 runs with the answers deferred, 2 of 32
  /// without (1 of 28 with the poll thread).
  void for_slow_storage() {
    poll_thread_wanted_ = false;
    deferred_wanted_ = false;
  }
  /// What it answers lies on the storage of `fd` (the walk's first directory): the ring
  /// `open` sets up has its poll thread and the kernel's workers keep off the CPUs that
  /// take that storage's interrupts, where those are few of the CPUs the calling thread
  /// may use (`cpus_away_from`). The calling thread itself runs where it did. The last
  /// call before `open` holds; none after it changes anything.
  void reads_storage_of(int fd, SystemRoots roots = {});
  /// The CPUs the ring's threads keep to, off those that take its storage's interrupts;
  /// none where they run anywhere (or it is not open).
  std::optional<cpu_set_t> threads_kept_to() const;
  /// Whether it was set up with its own poll thread.
  bool polled() const;
  /// Whether it takes look-ups: it is ready, and the kernel looks up through it (openat2
  /// through io_uring, and a table of kSlots files for what a look-up finds, which a limit
  /// on descriptors below that refuses). Tried at the first call or look-up.
  bool takes_look_ups();

  /// CPUs this process may run on at least, and have the time of (under `cpu_limit`, its
  /// control group's quota in CPUs), for a poll thread to pay. Measured on read-ahead
  /// (`-n /usr`, 17.8 k directories, caches dropped, medians of 3 to 7 alternating rounds,
  /// the process held to that many CPUs): 2 CPUs 1016 ms against 959 ms without the poll
  /// thread, 4 643 against 529 ms, 8 427 against 502, 15 453 against 608. For the status
  /// queries of a sorted run, on 15: the photo library (139 k images) warm 266 against
  /// 354 ms (fastest of 11), cold 473 against 610 ms, /usr cold 503 against 562 ms, the icon
  /// theme a tie. Under a quota of one CPU (on all 15), forced `-n /usr` warm took 880 ms
  /// with the poll threads against 470 without, the photo library sorted 886 against 698.
  static constexpr unsigned kPollThreadCpus = 8;
  static bool poll_thread_pays(std::optional<double> cpu_limit);
  /// Milliseconds the poll thread keeps looking for queries before it sleeps (and the
  /// next submit wakes it): forced read-ahead, warm `-n /usr`, fastest of 11: 236 ms at
  /// 20, 275 at 2.
  static constexpr unsigned kPollIdleMs = 20;

  /// Hands every query queued, of every share, to the kernel.
  void submit();

  /// One answer to a query.
  struct Answer {
    std::uint64_t tag;
    int error;            // 0, or the error number the query failed with
    struct statx status;  // a status query's answer, where `error` is 0
    int fd = -1;          // an open's descriptor, where `error` is 0: the taker's to close
  };

  /// Closes the ring, releasing its descriptor, once every answer has arrived; `open` says
  /// false from then on. An answer no share has taken by then is dropped (an open's
  /// descriptor closed): each share takes its own first.
  void close();

  class Share;

 private:
  friend class Share;
  // The device of the storage it reads, and where the system's files are to tell its
  // interrupts (reads_storage_of).
  std::optional<dev_t> storage_;
  SystemRoots roots_;
  unsigned free_slots(Party party) const;
  bool queue(Party party, int dirfd, const char* name, std::uint64_t tag);
  bool queue_look_up(Party party, int dirfd, const char* path, std::uint64_t tag);
  bool queue_look_up_then_status(Party party, int dirfd, const char* path, const char* name,
                                 std::uint64_t look_up_tag, std::uint64_t status_tag);
  bool queue_open(Party party, int dirfd, const char* name, int flags, std::uint64_t tag);
  std::optional<Answer> next_answer(Party party, bool wait);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool poll_thread_wanted_ = true;
  bool deferred_wanted_ = true;
};

/// One party's share of a ring: `kSlots` slots of its own, and its own answers. The ring
/// outlives it.
class StatRing::Share {
 public:
  using State = StatRing::State;
  using Answer = StatRing::Answer;
  static constexpr unsigned kSlots = StatRing::kSlots;

  Share(StatRing& ring, Party party) : ring_(&ring), party_(party) {}

  State state() const { return ring_->state(); }
  /// As StatRing::open: the ring is set up by the first share that needs it.
  bool open() { return ring_->open(); }
  bool polled() const { return ring_->polled(); }
  bool takes_look_ups() { return ring_->takes_look_ups(); }

  /// Slots of this share free for `queue` (none unless the ring is ready).
  unsigned free_slots() const { return ring_->free_slots(party_); }

  /// Queues a non-following query of `name` (one name, at most NAME_MAX bytes) in the
  /// directory `dirfd`, to be answered with `tag`; false when the ring is not ready, no
  /// slot of this share is free or the name is longer. The slot keeps its own copy of
  /// `name`; `dirfd` must stay open until the answer has been taken.
  bool queue(int dirfd, const char* name, std::uint64_t tag) {
    return ring_->queue(party_, dirfd, name, tag);
  }

  /// Queues a look-up of `path` below the directory `dirfd` that follows no link at any
  /// component and never leaves `dirfd` or its mount (openat2 with RESOLVE_BENEATH,
  /// RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV), answered with `tag`: error 0 when `path` was found,
  /// else the error number. The look-up reads from storage what it passes through and takes none of
  /// the process's descriptors. False where the ring is not ready, no slot is free or the
  /// kernel cannot look up through io_uring this way. `path` must stay where it is until
  /// the answer has been taken; `dirfd` stays open until then. Meant for a path that ends
  /// in a name not in the cache: it goes to one of the kernel's workers at once, with no
  /// attempt at submission, which could only stop at that name.
  bool queue_look_up(int dirfd, const char* path, std::uint64_t tag) {
    return ring_->queue_look_up(party_, dirfd, path, tag);
  }

  /// A look-up of `path` as `queue_look_up` does, then, once it is answered, a query of
  /// `name` (one name, at most NAME_MAX bytes) in `dirfd` as `queue` does: two answers,
  /// with `look_up_tag` and `status_tag`. False (and nothing queued) where either could
  /// not be.
  bool queue_look_up_then_status(int dirfd, const char* path, const char* name,
                                 std::uint64_t look_up_tag, std::uint64_t status_tag) {
    return ring_->queue_look_up_then_status(party_, dirfd, path, name, look_up_tag, status_tag);
  }

  /// Queues an open of `name` (one name, at most NAME_MAX bytes) in `dirfd` with the
  /// flags of openat, answered with `tag` and, where it succeeded, the descriptor, which
  /// the taker of the answer owns. It goes to one of the kernel's workers at once, as a
  /// look-up does. False where the ring is not ready, no slot is free or the name is
  /// longer. The slot keeps its own copy of `name`; `dirfd` must stay open until the
  /// answer has been taken. Where the ring fails with opens in flight, those the kernel
  /// still completes leave their descriptors open, unknown to the caller.
  bool queue_open(int dirfd, const char* name, int flags, std::uint64_t tag) {
    return ring_->queue_open(party_, dirfd, name, flags, tag);
  }

  /// Hands every queued query to the kernel, the other shares' too.
  void submit() { ring_->submit(); }

  /// The next answer of this share that is there (submitting what is queued first); with
  /// `wait`, waits for one while any of its queries is unanswered (the other share's
  /// answers that arrive meanwhile are kept for it). None when none of its queries is left
  /// unanswered, or, without `wait`, none has arrived.
  std::optional<Answer> next_answer(bool wait) { return ring_->next_answer(party_, wait); }

  /// Closes the whole ring (StatRing::close): the other share's answers are to be taken
  /// first.
  void close() { ring_->close(); }

 private:
  StatRing* ring_;
  Party party_;
};

/// What the deferred queries need of a ring: a share of a StatRing, or a scripted ring in
/// tests.
template <class R>
concept QueryRing = requires(R ring, const R& view, int fd, const char* name, std::uint64_t tag,
                             bool wait, const typename R::Answer& answer) {
  { R::kSlots } -> std::convertible_to<unsigned>;
  { view.state() } -> std::same_as<typename R::State>;
  R::State::kUnopened;
  R::State::kReady;
  { ring.open() } -> std::same_as<bool>;
  { view.polled() } -> std::same_as<bool>;
  { view.free_slots() } -> std::convertible_to<unsigned>;
  { ring.queue(fd, name, tag) } -> std::same_as<bool>;
  ring.submit();
  { ring.next_answer(wait) } -> std::same_as<std::optional<typename R::Answer>>;
  ring.close();
  { answer.tag } -> std::convertible_to<std::uint64_t>;
  { answer.error } -> std::convertible_to<int>;
  { answer.status } -> std::convertible_to<const struct statx&>;
};
static_assert(QueryRing<StatRing::Share>);

}  // namespace snapwalk
