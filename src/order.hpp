// Ordering: the stable sort of the result list by modification time, oldest first.
#pragma once

#include "entries.hpp"

namespace snapwalk {

/// The sort key of a snapshot: seconds, then nanoseconds.
struct SortKey {
  std::int64_t sec;
  std::uint32_t nsec;

  friend constexpr auto operator<=>(const SortKey&, const SortKey&) = default;
};

/// The key of a snapshot's modification time. A time whose nanoseconds lie outside
/// 0..999999999 is not a valid time and counts as the epoch.
inline SortKey sort_key(const FileStatus& status) {
  if (status.mtime_nsec > 999'999'999u) return SortKey{0, 0};
  return SortKey{status.mtime_sec, status.mtime_nsec};
}

/// Reorders the list in place, oldest first; entries with equal times keep their discovery
/// order. Makes no system call and cannot fail.
void sort_by_mtime(ResultList& list);

}  // namespace snapwalk
