#include "entries.hpp"

#include <cstring>

namespace snapwalk {

void ResultList::append(std::string_view path, FileStatus status) {
  if (path.size() >= (std::size_t{1} << kSizeBits)) return;  // no call accepts such a path
  if (chunk_used_ + path.size() > kChunkSize) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    chunk_used_ = 0;
  }
  const std::uint64_t offset = (std::uint64_t{chunks_.size() - 1} << kChunkShift) | chunk_used_;
  std::memcpy(chunks_.back().get() + chunk_used_, path.data(), path.size());
  entries_.push_back(ImageEntry{status, (offset << kSizeBits) | path.size()});
  chunk_used_ += path.size();
}

void ResultList::clear() {
  std::vector<ImageEntry>().swap(entries_);
  std::vector<std::unique_ptr<char[]>>().swap(chunks_);
  chunk_used_ = kChunkSize;
}

}  // namespace snapwalk
