/*
 * Works out which CPUs take the interrupts of a storage device, and keeps threads off them. A
 * device number leads through sysfs to the disk or disks beneath it, from there up to the nearest
 * hardware with interrupts, and each interrupt's CPU list is added to one set. That set is then
 * subtracted from the CPUs a thread may use, unless it is empty or too large a part of them.
 * Separate helpers measure how busy a thread is and move the calling thread to a CPU set and back.
 */
#include "storage_interrupts.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "system_files.hpp"

namespace snapwalk {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The names in a directory, "." and ".." left out; none where it cannot be read.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

std::optional<std::string> resolved(const std::string& path) {
  char* full = realpath(path.c_str(), nullptr);
  if (full == nullptr) return std::nullopt;
  std::string out(full);
  free(full);
  return out;
}

// A path directly below the root, such as "/a", gives "/" and not an empty string.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Decimal digits only, as interrupt numbers are named.
std::optional<unsigned> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Nine digits at most keep the value below 1,000,000,000, so the sum below cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The CPUs of a list as the kernel writes it ("0-3,8,10-11").
void add_cpu_list(std::string_view text, cpu_set_t& cpus) {
  // For "0-3,8" the first pass sets CPUs 0 to 3 and the second takes 8 as both ends of its range.
  // An item that does not parse is skipped, and the rest still count.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const auto first = number(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
    if (first && last) {
      // The bound on CPU_SETSIZE keeps a large number from running past the set; a reversed range
      // adds nothing.
      for (unsigned cpu = *first; cpu <= *last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &cpus);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

class InterruptCpus {
 public:
  explicit InterruptCpus(const SystemRoots& roots) : roots_(roots) { CPU_ZERO(&cpus_); }
  const cpu_set_t& cpus() const { return cpus_; }

  // A block device's directory in sysfs: a partition's disk, each member of a device made
  // of others, else the hardware it lies on.
  void add_block_device(const std::string& path, int depth) {
    constexpr int kDeepest = 4;  // a mapping of a RAID of partitions is three
    const auto resolved_path = resolved(path);
    if (!resolved_path || depth > kDeepest) return;
    std::string dir = *resolved_path;
    // A partition's directory lies inside its disk's, so one step up reaches the disk, which has
    // the "device" link.
    if (exists(dir + "/partition")) dir = parent_of(dir);
    const std::vector<std::string> members = names_in(dir + "/slaves");
    // Members may themselves be partitions or stacked devices, so each goes through the same
    // steps, one level deeper; the depth limit ends the descent.
    for (const std::string& member : members)
      add_block_device(dir + "/slaves/" + member, depth + 1);
    if (members.empty()) add_hardware(dir + "/device");
  }

 private:
  // The interrupts of the nearest device at or above `path` that has some: message-signalled
  // ones (a PCI function's), else a line of its own.
  void add_hardware(const std::string& path) {
    const auto resolved_path = resolved(path);
    if (!resolved_path) return;
    const std::string top = roots_.sys + "/devices/";
    // The path has its links resolved, so each step up is a real parent device, and the climb ends
    // on leaving the devices tree.
    for (std::string dir = *resolved_path; dir.starts_with(top); dir = parent_of(dir)) {
      const std::vector<std::string> messages = names_in(dir + "/msi_irqs");
      if (!messages.empty()) {
        for (const std::string& name : messages) {
          if (const auto irq = number(name)) add_interrupt(*irq);
        }
        return;
      }
      if (const auto text = read_system_file(dir + "/irq")) {
        // A 0 here counts as no interrupt, and the search goes on with the parent.
        if (const auto irq = number(*text); irq && *irq > 0) {
          add_interrupt(*irq);
          return;
        }
      }
    }
  }

  // One interrupt's CPUs, where it has fired at all (a device's configuration interrupt
  // never does as it reads).
  void add_interrupt(unsigned irq) {
    const std::string n = std::to_string(irq);
    if (const auto counts = read_system_file(roots_.sys + "/kernel/irq/" + n + "/per_cpu_count")) {
      // Counts such as "0,0,0" hold nothing but zeros and separators: the interrupt has not fired.
      // Where the counts cannot be read, it is kept.
      if (counts->find_first_not_of("0,\n") == std::string::npos) return;
    }
    // The effective list names the CPUs the interrupt is really delivered to; the other names
    // those it is permitted to use, which may be many more, so it is second choice.
    auto route = read_system_file(roots_.proc + "/irq/" + n + "/effective_affinity_list");
    if (!route) route = read_system_file(roots_.proc + "/irq/" + n + "/smp_affinity_list");
    if (route) add_cpu_list(*route, cpus_);
  }

  // Held by reference: the roots must outlive this object.
  const SystemRoots& roots_;
  cpu_set_t cpus_;
};

}  // namespace

cpu_set_t storage_interrupt_cpus(dev_t device, const SystemRoots& roots) {
  InterruptCpus found(roots);
  found.add_block_device(roots.sys + "/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)),
                         0);
  return found.cpus();
}

std::optional<cpu_set_t> cpus_away_from(const cpu_set_t& allowed, const cpu_set_t& interrupts) {
  cpu_set_t kept;
  cpu_set_t avoided;
  CPU_AND(&avoided, &allowed, &interrupts);
  // The avoided CPUs are a subset of the allowed ones, so the exclusive or just removes them:
  // allowed 0-7 with interrupts on 2 and 9 avoids 2 and keeps 0, 1 and 3-7.
  CPU_XOR(&kept, &allowed, &avoided);
  const int avoided_count = CPU_COUNT(&avoided);
  if (avoided_count == 0 || avoided_count * kAvoidedShare > CPU_COUNT(&allowed)) {
    return std::nullopt;
  }
  return kept;
}

BusyThread::Times BusyThread::now() {
  const auto ns = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(t.tv_nsec);
  };
  return {ns(CLOCK_THREAD_CPUTIME_ID), ns(CLOCK_MONOTONIC)};
}

bool BusyThread::busy(Times times) {
  const std::optional<Times> last = last_;
  last_ = times;
  // The first call has nothing to compare with and only records its times; no elapsed time would
  // make the share meaningless.
  if (!last || times.wall_ns <= last->wall_ns) return false;
  // Taking the smaller value makes a CPU time that went backwards count as 0 instead of wrapping
  // round to a huge one.
  const std::uint64_t cpu = times.cpu_ns - std::min(times.cpu_ns, last->cpu_ns);
  // Multiplied out to stay in integers: 60 ms of CPU in 100 ms is busy if kBusyPerMille is below
  // 600.
  return cpu * 1000 > (times.wall_ns - last->wall_ns) * kBusyPerMille;
}

bool ThreadPlacement::keep_to(const cpu_set_t& cpus) {
  cpu_set_t allowed;
  // A thread already placed is refused, since a second placing would overwrite the mask to go back
  // to. The old mask is read before the new one is set, and nothing is recorded if either call
  // fails.
  if (before_ || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    return false;
  }
  before_ = allowed;
  placed_ = cpus;
  return true;
}

void ThreadPlacement::restore() {
  if (!before_) return;
  cpu_set_t now;
  // The old mask goes back only if the thread still has the one set here; a mask changed since
  // then is left alone. Either way the record is cleared, so `keep_to` can be used again.
  if (sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &placed_)) {
    sched_setaffinity(0, sizeof *before_, &*before_);
  }
  before_.reset();
}

}  // namespace snapwalk
