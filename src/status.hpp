// The status query: one synchronous statx (fstatat where the kernel lacks statx), and the
// part of its answer that the walk reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "entries.hpp"

namespace snapwalk {

/// The fields a status query asks for: everything basic, the birth time and the mount.
inline constexpr unsigned kStatusMask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

/// What the walk reads of a status query.
struct Snapshot {
  mode_t type = 0;             // S_IFMT bits
  FileStatus status;           // the modification time
  std::uint64_t mount_id = 0;  // 0 where the kernel does not say
};

/// The snapshot of a statx answer.
Snapshot snapshot_of(const struct statx& answer);

/// A status query's outcome: the snapshot, or the error number that the call failed with.
struct StatusResult {
  int error = 0;
  Snapshot snapshot;
  bool ok() const { return error == 0; }
};

/// Makes status queries. Whether the kernel has statx is found out once, the first time it
/// says it has not (ENOSYS), and every later query then goes to fstatat.
class StatusCall {
 public:
  /// The status of `name` relative to the directory `dirfd` (AT_FDCWD: the working
  /// directory), following a final link when `follow`.
  StatusResult query(int dirfd, const char* name, bool follow);

  /// Whether the directory open on `dirfd` may be searched: "." looked up in it, which
  /// takes the permission that a look-up of any name there takes. The attributes it
  /// answers with are whatever the kernel holds (AT_STATX_DONT_SYNC), since none is read:
  /// on a FUSE or network file system that caches none, fetching them again would cost a
  /// round trip a directory for nothing.
  bool searchable(int dirfd);

 private:
  // statx with `flags` and `mask` (fstatat, with AT_SYMLINK_NOFOLLOW alone of the flags,
  // where the kernel lacks it).
  StatusResult call(int dirfd, const char* name, int flags, unsigned mask);

  bool statx_available_ = true;
};

}  // namespace snapwalk
