// The CPUs that take a block device's completion interrupts, and threads kept off them.
//
// A disk with one queue (virtio-blk as many virtual machines have it, a SATA controller)
// interrupts one CPU for every read it completes, and that CPU wakes each worker that
// waited on the read; with tens of thousands of reads a second, the kernel hands the rest
// of that work to its softirq thread there, which then waits its turn beside whatever
// else runs on that CPU. Where the run's threads keep off it (the ring's poll thread and
// its workers, and the walk's while it is busy), completions are taken as they come. A
// device with a queue for each CPU (NVMe, multi-queue virtio) interrupts the CPU that
// asked, and every CPU takes some: there is nothing to keep off.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace snapwalk {

/// Where the system's own files are: the tests give trees of their own.
struct SystemRoots {
  std::string sys = "/sys";
  std::string proc = "/proc";
};

/// The CPUs the completion interrupts of the block device numbered `device` (a file's
/// st_dev) go to: each interrupt of its hardware (a partition's disk's, each member's of a
/// mapped or RAID device) that has fired, routed as the kernel now routes it. Empty where
/// nothing tells: no block device by that number (tmpfs, btrfs's own numbers), none with
/// interrupts of its own (a loop device), files that cannot be read. Never fails.
cpu_set_t storage_interrupt_cpus(dev_t device, const SystemRoots& roots = {});

/// Threads that may run on `allowed` keep off the CPUs of `interrupts` where those are
/// some of `allowed` and at most one in kAvoidedShare of them: the CPUs they keep to then,
/// else none. Measured where 1 of 15 CPUs takes the disk's interrupts (bench/README.md,
/// the ablation ledger); the share leaves three CPUs at least for each one left out.
inline constexpr int kAvoidedShare = 4;
std::optional<cpu_set_t> cpus_away_from(const cpu_set_t& allowed, const cpu_set_t& interrupts);

/// Whether a thread has been busy, on a CPU for most of the time, since it was last asked:
/// a busy thread loses time to the interrupts of the CPU it shares with them, while a
/// thread that keeps waiting (for its own reads) is woken soonest on the CPU that took
/// the interrupt. Cold, over the icon theme (77 directories of about 1,000 entries), the
/// walk's thread waited 1,100 times, and kept off that CPU it took 17.3 ms in all to get a
/// CPU again once woken, against 5.7 ms: `-n` 86-93 ms against 73-83; over the repos tree
/// (200 k directories of about 7) it is on a CPU 0.9 of the time or more.
class BusyThread {
 public:
  /// Directories the walk opens between two looks at its thread's times (two calls: a
  /// few hundred nanoseconds).
  static constexpr unsigned kOpensPerLook = 64;
  /// Busy: on a CPU for more than this share of the time since the last look (per mille).
  static constexpr std::uint64_t kBusyPerMille = 800;

  /// A thread's CPU time and the time, in nanoseconds (`now` reads the calling thread's).
  struct Times {
    std::uint64_t cpu_ns = 0;
    std::uint64_t wall_ns = 0;
  };
  static Times now();

  /// Counts a directory opened: whether it is time to look.
  bool due() { return ++opens_ % kOpensPerLook == 0; }
  /// Whether the thread was busy between the last look (or the first, which tells
  /// nothing: false) and `times`.
  bool busy(Times times);

 private:
  unsigned opens_ = 0;
  std::optional<Times> last_;
};

/// The calling thread kept to fewer CPUs, and given back those it had. Never more CPUs
/// than the thread had: only fewer, then those again.
class ThreadPlacement {
 public:
  ThreadPlacement() = default;
  ThreadPlacement(const ThreadPlacement&) = delete;
  ThreadPlacement& operator=(const ThreadPlacement&) = delete;
  ~ThreadPlacement() { restore(); }

  /// Keeps the calling thread to `cpus` (a subset of those it may run on): whether it
  /// moved. Threads it makes meanwhile start where it is.
  bool keep_to(const cpu_set_t& cpus);
  /// Gives the thread that moved the CPUs it had, unless they were changed since it moved
  /// (by the user, say: that stands).
  void restore();

 private:
  std::optional<cpu_set_t> before_;
  cpu_set_t placed_{};
};

}  // namespace snapwalk
