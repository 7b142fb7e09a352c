// Read-ahead's records: one per directory it knows ahead of the walk, in a table of fixed
// size (records are reused, never moved), each with a generation that tells a late answer
// for a record since forgotten. A record holds what is known of its directory: its place
// in the tree (parent, children in listing order), its name, how far read-ahead got with
// it, the descriptor held on it and the listing kept for the walk, with the status that
// listing was read under.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "descriptor_pins.hpp"
#include "listing_pool.hpp"

namespace snapwalk {

enum class AheadState : unsigned char {
  kKnown,      // found in its parent's listing
  kLookingUp,  // its first look-up is out
  kFetching,   // more look-ups are out, for the rest of its blocks
  kInCache,    // in the cache, with subdirectories: to be listed
  kListed,     // listed; its subdirectories are its children
  kLeaf,       // in the cache, without subdirectories: nothing more to do
  kDead,       // nothing to read: gone, not a directory, a link, not searchable
};

struct AheadRecord {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t parent;
  std::uint32_t first_child;
  std::uint32_t last_child;
  std::uint32_t next_sibling;
  std::uint32_t generation;  // moves on each time the record is forgotten
  std::uint32_t held;        // its descriptor's id in the descriptor table, or kNone
  std::uint32_t listing;     // its listing kept for the walk, or kNone
  std::uint32_t listing_size;
  std::uint16_t fetching;   // look-ups of kFetching still out
  bool has_subdirectories;  // as far as its link count tells
  // Whether its listing may go to the walk, and the status of the descriptor it was read
  // from, taken before: the walk takes it only where its own descriptor says the same.
  bool may_hand_over;
  dev_t dev;
  ino_t ino;
  struct timespec changed;
  AheadState state;
  unsigned char name_size;
  char name[NAME_MAX + 1];

  std::string_view name_view() const { return {name, name_size}; }
};

class AheadRecords {
 public:
  static constexpr std::uint32_t kNone = AheadRecord::kNone;

  /// Its records hold their descriptors in `descriptors`, which outlives it.
  explicit AheadRecords(DescriptorPins& descriptors) : descriptors_(descriptors) {}
  ~AheadRecords() { clear(); }
  AheadRecords(const AheadRecords&) = delete;
  AheadRecords& operator=(const AheadRecords&) = delete;

  /// Forgets every record, and makes room for `records` of them, `listing_bytes` of kept
  /// listings and `descriptors` held at once.
  void reset(std::size_t records, std::size_t listing_bytes, unsigned descriptors);
  /// Forgets every record and lets go of every descriptor held; the room stays.
  void clear();

  /// A new record for the directory `name`, the last child of `parent` (kNone: the walk's
  /// first directory, which has no name); kNone when the table is full.
  std::uint32_t add(std::uint32_t parent, std::string_view name);
  AheadRecord& operator[](std::uint32_t n) { return records_[n]; }
  const AheadRecord& operator[](std::uint32_t n) const { return records_[n]; }

  /// Forgets `n` and everything below it, taking it out of its parent's children where it
  /// is the first of them.
  void forget(std::uint32_t n);

  /// Where look-ups and opens of `n` start: the nearest of `n` and the directories above
  /// it whose descriptor is held, else `root_fd` (the walk's first directory).
  struct Base {
    int fd;
    std::uint32_t node;  // kNone: the root
  };
  Base base_of(std::uint32_t n, int root_fd) const;
  /// The path of `n` from `base` (kNone: the root) in `out`, "." for the base itself; its
  /// length, or none when it would not fit `out_size` bytes with `extra` more.
  std::optional<std::size_t> path_from(std::uint32_t base, std::uint32_t n, char* out,
                                       std::size_t out_size, std::size_t extra) const;

  /// Holds `fd`, open on the directory of `n`, which holds none yet, in the descriptor
  /// table; where read-ahead holds as many as it may already, it is closed instead.
  void hold(std::uint32_t n, int fd);
  /// The directory of `n` needs its descriptor no more: read-ahead lets go of it (closed
  /// once no look-up in flight starts from it and nobody else holds it).
  void let_go(std::uint32_t n);
  /// The table its descriptors are in, shared with the walk.
  DescriptorPins& descriptors() { return descriptors_; }
  const DescriptorPins& descriptors() const { return descriptors_; }
  /// Descriptors read-ahead holds.
  unsigned held() const { return held_; }

  /// Keeps `bytes`, the whole listing of `n`, for the walk; false where there is no room.
  bool keep_listing(std::uint32_t n, std::string_view bytes);
  std::string_view listing(std::uint32_t n) const;

 private:
  void release(std::uint32_t n);

  std::vector<AheadRecord> records_;  // reserved once: records never move
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> stack_;  // scratch of `forget`
  std::size_t capacity_ = 0;
  DescriptorPins& descriptors_;
  unsigned held_ = 0;
  unsigned held_capacity_ = 0;
  ListingPool listings_;
};

}  // namespace snapwalk
