#include "collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emit.hpp"

namespace snapwalk {

const std::vector<std::string_view>& ExtensionSet::defaults() {
  static const std::vector<std::string_view> kDefaults = {"jpg",  "jpeg", "png", "webp", "gif",
                                                          "heic", "tiff", "dpx", "exr",  "svg"};
  return kDefaults;
}

ExtensionSet ExtensionSet::from(const std::vector<std::string>& values) {
  ExtensionSet set;
  if (values.empty()) {
    for (const std::string_view ext : defaults()) set.members_.emplace(ext);
  } else {
    for (const std::string& ext : values) set.members_.insert(ext);
  }
  return set;
}

std::string_view name_extension(std::string_view name, bool* has) {
  *has = false;
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  *has = true;
  return name.substr(dot + 1);
}

ExtensionVerdict classify_name(std::string_view name, const ExtensionSet& set) {
  bool has;
  const std::string_view ext = name_extension(name, &has);
  if (!has) return ExtensionVerdict::kNone;
  if (!is_valid_utf8(ext)) return ExtensionVerdict::kNotUtf8;
  return set.contains(ext) ? ExtensionVerdict::kInSet : ExtensionVerdict::kNotInSet;
}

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
  return parse(table);
}

void ResultList::clear() {
  std::vector<ImageEntry>().swap(entries_);
  std::vector<std::unique_ptr<char[]>>().swap(chunks_);
  chunk_used_ = kChunkSize;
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

}  // namespace

struct Collector::Impl {
  ResultList& list;
  const ExtensionSet& extensions;
  CollectOptions options;
  bool statx_available = true;  // decided once, the first time statx is missing

  // The mount table, read when the first directory is walked; empty when unreadable.
  bool mounts_read = false;
  std::optional<MountMap> mounts;

  std::string path;  // the path being built; a frame owns its prefix
  struct Frame {
    int fd;
    std::size_t prefix;     // length of the directory's path including its trailing "/"
    std::size_t buf_begin;  // this listing's region of `listing`
    std::size_t pos;
    std::size_t end;
    bool searchable;    // a name has been looked up in it successfully
    bool trust_hints;   // no mount point in it: the listing's types are the entries' own
    bool mounts_below;  // a directory below it may hold a mount point
  };
  std::vector<Frame> frames;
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
      if (syscall(SYS_statx, dirfd, name, flags, kStatxMask, &stx) == 0) {
        return Snapshot{static_cast<mode_t>(stx.stx_mode & S_IFMT),
                        FileStatus{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
                        (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0};
      }
      if (errno != ENOSYS) return std::nullopt;
      statx_available = false;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, flags) != 0) return std::nullopt;
    return Snapshot{st.st_mode & S_IFMT,
                    FileStatus{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
                    0};
  }

  void warn_not_utf8(std::string_view name, std::string_view file_path) {
    bool has;
    const std::string_view ext = name_extension(name, &has);
    std::string lossy_scratch;
    std::string quote_scratch;
    std::string line = "Cannot read non-utf-8 file extension: ";
    line += shell_quote(lossy_text(ext, lossy_scratch), quote_scratch);
    line += " on ";
    line += shell_quote(lossy_text(file_path, lossy_scratch), quote_scratch);
    line += '\n';
    // Dropped when it cannot be written: the listing itself still goes on.
    write_all_fd(options.warning_fd, line);
  }

  void register_file(std::string_view name, std::string_view file_path, ExtensionVerdict verdict,
                     FileStatus status) {
    if (verdict == ExtensionVerdict::kInSet) {
      list.append(file_path, status);
    } else if (verdict == ExtensionVerdict::kNotUtf8) {
      warn_not_utf8(name, file_path);
    }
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
      register_file(name, target, classify_name(name, extensions), snapshot->status);
      return;
    }
    const std::optional<Snapshot> second = stat_at(AT_FDCWD, path.c_str(), true);
    if (second && S_ISDIR(second->type)) {
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) walk(fd, second->mount_id);
    }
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
  void place_walk_root(Frame& root, std::uint64_t mount_id) {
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
      return;
    }
    walk_root.resize(static_cast<std::size_t>(n));
    root.trust_hints = walk_trusts_hints && !map->holds_mount(walk_root);
    root.mounts_below = map->holds_mount_below(walk_root);
  }

  void push_frame(int fd, bool trust_hints, bool mounts_below) {
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t top = frames.empty() ? 0 : frames.back().end;
    frames.push_back(Frame{fd, path.size(), top, top, top, false, trust_hints, mounts_below});
  }

  // Opens the subdirectory `name` of the top frame and makes it the new top. Fails with
  // errno as openat left it.
  bool descend(std::string_view name) {
    Frame& parent = frames.back();
    const int fd = openat(parent.fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    parent.searchable = true;  // the name was looked up in it
    path.resize(parent.prefix);
    path.append(name);
    bool trust_hints = walk_trusts_hints;
    bool mounts_below = false;
    if (parent.mounts_below) {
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

  // Reads the next block of the top listing into its region; false at the end.
  bool refill() {
    Frame& frame = frames.back();
    const std::size_t need = frame.buf_begin + kListingReadSize;
    if (need > listing_capacity) {
      const std::size_t capacity = need * 2;
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (listing) std::memcpy(grown.get(), listing.get(), frame.buf_begin);
      listing = std::move(grown);
      listing_capacity = capacity;
    }
    const ssize_t n = getdents64(frame.fd, listing.get() + frame.buf_begin, kListingReadSize);
    if (n <= 0) return false;  // the end, or an error, which ends the listing the same way
    frame.pos = frame.buf_begin;
    frame.end = frame.buf_begin + static_cast<std::size_t>(n);
    return true;
  }

  void walk(int fd, std::uint64_t mount_id) {
    push_frame(fd, options.trust_type_hints, false);
    place_walk_root(frames.back(), mount_id);
    if (!frames.back().mounts_below) walk_root.clear();
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.pos == frame.end && !refill()) {
        close(frame.fd);
        frames.pop_back();
        continue;
      }
      const auto* entry = reinterpret_cast<const struct dirent64*>(listing.get() + frame.pos);
      frame.pos += entry->d_reclen;
      register_dir_entry(entry->d_name,
                         frame.trust_hints ? unsigned{entry->d_type} : unsigned{DT_UNKNOWN});
    }
  }

  // One entry of the top frame's listing, by the rule for entries found in a directory.
  // `hint` is the listing's type for it, or DT_UNKNOWN where that cannot be trusted. `name`
  // points into the listing record, so it is NUL-terminated.
  void register_dir_entry(const char* name_bytes, unsigned hint) {
    const std::string_view name(name_bytes);
    if (name == "." || name == "..") return;
    // Hidden entries cost nothing: no status query, and a hidden directory is not entered.
    if (!options.dohidden && is_hidden(name)) return;
    if (frames.back().prefix + name.size() > kMaxPathBytes) return;

    switch (hint) {
      case DT_DIR:
        // Not a directory after all (replaced since the listing, or something mounted on
        // it): the status query decides.
        if (!descend(name) && errno == ENOTDIR) register_by_query(name, nullptr);
        return;
      case DT_LNK:
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        return;  // links are never followed inside a walk; the rest are not files
      case DT_REG: {
        const ExtensionVerdict verdict = classify_name(name, extensions);
        if (verdict == ExtensionVerdict::kNone || verdict == ExtensionVerdict::kNotInSet) return;
        // Without sorting no snapshot is needed, and once one query in this directory has
        // succeeded the directory is known to be searchable, so the hint can stand in for
        // the query. (In a directory that can be read but not searched every query fails
        // and nothing is listed.)
        if (verdict == ExtensionVerdict::kInSet && !options.need_mtime &&
            frames.back().searchable) {
          register_found(name, verdict, FileStatus{});
          return;
        }
        // The snapshot query re-checks the type, which may have changed since the listing.
        register_by_query(name, &verdict);
        return;
      }
      default:
        register_by_query(name, nullptr);
        return;
    }
  }

  // The full rule for one entry of the top frame: a status query without following links
  // decides. A verdict already known from the name is passed in; otherwise it is worked
  // out for a regular file.
  void register_by_query(std::string_view name, const ExtensionVerdict* verdict) {
    const std::optional<Snapshot> st = stat_at(frames.back().fd, name.data(), false);
    if (!st) return;
    frames.back().searchable = true;
    if (S_ISREG(st->type)) {
      register_found(name, verdict ? *verdict : classify_name(name, extensions), st->status);
    } else if (S_ISDIR(st->type)) {
      descend(name);
    }
  }

  void register_found(std::string_view name, ExtensionVerdict verdict, FileStatus status) {
    if (verdict != ExtensionVerdict::kInSet && verdict != ExtensionVerdict::kNotUtf8) return;
    path.resize(frames.back().prefix);
    path.append(name);
    register_file(name, path, verdict, status);
  }
};

Collector::Collector(ResultList& list, const ExtensionSet& extensions, CollectOptions options)
    : impl_(std::make_unique<Impl>(list, extensions, options)) {}

Collector::~Collector() = default;

void Collector::register_target(std::string_view target) {
  impl_->register_target(target);
}

}  // namespace snapwalk
