/*
 * Closes a descriptor at its release or its last unpin, whichever comes later, and recycles its
 * slot through a free list.
 */
#include "descriptor_pins.hpp"

#include <unistd.h>

namespace snapwalk {

DescriptorPins::~DescriptorPins() {
  for (const Entry& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
  }
}

std::uint32_t DescriptorPins::add(int fd) {
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[id] = Entry{fd, true, 0};
  ++open_;
  return id;
}

void DescriptorPins::release(std::uint32_t id) {
  entries_[id].held = false;
  close_if_unused(id);
}

void DescriptorPins::unpin(std::uint32_t id) {
  --entries_[id].pins;
  close_if_unused(id);
}

void DescriptorPins::close_if_unused(std::uint32_t id) {
  Entry& e = entries_[id];
  if (e.held || e.pins > 0) return;
  ::close(e.fd);
  // Cleared before the id is reusable: the destructor would otherwise close a number the system
  // may have given out again.
  e.fd = -1;
  free_.push_back(id);
  --open_;
}

}  // namespace snapwalk
