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
// caller gives. What it opened and listed is handed to the walk where it still has it (a
// few descriptors, the listings that fit), so that most directories are opened and listed
// once; the walk lists the rest itself. Order, output and warnings are exactly as without
// read-ahead.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace snapwalk {

/// When a walk reads ahead.
enum class ReadAheadMode { kNever, kWhenCold, kAlways };

/// The read-ahead of one walk at a time, told by the walk where it stands. Every call is
/// cheap while it is not started.
class ReadAhead {
 public:
  /// Directories looked up or listed ahead of the walk at most (as many as it may keep
  /// descriptors open on for the walk), and look-ups in flight.
  static constexpr unsigned kWindow = 256;
  static constexpr unsigned kInFlight = 128;

  /// Bytes its records, names and buffers may take at most.
  explicit ReadAhead(std::size_t budget_bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// Starts reading ahead of a walk whose first directory is open on `root_fd` and which
  /// stands in the directory `below_root` ("" for the first directory itself, else names
  /// joined by "/"), having just begun to list it; hidden directories only with
  /// `dohidden`. The walk's listings above it are read ahead from where the walk stands in
  /// them. With `until_warm`, it stops once its look-ups come back as from a warm cache
  /// (`found_warm`), and does not start where at most one directory lies ahead at first.
  /// False (and nothing to do) where it does not start or io_uring or openat2 is not to be
  /// had.
  /// `walk_fds` are the walk's descriptors of the directories it stands in, the first one
  /// first.
  bool start(int root_fd, std::string_view below_root, std::span<const int> walk_fds, bool dohidden,
             bool until_warm);

  bool active() const { return active_; }

  /// The walk is about to open the subdirectory `name` of the directory it stands in:
  /// should its look-up still be out, the answers are taken until it is in.
  void enter(std::string_view name) {
    if (active_) enter_known(name);
  }
  /// After `enter`: a descriptor that read-ahead has open on that directory, now the
  /// walk's, or -1 (the walk opens it itself).
  int take_descriptor() { return active_ ? take_descriptor_known() : -1; }
  /// After `enter`: the whole listing of that directory if read-ahead has it (getdents64
  /// records, read from that descriptor), valid until the next call; else empty.
  std::string_view listing() const { return active_ ? listing_known() : std::string_view{}; }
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
  int take_descriptor_known();
  std::string_view listing_known() const;
  bool found_warm_known() const;
  void leave_known();
  void pump_now();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool active_ = false;
};

/// The clock that times directory reads and look-ups.
inline std::int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// Tells a cold cache by how long the walk takes to open a directory and read its first
/// block: on a warm cache that costs microseconds plus a little per entry; a directory
/// whose inode or block has to come from storage costs a read latency on top.
class ColdCacheDetector {
 public:
  /// Directories in a window; the cache counts as cold once a window has kSlowToCall slow
  /// ones.
  static constexpr unsigned kWindow = 32;
  static constexpr unsigned kSlowToCall = 8;
  /// A directory read is slow above this fixed part plus kSlowPerByte for each byte of
  /// listing it returned.
  static constexpr std::int64_t kSlowBaseNs = 80'000;
  static constexpr std::int64_t kSlowPerByteNs = 20;

  /// One directory: the time from before its open to after its first block was read, and
  /// the bytes of that block. Whether the cache now counts as cold.
  bool directory_read(std::int64_t nanoseconds, std::size_t bytes) {
    if (nanoseconds > kSlowBaseNs + kSlowPerByteNs * static_cast<std::int64_t>(bytes)) ++slow_;
    if (++seen_ == kWindow) {
      cold_ = cold_ || slow_ >= kSlowToCall;
      seen_ = slow_ = 0;
    }
    return cold_ || slow_ >= kSlowToCall;
  }

 private:
  unsigned seen_ = 0;
  unsigned slow_ = 0;
  bool cold_ = false;
};

}  // namespace snapwalk
