// Read-ahead: on a cold cache, brings a walk's directories into the cache before the walk
// lists them, and tells a cold cache from a warm one by the walk's own directory reads.
//
// The kernel's io_uring workers are asked to look up a name that cannot be there in each
// subdirectory: the lookup reads the directory's inode and scans its blocks, then fails.
// Each directory so answered is listed by this thread, now from the cache, for its own
// subdirectories, breadth first, many look-ups in flight. Nothing read here is kept: the
// walk lists every directory itself, so its order, output and warnings are exactly as
// without read-ahead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snapwalk {

/// When a walk reads ahead.
enum class ReadAheadMode { kNever, kWhenCold, kAlways };

/// Brings the directories below the one open on `root_fd` into the cache, hidden ones only
/// with `dohidden`, never through a link. Gives way at once where io_uring is not to be had
/// or a descriptor is refused, and stops queueing directories once their paths take
/// `budget_bytes`. Returns how many directories it listed (the root included).
std::size_t read_ahead(int root_fd, bool dohidden, std::size_t budget_bytes = 64u << 20);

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
