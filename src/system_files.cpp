/*
 * Gathers a file's bytes through a 4096-byte stack buffer until end of file.
 */
#include "system_files.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace snapwalk {

std::optional<std::string> read_system_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  // A read that fails midway discards the text gathered so far.
  if (n < 0) return std::nullopt;
  return text;
}

}  // namespace snapwalk
