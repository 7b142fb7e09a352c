/*
 * Packs path bytes one after another into 1 MiB chunks and gives each entry one integer that holds
 * their offset and length. Erasing moves entries only, so the handles stay good until clear.
 */
#include "entries.hpp"

#include <cstring>

namespace snapwalk {

std::optional<std::size_t> ResultList::append(std::string_view path, FileStatus status) {
  if (path.size() >= (std::size_t{1} << kSizeBits)) return std::nullopt;
  if (chunk_used_ + path.size() > kChunkSize) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    chunk_used_ = 0;
  }
  // With 5 bytes used in the second chunk, the offset is 1048576 + 5 = 1048581.
  const std::uint64_t offset = (std::uint64_t{chunks_.size() - 1} << kChunkShift) | chunk_used_;
  std::memcpy(chunks_.back().get() + chunk_used_, path.data(), path.size());
  entries_.push_back(ImageEntry{status, (offset << kSizeBits) | path.size()});
  chunk_used_ += path.size();
  return entries_.size() - 1;
}

void ResultList::erase_sorted(std::span<const std::size_t> indices) {
  // Entries before the first index stay put. Erasing 1 and 3 from A B C D moves C to slot 1 and
  // cuts the size to 2.
  std::size_t kept = indices.empty() ? entries_.size() : indices.front();
  std::size_t next = 0;
  for (std::size_t i = kept; i < entries_.size(); ++i) {
    if (next < indices.size() && indices[next] == i) {
      ++next;
    } else {
      entries_[kept++] = entries_[i];
    }
  }
  entries_.resize(kept);
}

void ResultList::clear() {
  std::vector<ImageEntry>().swap(entries_);
  std::vector<std::unique_ptr<char[]>>().swap(chunks_);
  chunk_used_ = kChunkSize;
}

}  // namespace snapwalk
