#include "listing.hpp"

#include <unistd.h>

#include <cstring>

namespace snapwalk {

ListingStack::ListingStack() {
  path_.reserve(kMaxPath + 1);
}

void ListingStack::push(int fd) {
  if (path_.empty() || path_.back() != '/') path_ += '/';
  const std::size_t top = frames_.empty() ? 0 : frames_.back().end;
  frames_.push_back(Frame{
      .fd = fd, .prefix = path_.size(), .buf_begin = top, .pos = top, .end = top, .whole = false});
}

void ListingStack::make_room(const Frame& frame) {
  const std::size_t need = frame.buf_begin + kBlockSize;
  if (need > capacity_) {
    const std::size_t capacity = need * 2;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (buffer_) std::memcpy(grown.get(), buffer_.get(), frame.buf_begin);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
}

void ListingStack::preload(std::string_view records) {
  Frame& frame = frames_.back();
  if (records.empty()) return;
  if (records.size() > kBlockSize) {
    // Not a block this buffer takes (no caller gives one): read it all from the start.
    lseek(frame.fd, 0, SEEK_SET);
    return;
  }
  make_room(frame);
  std::memcpy(buffer_.get() + frame.buf_begin, records.data(), records.size());
  frame.pos = frame.buf_begin;
  frame.end = frame.buf_begin + records.size();
  frame.whole = true;
}

bool ListingStack::read_block() {
  Frame& frame = frames_.back();
  if (frame.whole) return false;
  make_room(frame);
  const ssize_t n = getdents64(frame.fd, buffer_.get() + frame.buf_begin, kBlockSize);
  if (n <= 0) return false;
  frame.pos = frame.buf_begin;
  frame.end = frame.buf_begin + static_cast<std::size_t>(n);
  return true;
}

}  // namespace snapwalk
