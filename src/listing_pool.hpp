// The listing pool: whole listings read ahead of the walk, kept until the walk takes them,
// in a few large chunks within a given number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace snapwalk {

/// Byte strings of up to `kMaxItem` bytes in chunks of `kChunk`; a chunk is reused once
/// every string in it is dropped, and no more chunks are made than the capacity holds.
class ListingPool {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kMaxItem = 64 * 1024;

  /// The bytes the pool may take, counted in whole chunks.
  void set_capacity(std::size_t bytes) { max_chunks_ = bytes / kChunk; }

  /// Where a copy of `bytes` (at most kMaxItem) was put, a handle for `bytes_at` and
  /// `drop`; none when there is no room.
  std::optional<std::uint32_t> put(std::string_view bytes);
  const char* bytes_at(std::uint32_t at) const {
    return chunks_[at / kChunk].bytes.get() + at % kChunk;
  }
  /// The string at `at` is no longer needed.
  void drop(std::uint32_t at);
  /// Drops every string; the chunks stay for reuse.
  void clear();

  /// Chunks made so far.
  std::size_t chunks() const { return chunks_.size(); }

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    unsigned live = 0;
  };
  bool next_chunk();

  std::vector<Chunk> chunks_;
  std::vector<std::size_t> free_;
  std::size_t max_chunks_ = 0;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
};

}  // namespace snapwalk
