// LD_PRELOAD shim that scripts the results of write(2) on descriptor 1.
//
// SNAPWALK_WRITE_SCRIPT is a comma-separated list, one item per write call on fd 1:
//   pass      write normally
//   zero      accept nothing (return 0)
//   eintr     fail with EINTR before writing anything
//   short:N   write at most N bytes
//   err:N     fail with errno N
// Calls after the script's end pass through.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn real_write() {
  static WriteFn fn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  return fn;
}

const char* script_position() {
  static const char* pos = std::getenv("SNAPWALK_WRITE_SCRIPT");
  return pos;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static const char* pos = script_position();
  if (fd != 1 || pos == nullptr || *pos == '\0') return real_write()(fd, buf, count);
  const char* end = std::strchr(pos, ',');
  const size_t len = end ? static_cast<size_t>(end - pos) : std::strlen(pos);
  char item[32] = {};
  std::memcpy(item, pos, len < sizeof item - 1 ? len : sizeof item - 1);
  pos = end ? end + 1 : pos + len;

  if (std::strcmp(item, "zero") == 0) return 0;
  if (std::strcmp(item, "eintr") == 0) {
    errno = EINTR;
    return -1;
  }
  if (std::strncmp(item, "short:", 6) == 0) {
    const size_t n = std::strtoul(item + 6, nullptr, 10);
    return real_write()(fd, buf, count < n ? count : n);
  }
  if (std::strncmp(item, "err:", 4) == 0) {
    errno = static_cast<int>(std::strtol(item + 4, nullptr, 10));
    return -1;
  }
  return real_write()(fd, buf, count);
}
