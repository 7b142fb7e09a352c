/*
 * Opens directories and reads their getdents64 records into one buffer shared by all levels of a
 * descent. A push starts an empty region where the parent's current block ends, so the parent's
 * unread records survive while the child is read. Each read then replaces only the top level's
 * block.
 */
#include "listing.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace snapwalk {

Opened open_directory(int dirfd, const char* name, std::uint64_t more_flags,
                      std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | more_flags;
  how.resolve = resolve;
  const long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  return fd >= 0 ? Opened{.fd = static_cast<int>(fd)} : Opened{.error = errno};
}

ListingStack::ListingStack() {
  path_.reserve(kMaxPath + 1);
}

Listing& ListingStack::push(int fd) {
  // A path of "/" keeps its single slash and gets prefix 1; "/usr" becomes "/usr/" with prefix 5.
  if (path_.empty() || path_.back() != '/') path_ += '/';
  const std::size_t top = listings_.empty() ? 0 : listings_.back().place.end;
  Listing& listing = listings_.emplace_back();
  listing.fd = fd;
  listing.place.prefix = path_.size();
  listing.place.buf_begin = listing.place.pos = listing.place.end = top;
  return listing;
}

void ListingStack::make_room(const Listing::Place& at) {
  const std::size_t need = at.buf_begin + kBlockSize;
  if (need > capacity_) {
    // One block exactly for the first level; doubling from there.
    const std::size_t capacity = std::max(need, capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    // Only the levels below are kept, so the top block must be fully taken before a read. A parent
    // block ending at 30000 makes `need` 95536, and 65536 doubles to 131072.
    if (buffer_) std::memcpy(grown.get(), buffer_.get(), at.buf_begin);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
}

bool ListingStack::read_block() {
  Listing& listing = listings_.back();
  Listing::Place& at = listing.place;
  // The block just taken was the last where its last record marks the listing's end.
  if (trust_end_marks_ && marks_end(block())) return false;
  make_room(at);
  const ssize_t n = getdents64(listing.fd, buffer_.get() + at.buf_begin, kBlockSize);
  if (n <= 0) return false;
  at.pos = at.buf_begin;
  at.end = at.buf_begin + static_cast<std::size_t>(n);
  return true;
}

bool ListingStack::marks_end(std::string_view block) {
  // An empty block leaves this 0, so a listing just pushed still gets its first read.
  std::int64_t next = 0;
  for (std::size_t at = 0; at < block.size();) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(block.data() + at);
    next = entry->d_off;
    at += entry->d_reclen;
  }
  return next == INT64_MAX;
}

}  // namespace snapwalk
