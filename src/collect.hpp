// Collection: targets -> result list. The walk: targets, the depth-first loop over the
// listings, the descent and the one warning; what it makes of each entry is entry_rules'.
#pragma once

#include <memory>
#include <string_view>

#include "entries.hpp"
#include "entry_rules.hpp"
#include "read_ahead_policy.hpp"
#include "storage_interrupts.hpp"

namespace snapwalk {

/// Switches that shape one collection run.
struct CollectOptions {
  /// Process hidden entries inside walked directories.
  bool dohidden = false;
  /// Whether entries need their modification time (false when the list stays unsorted).
  bool need_mtime = true;
  /// Let the directory listing's entry type stand in for a status query where its answer
  /// could not change the result. Off only in tests, to exercise the full rule.
  bool trust_type_hints = true;
  /// Hand the status queries of a sorted run to the kernel in batches (io_uring) where it
  /// takes them. Off only in tests, to compare with one query at a time.
  bool batch_queries = true;
  /// When a walk brings its directories into the cache ahead of itself: once its own
  /// directory reads show a cold cache.
  ReadAheadMode read_ahead = ReadAheadMode::kWhenCold;
  /// Bytes that read-ahead may hold at most: its records of the directories ahead, their
  /// names and its buffers, counted whole.
  std::size_t read_ahead_budget = 4u << 20;
  /// The storage-read counter that read-ahead's policy goes by (the system's; scripted in
  /// tests).
  Probes probes = {};
  /// Where the non-UTF-8 extension warning goes.
  int warning_fd = 2;
  /// The mount table, read when the first directory is walked.
  const char* mount_table = "/proc/self/mountinfo";
  /// Where the system's files tell which CPUs take the storage's interrupts (a fake tree
  /// in tests).
  SystemRoots system = {};
};

/// What read-ahead did in the last directory walk: starts, starts refused, warm ends, the
/// directories it listed and those it brought into the cache; and whether the ring has a
/// poll thread.
struct ReadAheadActivity {
  unsigned starts = 0;
  unsigned refusals = 0;
  unsigned warm_ends = 0;
  std::size_t listed = 0;
  std::size_t brought_in = 0;
  bool poll_thread = false;
};

/// Turns targets into entries. Keeps what a walk needs between targets: the choice of
/// status call, the mount table, the ring and the scratch buffers.
class Collector {
 public:
  Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  /// Appends the image files that `target` names or holds, in discovery order. Never
  /// fails; skips whatever cannot be read, silently.
  void register_target(std::string_view target);

  /// What read-ahead did in the last directory walk.
  ReadAheadActivity last_walk() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace snapwalk
