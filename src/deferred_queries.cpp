#include "deferred_queries.hpp"

#include <cstring>

namespace snapwalk {

void ListingDescriptors::pin(int fd) {
  const auto at = static_cast<std::size_t>(fd);
  if (at >= by_fd_.size()) by_fd_.resize(at + 1);
  ++by_fd_[at].queries;
}

void ListingDescriptors::unpin(int fd) {
  Pins& pins = by_fd_[static_cast<std::size_t>(fd)];
  if (--pins.queries == 0 && pins.left) {
    pins.left = false;
    close(fd);
  }
}

void ListingDescriptors::leave(int fd) {
  const auto at = static_cast<std::size_t>(fd);
  if (at < by_fd_.size() && by_fd_[at].queries > 0) {
    by_fd_[at].left = true;
  } else {
    close(fd);
  }
}

// A listed file's path is its directory's path, "/", and the name as the listing gave it,
// which holds no "/" and has at most NAME_MAX bytes.
const char* final_name(std::string_view path, char* out) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return out;
}

}  // namespace snapwalk
