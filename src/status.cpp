/*
 * Asks the kernel for one name's status and reduces the answer to type, modification time and
 * mount. Both kinds of query go through one call, which tries statx and, once that has answered
 * ENOSYS, goes straight to fstatat for the rest of the object's life.
 */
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
StatusResult StatusCall::call(int dirfd, const char* name, int flags, unsigned mask) {
  if (statx_available_) {
    struct statx answer;
    if (syscall(SYS_statx, dirfd, name, flags, mask, &answer) == 0) {
      return StatusResult{0, snapshot_of(answer)};
    }
    if (errno != ENOSYS) return StatusResult{errno, {}};
    statx_available_ = false;
  }
  struct stat st;
  // fstatat does not know AT_STATX_DONT_SYNC and would refuse it with EINVAL, so the link flag
  // alone is passed on. It reports no mount either, hence the 0 below.
  if (fstatat(dirfd, name, &st, flags & AT_SYMLINK_NOFOLLOW) != 0) return StatusResult{errno, {}};
  return StatusResult{
      0,
      Snapshot{st.st_mode & S_IFMT,
               FileStatus{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}, 0}};
}

StatusResult StatusCall::query(int dirfd, const char* name, bool follow) {
  return call(dirfd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, kStatusMask);
}

bool StatusCall::searchable(int dirfd) {
  return call(dirfd, ".", AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE).ok();
}

}  // namespace snapwalk
