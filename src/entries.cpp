/*
 * Packs directory prefixes and file names into 1 MiB chunks and refers to both by handles, the
 * arena offset above a 16-bit size. Erasing moves entries only, so the remaining handles stay
 * valid until clear frees the chunks.
 */
#include "entries.hpp"

#include <cstring>

namespace snapwalk {

std::uint64_t ResultList::reserve(std::size_t size) {
  // A piece never straddles two chunks, so one pointer reaches all of it; the old chunk's tail
  // stays unused.
  if (chunk_used_ + size > kChunkSize) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    chunk_used_ = 0;
  }
  // With two chunks and 10 bytes used in the second: 1 << 20 | 10 = 1048586.
  const std::uint64_t offset = (std::uint64_t{chunks_.size() - 1} << kChunkShift) | chunk_used_;
  chunk_used_ += size;
  return offset;
}

std::optional<std::uint32_t> ResultList::add_directory(std::string_view prefix) {
  if (prefix.size() >= (std::size_t{1} << kSizeBits)) return std::nullopt;
  const std::uint64_t offset = reserve(prefix.size());
  if (!prefix.empty())
    std::memcpy(chunks_.back().get() + (offset & (kChunkSize - 1)), prefix.data(), prefix.size());
  directories_.push_back((offset << kSizeBits) | prefix.size());
  // Taken after the push, so ids start at 1 and 0 stays free for kWholePath.
  return static_cast<std::uint32_t>(directories_.size());
}

std::optional<std::size_t> ResultList::append(std::uint32_t directory, std::string_view name,
                                              FileStatus status) {
  if (name.size() >= (std::size_t{1} << kSizeBits)) return std::nullopt;
  const std::uint64_t offset = reserve(sizeof directory + name.size());
  char* at = chunks_.back().get() + (offset & (kChunkSize - 1));
  std::memcpy(at, &directory, sizeof directory);
  if (!name.empty()) std::memcpy(at + sizeof directory, name.data(), name.size());
  entries_.push_back(ImageEntry{status, (offset << kSizeBits) | name.size()});
  return entries_.size() - 1;
}

void ResultList::erase_sorted(std::span<const std::size_t> indices) {
  // Of five entries with indices {1, 3}, entries 2 and 4 move to 1 and 2, and three remain.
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
  std::vector<std::uint64_t>().swap(directories_);
  std::vector<std::unique_ptr<char[]>>().swap(chunks_);
  // Makes the next reserve start a new chunk, as none is left.
  chunk_used_ = kChunkSize;
}

}  // namespace snapwalk
