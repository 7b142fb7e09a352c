#include "mounts.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace snapwalk {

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

std::optional<MountMap> MountMap::read(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  std::size_t size = 0;
  for (;;) {
    table.resize(size + 64 * 1024);
    const ssize_t n = ::read(fd, table.data() + size, table.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  table.resize(size);
  MountMap map = parse(table);
  if (map.mounts() == 0) return std::nullopt;
  return map;
}

const MountMap* MountPlacement::map() {
  if (!table_read_) {
    map_ = MountMap::read(table_path_);
    table_read_ = true;
  }
  return map_ ? &*map_ : nullptr;
}

MountTrust MountPlacement::place_root(int fd, std::uint64_t mount_id) {
  walk_trusted_ = false;
  root_.clear();
  const MountMap* mounts = map();
  if (mounts == nullptr) return {};
  if (mount_id != 0) {
    if (!mounts->knows(mount_id)) return {};
    // Nothing is mounted anywhere inside this mount: the listings can be trusted
    // throughout, and no system call is needed to say so.
    if (!mounts->has_submounts(mount_id)) {
      walk_trusted_ = true;
      return {true, false};
    }
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  root_.resize(PATH_MAX);
  const ssize_t n = readlink(link, root_.data(), root_.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= root_.size() || root_[0] != '/') {
    root_.clear();
    return {};
  }
  root_.resize(static_cast<std::size_t>(n));
  if (root_ == "/") root_.clear();  // paths below it are joined with their own "/"
  walk_trusted_ = true;
  resolved_ = root_.empty() ? "/" : root_;
  return {!mounts->holds_mount(resolved_), mounts->holds_mount_below(resolved_)};
}

MountTrust MountPlacement::place_below(std::string_view below) {
  if (!walk_trusted_ || !map_) return {};
  resolved_.assign(root_);
  resolved_ += '/';
  resolved_.append(below);
  return {!map_->holds_mount(resolved_), map_->holds_mount_below(resolved_)};
}

}  // namespace snapwalk
