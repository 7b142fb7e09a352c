#include "status.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace snapwalk {

Snapshot snapshot_of(const struct statx& answer) {
  return Snapshot{static_cast<mode_t>(answer.stx_mode & S_IFMT),
                  FileStatus{answer.stx_mtime.tv_sec, answer.stx_mtime.tv_nsec},
                  (answer.stx_mask & STATX_MNT_ID) != 0 ? answer.stx_mnt_id : 0};
}

// statx is called directly rather than through the C library, so that a kernel without it
// is seen (ENOSYS) rather than emulated.
StatusResult StatusCall::query(int dirfd, const char* name, bool follow) {
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (statx_available_) {
    struct statx answer;
    if (syscall(SYS_statx, dirfd, name, flags, kStatusMask, &answer) == 0) {
      return StatusResult{0, snapshot_of(answer)};
    }
    if (errno != ENOSYS) return StatusResult{errno, {}};
    statx_available_ = false;
  }
  struct stat st;
  if (fstatat(dirfd, name, &st, flags) != 0) return StatusResult{errno, {}};
  return StatusResult{
      0,
      Snapshot{st.st_mode & S_IFMT,
               FileStatus{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}, 0}};
}

bool StatusCall::searchable(int dirfd) {
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC;
  if (statx_available_) {
    struct statx answer;
    if (syscall(SYS_statx, dirfd, ".", kFlags, STATX_TYPE, &answer) == 0) return true;
    if (errno != ENOSYS) return false;
    statx_available_ = false;
  }
  struct stat st;
  return fstatat(dirfd, ".", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace snapwalk
