// A FUSE file system of one file, `disk`, whose bytes are those of a backing file and whose
// every read waits a fixed time first: under a loop device with direct I/O, an ext4 image
// on storage as slow as the delay says, for the benchmark of slow local storage
// (slow_disk.sh). Reads are served on several threads at once, as a device would.
//
//   snapwalk_slow_file BACKING MOUNTPOINT DELAY_US   (in the foreground until unmounted)
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What the file system serves, set once before it is mounted.
struct Backing {
  int fd = -1;
  off_t size = 0;
  useconds_t delay_us = 0;
};

Backing& backing() {
  return *static_cast<Backing*>(fuse_get_context()->private_data);
}

int get_attributes(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = backing().size;
  return 0;
}

int open_file(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, "/disk") != 0) return -ENOENT;
  fi->direct_io = 1;  // every read comes here, none from a cache of the kernel's
  return 0;
}

int read_file(const char*, char* buf, std::size_t size, off_t offset, struct fuse_file_info*) {
  usleep(backing().delay_us);
  const ssize_t n = pread(backing().fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write_file(const char*, const char* buf, std::size_t size, off_t offset,
               struct fuse_file_info*) {
  const ssize_t n = pwrite(backing().fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT DELAY_US\n", argv[0]);
    return 2;
  }
  static Backing served;
  served.fd = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (served.fd < 0 || fstat(served.fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  served.size = st.st_size;
  served.delay_us = static_cast<useconds_t>(std::strtoul(argv[3], nullptr, 10));
  struct fuse_operations operations {};
  operations.getattr = get_attributes;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  char* fuse_argv[] = {argv[0], const_cast<char*>("-f"), argv[2], nullptr};
  return fuse_main(3, fuse_argv, &operations, &served);
}
