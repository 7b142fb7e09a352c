// A FUSE file system whose directories can be listed once per open, as on a network share
// whose server keeps a cursor for each open directory (SFTP does): a listing rewound on the
// same descriptor lists nothing more. Its tree is fixed: directories d0 to d7 at the top,
// d0, d3 and d6 with 2,500 images each (more than one getdents64 block), the others with
// 20, and each with a subdirectory s holding one more image. Every file's modification time
// is distinct.
//
// With --marked-records every record of a listing gives INT64_MAX as the offset of what
// follows it, the value ext4 gives only the last record of a listing at its end: a walk that
// took this file system for ext4 would stop after its first read of every directory. The
// listing then comes in as many reads as the kernel's requests need, from a cursor kept
// for each open directory, and the root holds 500 images r0.png to r499.png before its
// directories, more than the first read brings.
//
// Where SNAPWALK_ONE_PASS_FS_LOG names a file, every request for a path's attributes (a
// look-up, or a status query the kernel does not answer from its cache, which this file
// system never lets it keep) is written there, a line a path.
//
//   snapwalk_one_pass_fs [--marked-records] MOUNTPOINT   (in the foreground until unmounted)
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kDirectories = 8;
constexpr int kRootImages = 500;  // with marked records

bool marked_records() {
  return fuse_get_context()->private_data != nullptr;
}

int files_in(int directory) {
  return directory % 3 == 0 ? 2500 : 20;
}

// What a path names: the root, a top directory, its subdirectory s, or a file of either.
struct Place {
  enum Kind { kNone, kRoot, kTop, kSub, kFile } kind = kNone;
  int directory = 0;
  int file = 0;  // a file of the top directory, -1 for the one in s, or a root image
};

// "rN.png" with 0 <= N < kRootImages, where the root holds such images.
bool parse_root_image(std::string_view name, int& file) {
  if (!marked_records() || name.size() < 6 || name[0] != 'r' ||
      name.substr(name.size() - 4) != ".png") {
    return false;
  }
  const std::string number(name.substr(1, name.size() - 5));
  char* end = nullptr;
  const long n = std::strtol(number.c_str(), &end, 10);
  if (*end != '\0' || n < 0 || n >= kRootImages || number != std::to_string(n)) return false;
  file = static_cast<int>(n);
  return true;
}

// "dK" with 0 <= K < kDirectories.
bool parse_directory(std::string_view name, int& directory) {
  if (name.size() != 2 || name[0] != 'd' || name[1] < '0' || name[1] >= '0' + kDirectories) {
    return false;
  }
  directory = name[1] - '0';
  return true;
}

Place place_of(std::string_view path) {
  Place place;
  if (path == "/") {
    place.kind = Place::kRoot;
    return place;
  }
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos && parse_root_image(path, place.file)) {
    place.kind = Place::kFile;
    place.directory = kDirectories;
    return place;
  }
  if (!parse_directory(path.substr(0, slash), place.directory)) return {};
  if (slash == std::string_view::npos) {
    place.kind = Place::kTop;
    return place;
  }
  const std::string_view rest = path.substr(slash + 1);
  const std::string prefix = "i" + std::to_string(place.directory) + "_";
  if (rest == "s") {
    place.kind = Place::kSub;
  } else if (rest == "s/deep.png") {
    place.kind = Place::kFile;
    place.file = -1;
  } else if (rest.substr(0, prefix.size()) == prefix && rest.size() > prefix.size() + 4 &&
             rest.substr(rest.size() - 4) == ".jpg") {
    const std::string number(rest.substr(prefix.size(), rest.size() - prefix.size() - 4));
    char* end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    if (*end != '\0' || n < 0 || n >= files_in(place.directory)) return {};
    place.kind = Place::kFile;
    place.file = static_cast<int>(n);
  } else {
    return {};
  }
  return place;
}

// The log of attribute requests, where asked for (one thread serves every request).
FILE* attribute_log = nullptr;

int get_attributes(const char* path, struct stat* st, struct fuse_file_info*) {
  if (attribute_log != nullptr) std::fprintf(attribute_log, "%s\n", path);
  const Place place = place_of(path);
  std::memset(st, 0, sizeof *st);
  switch (place.kind) {
    case Place::kNone:
      return -ENOENT;
    case Place::kRoot:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2 + kDirectories;
      return 0;
    case Place::kTop:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 3;
      return 0;
    case Place::kSub:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    case Place::kFile:
      st->st_mode = S_IFREG | 0644;
      st->st_nlink = 1;
      // Distinct, and not in listing order.
      st->st_mtim.tv_sec = 1'000'000 + place.directory * 10'000 + (place.file * 7919) % 10'000;
      return 0;
  }
  return -ENOENT;
}

// What an open directory keeps: how many of its entries have been listed. Once all have, a
// second listing, after a rewind, finds nothing.
struct OpenDirectory {
  std::size_t listed = 0;
  bool done = false;
};

int open_directory(const char* path, struct fuse_file_info* fi) {
  const Place place = place_of(path);
  if (place.kind == Place::kNone || place.kind == Place::kFile) return -ENOTDIR;
  fi->fh = reinterpret_cast<std::uintptr_t>(new OpenDirectory);
  return 0;
}

int release_directory(const char*, struct fuse_file_info* fi) {
  delete reinterpret_cast<OpenDirectory*>(fi->fh);
  return 0;
}

int read_directory(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
                   struct fuse_file_info* fi, enum fuse_readdir_flags) {
  OpenDirectory& open = *reinterpret_cast<OpenDirectory*>(fi->fh);
  if (open.done) return 0;
  const bool marked = marked_records();
  const Place place = place_of(path);
  // With the entries' types, as a network file system gives them. Unmarked, the library
  // takes them all at once and hands them out itself; marked, it takes them while they fit
  // in the kernel's request, and the rest wait for the next.
  std::size_t index = 0;
  bool full = false;
  const auto add = [&](const std::string& name, mode_t type) {
    if (full || index++ < open.listed) return;
    struct stat st {};
    st.st_mode = type;
    const off_t next = marked ? INT64_MAX : 0;
    if (fill(buf, name.c_str(), &st, next, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      full = true;
      return;
    }
    ++open.listed;
  };
  add(".", S_IFDIR);
  add("..", S_IFDIR);
  if (place.kind == Place::kRoot) {
    for (int f = 0; marked && f < kRootImages; ++f) add("r" + std::to_string(f) + ".png", S_IFREG);
    for (int d = 0; d < kDirectories; ++d) add("d" + std::to_string(d), S_IFDIR);
  } else if (place.kind == Place::kTop) {
    for (int f = 0; f < files_in(place.directory); ++f) {
      add("i" + std::to_string(place.directory) + "_" + std::to_string(f) + ".jpg", S_IFREG);
      if (f == 5) add("s", S_IFDIR);
    }
  } else if (place.kind == Place::kSub) {
    add("deep.png", S_IFREG);
  }
  open.done = !full;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool marked = argc == 3 && std::strcmp(argv[1], "--marked-records") == 0;
  if (argc != 2 && !marked) {
    std::fprintf(stderr, "usage: %s [--marked-records] MOUNTPOINT\n", argv[0]);
    return 2;
  }
  if (const char* log = std::getenv("SNAPWALK_ONE_PASS_FS_LOG")) {
    attribute_log = std::fopen(log, "w");
    if (attribute_log != nullptr) std::setvbuf(attribute_log, nullptr, _IONBF, 0);
  }
  struct fuse_operations operations {};
  operations.getattr = get_attributes;
  operations.opendir = open_directory;
  operations.readdir = read_directory;
  operations.releasedir = release_directory;
  // Foreground, one thread, and no cache of attributes or names that would hide a look-up.
  char* fuse_argv[] = {argv[0],
                       const_cast<char*>("-f"),
                       const_cast<char*>("-s"),
                       const_cast<char*>("-o"),
                       const_cast<char*>("attr_timeout=0,entry_timeout=0,negative_timeout=0"),
                       argv[argc - 1],
                       nullptr};
  // Its private data is only a flag: non-null for marked records.
  static char flag;
  return fuse_main(6, fuse_argv, &operations, marked ? &flag : nullptr);
}
