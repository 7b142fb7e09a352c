// Status queries in batches: non-following statx calls handed to the kernel many at a time
// through one io_uring, which answers them concurrently (on a cold cache the storage then
// reads many inodes at once). Used by the walk; the program itself stays on one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace snapwalk {

class StatBatch {
 public:
  /// Queries that can be in flight at once.
  static constexpr unsigned kSlots = 256;

  StatBatch();
  ~StatBatch();
  StatBatch(const StatBatch&) = delete;
  StatBatch& operator=(const StatBatch&) = delete;

  /// Sets the ring up on first use; false, for the rest of the run, where io_uring is
  /// missing, refused (disabled, a seccomp filter, a memlock limit) or lacks statx, and
  /// always in a build without liburing.
  bool available();

  /// Whether the ring is set up and in use (not refused, broken or shut down).
  bool ready() const;

  /// Whether io_uring turned out not to be had, or the ring was given up: every query
  /// is then made synchronously for the rest of the run.
  bool refused() const;

  /// Slots free for `queue`.
  unsigned free_slots() const;

  /// Queues a query of `name` in the directory `dirfd` (which must stay open until its
  /// answer is taken); its slot, or none when no slot is free. `name` is read by `submit`.
  std::optional<unsigned> queue(int dirfd, const char* name, unsigned mask);

  /// Hands every queued query to the kernel.
  void submit();

  /// One answer to a query.
  struct Answer {
    unsigned slot;
    int result;  // 0, or the negative error number
    struct statx status;
  };

  /// The next answer that has arrived, its slot freed; with `wait`, waits for one while
  /// any query is unanswered. None when no answer is there (or can come). A query the
  /// ring could not answer as the synchronous call would (it could not be submitted)
  /// fails with -ECANCELED; any failure is worth asking again synchronously.
  std::optional<Answer> next_answer(bool wait);

  /// Queries queued or in flight that have no answer taken yet.
  unsigned unanswered() const;

  /// Closes the ring, releasing its descriptor, once every answer has been taken; later
  /// calls to `available` say false.
  void shut_down();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace snapwalk
