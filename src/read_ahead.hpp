// Read-ahead: on a cold cache, brings the directories just ahead of a walk into the cache
// before the walk gets there, and tells a cold cache from a warm one by the walk's own
// directory reads.
//
// The kernel's io_uring workers are asked to look up a name that cannot be there (and new
// to each start, so that no name the kernel remembers as absent answers without a read) in
// each directory a little ahead of the walk: the look-up reads the directory's inode and a
// block of it, then fails. The status of each directory so answered is read by this
// thread, from the cache: its size tells how many more names to look up so that all its
// blocks come in at once, and its link count whether it has subdirectories; only then is
// it opened and listed, and they are looked up in turn. A directory listed is held open
// while its subdirectories are ahead, and their look-ups, status reads and opens start
// from it (from the walk's first directory only where no directory above is held): a name
// or two to resolve, not the whole path. They never follow a link and never leave the
// directory they start from (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a
// status of one name that does not follow it), so no link swapped in during the run can
// lead them elsewhere.
//
// The window: the directories known, in the walk's own order (depth first, listing order),
// from where the walk stands; at most `kWindow` of them are looked up or listed ahead of
// it, `kInFlight` look-ups at once (both less under a memory limit: `share_of`), and what
// the walk has passed is forgotten. Its memory (records, names, kept listings and buffers,
// counted whole) stays within the budget the caller gives. The walk meets every directory
// as it is when it gets there (locked, replaced, swapped for a link): a listing read ahead
// whole in one block is handed to it only where the directory is the one read ahead,
// unchanged since (same device, inode and change time, on a file system whose directories
// the kernel keeps). The walk either opens the directory itself, by its name, and its
// descriptor says so, or, where read-ahead still holds the descriptor it listed it on, a
// status of the name (not following a link) says so, and the walk takes that descriptor
// instead of an open. No descriptor read-ahead listed is ever read again. The walk lists
// the rest itself, from the cache. Order, output and warnings are exactly as without
// read-ahead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "descriptor_pins.hpp"
#include "directory_records.hpp"
#include "listing.hpp"
#include "read_ahead_policy.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

/// What read-ahead may hold under a memory limit (a control group's): a sixteenth of it,
/// and never more than `budget`. Cold on a 1.5 M-entry tree the walk alone peaks at about
/// 12.7 MB resident, read-ahead with its 4 MiB at about 15 MB: in a 16 MB group that was
/// killed for memory, where a sixteenth (1 MiB) leaves the walk's own margin.
constexpr std::uint64_t kMemoryShare = 16;
constexpr std::size_t budget_under(std::size_t budget, std::optional<std::uint64_t> limit) {
  if (!limit) return budget;
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget, *limit / kMemoryShare));
}

/// `full` (the window's directories, the look-ups in flight) cut to the share of its budget
/// that a memory limit left (`budget` of `given`), and at least a sixteenth of it. A window
/// of a few thousand blocks ahead is reclaimed before the walk gets there where memory is
/// tight: in a 16 MB control group, cold on a 1.5 M-entry tree, 256 directories ahead (128
/// look-ups in flight) took 21-22 s against 12.5-13.4 s without read-ahead, a quarter of
/// that (the budget's share there) 10.9-11.8 s.
constexpr unsigned share_of(unsigned full, std::size_t budget, std::size_t given) {
  if (given == 0 || budget >= given) return full;
  const auto cut = static_cast<unsigned>(std::uint64_t{full} * budget / given);
  return std::max(cut, full / 16);
}

/// The read-ahead of one walk at a time, told by the walk where it stands. Every call is
/// cheap while it is not started.
class ReadAhead {
 public:
  /// Directories looked up or listed ahead of the walk at most (as many as it may keep
  /// descriptors open on for the walk), and look-ups in flight.
  static constexpr unsigned kWindow = 256;
  static constexpr unsigned kInFlight = 128;

  /// Its look-ups go through its share of `ring`; what it knows of each directory is in
  /// `records`, the walk's table, and the descriptors it holds in that table's. Bytes its
  /// records, names and buffers (and that share)
  /// may take at most: `budget_bytes`, or less under a memory limit (`budget_under`), read
  /// from the process's control group at the first start. `probes` time its look-ups and
  /// tell what was read from storage (`WarmTest`). All three must outlive it.
  ReadAhead(StatRing& ring, DirectoryRecords& records, std::size_t budget_bytes,
            const Probes& probes = kSystemProbes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  static constexpr Probes kSystemProbes{};

  /// Where read-ahead does not know a directory.
  static constexpr std::uint32_t kNone = UINT32_MAX;

  /// The walk tells read-ahead where it stands by the listings of its descent, `walk`, its
  /// first directory first (each open on its `fd`, with its `record` in the table):
  /// read-ahead keeps its place in each in that record's `ahead` part, which is its own.

  /// Starts reading ahead of a walk that stands in the last directory of `walk`, named
  /// `below_root` below the first ("" for the first itself, else names joined by "/"),
  /// having just begun to list it; hidden directories only with `dohidden`. The walk's
  /// listings above it are read ahead from where the walk stands in them. With
  /// `until_warm`, it stops once its look-ups come back as from a warm cache (`found_warm`),
  /// and does not start where at most one directory lies ahead at first; with
  /// `reads_counted` (the walk's slow reads showed in `bytes_read_from_storage`), it tells a
  /// warm cache by how little it read from storage, else by how soon its look-ups came
  /// back. False (and nothing to do) where it does not start or io_uring or openat2 is not
  /// to be had (the ring refused, failed or closed, or takes no look-ups: StatRing::
  /// takes_look_ups).
  bool start(std::span<Listing> walk, std::string_view below_root, bool dohidden, bool until_warm,
             bool reads_counted = false);

  bool active() const { return active_; }

  /// The walk is about to open the subdirectory `name` of the last directory of `walk`:
  /// should its look-up still be out, the answers are taken until it is in. Read-ahead's
  /// record of it, for the calls below and for the walk to stand in once it has opened it
  /// (kNone where read-ahead does not know it).
  std::uint32_t enter(std::span<Listing> walk, std::string_view name) {
    return active_ ? enter_known(walk, name) : kNone;
  }
  /// Before the walk opens the directory of `n`: where read-ahead listed it whole and holds
  /// it open, and what `name` in the directory open on `parent_fd` is now is that very
  /// directory (the same device and inode, a status taken by that name without following a
  /// link), unchanged since (the same change time): read-ahead's descriptor of it and its
  /// id in the descriptor table, which the walk now holds too (and releases once it is done
  /// with it), and its listing, valid until the next call. The walk then meets it as an
  /// open by its name now would. Else none, and the walk opens it itself.
  struct HandOver {
    int fd = -1;
    std::uint32_t id = DescriptorPins::kNone;
    std::string_view listing;
  };
  HandOver hand_over(std::uint32_t n, int parent_fd, const char* name) {
    return active_ && n != kNone ? hand_over_known(n, parent_fd, name) : HandOver{};
  }
  /// Once the walk has opened the directory of `n` itself on `walk_fd`: its whole listing
  /// (getdents64 records) where read-ahead has it and the directory open on `walk_fd` is
  /// the one it listed, unchanged since; valid until the next call. Else empty, and the
  /// walk lists it itself.
  std::string_view listing(std::uint32_t n, int walk_fd) const {
    return active_ && n != kNone ? listing_known(n, walk_fd) : std::string_view{};
  }
  /// The walk has opened a directory and made it the last listing of `walk`, with
  /// read-ahead's record of it or its own: read-ahead stands in it from now on. (Where the
  /// walk could not open it, nothing is said: read-ahead forgets it with its parent.)
  void entered(std::span<Listing> walk) {
    if (active_) entered_known(walk);
  }
  /// The walk is leaving the last directory of `walk`, and then forgets its record.
  void leave(std::span<Listing> walk) {
    if (active_) leave_known(walk);
  }
  /// Takes the answers that have arrived and fills the window again; no wait.
  void pump(std::span<const Listing> walk) {
    if (active_) pump_now(walk);
  }

  /// Ends the read-ahead of this walk: every answer taken, everything forgotten.
  void finish();

  /// Whether its look-ups have come back as from a warm cache, where it only costs: the
  /// walk then ends it, and watches its own reads again.
  bool found_warm() const { return active_ && found_warm_known(); }

  /// Ends it for want of descriptors, which it gives back (those it held; the ring's goes
  /// with the ring); whether it held any.
  bool give_way() {
    if (!active_) return false;
    finish();
    return true;
  }

  /// What it did since it was made: directories it listed, and directories it brought
  /// into the cache.
  std::size_t listed() const;
  std::size_t brought_in() const;

 private:
  // The calls above once it is started; the walk's per-directory path pays for none of
  // them before.
  std::uint32_t enter_known(std::span<Listing> walk, std::string_view name);
  HandOver hand_over_known(std::uint32_t n, int parent_fd, const char* name);
  std::string_view listing_known(std::uint32_t n, int walk_fd) const;
  void entered_known(std::span<Listing> walk);
  bool found_warm_known() const;
  void leave_known(std::span<Listing> walk);
  void pump_now(std::span<const Listing> walk);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool active_ = false;
};

/// Whether the file system of the directory open on `fd` is one whose directories this
/// kernel keeps itself, so that any change to one's entries, made here or elsewhere,
/// changes its change time as this process sees it. On a network or FUSE file system a
/// status may come from a cache of attributes that lags the server: no listing read ahead
/// there is handed to the walk.
bool kernel_keeps_directories(int fd);

}  // namespace snapwalk
