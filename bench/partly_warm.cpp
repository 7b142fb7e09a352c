// A partly warm cache, the same each time: what a tree looks like to a walk after the
// machine has evicted some of its directory blocks (this kind of machine pages out cache
// left idle for about a minute, a different share each time, and any machine does under
// memory pressure), made reproducible for alternating benchmark rounds.
//
//   snapwalk_partly_warm PERMILLE SEED DIR
//
// Lists every directory below DIR (not following links), drops the page cache (root only:
// the kernel keeps its dentries and inodes, as an idle eviction does), then lists every
// directory again except a pseudo-random PERMILLE of them, chosen by SEED and each
// directory's path, whose blocks are left to be read from storage.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint64_t path_hash(const std::string& path) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Reads the whole listing of the directory `path`; its subdirectories are added to `found`
// when it is given.
void list(const std::string& path, std::vector<std::string>* found) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) static char buffer[1 << 16];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (found == nullptr || entry->d_type != DT_DIR) continue;
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found->push_back(path + "/" + name);
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: snapwalk_partly_warm PERMILLE SEED DIR\n");
    return 2;
  }
  const std::uint64_t permille = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t seed = mix(std::strtoull(argv[2], nullptr, 10));
  std::vector<std::string> dirs{argv[3]};
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string dir = dirs[i];  // `dirs` grows, and may move, while it is listed
    list(dir, &dirs);
  }

  sync();
  const int drop = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (drop < 0 || write(drop, "1", 1) != 1) {
    std::perror("snapwalk_partly_warm: /proc/sys/vm/drop_caches");
    return 1;
  }
  close(drop);

  std::size_t cold = 0;
  for (const std::string& dir : dirs) {
    if (mix(path_hash(dir) ^ seed) % 1000 < permille) {
      ++cold;
      continue;
    }
    list(dir, nullptr);
  }
  std::fprintf(stderr, "%zu directories, %zu left cold\n", dirs.size(), cold);
  return 0;
}
