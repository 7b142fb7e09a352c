#include "read_ahead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "listing.hpp"
#include "stat_ring.hpp"

namespace snapwalk {

namespace {

// Looked up in every directory read ahead; a control character, so no tree is expected to
// hold it (one that does just answers a little early).
constexpr std::string_view kAbsentName = "/\x01";

constexpr std::size_t kBlockSize = ListingStack::kBlockSize;

// Read-ahead pays where many directories can be in flight at once. A tree that offers no
// more than one at a time for this many answers in a row (a chain of single directories)
// is left to the walk: there every step would wait on the one before, as the walk does.
constexpr unsigned kNarrowAnswers = 32;
constexpr std::size_t kChunkSize = 1 << 20;

// The directories to read ahead, in the order found. Each is kept as its path below the
// root, then kAbsentName and a NUL: the look-up's name, which the ring reads when it is
// submitted. Paths live in chunks that never move.
class Queue {
 public:
  explicit Queue(std::size_t budget) : budget_(budget) {}

  // Adds the directory `parent/name` (`parent` empty: the root's own entry).
  void add(std::string_view parent, std::string_view name) {
    const std::size_t dir_size = parent.size() + (parent.empty() ? 0 : 1) + name.size();
    const std::size_t size = dir_size + kAbsentName.size() + 1;
    if (dir_size >= PATH_MAX - kAbsentName.size()) return;  // no call would take it
    if (used_ + size > kChunkSize || chunks_.empty()) {
      if ((chunks_.size() + 1) * kChunkSize > budget_) return;
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
      used_ = 0;
    }
    char* text = chunks_.back().get() + used_;
    char* at = text;
    if (!parent.empty()) {
      at = static_cast<char*>(std::memcpy(at, parent.data(), parent.size())) + parent.size();
      *at++ = '/';
    }
    at = static_cast<char*>(std::memcpy(at, name.data(), name.size())) + name.size();
    std::memcpy(at, kAbsentName.data(), kAbsentName.size());
    at[kAbsentName.size()] = '\0';
    used_ += size;
    dirs_.push_back(Dir{text, dir_size});
  }

  std::size_t size() const { return dirs_.size(); }
  const char* look_up_name(std::size_t i) const { return dirs_[i].text; }

  // The directory's own path, NUL-terminated: its look-up has been answered, so its name
  // is not needed any more.
  std::string_view directory(std::size_t i) {
    dirs_[i].text[dirs_[i].size] = '\0';
    return {dirs_[i].text, dirs_[i].size};
  }

 private:
  struct Dir {
    char* text;
    std::size_t size;
  };
  std::size_t budget_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::vector<Dir> dirs_;
};

class Reader {
 public:
  Reader(int root_fd, bool dohidden, std::size_t budget)
      : root_fd_(root_fd),
        dohidden_(dohidden),
        queue_(budget),
        block_(std::make_unique_for_overwrite<char[]>(kBlockSize)) {}

  std::size_t run() {
    if (!ring_.open() || !list(".", {})) return 0;
    std::size_t next = 0;
    unsigned in_flight = 0;
    for (;;) {
      while (!stopped_ && next < queue_.size() && ring_.free_slots() > 0 &&
             ring_.queue(root_fd_, queue_.look_up_name(next), next)) {
        ++next;
        ++in_flight;
      }
      if (in_flight == 0) break;
      ring_.submit();
      const std::optional<StatRing::Answer> answer = ring_.next_answer(true);
      if (!answer) break;
      --in_flight;
      // The absent name was looked up: the directory is in the cache. Any other answer
      // (gone, not a directory, not searchable, the ring failed) means nothing to read.
      if (answer->result != -ENOENT || stopped_) continue;
      const std::string_view dir = queue_.directory(answer->tag);
      if (!list(dir.data(), dir)) stopped_ = true;
      narrow_ = queue_.size() - next + in_flight <= 1 ? narrow_ + 1 : 0;
      if (narrow_ == kNarrowAnswers) stopped_ = true;
    }
    return listed_;
  }

 private:
  // Lists the directory `path` below the root and queues its subdirectories; false when
  // no descriptor was to be had, where read-ahead gives way to the walk.
  bool list(const char* path, std::string_view below) {
    const int fd = openat(root_fd_, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno != EMFILE && errno != ENFILE;
    ++listed_;
    for (ssize_t n; (n = getdents64(fd, block_.get(), kBlockSize)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(block_.get() + at);
        at += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
        if (!dohidden_ && name[0] == '.') continue;
        queue_.add(below, name);
      }
    }
    close(fd);
    return true;
  }

  int root_fd_;
  bool dohidden_;
  StatRing ring_;
  Queue queue_;
  std::unique_ptr<char[]> block_;
  std::size_t listed_ = 0;
  unsigned narrow_ = 0;  // answers in a row after which at most one directory was left
  bool stopped_ = false;
};

}  // namespace

std::size_t read_ahead(int root_fd, bool dohidden, std::size_t budget_bytes) {
  return Reader(root_fd, dohidden, budget_bytes).run();
}

}  // namespace snapwalk
