// Read-ahead: on a cold cache, brings the directories just ahead of a walk into the cache
// before the walk gets there, and tells a cold cache from a warm one by the walk's own
// directory reads.
//
// The kernel's io_uring workers are asked to look up a name that cannot be there (and new
// to each start, so that no name the kernel remembers as absent answers without a read) in
// each directory a little ahead of the walk: the look-up reads the directory's inode and a
// block of it, then fails. The look-ups never follow a link and never leave the walk's first
// directory (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so no link swapped in
// during the run can lead them elsewhere. Each directory so answered is opened by this
// thread, from the cache: its size tells how many more names to look up so that all its
// blocks come in at once, and its link count whether it has subdirectories, which only
// then are listed, to be looked up in turn.
//
// The window: the directories known, in the walk's own order (depth first, listing order),
// from where the walk stands; at most `kWindow` of them are looked up or listed ahead of
// it, `kInFlight` look-ups at once, and what the walk has passed is forgotten. Its memory
// (records, names, kept listings and buffers, counted whole) stays within the budget the
// caller gives. The walk opens every directory itself, by its name, when it gets there, so
// that it meets each as it is then (locked, replaced, swapped for a link); a listing read
// ahead whole in one block is handed to it only where the directory the walk opened is the
// one read ahead, unchanged since (same device, inode and change time, on a file system
// whose directories the kernel keeps), and no descriptor read-ahead listed is ever read
// again. The walk lists the rest itself, from the cache. Order, output and warnings are
// exactly as without read-ahead.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace snapwalk {

/// When a walk reads ahead.
enum class ReadAheadMode { kNever, kWhenCold, kAlways };

/// What read-ahead may hold under a memory limit (a control group's): a sixteenth of it,
/// and never more than `budget`. Cold on a 1.5 M-entry tree the walk alone peaks at about
/// 12.7 MB resident, read-ahead with its 4 MiB at about 15 MB: in a 16 MB group that was
/// killed for memory, where a sixteenth (1 MiB) leaves the walk's own margin.
constexpr std::uint64_t kMemoryShare = 16;
constexpr std::size_t budget_under(std::size_t budget, std::optional<std::uint64_t> limit) {
  if (!limit) return budget;
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget, *limit / kMemoryShare));
}

/// The read-ahead of one walk at a time, told by the walk where it stands. Every call is
/// cheap while it is not started.
class ReadAhead {
 public:
  /// Directories looked up or listed ahead of the walk at most (as many as it may keep
  /// descriptors open on for the walk), and look-ups in flight.
  static constexpr unsigned kWindow = 256;
  static constexpr unsigned kInFlight = 128;

  /// Bytes its records, names and buffers may take at most: `budget_bytes`, or less under
  /// a memory limit (`budget_under`), read from the process's control group at the first
  /// start.
  explicit ReadAhead(std::size_t budget_bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Starts reading ahead of a walk whose first directory is open on `root_fd` and which
  /// stands in the directory `below_root` ("" for the first directory itself, else names
  /// joined by "/"), having just begun to list it; hidden directories only with
  /// `dohidden`. The walk's listings above it are read ahead from where the walk stands in
  /// them. With `until_warm`, it stops once its look-ups come back as from a warm cache
  /// (`found_warm`), and does not start where at most one directory lies ahead at first;
  /// with `reads_counted` (the walk's slow reads showed in `bytes_read_from_storage`), it
  /// tells a warm cache by how little it read from storage, else by how soon its look-ups
  /// came back.
  /// False (and nothing to do) where it does not start or io_uring or openat2 is not to be
  /// had.
  /// `walk_fds` are the walk's descriptors of the directories it stands in, the first one
  /// first.
  bool start(int root_fd, std::string_view below_root, std::span<const int> walk_fds, bool dohidden,
             bool until_warm, bool reads_counted = false);

  bool active() const { return active_; }

  /// The walk is about to open the subdirectory `name` of the directory it stands in:
  /// should its look-up still be out, the answers are taken until it is in.
  void enter(std::string_view name) {
    if (active_) enter_known(name);
  }
  /// After `enter`, once the walk has opened that directory itself on `walk_fd`: its whole
  /// listing (getdents64 records) where read-ahead has it and the directory open on
  /// `walk_fd` is the one it listed, unchanged since; valid until the next call. Else
  /// empty, and the walk lists it itself.
  std::string_view listing(int walk_fd) const {
    return active_ ? listing_known(walk_fd) : std::string_view{};
  }
  /// The walk has left the directory it stood in (or did not open the one it entered).
  void leave() {
    if (active_) leave_known();
  }
  /// Takes the answers that have arrived and fills the window again; no wait.
  void pump() {
    if (active_) pump_now();
  }

  /// Ends the read-ahead of this walk: every answer taken, everything forgotten.
  void finish();

  /// Whether its look-ups have come back as from a warm cache, where it only costs: the
  /// walk then ends it, and watches its own reads again.
  bool found_warm() const { return active_ && found_warm_known(); }

  /// Ends it for want of descriptors, which it gives back (its ring's and its own); whether
  /// it held any.
  bool give_way() {
    if (!active_) return false;
    finish();
    return true;
  }

  /// What it did since it was made: directories it listed, and directories it brought
  /// into the cache.
  std::size_t listed() const;
  std::size_t brought_in() const;

 private:
  // The calls above once it is started; the walk's per-directory path pays for none of
  // them before.
  void enter_known(std::string_view name);
  std::string_view listing_known(int walk_fd) const;
  bool found_warm_known() const;
  void leave_known();
  void pump_now();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool active_ = false;
};

/// Whether the file system of the directory open on `fd` is one whose directories this
/// kernel keeps itself, so that any change to one's entries, made here or elsewhere,
/// changes its change time as this process sees it. On a network or FUSE file system a
/// status may come from a cache of attributes that lags the server: no listing read ahead
/// there is handed to the walk.
bool kernel_keeps_directories(int fd);

/// The clock that times directory reads and look-ups.
inline std::int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// What the process (every thread of it, the kernel's io_uring workers too) has read from
/// storage so far, in bytes, as the kernel counts it: reads of block devices, not of a
/// network file system.
inline std::uint64_t bytes_read_from_storage() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_inblock) * 512;
}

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
  static constexpr unsigned kWindow = 64;
  static constexpr std::uint64_t kWarmBytes = kWindow / 4 * 4096;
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

}  // namespace snapwalk
