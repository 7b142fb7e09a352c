// Ordering: the stable sort of the result list by modification time, oldest first.
#pragma once

#include "collect.hpp"

namespace snapwalk {

/// The sort key of a snapshot's modification time: seconds, then nanoseconds. A time whose
/// nanoseconds lie outside 0..999999999 is not a valid time and counts as the epoch.
inline Mtime sort_key(Mtime t) {
  if (t.nsec > 999'999'999u) return Mtime{0, 0};
  return t;
}

/// Whether `a` sorts strictly before `b`.
inline bool mtime_before(Mtime a, Mtime b) {
  const Mtime ka = sort_key(a);
  const Mtime kb = sort_key(b);
  return ka.sec < kb.sec || (ka.sec == kb.sec && ka.nsec < kb.nsec);
}

/// Reorders the list in place, oldest first; entries with equal times keep their discovery
/// order. Makes no system call and cannot fail.
void sort_by_mtime(ResultList& list);

}  // namespace snapwalk
