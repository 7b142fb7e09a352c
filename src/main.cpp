// snapwalk: recursively get images, oldest modification time first.
//
// How a run flows, one stage after the other on one thread:
//   main.cpp     start-up (standard descriptors, the descriptor table's size, SIGPIPE and
//                SIGXFSZ), the exit status and the "Error: " report;
//   cli.cpp      the option table, the parse step and its help, version and error texts,
//                and the run configuration (CLIArguments);
//   grammar.cpp  (serves cli.cpp alone) which argument each word belongs to, or why the
//                command line ends the run, without any message text;
//   collect.cpp  targets -> result list: the directory walk, the hidden and link rules,
//                the extension filter and its one warning;
//   order.cpp    the stable sort by modification time;
//   emit.cpp     the paths to standard output through one 8192-byte buffer.
//
// What serves the walk alone (used by collect.cpp, and by each other only as shown):
//   entry_rules.cpp      the extension set, the name rules, what a listing type decides;
//   status.cpp           the one synchronous status call (statx, or fstatat without it);
//   mounts.cpp           the mount table (read again when the kernel flags a change),
//                        where a walk's directories lie in it, in a chroot too, what the
//                        walk holds of each open directory's place (DirectoryTrust), and
//                        what a file system tells the walk (remote: FUSE, network; whether
//                        its listings mark their end);
//   listing.cpp          the open listings of the descent (descriptor, what the walk and
//                        its deferred queries know of each, reading place), their stacked
//                        getdents64 buffer and the path built (uses mounts for each
//                        directory's DirectoryTrust);
//   stat_ring.cpp        the one io_uring that answers status queries, look-ups and opens
//                        in batches, a share of its slots and answers for the deferred
//                        queries, one for read-ahead and one for the opens ahead, with a
//                        poll thread of its own where the CPUs are there (uses
//                        cgroup_limits, and storage_interrupts while it is open);
//   storage_interrupts.cpp the CPUs that take a block device's interrupts (sysfs,
//                        procfs), which the ring's threads keep off where they are few,
//                        and the walk's thread while it is busy (serves stat_ring.cpp
//                        and collect.cpp);
//   deferred_queries.cpp held files, batches, the queries in flight (on a share, a few of
//                        each directory at once), settling and removals (uses stat_ring,
//                        status, descriptor_pins, and listing for what it holds of a
//                        directory);
//   opens_ahead.cpp      on a share, the walk's opens of the subdirectories of a block
//                        it has read handed to the ring, a few a listing, each descriptor
//                        taken when the walk comes to it (uses stat_ring, and listing for
//                        `Opened`);
//   read_ahead.cpp       on a cold cache, a window of the directories just ahead of the
//                        walk brought into the kernel's cache, and nothing handed to the
//                        walk: its tree of the directories ahead and their descriptors,
//                        its look-ups in flight (through a LookUpRing: its share of the
//                        run's ring, or a test's script), what it does with a directory
//                        once it is in, where the walk stands (uses stat_ring, mounts
//                        for remote file systems, entry_rules for the hidden rule, listing
//                        for its reader and `Opened`, and cgroup_limits);
//   read_ahead_policy.cpp when a walk reads ahead: what the process reads from storage
//                        as the walk opens its directories, sampled, starts and ends it,
//                        by a counter that tests can script (serves collect.cpp);
//   descriptor_pins.cpp  the walk's open directories' descriptors, pinned by the queries
//                        in flight from them, each closed once the walk is done with it
//                        and nothing is pinned (serves collect.cpp and
//                        deferred_queries.cpp);
//   cgroup_limits.cpp    the memory limit and the CPU quota of the process's control
//                        groups, which bound read-ahead's budget and say whether a ring's
//                        poll thread pays (serves read_ahead.cpp and stat_ring.cpp);
//   system_files.cpp     the system's own small files read whole (serves cgroup_limits.cpp
//                        and storage_interrupts.cpp).
//
// What the stages share, depending on no stage:
//   text.cpp     UTF-8, the lossy conversion of bytes to text, shell quoting;
//   output.cpp   whole writes to a descriptor and what a failed write reports;
//   entries.cpp  the result list.
// out_of_memory.cpp replaces operator new so that exhausted memory is one line, then abort.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "collect.hpp"
#include "emit.hpp"
#include "order.hpp"
#include "output.hpp"

namespace {

// When walks read their directories ahead of themselves: once their own reads show a cold
// cache. A build can fix it by naming the mode in SNAPWALK_READ_AHEAD_MODE (CMakeLists.txt
// does): the tests run a binary that starts read-ahead at once, cold or not, until its
// reads show a warm cache (-DSNAPWALK_READ_AHEAD_ALWAYS=ON), the benchmark compares with
// one that never reads ahead.
#ifndef SNAPWALK_READ_AHEAD_MODE
#define SNAPWALK_READ_AHEAD_MODE kWhenCold
#endif
constexpr snapwalk::ReadAheadMode kReadAhead = snapwalk::ReadAheadMode::SNAPWALK_READ_AHEAD_MODE;

// A closed standard descriptor is reopened on /dev/null, so that later opens cannot take
// its number and output to a closed stdout quietly goes nowhere.
void open_standard_descriptors() {
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  for (;;) {
    if (poll(fds, 3, 0) != -1) {
      for (const pollfd& p : fds) {
        if ((p.revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) != p.fd) std::abort();
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != ENOMEM && errno != EINVAL) std::abort();
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
        std::abort();
      }
    }
    return;
  }
}

// Sizes the descriptor table for the most the walk holds at once (its listings, the
// ring's, read-ahead's), up to 1024 descriptors or the limit on them, while the process is
// one thread. The kernel grows the table as descriptor numbers climb, and once io_uring's
// worker threads share it, each growth waits for an RCU grace period on the thread that
// opens: 6-25 ms measured, when read-ahead's held descriptors passed 256. Here it costs
// microseconds.
void size_descriptor_table() {
  constexpr rlim_t kDescriptors = 1024;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == 0) return;
  const rlim_t highest = std::min(files.rlim_cur, kDescriptors) - 1;
  const int fd = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace snapwalk;
  open_standard_descriptors();
  size_descriptor_table();
  // A reader that went away and a write past the file-size limit both fail the write
  // (EPIPE, EFBIG) instead of killing the process, so they are reported like any other.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  CLIArguments cli;
  {
    const bool colour = stderr_wants_colour();
    const ParseOutcome parsed = parse_command_line(kProgram, kOptionTable, args, colour);
    if (const ParseEnd* end = std::get_if<ParseEnd>(&parsed)) return finish_parse(*end, colour);
    cli = make_arguments(std::get<ParseResult>(parsed));
  }

  ResultList list;
  {
    const ExtensionSet extensions =
        cli.extensions.empty() ? ExtensionSet(kDefaultExtensions) : ExtensionSet(cli.extensions);
    Collector collector(
        list, extensions,
        CollectOptions{
            .dohidden = cli.dohidden, .need_mtime = !cli.no_sort, .read_ahead = kReadAhead});
    for (std::string& target : cli.targets) {
      collector.register_target(target);
      std::string().swap(target);
    }
  }
  if (!cli.no_sort) sort_by_mtime(list);

  FdSink stdout_sink(1);
  const std::optional<OutputError> error =
      emit_entries(std::move(list), cli.null, cli.quote, stdout_sink);
  if (!error) return 0;
  write_all_fd(2, "Error: " + render_output_error(*error) + "\n");
  return 1;
}
