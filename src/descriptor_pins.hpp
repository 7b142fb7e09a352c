// Directory descriptors shared by the walk and its deferred status queries. Each has one
// holder (the walk's listing of it) and pins (status queries in flight that start from
// it: the kernel resolves their names in it), and is closed once the walk is done with it
// and nothing is pinned, by whichever comes last. An id names one while it is open; ids
// are reused after that.
#pragma once

#include <cstdint>
#include <vector>

namespace snapwalk {

class DescriptorPins {
 public:
  DescriptorPins() = default;
  ~DescriptorPins();
  DescriptorPins(const DescriptorPins&) = delete;
  DescriptorPins& operator=(const DescriptorPins&) = delete;

  /// Takes `fd` in, held: its id.
  std::uint32_t add(int fd);
  /// The holder of `id` is done with it: closed now where nothing is pinned, else at the
  /// last unpin.
  void release(std::uint32_t id);

  /// A query that starts from `id` is in flight, or has been answered.
  void pin(std::uint32_t id) { ++entries_[id].pins; }
  void unpin(std::uint32_t id);

  int fd(std::uint32_t id) const { return entries_[id].fd; }
  /// Descriptors open in the table.
  unsigned open() const { return open_; }

 private:
  struct Entry {
    int fd;
    bool held;
    std::uint32_t pins;
  };
  void close_if_unused(std::uint32_t id);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  unsigned open_ = 0;
};

}  // namespace snapwalk
