#include "deferred_queries.hpp"

#include <cstring>

namespace snapwalk {

// A listed file's path is its directory's path, "/", and the name as the listing gave it,
// which holds no "/" and has at most NAME_MAX bytes.
const char* final_name(std::string_view path, char* out) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return out;
}

}  // namespace snapwalk
