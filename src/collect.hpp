// Collection: targets, the recursive directory walk, the hidden and link rules and the
// extension filter with its warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "entries.hpp"

namespace snapwalk {

/// The accepted file-name extensions: exact byte strings, case-sensitive; the empty text is
/// a legal member.
class ExtensionSet {
 public:
  /// The set of `values` (any range of texts); repeated values count once.
  template <class Range>
  explicit ExtensionSet(const Range& values) {
    for (const auto& value : values) members_.emplace(value);
  }

  bool contains(std::string_view extension) const {
    return members_.find(extension) != members_.end();
  }
  std::size_t size() const { return members_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> members_;
};

/// What the name-based rules say about a file's final name.
enum class ExtensionVerdict { kNone, kNotUtf8, kNotInSet, kInSet };

/// The extension of a final name: the bytes after its last ".", provided that "." is not
/// the first byte and the name is not "..".
std::optional<std::string_view> name_extension(std::string_view name);

/// The extension rule for one final name against the set.
ExtensionVerdict classify_name(std::string_view name, const ExtensionSet& set);

/// An entry is hidden when its name starts with ".".
inline bool is_hidden(std::string_view name) {
  return !name.empty() && name[0] == '.';
}

/// Where the mount points are, from the mount table (/proc/self/mountinfo format). An
/// entry with something mounted on it is listed with the type of the entry underneath, so
/// the listing's type stands in for a status query only in directories that hold no mount
/// point; this map tells which directories those are.
class MountMap {
 public:
  /// The map of a mount table's text: mount points are its fifth fields, with the octal
  /// escapes (`\040` for a space) undone.
  static MountMap parse(std::string_view table);

  /// The process's own mount table; none when it cannot be read (no /proc) or holds no
  /// mount at all (every table has at least the root).
  static std::optional<MountMap> read(const char* path = "/proc/self/mountinfo");

  /// How many mounts the table listed.
  std::size_t mounts() const { return mounts_; }

  /// Whether the directory at the absolute, resolved path `dir` holds a mount point.
  bool holds_mount(std::string_view dir) const { return holders_.count(dir) != 0; }
  /// Whether some directory strictly below `dir` holds a mount point.
  bool holds_mount_below(std::string_view dir) const { return above_.count(dir) != 0; }
  /// Whether anything is mounted inside the mount with this id.
  bool has_submounts(std::uint64_t mount_id) const { return parents_.count(mount_id) != 0; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using PathSet = std::unordered_set<std::string, Hash, std::equal_to<>>;
  PathSet holders_;
  PathSet above_;
  std::unordered_set<std::uint64_t> parents_;
  std::size_t mounts_ = 0;
};

/// Switches that shape one collection run.
struct CollectOptions {
  /// Process hidden entries inside walked directories.
  bool dohidden = false;
  /// Whether entries need their modification time (false when the list stays unsorted).
  bool need_mtime = true;
  /// Let the directory listing's entry type stand in for a status query where its answer
  /// could not change the result. Off only in tests, to exercise the full rule.
  bool trust_type_hints = true;
  /// Hand the status queries of a sorted run to the kernel in batches (io_uring) where it
  /// takes them. Off only in tests, to compare with one query at a time.
  bool batch_queries = true;
  /// Where the non-UTF-8 extension warning goes.
  int warning_fd = 2;
  /// The mount table, read when the first directory is walked.
  const char* mount_table = "/proc/self/mountinfo";
};

/// Turns targets into entries. Keeps what a walk needs between targets: the choice of
/// status call and the scratch buffers.
class Collector {
 public:
  Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  /// Appends the image files that `target` names or holds, in discovery order. Never
  /// fails; skips whatever cannot be read, silently.
  void register_target(std::string_view target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace snapwalk
