/*
 * Keeps a tree of directories in a table where records refer to each other by index and forgotten
 * slots are used again. `reset` has to come before the first `add`, as the capacity starts at
 * zero. A record may then gain a descriptor and a kept listing, which `forget` gives back for a
 * whole subtree. `base_of` and `path_from` belong together: one finds the nearest held directory,
 * the other writes the path from there.
 */
#include "ahead_records.hpp"

#include <unistd.h>

#include <cstring>

namespace snapwalk {

// `held` stores ids of the descriptor table but is compared with this class's `kNone`.
static_assert(AheadRecords::kNone == DescriptorPins::kNone);

void AheadRecords::reset(std::size_t records, std::size_t listing_bytes, unsigned descriptors) {
  clear();
  // The table is empty here, so growing it moves no live record. `capacity_` keeps the limit,
  // since the vector may have more room than asked for.
  if (records > records_.capacity()) records_.reserve(records);
  capacity_ = records;
  listings_.set_capacity(listing_bytes);
  held_capacity_ = descriptors;
}

void AheadRecords::clear() {
  // Must precede emptying the table, because the descriptor ids are in the records.
  for (std::uint32_t n = 0; n < records_.size(); ++n) let_go(n);
  records_.clear();
  free_.clear();
  listings_.clear();
}

// A reused slot keeps its generation, so old answers still fail to match. Status, listing size and
// look-up fields are not set here and hold no meaning until the caller fills them in.
std::uint32_t AheadRecords::add(std::uint32_t parent, std::string_view name) {
  std::uint32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else if (records_.size() < capacity_) {
    n = static_cast<std::uint32_t>(records_.size());
    records_.emplace_back();
    records_[n].generation = 0;
  } else {
    return kNone;
  }
  AheadRecord& r = records_[n];
  r.parent = parent;
  r.first_child = r.last_child = r.next_sibling = kNone;
  r.held = kNone;
  r.listing = kNone;
  r.may_hand_over = false;
  r.state = AheadState::kKnown;
  r.name_size = static_cast<unsigned char>(name.size());
  if (!name.empty()) std::memcpy(r.name, name.data(), name.size());  // the root's is none
  r.name[name.size()] = '\0';
  if (parent != kNone) {
    AheadRecord& p = records_[parent];
    if (p.last_child == kNone) {
      p.first_child = n;
    } else {
      records_[p.last_child].next_sibling = n;
    }
    p.last_child = n;
  }
  return n;
}

void AheadRecords::forget(std::uint32_t n) {
  const std::uint32_t parent = records_[n].parent;
  if (parent != kNone && records_[parent].first_child == n) {
    AheadRecord& p = records_[parent];
    p.first_child = records_[n].next_sibling;
    // Otherwise the next `add` would chain its record behind a freed slot.
    if (p.last_child == n) p.last_child = kNone;
  }
  stack_.clear();
  stack_.push_back(n);
  while (!stack_.empty()) {
    const std::uint32_t at = stack_.back();
    stack_.pop_back();
    for (std::uint32_t c = records_[at].first_child; c != kNone; c = records_[c].next_sibling) {
      stack_.push_back(c);
    }
    // From here on an answer carrying the old generation can be told apart, even once the slot is
    // used again.
    ++records_[at].generation;
    release(at);
    free_.push_back(at);
  }
}

void AheadRecords::release(std::uint32_t n) {
  let_go(n);
  if (records_[n].listing != kNone) {
    listings_.drop(records_[n].listing);
    records_[n].listing = kNone;
  }
}

AheadRecords::Base AheadRecords::base_of(std::uint32_t n, int root_fd) const {
  for (std::uint32_t at = n; at != kNone; at = records_[at].parent) {
    if (records_[at].held != kNone) return {descriptors_.fd(records_[at].held), at};
  }
  return {root_fd, kNone};
}

// Measures first, then fills `out` from the back while climbing. For c in b in a below the root, 2
// + 2 + 2 - 1 gives 5 for "a/b/c", which needs 6 bytes with the terminator.
std::optional<std::size_t> AheadRecords::path_from(std::uint32_t base, std::uint32_t n, char* out,
                                                   std::size_t out_size, std::size_t extra) const {
  const auto below = [&](std::uint32_t at) { return at != base && records_[at].parent != kNone; };
  std::size_t size = 0;
  for (std::uint32_t at = n; below(at); at = records_[at].parent) {
    size += records_[at].name_size + 1u;
  }
  if (size == 0) {
    if (extra + 2 > out_size) return std::nullopt;
    out[0] = '.';
    out[1] = '\0';
    return 1;
  }
  --size;  // no "/" before the first name
  if (size + extra + 1 > out_size) return std::nullopt;
  std::size_t end = size;
  out[end] = '\0';
  for (std::uint32_t at = n; below(at); at = records_[at].parent) {
    end -= records_[at].name_size;
    std::memcpy(out + end, records_[at].name, records_[at].name_size);
    if (end > 0) out[--end] = '/';
  }
  return size;
}

// Takes over `fd` in either case, so the caller must not close it.
void AheadRecords::hold(std::uint32_t n, int fd) {
  if (held_ >= held_capacity_) {
    ::close(fd);
    return;
  }
  records_[n].held = descriptors_.add(fd);
  ++held_;
}

// Does nothing when no descriptor is held, so `clear` and `release` can call it on any record.
void AheadRecords::let_go(std::uint32_t n) {
  if (records_[n].held == kNone) return;
  descriptors_.release(records_[n].held);
  records_[n].held = kNone;
  --held_;
}

bool AheadRecords::keep_listing(std::uint32_t n, std::string_view bytes) {
  const std::optional<std::uint32_t> at = listings_.put(bytes);
  if (!at) return false;
  records_[n].listing = *at;
  records_[n].listing_size = static_cast<std::uint32_t>(bytes.size());
  return true;
}

// The view points into the pool and must not be used after the listing is dropped.
std::string_view AheadRecords::listing(std::uint32_t n) const {
  if (records_[n].listing == kNone) return {};
  return {listings_.bytes_at(records_[n].listing), records_[n].listing_size};
}

}  // namespace snapwalk
