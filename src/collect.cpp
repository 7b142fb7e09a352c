#include "collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "batch_stat.hpp"
#include "output.hpp"
#include "text.hpp"

namespace snapwalk {

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

ExtensionVerdict classify_name(std::string_view name, const ExtensionSet& set) {
  const std::optional<std::string_view> ext = name_extension(name);
  if (!ext) return ExtensionVerdict::kNone;
  if (!is_valid_utf8(*ext)) return ExtensionVerdict::kNotUtf8;
  return set.contains(*ext) ? ExtensionVerdict::kInSet : ExtensionVerdict::kNotInSet;
}

MountMap MountMap::parse(std::string_view table) {
  MountMap map;
  std::unordered_set<std::uint64_t> ids;
  std::vector<std::uint64_t> parents;
  std::vector<std::string> points;
  while (!table.empty()) {
    const std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", separated by single spaces.
    std::string_view fields[5];
    std::size_t n = 0;
    while (n < 5 && !line.empty()) {
      const std::size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (n < 5) continue;
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    for (const char c : fields[0]) id = id * 10 + static_cast<std::uint64_t>(c - '0');
    for (const char c : fields[1]) parent = parent * 10 + static_cast<std::uint64_t>(c - '0');
    std::string point;
    const std::string_view raw = fields[4];
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() && octal(raw[i + 1]) && octal(raw[i + 2]) &&
          octal(raw[i + 3])) {
        point += static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 +
                                   (raw[i + 3] - '0'));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    ids.insert(id);
    parents.push_back(parent);
    points.push_back(std::move(point));
  }
  map.mounts_ = points.size();
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The root mount's parent is not in the table: nothing in view holds it.
    if (ids.count(parents[i]) == 0) continue;
    map.parents_.insert(parents[i]);
    std::string dir = points[i];
    if (dir.size() <= 1 || dir[0] != '/') continue;  // "/" has no directory above it
    dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
    if (!map.holders_.insert(dir).second) continue;
    while (dir.size() > 1) {
      dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
      if (!map.above_.insert(dir).second) break;
    }
  }
  return map;
}

std::optional<MountMap> MountMap::read(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  std::size_t size = 0;
  for (;;) {
    table.resize(size + 64 * 1024);
    const ssize_t n = ::read(fd, table.data() + size, table.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  table.resize(size);
  MountMap map = parse(table);
  if (map.mounts() == 0) return std::nullopt;
  return map;
}

namespace {

// Longest path that a system call accepts (PATH_MAX counts the terminating NUL). Entries
// are reached through their directory's descriptor, but anything whose full path would be
// longer is skipped, exactly as a call with the full path would have failed.
constexpr std::size_t kMaxPathBytes = 4095;

// getdents64 reads this much of a listing at a time.
constexpr unsigned kListingReadSize = 64 * 1024;

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

// What the walk reads of a status query.
struct Snapshot {
  mode_t type = 0;             // S_IFMT bits
  FileStatus status;           // the modification time
  std::uint64_t mount_id = 0;  // 0 where the kernel does not say
};

Snapshot snapshot_of(const struct statx& stx) {
  return Snapshot{static_cast<mode_t>(stx.stx_mode & S_IFMT),
                  FileStatus{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
                  (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0};
}

bool is_dot_or_dot_dot(std::string_view name) {
  return name == "." || name == "..";
}

}  // namespace

struct Collector::Impl {
  ResultList& list;
  const ExtensionSet& extensions;
  CollectOptions options;
  bool statx_available = true;  // decided once, the first time statx is missing

  // The mount table, read when the first directory is walked; empty when unreadable.
  bool mounts_read = false;
  std::optional<MountMap> mounts;

  // One open directory of the current descent.
  struct Frame {
    int fd;
    std::size_t prefix;     // length of its path in `path`, including the trailing "/"
    std::size_t buf_begin;  // its region of `listing`
    std::size_t pos;        // next unread record
    std::size_t end;
    bool searchable;        // a name has been looked up in it successfully
    bool trust_hints;       // no mount point in it: the listing's types are the entries' own
    bool mounts_below;      // a directory below it may hold a mount point
    std::size_t held_from;  // its files in `held`
    bool batching;          // this block's queries go to the ring
  };
  std::vector<Frame> frames;  // the top is the directory being listed
  std::string path;           // the path being built; each frame owns its prefix
  // Unread listing records of every open directory, one region per level, stacked.
  std::unique_ptr<char[]> listing;
  std::size_t listing_capacity = 0;

  // Where the current walk started, resolved, for placing its directories in the mount
  // map: a walk never follows a link, so a directory's resolved path is the start's
  // followed by the part of `path` after the start's prefix. Kept only while some mount
  // point may lie below.
  std::string walk_root;
  std::string resolved;  // scratch
  // False when the walk could not be placed in the mount map: every entry gets the full
  // rule.
  bool walk_trusts_hints = true;

  // Queries in batches, in sorted runs (where every listed file needs its snapshot). A
  // regular file whose name is in the set takes its place in the list when the walk meets
  // it, and its query settles it later: its snapshot, or its removal. The first files of a
  // block are held back; once a block has kMinBatch of them, they and the rest of the
  // block go to the ring, and a block that never gets there has its held files queried
  // one at a time at its end, so trees with few images per directory keep the plain calls.
  static constexpr std::size_t kMinBatch = 8;
  static constexpr unsigned kSubmitGroup = 16;  // queries handed over per system call
  StatBatch batch;
  struct Held {
    std::size_t index;   // in the list
    std::size_t record;  // offset of its listing record
  };
  std::vector<Held> held;  // each frame's segment, a subdirectory's above its parent's
  struct Placed {
    std::size_t index;  // in the list
    int dirfd;
  };
  Placed placed[StatBatch::kSlots];
  unsigned unsubmitted = 0;
  // Per descriptor: queries in flight in it, and whether its listing is done. A finished
  // listing stays open until its last answer is in, since the kernel resolves the name
  // in it then.
  struct OpenListing {
    unsigned queries = 0;
    bool done = false;
  };
  std::vector<OpenListing> by_fd;
  std::vector<std::size_t> removed;  // list entries that turned out not to be files
  bool redo_target = false;          // a listed "file" was a directory after all
  bool batch_target = true;          // this target may use the ring
  // While the ring may be in use, a target's warnings are held until its walk is over, so
  // that a walk done again (see redo_target) does not repeat them.
  bool hold_warnings = false;
  std::string held_warnings;

  Impl(ResultList& l, const ExtensionSet& e, CollectOptions o)
      : list(l), extensions(e), options(o) {
    path.reserve(kMaxPathBytes + 1);
  }

  // The one status query of the walk. statx is called directly rather than through the C
  // library, so that a kernel without it is seen (ENOSYS) and the rest of the run uses
  // fstatat instead.
  std::optional<Snapshot> stat_at(int dirfd, const char* name, bool follow) {
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx_available) {
      struct statx stx;
      if (syscall(SYS_statx, dirfd, name, flags, kStatxMask, &stx) == 0) return snapshot_of(stx);
      if (errno != ENOSYS) return std::nullopt;
      statx_available = false;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, flags) != 0) return std::nullopt;
    return Snapshot{st.st_mode & S_IFMT,
                    FileStatus{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                    0};
  }

  // A regular file whose name passed the extension rule (`verdict` is kInSet or
  // kNotUtf8): listed, or warned about.
  void register_file(std::string_view file_path, std::string_view name, ExtensionVerdict verdict,
                     FileStatus status) {
    if (verdict == ExtensionVerdict::kInSet) {
      list.append(file_path, status);
    } else {
      warn_not_utf8(*name_extension(name), file_path);
    }
  }

  void warn_not_utf8(std::string_view extension, std::string_view file_path) {
    std::string lossy_scratch;
    std::string quote_scratch;
    std::string line = "Cannot read non-utf-8 file extension: ";
    line += shell_quote(lossy_text(extension, lossy_scratch), quote_scratch);
    line += " on ";
    line += shell_quote(lossy_text(file_path, lossy_scratch), quote_scratch);
    line += '\n';
    if (hold_warnings) {
      held_warnings += line;
      return;
    }
    // Dropped when it cannot be written: the listing itself still goes on.
    write_all_fd(options.warning_fd, line);
  }

  static bool passes(ExtensionVerdict verdict) {
    return verdict == ExtensionVerdict::kInSet || verdict == ExtensionVerdict::kNotUtf8;
  }

  void register_target(std::string_view target) {
    path.assign(target);
    // Two following queries, as for every target: the first tells a regular file, the
    // second takes its snapshot, or, for anything else, tells a directory.
    const std::optional<Snapshot> first = stat_at(AT_FDCWD, path.c_str(), true);
    if (first && S_ISREG(first->type)) {
      const std::optional<Snapshot> snapshot = stat_at(AT_FDCWD, path.c_str(), true);
      if (!snapshot) return;
      const std::size_t slash = target.rfind('/');
      const std::string_view name =
          slash == std::string_view::npos ? target : target.substr(slash + 1);
      const ExtensionVerdict verdict = classify_name(name, extensions);
      if (passes(verdict)) register_file(target, name, verdict, snapshot->status);
      return;
    }
    const std::optional<Snapshot> second = stat_at(AT_FDCWD, path.c_str(), true);
    if (!second || !S_ISDIR(second->type)) return;
    const std::size_t start = list.size();
    hold_warnings = options.need_mtime && options.batch_queries && !batch.refused();
    walk_target(target, second->mount_id);
    if (redo_target) {
      // A file of the listing was a directory when queried: the walk should have entered
      // it there. Walk the target again with one query at a time, as if for the first time.
      list.truncate(start);
      held_warnings.clear();
      redo_target = false;
      batch_target = false;
      walk_target(target, second->mount_id);
      batch_target = true;
    }
    if (hold_warnings && !held_warnings.empty()) write_all_fd(options.warning_fd, held_warnings);
    held_warnings.clear();
    hold_warnings = false;
  }

  void walk_target(std::string_view target, std::uint64_t mount_id) {
    path.assign(target);
    const int fd = open_dir(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) register_dir(fd, mount_id);
  }

  // openat, except that a limit on descriptors hit while the ring holds some (its own,
  // and finished listings with answers to come) gives them all back and tries again: the
  // walk reaches exactly as deep as with one query at a time.
  int open_dir(int dirfd, const char* name, int flags) {
    const int fd = openat(dirfd, name, flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !batch.ready()) return fd;
    give_up_batch();
    return openat(dirfd, name, flags);
  }

  // Walks the directory open on `fd` (its path is in `path`), depth first, in listing
  // order. One listing stays open per level of the descent.
  void register_dir(int fd, std::uint64_t mount_id) {
    push_frame(fd, options.trust_type_hints, false);
    place_walk_root(mount_id);
    while (!frames.empty()) {
      const struct dirent64* entry = next_entry();
      if (entry == nullptr) {
        close_listing(frames.back().fd);
        frames.pop_back();
        continue;
      }
      const unsigned hint = frames.back().trust_hints ? entry->d_type : unsigned{DT_UNKNOWN};
      register_entry(entry->d_name, hint, offset_of(entry));
    }
    walk_root.clear();
    submit_queued();
    settle_answers(true);
    if (!removed.empty()) {
      std::sort(removed.begin(), removed.end());
      list.erase_sorted(removed);
      removed.clear();
    }
  }

  std::size_t offset_of(const struct dirent64* entry) const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(entry) - listing.get());
  }

  // Whether the top listing's files go to the ring: a sorted run, a listing whose types
  // can be trusted (so the query only confirms them), and io_uring to be had.
  bool batchable() const {
    return options.need_mtime && options.batch_queries && batch_target && !batch.refused() &&
           frames.back().trust_hints;
  }

  // A regular file of the top listing, by its listing type, whose name is in the set: its
  // place in the list now, its snapshot when its query is answered.
  void place_file(std::string_view name, std::size_t record) {
    Frame& frame = frames.back();
    const std::size_t index = list.size();
    list.append(entry_path(name), FileStatus{});
    if (!frame.batching) {
      held.push_back(Held{index, record});
      if (held.size() - frame.held_from < kMinBatch) return;
      if (!batch.available()) {  // sets the ring up the first time
        settle_held();
        return;
      }
      frame.batching = true;
      for (std::size_t i = frame.held_from; i < held.size(); ++i) {
        queue_query(held[i].index, held[i].record);
      }
      held.resize(frame.held_from);
      return;
    }
    queue_query(index, record);
  }

  void queue_query(std::size_t index, std::size_t record) {
    Frame& frame = frames.back();
    const auto* entry = reinterpret_cast<const struct dirent64*>(listing.get() + record);
    if (batch.free_slots() < StatBatch::kSlots / 4) {
      submit_queued();
      settle_answers(false);  // take in what has arrived
    }
    if (batch.free_slots() == 0) settle_one();
    const std::optional<unsigned> slot = batch.queue(frame.fd, entry->d_name, kStatxMask);
    if (!slot) {
      settle(index, stat_at(frame.fd, entry->d_name, false));
      return;
    }
    placed[*slot] = Placed{index, frame.fd};
    const auto fd = static_cast<std::size_t>(frame.fd);
    if (fd >= by_fd.size()) by_fd.resize(fd + 1);
    ++by_fd[fd].queries;
    if (++unsubmitted == kSubmitGroup) submit_queued();
  }

  void submit_queued() {
    if (unsubmitted == 0) return;
    batch.submit();
    unsubmitted = 0;
  }

  // The held files of the top listing's block, which never made a batch: one query each,
  // while their names are still in the block.
  void settle_held() {
    Frame& frame = frames.back();
    for (std::size_t i = frame.held_from; i < held.size(); ++i) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(listing.get() + held[i].record);
      settle(held[i].index, query_entry(entry->d_name));
    }
    held.resize(frame.held_from);
  }

  // Settles the answers that have arrived; with `wait`, every one still to come.
  void settle_answers(bool wait) {
    while (const std::optional<StatBatch::Answer> answer = batch.next_answer(wait)) {
      settle(*answer);
    }
  }

  void settle_one() {
    if (const std::optional<StatBatch::Answer> answer = batch.next_answer(true)) settle(*answer);
  }

  void settle(const StatBatch::Answer& answer) {
    const Placed at = placed[answer.slot];
    std::optional<Snapshot> st;
    if (answer.result == 0) {
      st = snapshot_of(answer.status);
    } else {
      // Whatever the failure, the synchronous call has the last word: the same query, in
      // the same directory.
      const std::string_view entry = list.path(list.entries()[at.index]);
      const std::string name(entry.substr(entry.rfind('/') + 1));
      st = stat_at(at.dirfd, name.c_str(), false);
    }
    settle(at.index, st);
    OpenListing& dir = by_fd[static_cast<std::size_t>(at.dirfd)];
    if (--dir.queries == 0 && dir.done) {
      dir.done = false;
      close(at.dirfd);
    }
  }

  // What the query of a placed file found: a regular file keeps its place with its
  // snapshot; anything else leaves (and a directory should have been walked there).
  void settle(std::size_t index, const std::optional<Snapshot>& st) {
    if (st && S_ISREG(st->type)) {
      list.set_status(index, st->status);
    } else {
      removed.push_back(index);
      if (st && S_ISDIR(st->type)) redo_target = true;
    }
  }

  // Closes a finished listing, or leaves it to its last answer.
  void close_listing(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index < by_fd.size() && by_fd[index].queries > 0) {
      by_fd[index].done = true;
    } else {
      close(fd);
    }
  }

  // Takes every answer, closes the ring and goes on one query at a time.
  void give_up_batch() {
    submit_queued();
    settle_answers(true);
    batch.shut_down();
    for (Frame& frame : frames) frame.batching = false;
  }

  // The next record of the top listing, read in blocks; null at its end or on an error,
  // which ends the listing the same way.
  const struct dirent64* next_entry() {
    Frame& frame = frames.back();
    if (frame.pos == frame.end) {
      // The block's names are about to go: its held files get their queries now, and the
      // next block starts afresh.
      if (held.size() > frame.held_from) settle_held();
      submit_queued();
      frame.batching = false;
      const std::size_t need = frame.buf_begin + kListingReadSize;
      if (need > listing_capacity) {
        const std::size_t capacity = need * 2;
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (listing) std::memcpy(grown.get(), listing.get(), frame.buf_begin);
        listing = std::move(grown);
        listing_capacity = capacity;
      }
      const ssize_t n = getdents64(frame.fd, listing.get() + frame.buf_begin, kListingReadSize);
      if (n <= 0) return nullptr;
      frame.pos = frame.buf_begin;
      frame.end = frame.buf_begin + static_cast<std::size_t>(n);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(listing.get() + frame.pos);
    frame.pos += entry->d_reclen;
    return entry;
  }

  // One entry of the top listing. `hint` is the listing's type for it, or DT_UNKNOWN where
  // that cannot be trusted; where the hint is known it stands in for a status query whose
  // answer could not change the result. `name` points into the listing, so it is
  // NUL-terminated and stays valid while the entry is handled.
  void register_entry(const char* name_bytes, unsigned hint, std::size_t record) {
    const std::string_view name(name_bytes);
    if (is_dot_or_dot_dot(name)) return;
    // Hidden entries cost nothing: no status query, and a hidden directory is not entered.
    if (!options.dohidden && is_hidden(name)) return;
    if (frames.back().prefix + name.size() > kMaxPathBytes) return;

    switch (hint) {
      case DT_DIR:
        // Not a directory after all (replaced since the listing was read): the status
        // query decides.
        if (!descend(name) && errno == ENOTDIR) register_by_query(name);
        return;
      case DT_LNK:
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        return;  // links are never followed inside a walk; the rest are not files
      case DT_REG: {
        const ExtensionVerdict verdict = classify_name(name, extensions);
        if (!passes(verdict)) return;
        // Without sorting no snapshot is needed, and once one query in this directory has
        // succeeded the directory is known to be searchable, so the hint can stand in for
        // the query. (In a directory that can be read but not searched every query fails
        // and nothing is listed.)
        if (verdict == ExtensionVerdict::kInSet && !options.need_mtime &&
            frames.back().searchable) {
          register_file(entry_path(name), name, verdict, FileStatus{});
          return;
        }
        if (verdict == ExtensionVerdict::kInSet && batchable()) {
          place_file(name, record);
          return;
        }
        // The snapshot query re-checks the type, which may have changed since the listing.
        register_by_query(name);
        return;
      }
      default:
        register_by_query(name);
        return;
    }
  }

  // The full rule for one entry of the top listing: a status query without following links
  // decides.
  void register_by_query(std::string_view name) {
    const std::optional<Snapshot> st = query_entry(name);
    if (!st) return;
    if (S_ISREG(st->type)) {
      const ExtensionVerdict verdict = classify_name(name, extensions);
      if (passes(verdict)) register_file(entry_path(name), name, verdict, st->status);
    } else if (S_ISDIR(st->type)) {
      descend(name);
    }
  }

  std::optional<Snapshot> query_entry(std::string_view name) {
    Frame& frame = frames.back();
    std::optional<Snapshot> st = stat_at(frame.fd, name.data(), false);
    if (st) frame.searchable = true;
    return st;
  }

  // The path of `name` in the top listing, built in `path`.
  std::string_view entry_path(std::string_view name) {
    path.resize(frames.back().prefix);
    path.append(name);
    return path;
  }

  void push_frame(int fd, bool trust_hints, bool mounts_below) {
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t top = frames.empty() ? 0 : frames.back().end;
    frames.push_back(Frame{fd, path.size(), top, top, top, false, trust_hints, mounts_below,
                           held.size(), false});
  }

  // Opens the subdirectory `name` of the top listing and makes it the new top. On failure
  // errno is as openat left it.
  bool descend(std::string_view name) {
    submit_queued();  // the kernel works on them while the walk goes down
    const int fd =
        open_dir(frames.back().fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    frames.back().searchable = true;  // the name was looked up in it
    const bool check_mounts = frames.back().mounts_below;
    entry_path(name);
    bool trust_hints = walk_trusts_hints;
    bool mounts_below = false;
    if (check_mounts) {
      // The resolved path of the new directory, to look up in the mount map.
      resolved.assign(walk_root == "/" ? "" : walk_root);
      resolved += '/';
      resolved.append(path, frames.front().prefix);
      trust_hints = trust_hints && !mounts->holds_mount(resolved);
      mounts_below = mounts->holds_mount_below(resolved);
    }
    push_frame(fd, trust_hints, mounts_below);
    return true;
  }

  const MountMap* mount_map() {
    if (!mounts_read) {
      mounts = MountMap::read(options.mount_table);
      mounts_read = true;
    }
    return mounts ? &*mounts : nullptr;
  }

  // Places the walk's first directory in the mount map. Where its place cannot be told,
  // every entry of the walk gets the full rule.
  void place_walk_root(std::uint64_t mount_id) {
    Frame& root = frames.front();
    walk_trusts_hints = options.trust_type_hints;
    const MountMap* map = mount_map();
    if (map == nullptr) {
      walk_trusts_hints = root.trust_hints = false;
      return;
    }
    // Nothing is mounted anywhere in this file system's mount: the listing can be trusted
    // throughout, and no system call is needed to say so.
    if (mount_id != 0 && !map->has_submounts(mount_id)) return;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", root.fd);
    walk_root.resize(kMaxPathBytes + 1);
    const ssize_t n = readlink(link, walk_root.data(), walk_root.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= walk_root.size() || walk_root[0] != '/') {
      walk_trusts_hints = root.trust_hints = false;
      walk_root.clear();
      return;
    }
    walk_root.resize(static_cast<std::size_t>(n));
    root.trust_hints = walk_trusts_hints && !map->holds_mount(walk_root);
    root.mounts_below = map->holds_mount_below(walk_root);
  }
};

Collector::Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options)
    : impl_(std::make_unique<Impl>(list, extensions, options)) {}

Collector::~Collector() = default;

void Collector::register_target(std::string_view target) {
  impl_->register_target(target);
}

}  // namespace snapwalk
