// When a walk reads ahead of itself: what the process reads from storage while the walk
// reads its directories tells a cold cache from a warm one. The counter is read through
// `Probes`, so that tests can script it.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace snapwalk {

/// When a walk reads ahead.
enum class ReadAheadMode { kNever, kWhenCold, kAlways };

/// What the policy reads of the world: what the process (every thread of it, the kernel's
/// io_uring workers too) has read from storage so far, in bytes, as the kernel counts it:
/// reads of block devices (a network or FUSE file system reads none, and read-ahead does
/// not start there); and a clock, in nanoseconds. By default the system's; tests give
/// scripted ones, with `context` for their state.
struct Probes {
  std::uint64_t (*storage)(void* context) = system_storage;
  std::uint64_t (*clock)(void* context) = system_clock;
  void* context = nullptr;

  std::uint64_t read_from_storage() const { return storage(context); }
  std::uint64_t now_ns() const { return clock(context); }

  static std::uint64_t system_storage(void*) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_inblock) * 512;
  }
  static std::uint64_t system_clock(void*) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
           static_cast<std::uint64_t>(now.tv_nsec);
  }
};

/// The walk's rules for read-ahead, told of every directory it opens. What the process
/// read from storage is sampled over `kSampleReads` directories at a time, from the
/// walk's first directory on (read-ahead may be started there: `always`).
///
/// Watching (read-ahead not running), a sample that read kColdBytes or more calls the
/// cache cold: 16 KiB a directory, what a cache costs that has lost the directories'
/// inodes too (ext4 reads its inode table 128 KiB at a time). The first 32 directories of
/// cold trees read 792-1,908 KiB (/usr, the photo library, the icon theme, the kernel
/// source, a source tree of 1.5 M entries). A cache left partly warm by a pause keeps its
/// inodes and loses directory blocks, 4 KiB a cold directory: its samples on /usr after
/// 75 s stayed below that, and such a tree is walked faster without read-ahead.
///
/// While read-ahead runs, what is read is set against the directories read-ahead brought
/// in meanwhile: the last kWarmSamples samples in which it brought any in reading less
/// than kWarmBytesPerDirectory for each, a 4 KiB block for fewer than one directory in
/// four, tell a warm cache: below about one directory in five cold, reading ahead costs
/// more than it brings in. A lull in which it brings none in (its window full, the walk
/// catching up) tells nothing: the sample goes on until it does. Counted per directory
/// walked, such lulls ended it on a cold tree of small directories (the benchmark's repos
/// tree, about 6 KiB read a directory) in most cold runs of `-n`, which then took 2.6 to
/// 9.8 s against 2.5.
/// Storage is read in bursts (a window of directories at a start, inode tables 128 KiB at
/// a time): over 8 samples (128 directories), 2 of 3 cold runs of `-n /usr` took a lull
/// for a warm cache, ended read-ahead and took 661 and 1,009 ms against 599. Read-ahead
/// ends, and the walk watches again, with kColdBytes doubled for each warm end (twice at
/// most).
///
/// A start refused (nothing ahead to read, as in a chain; no ring; a file system where
/// warming does not pay) is tried again at the next cold sample, kStartTries times at most.
///
/// The cold sample that starts read-ahead also tells slow storage, where it took
/// kSlowDirectoryNs a directory or more: there the ring's poll thread would stay awake
/// through every wait for a read. The first cold samples of the benchmark's trees took
/// 82 µs (/usr) to 1.2 ms (the icon theme, whose directories have up to ~100 blocks) a
/// directory, and 11.9 ms on an ext4 image whose every read takes 4.5 ms (a loop device
/// over a FUSE file that delays its reads), where the poll thread took 2.6 CPU-seconds of
/// a 2.5 s `-n` run, and 0.3 without it in 2.6 s.
class StartPolicy {
 public:
  static constexpr unsigned kSampleReads = 16;
  static constexpr std::uint64_t kColdBytes = kSampleReads * 16 * 1024;
  static constexpr unsigned kWarmSamples = 24;
  static constexpr std::uint64_t kWarmBytesPerDirectory = 1024;
  static constexpr unsigned kStartTries = 3;
  static constexpr std::uint64_t kSlowDirectoryNs = 3'000'000;

  StartPolicy(ReadAheadMode mode, const Probes& probes) : mode_(mode), probes_(probes) {}

  /// A new walk: watching where the mode is kWhenCold; read-ahead has brought in
  /// `brought_in` directories so far.
  void begin_walk(std::uint64_t brought_in = 0);

  /// Whether read-ahead starts at the walk's first directory, warm or not (then ends, and
  /// starts again, by the samples as any start does: forced on a warm cache, it would list
  /// every directory twice, once ahead and once in the walk: 1.36x on `-n /usr`).
  bool always() const { return mode_ == ReadAheadMode::kAlways; }

  /// What to do with read-ahead once the walk has opened one more directory, while
  /// read-ahead runs (`reading_ahead`) or not; `brought_in` counts the directories
  /// read-ahead has brought into the cache so far. After kStart, `started` or `refused`
  /// follows.
  enum class Step { kNone, kStart, kEnd };
  Step directory_opened(bool reading_ahead, std::uint64_t brought_in);

  void started();
  void refused() { watching_ = ++refusals_ < kStartTries; }

  /// Whether the sample that called for the last kStart took kSlowDirectoryNs a directory
  /// or more: storage too slow for a poll thread to pay.
  bool slow_storage() const { return slow_storage_; }

  /// What this walk did so far.
  unsigned starts() const { return starts_; }
  unsigned refusals() const { return refusals_; }
  unsigned warm_ends() const { return warm_ends_; }

 private:
  ReadAheadMode mode_;
  const Probes& probes_;
  bool watching_ = false;
  unsigned reads_ = 0;  // directories of the current sample
  std::uint64_t sample_began_ = 0;
  std::uint64_t sample_time_began_ = 0;
  bool slow_storage_ = false;
  std::uint64_t brought_in_began_ = 0;
  // The last samples in which read-ahead brought directories in: what each read and how
  // many it brought in; the next one's place, and how many there are yet.
  struct Sample {
    std::uint64_t bytes = 0;
    std::uint64_t brought_in = 0;
  };
  std::array<Sample, kWarmSamples> samples_{};
  unsigned next_ = 0;
  unsigned seen_ = 0;
  unsigned starts_ = 0;
  unsigned refusals_ = 0;
  unsigned warm_ends_ = 0;
};

}  // namespace snapwalk
