// Directory records: one per directory the walk stands in or read-ahead knows ahead of it,
// for both alike, in one table (records are reused, never moved), each with a generation
// that tells a late answer for a record since forgotten. A record holds what is known of
// its directory, each part written by one unit: its place in the tree (parent, children in
// listing order), its name, the descriptor read-ahead holds on it and the listing kept for
// the walk (this table's); the walk's facts while it stands in it (collect's); its files
// held back for a batch (the deferred queries'); how far read-ahead got with it and where
// it stands in it (read-ahead's). The walk's stack of listings holds the ids of its records;
// a directory read-ahead knew is entered with read-ahead's record of it.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "descriptor_pins.hpp"
#include "listing_pool.hpp"

namespace snapwalk {

/// Whether names can be looked up in a directory: yes once one has been, or once "." has
/// been looked up to tell; no when that look-up failed.
enum class Searchable : unsigned char { kUnknown, kYes, kNo };

enum class AheadState : unsigned char {
  kKnown,      // found in its parent's listing, or met by the walk alone
  kLookingUp,  // its first look-up is out
  kFetching,   // more look-ups are out, for the rest of its blocks
  kInCache,    // in the cache, with subdirectories: to be listed
  kListed,     // listed; its subdirectories are its children
  kLeaf,       // in the cache, without subdirectories: nothing more to do
  kDead,       // nothing to read: gone, not a directory, a link, not searchable
};

// One cache line holds what a traversal of read-ahead's window reads of a record.
struct alignas(64) DirectoryRecord {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The table's.
  std::uint32_t parent;
  std::uint32_t first_child;
  std::uint32_t last_child;
  std::uint32_t next_sibling;
  std::uint32_t generation;  // moves on each time the record is forgotten
  std::uint32_t held;        // read-ahead's descriptor of it, its id in the table, or kNone
  std::uint32_t listing;     // its listing kept for the walk, or kNone
  std::uint32_t listing_size;
  bool in_use;
  bool by_read_ahead;  // added by read-ahead, and counted in its bound
  bool on_walk;        // the walk stands in it: kept when read-ahead ends
  unsigned char name_size;

  // Read-ahead's (the table sets it as below where a record is made or read-ahead ends).
  struct Ahead {
    AheadState state = AheadState::kKnown;
    std::uint32_t cursor = UINT32_MAX;  // where the walk stands in it: the next child it may enter
    std::uint16_t fetching = 0;         // look-ups of kFetching still out
    bool has_subdirectories = false;    // as far as its link count tells
    // Whether its listing may go to the walk, and the status of the descriptor it was read
    // from, taken before: the walk takes it only where its own descriptor says the same.
    bool may_hand_over = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec changed = {};
  } ahead;

  // The walk's, while it stands in it (the table sets it as below where a record is made).
  struct Walk {
    // Its descriptor's id in the descriptor table, held until the walk leaves.
    std::uint32_t descriptor = UINT32_MAX;
    Searchable searchable = Searchable::kUnknown;
    bool trust_types = false;   // its listing's types are the entries' own
    bool mounts_below = false;  // a directory below it may hold a mount point
    // Whether the mount table has been looked at since the walk came to it (entered it, or
    // came back from a subdirectory), and the table's generation its trust was set at.
    bool mounts_checked = false;
    std::uint32_t mount_generation = 0;
    std::int64_t opened_at = 0;  // when its open began, until its first block is read; or 0
  } walk;

  // The deferred queries': its files held back for a batch, those from `from` of the held
  // files, or, while `batching`, none held, each queued as it comes (set as below where a
  // record is made).
  struct HeldFiles {
    std::size_t from = 0;
    bool batching = false;
  } held_files;

  // The table's: last, so that what a traversal of the window reads (the links above and
  // read-ahead's state) lies in the record's first cache line.
  char name[NAME_MAX + 1];

  std::string_view name_view() const { return {name, name_size}; }
};

class DirectoryRecords {
 public:
  static constexpr std::uint32_t kNone = DirectoryRecord::kNone;

  /// Its records hold their descriptors in `descriptors`, which outlives it.
  explicit DirectoryRecords(DescriptorPins& descriptors) : descriptors_(descriptors) {}
  ~DirectoryRecords();
  DirectoryRecords(const DirectoryRecords&) = delete;
  DirectoryRecords& operator=(const DirectoryRecords&) = delete;

  /// A record for the directory `name` that the walk enters below `parent` (kNone: its
  /// first directory, which has no name), not among `parent`'s children: the walk's own.
  /// The walk's records are as many as its descent is deep, and never refused.
  std::uint32_t add_walked(std::uint32_t parent, std::string_view name);
  /// The record the walk stands in once it has opened the directory `name` below `parent`:
  /// `known`, read-ahead's record of it, where read-ahead has not forgotten it since it
  /// named it (its `generation` then; read-ahead may end while the walk opens), kept from
  /// now on when read-ahead ends, until the walk forgets it; else one of the walk's own.
  std::uint32_t walk_into(std::uint32_t known, std::uint32_t generation, std::uint32_t parent,
                          std::string_view name);

  /// Read-ahead's bound: `records` of its own at most, `listing_bytes` of kept listings
  /// and `descriptors` held at once.
  void bound_read_ahead(std::size_t records, std::size_t listing_bytes, unsigned descriptors);
  /// A new record for the directory `name` that read-ahead found in the listing of
  /// `parent`, whose last child it becomes; kNone when read-ahead's bound is reached.
  std::uint32_t add(std::uint32_t parent, std::string_view name);
  /// Forgets what read-ahead did: every record of its own but those the walk stands in, and
  /// of those, their children, the descriptors read-ahead held and the listings kept.
  void forget_read_ahead();

  DirectoryRecord& operator[](std::uint32_t n) { return at(n); }
  const DirectoryRecord& operator[](std::uint32_t n) const {
    return chunks_[n / kChunk][n % kChunk];
  }

  /// Forgets `n` and everything below it, taking it out of its parent's children where it
  /// is the first of them.
  void forget(std::uint32_t n);

  /// Where look-ups and opens of `n` start: the nearest of `n` and the directories above
  /// it whose descriptor read-ahead holds, else `root_fd` (the walk's first directory).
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
  /// table for read-ahead; where read-ahead holds as many as it may already, it is closed
  /// instead.
  void hold(std::uint32_t n, int fd);
  /// Read-ahead needs the descriptor of `n` no more: closed once no look-up in flight
  /// starts from it and nobody else holds it.
  void let_go(std::uint32_t n);
  /// The table its descriptors are in, shared with the walk.
  DescriptorPins& descriptors() { return descriptors_; }
  const DescriptorPins& descriptors() const { return descriptors_; }
  /// Descriptors read-ahead holds, and records of its own.
  unsigned held() const { return held_; }
  std::size_t read_ahead_records() const { return ahead_records_; }
  /// Records in use.
  std::size_t in_use() const { return made_ - free_.size(); }

  /// Keeps `bytes`, the whole listing of `n`, for the walk; false where there is no room.
  bool keep_listing(std::uint32_t n, std::string_view bytes);
  std::string_view listing(std::uint32_t n) const;

 private:
  // Records are made in chunks, which never move.
  static constexpr std::uint32_t kChunk = 256;

  DirectoryRecord& at(std::uint32_t n) { return chunks_[n / kChunk][n % kChunk]; }
  std::uint32_t make(std::uint32_t parent, std::string_view name);
  void release(std::uint32_t n);
  void free_record(std::uint32_t n);

  std::vector<std::unique_ptr<DirectoryRecord[]>> chunks_;
  std::uint32_t made_ = 0;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> stack_;  // scratch of `forget`
  DescriptorPins& descriptors_;
  std::size_t ahead_records_ = 0;
  std::size_t ahead_capacity_ = 0;
  unsigned held_ = 0;
  unsigned held_capacity_ = 0;
  ListingPool listings_;
};

}  // namespace snapwalk
