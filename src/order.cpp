/*
 * Hands the list's stable sort a key computed from each status.
 */
#include "order.hpp"

namespace snapwalk {

void sort_by_mtime(ResultList& list) {
  list.stable_sort_by([](const FileStatus& status) { return sort_key(status); });
}

}  // namespace snapwalk
