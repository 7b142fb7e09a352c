// Listings: the open directories of the current descent, each with what the walk knows of
// it, read in blocks of getdents64 records into one stacked buffer, and the path of the
// entry being handled.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mounts.hpp"

namespace snapwalk {

/// A directory opened for listing: its descriptor, or the error number of the open.
struct Opened {
  int fd = -1;
  int error = 0;
  bool ok() const { return fd >= 0; }
  /// The process, or the system, has no descriptor left.
  bool out_of_descriptors() const { return error == EMFILE || error == ENFILE; }
};

/// How the walk opens a subdirectory of a listing to list it (openat): read-only, a
/// directory or nothing, the name itself not followed where it is a link.
inline constexpr int kSubdirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the directory `name` below `dirfd` for listing (openat2: read-only, close on exec,
/// a directory or nothing, and `more_flags`), resolved as `resolve` says (RESOLVE_*).
Opened open_directory(int dirfd, const char* name, std::uint64_t more_flags, std::uint64_t resolve);

class ListingStack;

/// Whether names can be looked up in a directory: yes once one has been, or once "." has
/// been looked up to tell; no when that look-up failed.
enum class Searchable : unsigned char { kUnknown, kYes, kNo };

/// One open listing of the descent: its descriptor, what the walk knows of the directory
/// while it stands in it, and where its current block lies.
struct Listing {
  int fd = -1;

  // The walk's (collect's).
  struct Walk {
    // Its descriptor's id in the descriptor table, held until the walk leaves (none, an id
    // no table gives, until the walk has opened it).
    std::uint32_t descriptor = UINT32_MAX;
    Searchable searchable = Searchable::kUnknown;
    DirectoryTrust mount;  // its place in the mount table
    // Its id among the result list's directories, once a file of it is listed; or 0.
    std::uint32_t list_directory = 0;
  } walk;

  // The deferred queries': its files held back for a batch, those from `from` of the held
  // files, or, while `batching`, none held, each queued as it comes.
  struct HeldFiles {
    std::size_t from = 0;
    bool batching = false;
  } held_files;

  // Where it is read (the stack's).
  class Place {
    friend class ListingStack;
    std::size_t prefix = 0;     // length of its path in the stack's path, with the "/"
    std::size_t buf_begin = 0;  // its region of the stack's buffer
    std::size_t pos = 0;        // next unread record
    std::size_t end = 0;        // end of the block
  };
  Place place;
};

/// The listings of one descent, innermost on top, and the path of the entry being
/// handled. A block's records (and so the names they hold) stay where they are until that
/// block ends: `block_done` says so before the next `read_block` replaces them. Opening a
/// deeper listing may move the whole buffer, so a name kept across a descent is kept as its
/// `offset`. One stack of one level is a plain listing reader.
class ListingStack {
 public:
  /// Longest path, in bytes, that a system call accepts (PATH_MAX counts the final NUL).
  /// Entries are reached through their directory's descriptor, but one whose full path
  /// would be longer is skipped, exactly as a call with the full path would fail.
  static constexpr std::size_t kMaxPath = 4095;

  /// getdents64 reads this much of a listing at a time.
  static constexpr std::size_t kBlockSize = 64 * 1024;

  /// What a stack of one level holds once it has read a block: the block and the path.
  static constexpr std::size_t kOneLevelBytes = kBlockSize + kMaxPath + 1;

  ListingStack();

  bool empty() const { return listings_.empty(); }

  /// The path being built: the top listing's path, then the current entry's name.
  std::string& path() { return path_; }

  /// Makes the directory open on `fd`, whose path `path()` holds, the new top, and gives
  /// it to fill in. Its first block is read by the first `read_block`.
  Listing& push(int fd);

  /// Removes the top listing; its descriptor is the caller's to close.
  void pop() { listings_.pop_back(); }

  /// The top listing, valid until the next `push` or `pop`.
  Listing& top() { return listings_.back(); }
  int top_fd() const { return listings_.back().fd; }
  /// Every listing, the bottom one first; valid until the next `push` or `pop`.
  std::span<Listing> levels() { return listings_; }
  /// How many listings are open.
  std::size_t depth() const { return listings_.size(); }

  /// The top listing's current block: getdents64 records.
  std::string_view block() const {
    const Listing::Place& at = listings_.back().place;
    return {buffer_.get() + at.buf_begin, at.end - at.buf_begin};
  }
  std::size_t block_bytes() const { return block().size(); }

  /// Whether every record of the top listing's current block has been taken.
  bool block_done() const { return listings_.back().place.pos == listings_.back().place.end; }

  /// Reads the top listing's next block; false at its end, or on an error, which ends the
  /// listing the same way.
  bool read_block();

  /// Whether a block whose last record marks its listing's end (`marks_end`) is taken as
  /// the last, so that the read which would return nothing is not made: on for listings
  /// of a file system that marks the end so, and no other (FileSystemTraits). A listing's
  /// end costs that read at every directory otherwise, 1 µs a directory here.
  void trust_end_marks(bool on) { trust_end_marks_ = on; }
  bool trusts_end_marks() const { return trust_end_marks_; }
  /// Whether the last of `block`'s getdents64 records gives INT64_MAX as the offset of
  /// what follows it.
  static bool marks_end(std::string_view block);

  /// The next record of the current block (not `block_done`).
  const struct dirent64* next() {
    Listing::Place& at = listings_.back().place;
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + at.pos);
    at.pos += entry->d_reclen;
    return entry;
  }

  /// Where a name of the current block lies in the buffer, and the name at such a place.
  std::size_t offset(const char* name) const {
    return static_cast<std::size_t>(name - buffer_.get());
  }
  const char* name_at(std::size_t offset) const { return buffer_.get() + offset; }

  /// Whether `name` in the top listing has a path that a system call accepts.
  bool fits(std::string_view name) const {
    return listings_.back().place.prefix + name.size() <= kMaxPath;
  }

  /// The path of `name` in the top listing, built in `path()`.
  std::string_view entry_path(std::string_view name) {
    path_.resize(listings_.back().place.prefix);
    path_.append(name);
    return path_;
  }

  /// The top listing's path, with its final "/".
  std::string_view top_prefix() const {
    return std::string_view(path_).substr(0, listings_.back().place.prefix);
  }

  /// The top listing's path below the bottom listing's; empty for the bottom one.
  std::string_view top_below_root() const {
    const std::size_t from = listings_.front().place.prefix;
    const std::size_t to = listings_.back().place.prefix;
    return to == from ? std::string_view() : std::string_view(path_).substr(from, to - from - 1);
  }

  /// The part of `path()` below the bottom listing (the walk's first directory).
  std::string_view below_root() const {
    return std::string_view(path_).substr(listings_.front().place.prefix);
  }

 private:
  // Grows the buffer so that a block fits in the region of `at`, the top one's.
  void make_room(const Listing::Place& at);

  std::vector<Listing> listings_;
  std::string path_;
  // Unread records of every open listing, one region per level, stacked.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  bool trust_end_marks_ = false;
};

}  // namespace snapwalk
