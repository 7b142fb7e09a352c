// Mounts: the mount table, and where one walk's directories lie in it. An entry with
// something mounted on it is listed with the type of the entry underneath, so a listing's
// types stand in for status queries only in directories known to hold no mount point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "text.hpp"

namespace snapwalk {

/// Where the mount points are, from a mount table in /proc/self/mountinfo format.
class MountMap {
 public:
  /// The map of a mount table's text: mount ids and parents are its first two fields,
  /// mount points its fifth, with the octal escapes (`\040` for a space) undone.
  static MountMap parse(std::string_view table);

  /// The table at `path`; none when it cannot be read (no /proc) or lists no mount at all
  /// (a process always sees at least its root).
  static std::optional<MountMap> read(const char* path);

  /// How many mounts the table listed.
  std::size_t mounts() const { return mounts_; }

  /// Whether the directory at the absolute, resolved path `dir` holds a mount point.
  bool holds_mount(std::string_view dir) const { return holders_.count(dir) != 0; }
  /// Whether some directory strictly below `dir` holds a mount point.
  bool holds_mount_below(std::string_view dir) const { return above_.count(dir) != 0; }
  /// Whether the table lists the mount with this id. One it does not list (another mount
  /// namespace's, or one outside a chroot) tells nothing about what lies inside it.
  bool knows(std::uint64_t mount_id) const { return ids_.count(mount_id) != 0; }
  /// Whether anything is mounted inside the mount with this id, listed or not.
  bool has_submounts(std::uint64_t mount_id) const { return parents_.count(mount_id) != 0; }

 private:
  using PathSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  PathSet holders_;
  PathSet above_;
  std::unordered_set<std::uint64_t> ids_;
  std::unordered_set<std::uint64_t> parents_;
  std::size_t mounts_ = 0;
};

/// Whether a directory's listing types can be trusted, and whether that must be asked again
/// of its subdirectories.
struct MountTrust {
  bool types = false;         // no mount point in it: the listing's types are the entries'
  bool mounts_below = false;  // a directory below it may hold a mount point
};

/// Places the directories of one walk at a time in the mount table, which is read the first
/// time a walk is placed. Where a directory's place cannot be told for certain (no table, a
/// mount the table does not list, a path that cannot be resolved), its whole walk gets the
/// full rule: no listing type is trusted.
class MountPlacement {
 public:
  explicit MountPlacement(const char* table_path) : table_path_(table_path) {}

  /// Places a walk's first directory, open on `fd`, on the mount `mount_id` (0 where the
  /// kernel does not say). A walk never follows a link, so its other directories lie at
  /// the resolved path of this one plus their path below it.
  MountTrust place_root(int fd, std::uint64_t mount_id);

  /// Places the walk's directory at `below` (its path below the first directory, without a
  /// leading "/"), whose parent's trust said `mounts_below`.
  MountTrust place_below(std::string_view below);

  /// Whether the current walk could be placed: its directories below one that holds no
  /// mount point below it hold none either.
  bool placed() const { return walk_trusted_; }

 private:
  const MountMap* map();

  const char* table_path_;
  bool table_read_ = false;
  std::optional<MountMap> map_;
  bool walk_trusted_ = false;  // the current walk could be placed
  std::string root_;           // the resolved path of the current walk's first directory
  std::string resolved_;       // scratch
};

}  // namespace snapwalk
