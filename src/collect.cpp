#include "collect.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
constexpr std::size_t kListingReadSize = 64 * 1024;

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

struct StatResult {
  bool ok = false;
  mode_t type = 0;  // S_IFMT bits
  FileStatus status;
};

}  // namespace

struct Collector::Impl {
  ResultList& list;
  const ExtensionSet& extensions;
  CollectOptions options;
  bool statx_available = true;  // decided once, the first time statx is missing

  std::string path;  // the path being built; a frame owns its prefix
  struct Frame {
    int fd;
    std::size_t prefix;     // length of the directory's path including its trailing "/"
    std::size_t buf_begin;  // this listing's region of `listing`
    std::size_t pos;
    std::size_t end;
    bool searchable;  // a name has been looked up in it successfully
  };
  std::vector<Frame> frames;
  // Unread listing records of every open directory, one region per level, stacked.
  std::unique_ptr<char[]> listing;
  std::size_t listing_capacity = 0;

  Impl(ResultList& l, const ExtensionSet& e, CollectOptions o)
      : list(l), extensions(e), options(o) {
    path.reserve(kMaxPathBytes + 1);
  }

  StatResult query(int dirfd, const char* name, bool follow) {
    StatResult r;
    if (statx_available) {
      struct statx stx;
      const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
      if (syscall(SYS_statx, dirfd, name, flags, kStatxMask, &stx) == 0) {
        r.ok = true;
        r.type = static_cast<mode_t>(stx.stx_mode & S_IFMT);
        r.status = FileStatus{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
        return r;
      }
      if (errno != ENOSYS) return r;
      statx_available = false;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return r;
    r.ok = true;
    r.type = st.st_mode & S_IFMT;
    r.status = FileStatus{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    return r;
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
    StatResult first = query(AT_FDCWD, path.c_str(), true);
    if (first.ok && S_ISREG(first.type)) {
      const StatResult snapshot = query(AT_FDCWD, path.c_str(), true);
      if (!snapshot.ok) return;
      const std::size_t slash = target.rfind('/');
      const std::string_view name =
          slash == std::string_view::npos ? target : target.substr(slash + 1);
      register_file(name, target, classify_name(name, extensions), snapshot.status);
      return;
    }
    const StatResult second = query(AT_FDCWD, path.c_str(), true);
    if (second.ok && S_ISDIR(second.type)) {
      const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) walk(fd);
    }
  }

  void push_frame(int fd) {
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t top = frames.empty() ? 0 : frames.back().end;
    frames.push_back(Frame{fd, path.size(), top, top, top, false});
  }

  // Opens the subdirectory `name` of the top frame and makes it the new top.
  void descend(int parent_fd, const char* name, std::size_t name_size) {
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    frames.back().searchable = true;  // the name was looked up in it
    path.resize(frames.back().prefix);
    path.append(name, name_size);
    push_frame(fd);
  }

  // Reads the next block of the top listing into its region; false at the end.
  bool refill(Frame& frame) {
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

  void walk(int fd) {
    push_frame(fd);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.pos == frame.end && !refill(frame)) {
        close(frame.fd);
        frames.pop_back();
        continue;
      }
      const auto* entry = reinterpret_cast<const struct dirent64*>(listing.get() + frame.pos);
      frame.pos += entry->d_reclen;
      visit(frame, entry);
    }
  }

  void visit(Frame& frame, const struct dirent64* entry) {
    const char* name = entry->d_name;
    const std::size_t name_size = std::strlen(name);
    if (name[0] == '.' && (name_size == 1 || (name_size == 2 && name[1] == '.'))) return;
    // Hidden entries cost nothing: no status query, and a hidden directory is not entered.
    if (!options.dohidden && is_hidden({name, name_size})) return;
    if (frame.prefix + name_size > kMaxPathBytes) return;

    const int fd = frame.fd;
    const std::string_view name_view(name, name_size);
    const unsigned hint = options.trust_type_hints ? unsigned{entry->d_type} : unsigned{DT_UNKNOWN};
    switch (hint) {
      case DT_DIR:
        descend(fd, name, name_size);
        return;
      case DT_LNK:
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        return;  // links are never followed inside a walk; the rest are not files
      case DT_REG: {
        const ExtensionVerdict verdict = classify_name(name_view, extensions);
        if (verdict == ExtensionVerdict::kNone || verdict == ExtensionVerdict::kNotInSet) return;
        // Without sorting no snapshot is needed, and once one query in this directory has
        // succeeded the directory is known to be searchable, so the hint can stand in for
        // the query. (In a directory that can be read but not searched every query fails
        // and nothing is listed.)
        if (verdict == ExtensionVerdict::kInSet && !options.need_mtime && frame.searchable) {
          register_found(frame, name_view, verdict, FileStatus{});
          return;
        }
        // The snapshot query re-checks the type, which may have changed since the listing.
        examine(frame, name_view, &verdict);
        return;
      }
      default:
        examine(frame, name_view, nullptr);
        return;
    }
  }

  // The full rule for one entry: a status query without following links decides. A
  // verdict already known from the name is passed in; otherwise it is worked out for a
  // regular file. `name` points into the listing record, so it is NUL-terminated.
  void examine(Frame& frame, std::string_view name, const ExtensionVerdict* verdict) {
    const StatResult st = query(frame.fd, name.data(), false);
    if (!st.ok) return;
    frame.searchable = true;
    if (S_ISREG(st.type)) {
      register_found(frame, name, verdict ? *verdict : classify_name(name, extensions), st.status);
    } else if (S_ISDIR(st.type)) {
      descend(frame.fd, name.data(), name.size());
    }
  }

  void register_found(const Frame& frame, std::string_view name, ExtensionVerdict verdict,
                      FileStatus status) {
    if (verdict != ExtensionVerdict::kInSet && verdict != ExtensionVerdict::kNotUtf8) return;
    path.resize(frame.prefix);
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
