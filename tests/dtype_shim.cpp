// LD_PRELOAD shim that makes directory listings lie about entry types: every entry named
// in SNAPWALK_CLAIM_REGULAR (names separated by "/") is reported as a regular file,
// whatever it is. The status query then finds out, as it would for an entry replaced
// between the listing and the query.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using GetdentsFn = ssize_t (*)(int, void*, size_t);

bool claimed(std::string_view name) {
  static const char* list = std::getenv("SNAPWALK_CLAIM_REGULAR");
  if (list == nullptr) return false;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == name) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) {
  static const auto real = reinterpret_cast<GetdentsFn>(dlsym(RTLD_NEXT, "getdents64"));
  const ssize_t n = real(fd, buffer, size);
  for (ssize_t pos = 0; pos < n;) {
    auto* entry = reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + pos);
    if (claimed(entry->d_name)) entry->d_type = DT_REG;
    pos += entry->d_reclen;
  }
  return n;
}
