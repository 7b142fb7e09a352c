/*
 * Keeps the directory tree as records linked by index, reused through a free list, each with at
 * most one held descriptor and one kept listing. Walk and read-ahead records are made the same
 * way, but only those read-ahead adds are linked among their parent's children and count against
 * its bound. Freeing a record gives back its descriptor and listing and moves its generation on.
 * bound_read_ahead has to come before add, hold or keep_listing can be of use, since the record
 * and descriptor capacities start at zero.
 */
#include "directory_records.hpp"

#include <unistd.h>

#include <cstring>

namespace snapwalk {

static_assert(DirectoryRecords::kNone == DescriptorPins::kNone);

DirectoryRecords::~DirectoryRecords() {
  for (std::uint32_t n = 0; n < made_; ++n) {
    if (at(n).in_use) let_go(n);
  }
}

std::uint32_t DirectoryRecords::make(std::uint32_t parent, std::string_view name) {
  std::uint32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    if (made_ % kChunk == 0) chunks_.push_back(std::make_unique<DirectoryRecord[]>(kChunk));
    n = made_++;
    // Set only for a brand-new slot: a reused one keeps its advanced number, or an old id and
    // generation could match the new directory.
    at(n).generation = 0;
  }
  DirectoryRecord& r = at(n);
  r.parent = parent;
  r.first_child = r.last_child = r.next_sibling = kNone;
  r.held = kNone;
  r.listing = kNone;
  r.in_use = true;
  r.by_read_ahead = false;
  r.on_walk = false;
  r.name_size = static_cast<unsigned char>(name.size());
  if (!name.empty()) std::memcpy(r.name, name.data(), name.size());  // the root's is none
  r.name[name.size()] = '\0';
  r.walk = {};
  r.held_files = {};
  r.ahead = {};
  return n;
}

std::uint32_t DirectoryRecords::add_walked(std::uint32_t parent, std::string_view name) {
  const std::uint32_t n = make(parent, name);
  at(n).on_walk = true;
  return n;
}

std::uint32_t DirectoryRecords::walk_into(std::uint32_t known, std::uint32_t generation,
                                          std::uint32_t parent, std::string_view name) {
  // If read-ahead's record 7 was named at generation 2 and then forgotten, it now stands at 3,
  // even when the slot is in use again for another directory, so the walk gets a record of its
  // own.
  if (known == kNone || !at(known).in_use || at(known).generation != generation) {
    return add_walked(parent, name);
  }
  at(known).on_walk = true;
  return known;
}

void DirectoryRecords::bound_read_ahead(std::size_t records, std::size_t listing_bytes,
                                        unsigned descriptors) {
  ahead_capacity_ = records;
  listings_.set_capacity(listing_bytes);
  held_capacity_ = descriptors;
}

std::uint32_t DirectoryRecords::add(std::uint32_t parent, std::string_view name) {
  if (ahead_records_ >= ahead_capacity_) return kNone;
  const std::uint32_t n = make(parent, name);
  at(n).by_read_ahead = true;
  ++ahead_records_;
  DirectoryRecord& p = at(parent);
  if (p.last_child == kNone) {
    p.first_child = n;
  } else {
    at(p.last_child).next_sibling = n;
  }
  p.last_child = n;
  return n;
}

void DirectoryRecords::forget_read_ahead() {
  for (std::uint32_t n = 0; n < made_; ++n) {
    DirectoryRecord& r = at(n);
    if (!r.in_use) continue;
    if (!r.on_walk) {
      free_record(n);
      continue;
    }
    // The walk stands in it: what read-ahead knew of it goes, and what lay below it.
    release(n);
    // This loop frees the children the walk is not in, so no link to them may stay. The parent
    // link is kept, as base_of and path_from climb by it.
    r.first_child = r.last_child = r.next_sibling = kNone;
    r.ahead = {};
  }
}

void DirectoryRecords::forget(std::uint32_t n) {
  const std::uint32_t parent = at(n).parent;
  if (parent != kNone && at(parent).first_child == n) {
    DirectoryRecord& p = at(parent);
    p.first_child = at(n).next_sibling;
    // An only child has no next sibling, so both ends become kNone together and add starts a new
    // chain.
    if (p.last_child == n) p.last_child = kNone;
  }
  stack_.clear();
  stack_.push_back(n);
  while (!stack_.empty()) {
    const std::uint32_t r = stack_.back();
    stack_.pop_back();
    for (std::uint32_t c = at(r).first_child; c != kNone; c = at(c).next_sibling) {
      stack_.push_back(c);
    }
    free_record(r);
  }
}

void DirectoryRecords::free_record(std::uint32_t n) {
  DirectoryRecord& r = at(n);
  ++r.generation;
  release(n);
  // The flag stays set when the walk enters the record, so it counts against read-ahead's bound
  // until it is freed here.
  if (r.by_read_ahead) --ahead_records_;
  r.in_use = false;
  free_.push_back(n);
}

void DirectoryRecords::release(std::uint32_t n) {
  let_go(n);
  if (at(n).listing != kNone) {
    listings_.drop(at(n).listing);
    at(n).listing = kNone;
  }
}

DirectoryRecords::Base DirectoryRecords::base_of(std::uint32_t n, int root_fd) const {
  for (std::uint32_t r = n; r != kNone; r = (*this)[r].parent) {
    if ((*this)[r].held != kNone) return {descriptors_.fd((*this)[r].held), r};
  }
  return {root_fd, kNone};
}

std::optional<std::size_t> DirectoryRecords::path_from(std::uint32_t base, std::uint32_t n,
                                                       char* out, std::size_t out_size,
                                                       std::size_t extra) const {
  const DirectoryRecords& records = *this;
  const auto below = [&](std::uint32_t r) { return r != base && records[r].parent != kNone; };
  std::size_t size = 0;
  // For "bc" below "a", the names with a slash each take 3 + 2 = 5 bytes, less one makes 4. The
  // second climb then fills from the end: "bc" at 2, the slash at 1, "a" at 0.
  for (std::uint32_t r = n; below(r); r = records[r].parent) size += records[r].name_size + 1u;
  if (size == 0) {
    if (extra + 2 > out_size) return std::nullopt;
    out[0] = '.';
    out[1] = '\0';
    return 1;
  }
  --size;  // no "/" before the first name
  // The 1 is for the NUL: a path of 4 with 10 extra needs 15 bytes.
  if (size + extra + 1 > out_size) return std::nullopt;
  std::size_t end = size;
  out[end] = '\0';
  for (std::uint32_t r = n; below(r); r = records[r].parent) {
    end -= records[r].name_size;
    std::memcpy(out + end, records[r].name, records[r].name_size);
    if (end > 0) out[--end] = '/';
  }
  return size;
}

void DirectoryRecords::hold(std::uint32_t n, int fd) {
  if (held_ >= held_capacity_) {
    ::close(fd);
    return;
  }
  at(n).held = descriptors_.add(fd);
  ++held_;
}

void DirectoryRecords::let_go(std::uint32_t n) {
  // Freeing calls this for records that hold nothing too, and kNone is no index into the
  // descriptor table.
  if (at(n).held == kNone) return;
  descriptors_.release(at(n).held);
  at(n).held = kNone;
  --held_;
}

bool DirectoryRecords::keep_listing(std::uint32_t n, std::string_view bytes) {
  const std::optional<std::uint32_t> kept = listings_.put(bytes);
  if (!kept) return false;
  at(n).listing = *kept;
  at(n).listing_size = static_cast<std::uint32_t>(bytes.size());
  return true;
}

std::string_view DirectoryRecords::listing(std::uint32_t n) const {
  const DirectoryRecord& r = (*this)[n];
  if (r.listing == kNone) return {};
  return {listings_.bytes_at(r.listing), r.listing_size};
}

}  // namespace snapwalk
