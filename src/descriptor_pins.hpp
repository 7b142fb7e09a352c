// Directory descriptors shared by the walk, its deferred status queries and read-ahead.
// Each has holders (the walk's listing of it, read-ahead's record of it) and pins (status
// queries and look-ups in flight that start from it: the kernel resolves their names in
// it), and is closed once it has neither, by whichever comes last. An id names one while
// it is open; ids are reused after that.
#pragma once

#include <cstdint>
#include <vector>

namespace snapwalk {

class DescriptorPins {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  DescriptorPins() = default;
  ~DescriptorPins();
  DescriptorPins(const DescriptorPins&) = delete;
  DescriptorPins& operator=(const DescriptorPins&) = delete;

  /// Takes `fd` in, with one holder: its id.
  std::uint32_t add(int fd);
  /// One more holder of `id`.
  void hold(std::uint32_t id) { ++entries_[id].holders; }
  /// A holder of `id` is done with it: closed now where that was the last one and nothing
  /// is pinned, else at the last unpin.
  void release(std::uint32_t id);

  /// A query or look-up that starts from `id` is in flight, or has been answered.
  void pin(std::uint32_t id) { ++entries_[id].pins; }
  void unpin(std::uint32_t id);

  int fd(std::uint32_t id) const { return entries_[id].fd; }
  /// Descriptors open in the table.
  unsigned open() const { return open_; }

 private:
  struct Entry {
    int fd;
    std::uint32_t holders;
    std::uint32_t pins;
  };
  void close_if_unused(std::uint32_t id);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  unsigned open_ = 0;
};

}  // namespace snapwalk
