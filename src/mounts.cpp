#include "mounts.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace snapwalk {

FileSystemTraits file_system_traits(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return {};
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2's and ext3's
      return {.marks_listing_end = true};
    case FUSE_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
      return {.remote = true};
    default:
      return {};
  }
}

namespace {

// The mount point field with its octal escapes undone.
std::string unescape_mount_point(std::string_view raw) {
  std::string point;
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 3 < raw.size() && octal(raw[i + 1]) && octal(raw[i + 2]) &&
        octal(raw[i + 3])) {
      point +=
          static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
      i += 3;
    } else {
      point += raw[i];
    }
  }
  return point;
}

std::uint64_t decimal(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace

MountMap MountMap::parse(std::string_view table) {
  MountMap map;
  while (!table.empty()) {
    const std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", separated by single spaces.
    std::string_view fields[5];
    std::size_t n = 0;
    while (n < 5 && !line.empty()) {
      const std::size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (n < 5) continue;
    ++map.mounts_;
    map.ids_.insert(decimal(fields[0]));
    // The parent counts even where the table does not list it (the root's, or, in a
    // chroot, the mount the chroot lies in): something is mounted inside it.
    map.parents_.insert(decimal(fields[1]));
    std::string dir = unescape_mount_point(fields[4]);
    if (dir.size() <= 1 || dir[0] != '/') continue;  // "/" has no directory above it
    dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
    if (!map.holders_.insert(dir).second) continue;
    while (dir.size() > 1) {
      dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
      if (!map.above_.insert(dir).second) break;
    }
  }
  return map;
}

std::optional<MountMap> MountMap::read(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string table;
  std::size_t size = 0;
  for (;;) {
    table.resize(size + 64 * 1024);
    const ssize_t n = ::read(fd, table.data() + size, table.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  table.resize(size);
  MountMap map = parse(table);
  if (map.mounts() == 0) return std::nullopt;
  return map;
}

MountPlacement::~MountPlacement() {
  if (table_fd_ >= 0) close(table_fd_);
}

void MountPlacement::read_table() {
  map_ = MountMap::read(table_fd_);
  if (map_) return;
  close(table_fd_);
  table_fd_ = -1;
}

const MountMap* MountPlacement::map() {
  if (!table_read_) {
    table_read_ = true;
    table_fd_ = open(table_path_, O_RDONLY | O_CLOEXEC);
    struct statfs fs;
    if (table_fd_ >= 0 && (fstatfs(table_fd_, &fs) != 0 ||
                           static_cast<unsigned long>(fs.f_type) != PROC_SUPER_MAGIC)) {
      close(table_fd_);
      table_fd_ = -1;
    }
    if (table_fd_ >= 0) read_table();
  }
  return map_ ? &*map_ : nullptr;
}

namespace {

// What tells one directory from another: its device, inode and mount (0 where the kernel
// does not say).
struct Identity {
  unsigned major = 0, minor = 0;
  std::uint64_t ino = 0, mount_id = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(int dirfd, const char* path, int flags) {
  struct statx answer;
  if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &answer) != 0) {
    return std::nullopt;
  }
  return Identity{answer.stx_dev_major, answer.stx_dev_minor, answer.stx_ino,
                  (answer.stx_mask & STATX_MNT_ID) != 0 ? answer.stx_mnt_id : 0};
}

}  // namespace

// The resolved path of the directory open on `fd`, in `root_`. The kernel resolves a
// descriptor's path up to the process's root where it can, and past it (as if there were
// no chroot) where the directory lies outside it; a path of the second kind leads
// elsewhere, or nowhere. With `verify`, the path must lead to that very directory from the
// process's root; a mount the table lists is in view, and its paths need no such look.
bool MountPlacement::resolve_root(int fd, bool verify) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  root_.resize(PATH_MAX);
  const ssize_t n = readlink(link, root_.data(), root_.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= root_.size() || root_[0] != '/') return false;
  root_.resize(static_cast<std::size_t>(n));
  if (verify) {
    const auto open = identity(fd, "", AT_EMPTY_PATH);
    const auto named = identity(AT_FDCWD, root_.c_str(), 0);
    if (!open || !named || *open != *named) return false;
  }
  if (root_ == "/") root_.clear();  // paths below it are joined with their own "/"
  return true;
}

MountTrust MountPlacement::place_root(int fd, std::uint64_t mount_id) {
  mount_id_ = mount_id;
  placement_ = Placement::kNone;
  const MountMap* mounts = map();
  if (mounts == nullptr) return {};
  // Nothing is mounted anywhere inside a mount the table lists and no other mount names as
  // its parent: the listings can be trusted throughout, and no system call is needed to
  // say so.
  const bool listed = mount_id != 0 && mounts->knows(mount_id);
  if (listed && !mounts->has_submounts(mount_id)) {
    placement_ = Placement::kMountFree;
    return {true, false};
  }
  // Otherwise by its path, where that path is known to lead to it: a mount the table does
  // not list (the one a chroot lies on) shows its mounts below a directory in view.
  if (!resolve_root(fd, !listed)) return {};
  placement_ = Placement::kByPath;
  return place_below({});
}

MountTrust MountPlacement::place_below(std::string_view below) {
  switch (placement_) {
    case Placement::kNone:
      return {};
    case Placement::kMountFree:
      return {true, false};
    case Placement::kByPath:
      break;
  }
  if (below.empty()) {
    resolved_ = root_.empty() ? "/" : root_;
  } else {
    resolved_.assign(root_);
    resolved_ += '/';
    resolved_.append(below);
  }
  return {!map_->holds_mount(resolved_), map_->holds_mount_below(resolved_)};
}

bool MountPlacement::changed(int root_fd) {
  if (table_fd_ < 0) return false;
  // A poll that fails says nothing: the table is read again, as after a change.
  struct pollfd table = {.fd = table_fd_, .events = POLLPRI, .revents = 0};
  const int ready = poll(&table, 1, 0);
  if (ready == 0 || (ready > 0 && (table.revents & (POLLPRI | POLLERR)) == 0)) return false;
  read_table();
  ++generation_;
  place_root(root_fd, mount_id_);
  return true;
}

bool MountPlacement::release_descriptor() {
  table_read_ = true;  // and not read again
  map_.reset();
  placement_ = Placement::kNone;
  ++generation_;
  if (table_fd_ < 0) return false;
  close(table_fd_);
  table_fd_ = -1;
  return true;
}

DirectoryTrust MountPlacement::entered(MountTrust trust, bool hints) const {
  DirectoryTrust entered;
  entered.types_ = trust.types && hints;
  entered.mounts_below_ = trust.mounts_below;
  entered.generation_ = generation_;
  return entered;
}

DirectoryTrust MountPlacement::subdirectory(const DirectoryTrust& parent, std::string_view below,
                                            bool hints) {
  const bool place = parent.mounts_below_ || parent.generation_ != generation_;
  return entered(place ? place_below(below) : MountTrust{placed(), false}, hints);
}

bool MountPlacement::check_again(DirectoryTrust& trust, int root_fd, std::string_view below) {
  trust.checked_ = true;
  changed(root_fd);
  if (trust.generation_ != generation_) {
    const MountTrust placed_again = place_below(below);
    trust.types_ = placed_again.types;
    trust.mounts_below_ = placed_again.mounts_below;
    trust.generation_ = generation_;
  }
  return trust.types_;
}

}  // namespace snapwalk
