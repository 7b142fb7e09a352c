/*
 * Packs strings one after another into the current chunk and counts the live ones in each, so
 * dropping needs no per-string record. The current chunk is never on the free list.
 */
#include "listing_pool.hpp"

#include <cstring>

namespace snapwalk {

std::optional<std::uint32_t> ListingPool::put(std::string_view bytes) {
  if (bytes.size() > kMaxItem) return std::nullopt;
  if (chunks_.empty() || used_ + bytes.size() > kChunk) {
    if (!next_chunk()) return std::nullopt;
  }
  // The handle is a flat offset: chunk 2 with 100 bytes used gives 2 * 262144 + 100 = 524388.
  const auto at = static_cast<std::uint32_t>(current_ * kChunk + used_);
  std::memcpy(chunks_[current_].bytes.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  ++chunks_[current_].live;
  return at;
}

void ListingPool::drop(std::uint32_t at) {
  const std::size_t chunk = at / kChunk;
  if (--chunks_[chunk].live == 0 && chunk != current_) free_.push_back(chunk);
}

void ListingPool::clear() {
  for (Chunk& chunk : chunks_) chunk.live = 0;
  free_.clear();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (i != current_) free_.push_back(i);
  }
  used_ = 0;
}

bool ListingPool::next_chunk() {
  // Moving on happens only while the current chunk has live strings, so its last `drop` will put
  // it on the free list.
  if (!chunks_.empty() && chunks_[current_].live == 0) {
    used_ = 0;  // the current one has emptied: start it again
    return true;
  }
  if (!free_.empty()) {
    current_ = free_.back();
    free_.pop_back();
  } else if (chunks_.size() < max_chunks_) {
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(kChunk), 0});
    current_ = chunks_.size() - 1;
  } else {
    return false;
  }
  used_ = 0;
  return true;
}

}  // namespace snapwalk
