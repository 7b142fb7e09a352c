/*
 * Sorts snapshots stably by `mtime_before`, placing invalid times at the epoch.
 */
#include "order.hpp"

namespace snapwalk {

void sort_by_mtime(ResultList& list) {
  list.stable_sort([](const FileStatus& a, const FileStatus& b) { return mtime_before(a, b); });
}

}  // namespace snapwalk
