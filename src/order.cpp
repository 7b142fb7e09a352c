#include "order.hpp"

#include <algorithm>

namespace snapwalk {

void sort_by_mtime(ResultList& list) {
  std::vector<ImageEntry>& entries = list.entries();
  std::stable_sort(entries.begin(), entries.end(), [](const ImageEntry& a, const ImageEntry& b) {
    return mtime_before(a.status, b.status);
  });
}

}  // namespace snapwalk
