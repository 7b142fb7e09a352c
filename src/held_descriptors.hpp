// Held descriptors: the directories read-ahead keeps open, so that look-ups and opens in
// them start from the directory itself instead of walking the whole path from the walk's
// first directory. A bounded set, and pinned: one is closed only once it is let go and no
// look-up in flight still starts from it. One lent to the walk is the walk's to close: the
// set never closes it, and it leaves the set once let go and unpinned.
#pragma once

#include <cstdint>
#include <vector>

namespace snapwalk {

class HeldDescriptors {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  HeldDescriptors() = default;
  ~HeldDescriptors() { close_all(); }
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

  /// Closes every descriptor held, let go or not, and holds at most `capacity` from now on.
  /// Only once no look-up that starts from one is left in flight.
  void reset(unsigned capacity) {
    close_all();
    capacity_ = capacity;
  }
  /// Closes every descriptor held, let go or not, but those lent; the capacity stays.
  void close_all();

  /// Takes `fd` into the set: its id, or kNone (and `fd` still the caller's) when the set
  /// is full.
  std::uint32_t hold(int fd);
  int fd(std::uint32_t id) const { return held_[id].fd; }

  /// A look-up starting from `id` is in flight, or has been answered.
  void pin(std::uint32_t id) { ++held_[id].pins; }
  void unpin(std::uint32_t id);
  /// Its directory needs it no more: closed now, or at its last unpin.
  void let_go(std::uint32_t id);

  /// The walk takes `id`'s descriptor as its own listing's: look-ups may still start from
  /// it while it is held, and the walk closes it once it is let go and unpinned.
  int lend(std::uint32_t id) {
    held_[id].lent = true;
    return held_[id].fd;
  }
  bool lent(std::uint32_t id) const { return held_[id].lent; }
  std::uint32_t pins(std::uint32_t id) const { return held_[id].pins; }

  /// Descriptors open in the set, let go or not.
  unsigned open() const { return open_; }

 private:
  struct Held {
    int fd;
    std::uint32_t pins;
    bool let_go;
    bool lent;
  };
  void close_one(std::uint32_t id);

  std::vector<Held> held_;
  std::vector<std::uint32_t> free_;
  unsigned capacity_ = 0;
  unsigned open_ = 0;
};

}  // namespace snapwalk
