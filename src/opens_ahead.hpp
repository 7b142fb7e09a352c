// Opens ahead: on a FUSE or network file system the open of a directory is a look-up and
// an open, two round trips the walk would wait through one directory after another. Once
// a block of a listing there is read, the opens of the subdirectories in it that the walk
// will enter are handed to the ring, the very open the walk makes (the same directory
// descriptor, name and flags), and the walk takes each one's descriptor when it comes to
// that subdirectory in its own order: it still opens and lists every directory once, at
// the same place in the walk, and waits only where an open is not in yet.
#pragma once

#include <dirent.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

class OpensAhead {
 public:
  /// Opens out at once for one listing, and in all: bounds on the descriptors held ahead
  /// rather than tuned figures (2, 4 and 8 a listing, 16 or 32 in all, tie on the share
  /// benchmark: bench/README.md, ablation ledger). A FUSE file system looks the names of
  /// one directory up one at a time under its lock, so more of one listing out at once only
  /// wait there; and the next directories of a walk depth first are the first
  /// subdirectories of the listings on the way down, so each level has some out.
  static constexpr unsigned kALevel = 4;
  static constexpr unsigned kMost = 16;

  explicit OpensAhead(StatRing::Share& ring) : ring_(ring) {}
  ~OpensAhead() { end_walk(); }
  OpensAhead(const OpensAhead&) = delete;
  OpensAhead& operator=(const OpensAhead&) = delete;

  /// A walk begins; it opens ahead where `on` (its first directory is on a share) and the
  /// ring is to be had.
  void begin_walk(bool on);
  /// Every open ahead is taken or closed: none is out.
  void end_walk();
  bool on() const { return on_; }

  /// The listing at `level` (1 for the walk's first) open on `dirfd` has read `block`; the
  /// walk will open those of its records that `enters` says, in their order. What was out
  /// for the listing's previous block is closed.
  template <class Enters>
  void block_read(unsigned level, int dirfd, std::string_view block, Enters enters) {
    if (!on_) return;
    drop_from(level);
    level_at(level) = Level{};
    fill(level, dirfd, block, enters);
  }

  /// The walk is about to open the subdirectory of the listing at `level` whose name lies
  /// at `at` in its `block` (offset of the name): the open made ahead, once it is in, with
  /// its descriptor or its error; none where none was made. More of the block are opened
  /// ahead then.
  template <class Enters>
  std::optional<Opened> take(unsigned level, int dirfd, std::string_view block, std::size_t at,
                             Enters enters) {
    if (!on_) return std::nullopt;
    const std::optional<Opened> opened = take_out(level, at);
    fill(level, dirfd, block, enters);
    return opened;
  }

  /// The walk leaves the listing at `level`: what is out for it is closed.
  void leave(unsigned level) {
    if (on_) drop_from(level);
  }

  /// The process has no descriptor left: every descriptor opened ahead is closed, and
  /// nothing is opened ahead for the rest of the walk. Whether any was closed.
  bool give_back();

  /// Opens out now.
  unsigned out() const { return out_count_; }

 private:
  // One open out: the listing's level and where the name lies in its block.
  struct Out {
    unsigned level = 0;
    std::size_t at = 0;
    bool used = false;
    bool answered = false;
    Opened opened;
  };
  // What the walk's listings have out: where the scan of its block stands, how many out.
  struct Level {
    std::size_t scan = 0;
    unsigned out = 0;
  };

  template <class Enters>
  void fill(unsigned level, int dirfd, std::string_view block, Enters enters) {
    Level& l = level_at(level);
    bool queued = false;
    while (l.scan < block.size() && l.out < kALevel && out_count_ < kMost) {
      const auto* record = reinterpret_cast<const struct dirent64*>(block.data() + l.scan);
      l.scan += record->d_reclen;
      if (!enters(*record)) continue;
      const std::size_t at = static_cast<std::size_t>(record->d_name - block.data());
      if (!queue(level, dirfd, record->d_name, at)) break;
      queued = true;
    }
    if (queued) ring_.submit();
  }

  Level& level_at(unsigned level) {
    if (levels_.size() <= level) levels_.resize(level + 1);
    return levels_[level];
  }
  bool queue(unsigned level, int dirfd, const char* name, std::size_t at);
  std::optional<Opened> take_out(unsigned level, std::size_t at);
  // Takes answers until the open at `slot` is in.
  void take_answers(std::size_t slot);
  // Closes what is out for `level` and every deeper one, once in.
  void drop_from(unsigned level);
  void release(std::size_t slot);

  StatRing::Share& ring_;
  bool on_ = false;
  std::array<Out, kMost> outs_{};
  unsigned out_count_ = 0;
  std::vector<Level> levels_;
};

}  // namespace snapwalk
