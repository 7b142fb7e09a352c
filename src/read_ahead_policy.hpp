// When a walk reads ahead of itself: the tests that tell a cold cache from a warm one, and
// the walk's rules for starting read-ahead, trying again and starting again after a warm
// end. Everything here reads the world through `Probes` (a clock and what the process has
// read from storage), so that tests can drive it with scripted ones.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace snapwalk {

/// When a walk reads ahead.
enum class ReadAheadMode { kNever, kWhenCold, kAlways };

/// What the policy reads of the world: a monotonic clock in nanoseconds, and what the
/// process (every thread of it, the kernel's io_uring workers too) has read from storage so
/// far, in bytes, as the kernel counts it: reads of block devices, not of a network file
/// system. By default the system's; tests give scripted ones, with `context` for their
/// state.
struct Probes {
  std::int64_t (*clock)(void* context) = system_clock;
  std::uint64_t (*storage)(void* context) = system_storage;
  void* context = nullptr;

  std::int64_t now() const { return clock(context); }
  std::uint64_t read_from_storage() const { return storage(context); }

  static std::int64_t system_clock(void*) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  }
  static std::uint64_t system_storage(void*) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_inblock) * 512;
  }
};

/// Tells a cold cache by how long the walk takes to open a directory and read its first
/// block: on a warm cache that costs microseconds plus a little per entry; a directory
/// whose inode or block has to come from storage costs a read latency on top.
///
/// A slow read adds kSlowWeight to a score and a fast one takes kFastWeight off it (never
/// below 0), so the score climbs only where more than 2 in 9 reads are slow, about where
/// reading ahead starts to pay for itself; the cache counts as cold once the score reaches
/// the detector's threshold, and stays so. With the first threshold a cold cache is called
/// after 16 reads (a couple of milliseconds of a cold walk), one with one directory in
/// four cold at random after some 300 reads on average, one in five after some 3,700, one
/// in seven hardly ever; once doubled (the walk's next detector, after read-ahead found
/// the cache warm), one in four after some 800, one in five after some 130,000, and a cold
/// cache after 32 reads (64 doubled twice, the most). A cache left partly warm by a pause
/// has its cold directories in short runs of the walk's order, mostly under a dozen: a
/// start there reads ahead of a few cold directories and then of hundreds of warm ones.
class ColdCacheDetector {
 public:
  static constexpr unsigned kSlowWeight = 7;
  static constexpr unsigned kFastWeight = 2;
  static constexpr unsigned kFirstThreshold = 112;
  /// A directory read is slow above this fixed part plus kSlowPerByte for each byte of
  /// listing it returned.
  static constexpr std::int64_t kSlowBaseNs = 80'000;
  static constexpr std::int64_t kSlowPerByteNs = 20;

  /// A detector whose threshold is kFirstThreshold doubled `doublings` times (at most 2).
  explicit ColdCacheDetector(unsigned doublings = 0)
      : threshold_(kFirstThreshold << (doublings < 2 ? doublings : 2)) {}

  /// One directory: the time from before its open to after its first block was read, and
  /// the bytes of that block. Whether the cache now counts as cold.
  bool directory_read(std::int64_t nanoseconds, std::size_t bytes) {
    if (nanoseconds > kSlowBaseNs + kSlowPerByteNs * static_cast<std::int64_t>(bytes)) {
      score_ = score_ + kSlowWeight < threshold_ ? score_ + kSlowWeight : threshold_;
    } else {
      score_ = score_ > kFastWeight ? score_ - kFastWeight : 0;
    }
    cold_ = cold_ || score_ >= threshold_;
    return cold_;
  }

 private:
  unsigned threshold_;
  unsigned score_ = 0;
  bool cold_ = false;
};

/// Tells a cold cache by what the process reads from storage while the walk reads
/// directories, kSampleReads of them at a time: cold once a sample read kColdBytes or more
/// (doubled for each warm end, as the detector's threshold is), 16 KiB a directory read,
/// what a cache costs that has lost the directories' inodes too (ext4 reads its inode
/// table 128 KiB at a time). The time alone misses such a cache: after one slow read most
/// directories open fast. On a cold /usr here (6 runs) the detector called the cache cold
/// only after 311-784 directory reads, 29-70 ms of a 460-690 ms run, with 6-11 MB read
/// from storage by then; one cold run in 27 had it never start. The first 32 reads of
/// cold trees read 792-1,908 KiB (/usr, the photo library, the icon theme, the kernel
/// source, a source tree of 1.5 M entries). A cache left partly warm by a pause keeps its
/// inodes and loses directory blocks, 4 KiB a cold directory: its samples on /usr after
/// 75 s reached 128-224 KiB at most, and starts at 64 or 128 KiB made such runs 1.04-1.15×
/// those with the time alone, which tells that tree as before. (A chain of directories,
/// one a level, read 128-388 KiB a sample cold; read-ahead refuses chains anyway.) A
/// network file system reads nothing from storage: there the time alone tells.
class ColdByReads {
 public:
  static constexpr unsigned kSampleReads = 32;
  static constexpr std::uint64_t kColdBytes = kSampleReads * 16 * 1024;

  /// With `read` bytes read from storage so far, and kColdBytes doubled `doublings` times
  /// (at most 2).
  explicit ColdByReads(std::uint64_t read = 0, unsigned doublings = 0)
      : threshold_(kColdBytes << (doublings < 2 ? doublings : 2)), sample_began_(read) {}

  /// One more directory read; `read_so_far()` says what the process has read from storage
  /// by now, and is asked once a sample. Whether the cache now counts as cold (it stays so).
  template <class ReadSoFar>
  bool directory_read(ReadSoFar read_so_far) {
    if (cold_ || ++reads_ < kSampleReads) return cold_;
    reads_ = 0;
    const std::uint64_t read = read_so_far();
    cold_ = read > sample_began_ && read - sample_began_ >= threshold_;
    sample_began_ = read;
    return cold_;
  }

 private:
  std::uint64_t threshold_;
  std::uint64_t sample_began_;
  unsigned reads_ = 0;
  bool cold_ = false;
};

/// Tells a warm cache by what the process reads from storage while read-ahead runs, window
/// by window of its look-ups: the reads of the last kWindows windows (the look-ups', the
/// listings', the walk's), taken together because they come in bursts (the kernel reads
/// several directories' blocks ahead at once, and a read counts when it starts, not when
/// the look-ups waiting for it come back), fall below kWarmBytes a window. That is a 4 KiB
/// block for fewer than one directory in four, and a cold directory costs a block or two:
/// below about one directory in five cold, reading ahead costs more than it brings in.
/// A start reads ahead for kWindows windows at least, and however much a cold stretch
/// read, read-ahead ends kWindows windows after it where the cache is warm beyond.
class WarmByReads {
 public:
  static constexpr unsigned kWindowAnswers = 64;
  static constexpr std::uint64_t kWarmBytes = kWindowAnswers / 4 * 4096;
  static constexpr unsigned kWindows = 6;

  /// What the process read from storage in one more window: whether the cache now counts
  /// as warm.
  bool window_read(std::uint64_t bytes) {
    total_ = total_ - last_[next_] + bytes;
    last_[next_] = bytes;
    next_ = next_ + 1 < kWindows ? next_ + 1 : 0;
    seen_ = seen_ < kWindows ? seen_ + 1 : kWindows;
    return seen_ == kWindows && total_ < kWindows * kWarmBytes;
  }

 private:
  std::array<std::uint64_t, kWindows> last_{};
  std::uint64_t total_ = 0;
  unsigned next_ = 0;
  unsigned seen_ = 0;
};

/// Tells, from read-ahead's answers, whether the cache is warm where the walk goes now
/// (the tree was cold where read-ahead started, but may be warm further on), a window of
/// WarmByReads::kWindowAnswers first look-ups at a time. Where the walk's slow reads showed in
/// what was read from storage, a window's reads (`WarmByReads`) tell. Else (a network file
/// system, slowness that is not storage) a window with fewer than kMostSlow answers slower
/// than ColdCacheDetector::kSlowBaseNs does: an answer taken soon after its look-up was
/// queued found what it read in the cache, though one can also wait for the walk's thread,
/// busy with the answers before it.
class WarmTest {
 public:
  static constexpr unsigned kWindowAnswers = WarmByReads::kWindowAnswers;
  static constexpr unsigned kMostSlow = kWindowAnswers / 8;

  /// A new start: `until_warm` (else it never tells warm), and whether storage reads count.
  void begin(const Probes& probes, bool until_warm, bool reads_counted);

  /// One first look-up answered `waited_ns` after it was queued: whether the cache now
  /// counts as warm (and stays so until the next `begin`).
  bool answered(std::int64_t waited_ns);

  bool warm() const { return warm_; }

 private:
  const Probes* probes_ = nullptr;
  bool until_warm_ = false;
  bool reads_counted_ = false;
  bool warm_ = false;
  unsigned answers_ = 0;  // in the current window
  unsigned slow_ = 0;
  std::uint64_t window_began_ = 0;  // read from storage when the current window began
  WarmByReads by_reads_;
};

/// The walk's rules for read-ahead, told of every directory it reads: whether to time its
/// reads, when to start read-ahead (`ColdCacheDetector` or `ColdByReads`), how often to try again
/// where a start was refused (nothing ahead to read, as in a chain; no ring), and how to watch
/// again after read-ahead found the cache warm.
class StartPolicy {
 public:
  /// Starts refused before the walk stops watching; after the nth refusal it tries again
  /// kStartBackOff << n directory reads later (32, then 64), so a long chain costs few tries.
  static constexpr unsigned kStartTries = 3;
  static constexpr std::uint64_t kStartBackOff = 16;

  StartPolicy(ReadAheadMode mode, const Probes& probes) : mode_(mode), probes_(probes) {}

  /// A new walk: watching its reads where the mode is kWhenCold.
  void begin_walk();

  /// Whether read-ahead runs from the walk's first directory on, warm or not.
  bool always() const { return mode_ == ReadAheadMode::kAlways; }

  /// The walk is about to open a directory: the time to give `first_block` with its first
  /// block, or 0 where the walk does not time its reads now.
  std::int64_t opening() const { return watching_ ? probes_.now() : 0; }

  /// The directory whose open began at `opened_at` (not 0) has its first block of `bytes`
  /// in: whether read-ahead should start now, until warm. Then `started` or `refused`
  /// follows.
  bool first_block(std::int64_t opened_at, std::size_t bytes);

  /// Whether the walk's slow reads showed in what the process read from storage since it
  /// began to watch: read-ahead can then tell a warm cache by it.
  bool reads_counted() const { return probes_.read_from_storage() > read_when_watching_; }

  void started() { ++starts_; }
  void refused();

  /// Read-ahead found the cache warm and ended: the walk watches its reads again, with
  /// the detectors' thresholds doubled for each warm end of this walk.
  void warm_end();

  /// What this walk did so far.
  unsigned starts() const { return starts_; }
  unsigned refusals() const { return refusals_; }
  unsigned warm_ends() const { return warm_ends_; }

 private:
  ReadAheadMode mode_;
  const Probes& probes_;
  bool watching_ = false;
  ColdCacheDetector detector_;
  ColdByReads by_reads_;
  // Directory reads since the cache was called cold (it stays so), and the count
  // at which a start is tried again after a refusal.
  std::uint64_t reads_called_cold_ = 0;
  std::uint64_t next_start_at_ = 0;
  std::uint64_t read_when_watching_ = 0;
  unsigned starts_ = 0;
  unsigned refusals_ = 0;
  unsigned warm_ends_ = 0;
};

}  // namespace snapwalk
