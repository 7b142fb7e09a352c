/*
 * Keeps each descriptor in a slot whose index is its id; the slot is recycled once let go and
 * unpinned, so the id must not be used after that.
 */
#include "held_descriptors.hpp"

#include <unistd.h>

namespace snapwalk {

void HeldDescriptors::close_all() {
  for (Held& h : held_) {
    if (h.fd >= 0 && !h.lent) ::close(h.fd);
  }
  held_.clear();
  free_.clear();
  open_ = 0;
}

std::uint32_t HeldDescriptors::hold(int fd) {
  if (open_ >= capacity_) return kNone;
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(held_.size());
    held_.emplace_back();
  }
  held_[id] = Held{fd, 0, false, false};
  ++open_;
  return id;
}

void HeldDescriptors::unpin(std::uint32_t id) {
  if (--held_[id].pins == 0 && held_[id].let_go) close_one(id);
}

void HeldDescriptors::let_go(std::uint32_t id) {
  held_[id].let_go = true;
  if (held_[id].pins == 0) close_one(id);
}

void HeldDescriptors::close_one(std::uint32_t id) {
  if (!held_[id].lent) ::close(held_[id].fd);
  // Makes `close_all` pass over this free slot; the old number may by then belong to another open
  // file.
  held_[id].fd = -1;
  free_.push_back(id);
  --open_;
}

}  // namespace snapwalk
