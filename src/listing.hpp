// Listings: the open directories of the current descent, each read in blocks of
// getdents64 records into one stacked buffer, and the path of the entry being handled.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace snapwalk {

/// A directory opened for listing: its descriptor, or the error number of the open.
struct Opened {
  int fd = -1;
  int error = 0;
  bool ok() const { return fd >= 0; }
  /// The process, or the system, has no descriptor left.
  bool out_of_descriptors() const { return error == EMFILE || error == ENFILE; }
};

/// The listings of one descent, innermost on top. A block's records (and so the names they
/// hold) stay where they are until that block ends: `block_done` says so before the next
/// `read_block` replaces them. Opening a deeper listing may move the whole buffer, so a
/// name kept across a descent is kept as its `offset`.
class ListingStack {
 public:
  /// Longest path, in bytes, that a system call accepts (PATH_MAX counts the final NUL).
  /// Entries are reached through their directory's descriptor, but one whose full path
  /// would be longer is skipped, exactly as a call with the full path would fail.
  static constexpr std::size_t kMaxPath = 4095;

  /// getdents64 reads this much of a listing at a time.
  static constexpr std::size_t kBlockSize = 64 * 1024;

  ListingStack();

  bool empty() const { return frames_.empty(); }

  /// The path being built: the top listing's path, then the current entry's name.
  std::string& path() { return path_; }

  /// Makes the directory open on `fd`, whose path `path()` holds, the new top. Its
  /// first block is read by the first `read_block`.
  void push(int fd);

  /// Removes the top listing; its descriptor is the caller's to close.
  void pop() { frames_.pop_back(); }

  int top_fd() const { return frames_.back().fd; }
  /// The descriptor of the bottom listing: the walk's first directory.
  int root_fd() const { return frames_.front().fd; }
  /// The descriptors of every listing, the bottom one first, in `out`.
  void descriptors(std::vector<int>& out) const {
    out.clear();
    for (const Frame& frame : frames_) out.push_back(frame.fd);
  }

  /// The bytes of the top listing's current block.
  std::size_t block_bytes() const { return frames_.back().end - frames_.back().buf_begin; }

  /// Whether every record of the top listing's current block has been taken.
  bool block_done() const { return frames_.back().pos == frames_.back().end; }

  /// Reads the top listing's next block; false at its end, or on an error, which ends the
  /// listing the same way.
  bool read_block();

  /// Gives the top listing, just pushed, its whole listing as read already from its
  /// descriptor (getdents64 records, at most a block): its first block, after which it
  /// ends without another read.
  void preload(std::string_view records);

  /// The next record of the current block (not `block_done`).
  const struct dirent64* next() {
    Frame& frame = frames_.back();
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + frame.pos);
    frame.pos += entry->d_reclen;
    return entry;
  }

  /// Where a name of the current block lies in the buffer, and the name at such a place.
  std::size_t offset(const char* name) const {
    return static_cast<std::size_t>(name - buffer_.get());
  }
  const char* name_at(std::size_t offset) const { return buffer_.get() + offset; }

  /// Whether `name` in the top listing has a path that a system call accepts.
  bool fits(std::string_view name) const { return frames_.back().prefix + name.size() <= kMaxPath; }

  /// The path of `name` in the top listing, built in `path()`.
  std::string_view entry_path(std::string_view name) {
    path_.resize(frames_.back().prefix);
    path_.append(name);
    return path_;
  }

  /// The part of `path()` below the bottom listing (the walk's first directory).
  std::string_view below_root() const {
    return std::string_view(path_).substr(frames_.front().prefix);
  }

 private:
  struct Frame {
    int fd;
    std::size_t prefix;     // length of its path in `path_`, with the trailing "/"
    std::size_t buf_begin;  // its region of `buffer_`
    std::size_t pos;        // next unread record
    std::size_t end;        // end of the block
    bool whole;             // the block is the whole listing: nothing more to read
  };

  // Grows the buffer so that a block fits in the region of `frame`, the top one.
  void make_room(const Frame& frame);

  std::vector<Frame> frames_;
  std::string path_;
  // Unread records of every open listing, one region per level, stacked.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace snapwalk
