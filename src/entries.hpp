// The result list: the accepted files of a run, in discovery order until it is sorted,
// each with its status snapshot and its path bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

/// One accepted file: its status snapshot and a handle to its path bytes in the list's
/// arena. 24 bytes, so a million files cost 24 MB of records.
struct ImageEntry {
  FileStatus status;
  std::uint64_t path;  // arena offset << 16 | size
};
static_assert(sizeof(ImageEntry) == 24);

/// The entries in order, their path bytes in one arena of large chunks, so a listed file
/// costs no allocation of its own.
class ResultList {
 public:
  ResultList() = default;
  ResultList(ResultList&&) noexcept = default;
  ResultList& operator=(ResultList&&) noexcept = default;

  /// Appends an entry; its index, or none for a path of 64 KiB or more, which the list
  /// cannot hold (a path a system call accepted is shorter than 4096 bytes).
  std::optional<std::size_t> append(std::string_view path, FileStatus status);

  /// The path bytes of one of this list's entries.
  std::string_view path(const ImageEntry& entry) const {
    const std::uint64_t offset = entry.path >> kSizeBits;
    const char* chunk = chunks_[offset >> kChunkShift].get();
    return {chunk + (offset & (kChunkSize - 1)), entry.path & ((1u << kSizeBits) - 1)};
  }

  std::span<const ImageEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// Reorders the entries by `less` on their snapshots; equal ones keep their order.
  template <class Less>
  void stable_sort(Less less) {
    std::stable_sort(
        entries_.begin(), entries_.end(),
        [&](const ImageEntry& a, const ImageEntry& b) { return less(a.status, b.status); });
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

  std::vector<ImageEntry> entries_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = kChunkSize;  // the current chunk is full before the first
};

}  // namespace snapwalk
