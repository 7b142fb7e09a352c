// Helpers for the tests: temporary trees with explicit times, and running the real binary
// with chosen standard streams.
#pragma once

#include <sched.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Skips the test (GoogleTest's GTEST_SKIP) where `opened`, a ring's open, says io_uring is
// refused to this process.
#define SNAPWALK_SKIP_WITHOUT_RING(opened) \
  if (!(opened)) GTEST_SKIP() << "io_uring is refused here"

#include "entries.hpp"
#include "read_ahead_policy.hpp"

namespace snapwalk::test {

/// Whether this build runs under AddressSanitizer, whose runtime must come first in a
/// process (no LD_PRELOAD) and needs /proc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

/// The directory for temporary files: $TMPDIR, else /tmp.
std::string temp_root();

/// A fresh directory in `temp_root()`, removed with everything below it, at any depth, at
/// the end of scope.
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

/// The trees the tests share, each built below a root by name:
///   kBasic       pics/: images in and out of the default set (a.jpg, b.png, c.JPG), files
///                without an extension, hidden entries (.thumbs/t.jpg, .h.gif, .jpg), a
///                directory named like an image (album.jpg/d.svg), a subfolder (2024/e.heic,
///                2024/f.webp);
///   kLinks       in pics/: link.jpg -> a.jpg, linkdir -> 2024, a dangling link and a FIFO
///                pipe.jpg;
///   kTimes       on kBasic's files, oldest to newest: c.JPG, f.webp, a.jpg, d.svg, e.heic
///                (a nanosecond after d.svg), b.png, t.jpg, .h.gif;
///   kWeirdNames  q/: names a shell must quote, oldest to newest "it's here.jpg", "$x.png",
///                "wow!.gif"; u/: names that are not UTF-8 ("bad\xFF.jpg", then
///                "new\nline.png", and "scan.\xFF" whose extension is not UTF-8); w/: "has
///                space.\xFE".
enum class Tree { kBasic, kLinks, kTimes, kWeirdNames };
void make_standard_trees(const std::string& root, std::initializer_list<Tree> trees);

/// A new directory `dir` below `root` holding `count` empty files named
/// `prefix + number + suffix`, numbers from 0. With `first_mtime`, their modification
/// times are distinct, from that second on, and not in the order of the numbers.
void make_numbered_files(const std::string& root, const std::string& dir, int count,
                         std::string_view prefix, std::string_view suffix,
                         std::int64_t first_mtime = 0);

/// A status's modification time in nanoseconds since the epoch.
inline std::int64_t mtime_ns(const struct stat& st) {
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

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

/// The bytes of a file, or "(missing)" when it cannot be opened.
std::string read_file(const std::string& path);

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
  std::vector<std::string> env_extra = {};  // NAME=value, replacing the runner's NAME
  // The argv of a program that starts snapwalk (prlimit, setpriv, strace, the no-io_uring
  // launcher): the binary's path and the arguments follow it.
  std::vector<std::string> launcher = {};
  std::string program = {};  // another program instead of snapwalk, given the arguments
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the process ended by a signal
  int signal = 0;
  std::string command;  // the working directory and the command line, for messages
};

/// Runs snapwalk with `args` (argv[1..]) and collects what it wrote and how it ended.
RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

/// Whether a pseudo-terminal can be had here (not where /dev/pts is missing).
bool terminal_available();

/// Runs snapwalk on a pseudo-terminal (standard output and error both on it).
RunResult run_on_terminal(const std::vector<std::string>& args, std::optional<std::string> term);

/// `text` in single quotes for a shell, bytes outside printable ASCII as $'\xNN'.
std::string testing_quote(std::string_view text);

/// Where two outputs first differ, by record (newline or NUL) and with both records.
std::string first_difference(std::string_view expected, std::string_view actual);

/// Lines joined with "\n" after each, as the tool writes them.
std::string lines(const std::vector<std::string>& items, char separator = '\n');

/// Descriptors a child may hold open, so a walk of about 2,100 levels keeps one per level.
inline constexpr unsigned long kDeepTreeDescriptors = 4096;

/// The entries of `list` as (path, modification time in nanoseconds), in list order.
std::vector<std::pair<std::string, std::int64_t>> timed_paths(const ResultList& list);

/// Whether the hard limit lets a child hold `kDeepTreeDescriptors` descriptors.
bool enough_descriptors_for_deep_trees();

// The descriptors this process has open now.
std::size_t open_descriptors();

// A storage counter for read-ahead's policy that returns `storage` in turn, its last value
// from then on (0 when empty).
struct ScriptedProbes {
  std::vector<std::uint64_t> storage;
  std::size_t storage_reads = 0;
  // The clock moves on by this much at each reading of the storage counter.
  std::uint64_t ns_per_reading = 0;

  Probes probes() { return Probes{.storage = read, .clock = clock, .context = this}; }
  static std::uint64_t clock(void* context) {
    auto& self = *static_cast<ScriptedProbes*>(context);
    return self.storage_reads * self.ns_per_reading;
  }
  static std::uint64_t read(void* context) {
    auto& self = *static_cast<ScriptedProbes*>(context);
    if (self.storage.empty()) return 0;
    const std::size_t at = std::min(self.storage_reads++, self.storage.size() - 1);
    return self.storage[at];
  }
  // Appends `samples` readings that each add `bytes` to the last.
  void add(std::size_t samples, std::uint64_t bytes) {
    for (std::size_t i = 0; i < samples; ++i) {
      storage.push_back((storage.empty() ? 0 : storage.back()) + bytes);
    }
  }
};

/// The absolute path of a command found on PATH, so that a test runs the program it
/// checked for; empty when there is none.
std::string find_command(const std::string& name);

/// A launcher that runs the program under `strace` (its path) with the calls that
/// `inject` names failing (strace's `-e inject=` argument), every thread's; a run that
/// never ends (a wait retried for ever) is killed after a minute.
std::vector<std::string> failing_calls(const std::string& strace, const std::string& inject);

/// Whether this process may set up an io_uring (not under snapwalk_no_uring, say).
bool io_uring_allowed();

/// The calls to `call` that `strace -c` counted in `summary`, its table; 0 where none.
long strace_calls(const std::string& summary, const std::string& call);

/// Holds this process to one of the CPUs it may run on, until it goes out of scope.
class OneCpu {
 public:
  OneCpu();
  ~OneCpu();
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t all_;
};

}  // namespace snapwalk::test

/// Checks a run's stdout, stderr, status and signal. Every check names the command that failed it;
/// an output mismatch also says where.
#define EXPECT_RUN(result, out_bytes, err_bytes, code)                           \
  do {                                                                           \
    const ::snapwalk::test::RunResult& r_ = (result);                            \
    const std::string out_ = (out_bytes);                                        \
    EXPECT_EQ(r_.out, out_) << r_.command << "\n"                                \
                            << ::snapwalk::test::first_difference(out_, r_.out); \
    EXPECT_EQ(r_.err, err_bytes) << r_.command;                                  \
    EXPECT_EQ(r_.status, code) << r_.command;                                    \
    EXPECT_EQ(r_.signal, 0) << r_.command;                                       \
  } while (0)
