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

/// What the file system of a directory tells a walk of it.
struct FileSystemTraits {
  /// A FUSE or network file system (FUSE, NFS, SMB/CIFS, Ceph, 9p, AFS, Coda), where each
  /// listing and status is a round trip to a server or a process, and a listing is fetched
  /// again at every open.
  bool remote = false;
  /// A listing's last record gives INT64_MAX as the offset of what follows once the
  /// listing is at its end, and no earlier: ext2/3/4, whose hashed directories end there
  /// (no name hashes to it) and whose others end at their size.
  bool marks_listing_end = false;
};

/// The traits of the file system of the directory open on `fd`; none where that cannot
/// be told.
FileSystemTraits file_system_traits(int fd);

/// Where the mount points are, from a mount table in /proc/self/mountinfo format.
class MountMap {
 public:
  /// The map of a mount table's text: mount ids and parents are its first two fields,
  /// mount points its fifth, with the octal escapes (`\040` for a space) undone.
  static MountMap parse(std::string_view table);

  /// The table open on `fd`, read from its start; none when it cannot be read or lists no
  /// mount at all (a process always sees at least its root).
  static std::optional<MountMap> read(int fd);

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

/// What the walk knows of one of its open directories' place in the mount table: whether
/// its listing's types are the entries' own, whether a directory below it may hold a mount
/// point, and whether the table has been looked at since the walk came to it (entered it,
/// read its next block, came back from a subdirectory). MountPlacement sets it.
class DirectoryTrust {
 public:
  /// The walk reads on in it or comes back to it: the table is looked at again before a
  /// type of its listing is believed.
  void look_again() { checked_ = false; }

 private:
  friend class MountPlacement;
  bool types_ = false;
  bool mounts_below_ = false;
  bool checked_ = false;
  std::uint32_t generation_ = 0;  // the table's, when it was placed
};

/// Places the directories of one walk at a time in the mount table, which is read the first
/// time a walk is placed and read again whenever the kernel says it changed. The table is
/// read only from a real procfs: another file at its path (a chroot's /proc that is a plain
/// directory, say) may list anything, and counts as no table. Where a directory's place
/// cannot be told for certain (no table, a mount the table does not show, a path that
/// cannot be resolved), its whole walk gets the full rule: no listing type is trusted.
class MountPlacement {
 public:
  explicit MountPlacement(const char* table_path) : table_path_(table_path) {}
  ~MountPlacement();
  MountPlacement(const MountPlacement&) = delete;
  MountPlacement& operator=(const MountPlacement&) = delete;

  /// Places a walk's first directory, open on `fd`, on the mount `mount_id` (0 where the
  /// kernel does not say). A walk never follows a link, so its other directories lie at
  /// the resolved path of this one plus their path below it. A mount the table does not
  /// list (the one a chroot lies on) is placed where that path leads to this very
  /// directory from the process's root: every mount below it is then in the table.
  MountTrust place_root(int fd, std::uint64_t mount_id);

  /// Places the walk's directory at `below` (its path below the first directory, without a
  /// leading "/"; empty for the first directory itself).
  MountTrust place_below(std::string_view below);

  /// What the walk holds of a directory it has opened and placed as `trust`; its types are
  /// trusted only where `hints` allows it (the walk's option).
  DirectoryTrust entered(MountTrust trust, bool hints) const;
  /// The same for a subdirectory, at `below`, of the directory whose trust is `parent`:
  /// placed by its path where a mount may lie below the parent, or the table has changed
  /// since the parent was placed; else as its parent.
  DirectoryTrust subdirectory(const DirectoryTrust& parent, std::string_view below, bool hints);

  /// Whether the types of the listing whose trust is `trust`, at `below`, are its entries'
  /// own: no mount point in it, as the table says. Once the walk came to it or read on in
  /// it (`DirectoryTrust::look_again`), the table is looked at first (`changed`, with the
  /// walk's first directory open on `root_fd`), so that a mount made since the table was
  /// read is seen before a type read after it is believed; where it changed, the
  /// directory is placed again.
  bool types_trusted(DirectoryTrust& trust, int root_fd, std::string_view below) {
    if (!trust.types_ || trust.checked_) return trust.types_;
    return check_again(trust, root_fd, below);
  }

  /// Whether the current walk could be placed: its directories below one that holds no
  /// mount point below it hold none either.
  bool placed() const { return placement_ != Placement::kNone; }

  /// Whether the mount table changed since it was read, as the kernel flags it on the
  /// table's open descriptor (one poll, no wait). When it has, the table is read again and
  /// the current walk, whose first directory is open on `root_fd`, is placed again; every
  /// directory placed before must then be placed again too.
  bool changed(int root_fd);

  /// Counts the times the table was read again: a directory placed at an older count must
  /// be placed again.
  std::uint32_t generation() const { return generation_; }

  /// Gives back the table's descriptor, for an open refused for want of descriptors;
  /// whether it held one. No change can be seen from then on, so no walk is placed: the
  /// rest of the run trusts no listing type.
  bool release_descriptor();

 private:
  enum class Placement {
    kNone,       // not placed: trust nothing
    kMountFree,  // nothing is mounted anywhere in the walk's mount
    kByPath,     // placed by the resolved path of its first directory, `root_`
  };

  bool check_again(DirectoryTrust& trust, int root_fd, std::string_view below);
  const MountMap* map();
  void read_table();
  bool resolve_root(int fd, bool verify);

  const char* table_path_;
  int table_fd_ = -1;        // kept open to hear of changes
  bool table_read_ = false;  // or given back unread
  std::optional<MountMap> map_;
  std::uint32_t generation_ = 0;
  std::uint64_t mount_id_ = 0;  // the current walk's
  Placement placement_ = Placement::kNone;
  std::string root_;      // the resolved path of the current walk's first directory
  std::string resolved_;  // scratch
};

}  // namespace snapwalk
