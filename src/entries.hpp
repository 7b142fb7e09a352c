// The result list: the accepted files of a run, in discovery order until it is sorted,
// each with its status snapshot and its path bytes: its directory's, kept once for all its
// files, and its name.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snapwalk {

/// A file's status snapshot, as far as anything after collection reads it: the
/// modification time, whole seconds since the epoch plus nanoseconds. Two values stand for
/// no time at all: `not_needed()` (the list stays unsorted) and `pending()` (a query is
/// out, to settle it), which no file can have (its nanoseconds are past a second).
struct FileStatus {
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;

  static constexpr FileStatus not_needed() { return {}; }
  static constexpr FileStatus pending() { return {0, kPendingNsec}; }
  constexpr bool is_pending() const { return mtime_nsec == kPendingNsec; }

 private:
  static constexpr std::uint32_t kPendingNsec = 0xFFFF'FFFF;
};

/// One accepted file: its status snapshot and a handle to its name in the list's arena,
/// where the id of its directory precedes it. 24 bytes, so a million files cost 24 MB of
/// records, and their names and 4 bytes each of the arena.
struct ImageEntry {
  FileStatus status;
  std::uint64_t name;  // arena offset << 16 | size
};
static_assert(sizeof(ImageEntry) == 24);

/// An entry's path in two parts: its directory's path with the final "/" (empty where the
/// name is the whole path) and its name.
struct EntryPath {
  std::string_view directory;
  std::string_view name;
};

/// The entries in order, their directories' paths and their names in one arena of large
/// chunks, so a listed file costs no allocation of its own, and its directory's path is
/// kept once however many files it lists: a million images in a thousand folders of
/// 1,000 take 23 MB of arena for 61 MB of output.
class ResultList {
 public:
  ResultList() = default;
  ResultList(ResultList&&) noexcept = default;
  ResultList& operator=(ResultList&&) noexcept = default;

  /// Where a name is the whole path.
  static constexpr std::uint32_t kWholePath = 0;

  /// Keeps the path of a directory whose files follow, with its final "/": its id for
  /// `append`, or none for 64 KiB or more (a path a system call accepted is shorter than
  /// 4096 bytes).
  std::optional<std::uint32_t> add_directory(std::string_view prefix);

  /// Appends an entry, the file `name` of `directory`; its index, or none for a name of
  /// 64 KiB or more.
  std::optional<std::size_t> append(std::uint32_t directory, std::string_view name,
                                    FileStatus status);
  std::optional<std::size_t> append(std::string_view path, FileStatus status) {
    return append(kWholePath, path, status);
  }

  /// The path of one of this list's entries, in its two parts, and whole.
  EntryPath parts(const ImageEntry& entry) const {
    const std::uint64_t offset = entry.name >> kSizeBits;
    const char* at = bytes_at(offset);
    std::uint32_t directory;
    std::memcpy(&directory, at, sizeof directory);
    return {directory == kWholePath ? std::string_view() : bytes(directories_[directory - 1]),
            {at + sizeof directory, entry.name & ((1u << kSizeBits) - 1)}};
  }
  std::string path(const ImageEntry& entry) const {
    const EntryPath p = parts(entry);
    return std::string(p.directory).append(p.name);
  }

  std::span<const ImageEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// Reorders the entries by `key` of their snapshots (a value with `<=>`); equal ones
  /// keep their order. In place: a name's handle grows with its entry's place in the list
  /// (names are appended in the entries' order, and nothing reorders entries before this),
  /// so it breaks ties without the merge buffer of a stable sort, half the entries' size
  /// again (12 MB for a million files).
  template <class Key>
  void stable_sort_by(Key key) {
    std::sort(entries_.begin(), entries_.end(), [&](const ImageEntry& a, const ImageEntry& b) {
      const auto order = key(a.status) <=> key(b.status);
      return order != 0 ? order < 0 : a.name < b.name;
    });
  }

  /// Sets the snapshot of the entry at `index`.
  void set_status(std::size_t index, FileStatus status) { entries_[index].status = status; }

  /// Removes the entries at `indices` (ascending, each once); the others keep their order.
  void erase_sorted(std::span<const std::size_t> indices);

  /// Removes every entry from `size` on. (Their path bytes stay until `clear`.)
  void truncate(std::size_t size) { entries_.resize(size); }

  /// Releases every entry and all path storage.
  void clear();

 private:
  static constexpr unsigned kSizeBits = 16;
  static constexpr unsigned kChunkShift = 20;
  static constexpr std::size_t kChunkSize = std::size_t{1} << kChunkShift;

  const char* bytes_at(std::uint64_t offset) const {
    return chunks_[offset >> kChunkShift].get() + (offset & (kChunkSize - 1));
  }
  std::string_view bytes(std::uint64_t handle) const {
    return {bytes_at(handle >> kSizeBits), handle & ((1u << kSizeBits) - 1)};
  }
  // Room for `size` bytes in one chunk: their offset.
  std::uint64_t reserve(std::size_t size);

  std::vector<ImageEntry> entries_;
  std::vector<std::uint64_t> directories_;  // handles of their paths, id 1 first
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = kChunkSize;  // the current chunk is full before the first
};

}  // namespace snapwalk
