// Helpers for the tests: temporary trees with explicit times, and running the real binary
// with chosen standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snapwalk::test {

/// A fresh directory under /tmp, removed with everything below it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

/// Creates each entry below `root`: a trailing "/" makes a directory, anything else an
/// empty file. Parents must come first.
void make_tree(const std::string& root, const std::vector<std::string>& entries);

/// Sets the modification time of `path` (not following a link).
void set_mtime(const std::string& path, std::int64_t sec, std::int64_t nsec = 0);

/// The names in `dir` in the order the directory listing returns them.
std::vector<std::string> listing_order(const std::string& dir);

/// Makes a chain of `levels` nested directories named "d" below `root` (reached with
/// directory-relative calls, so it may go deeper than any full path can). At each level k
/// (from 1) for which `file_at(k)` is not empty, a file of that name is made. Returns the
/// files' paths relative to `root`, shallowest first.
std::vector<std::string> make_chain(const std::string& root, int levels,
                                    std::string (*file_at)(int level));

/// Writes `bytes` to a new file.
void write_file(const std::string& path, std::string_view bytes);

enum class Stream {
  kPipe,        // captured
  kClosed,      // not open at all
  kDevFull,     // /dev/full
  kReadOnly,    // a file opened for reading only
  kBrokenPipe,  // a pipe whose reader closed before the run
  kDevNull,
};

struct RunOptions {
  std::string cwd = {};                   // empty: the test's own
  std::optional<std::string> argv0 = {};  // default: the binary's path
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  Stream in = Stream::kDevNull;
  std::optional<std::string> term = {};     // TERM; unset when empty optional
  std::size_t read_limit = SIZE_MAX;        // close our end of stdout after this many bytes
  std::vector<std::string> env_extra = {};  // NAME=value
  std::string program = {};                 // default: the snapwalk binary
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the process ended by a signal
  int signal = 0;
};

/// Runs snapwalk with `args` (argv[1..]) and collects what it wrote and how it ended.
RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

/// Runs snapwalk on a pseudo-terminal (standard output and error both on it).
RunResult run_on_terminal(const std::vector<std::string>& args, std::optional<std::string> term);

/// Lines joined with "\n" after each, as the tool writes them.
std::string lines(const std::vector<std::string>& items, char separator = '\n');

/// Descriptors a child may hold open, so a walk of about 2,100 levels keeps one per level.
inline constexpr unsigned long kDeepTreeDescriptors = 4096;

/// Whether the hard limit lets a child hold `kDeepTreeDescriptors` descriptors.
bool enough_descriptors_for_deep_trees();

/// Whether a command is on PATH.
bool have_command(const std::string& name);

}  // namespace snapwalk::test
