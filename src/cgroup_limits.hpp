// The limits that a process's control groups set on it, where they are set: memory (cgroup
// v2's memory.max, the lowest on the way up to the root, or cgroup v1's hierarchical
// limit) and CPU time (a quota over a period, the lowest on the way up, v1 or v2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace snapwalk {

/// Where a process lies in its control groups, from the text of /proc/PID/cgroup: the
/// path in the unified (v2) hierarchy, and the ones in the v1 memory and cpu hierarchies;
/// empty where it has none.
struct CgroupPaths {
  std::string unified;
  std::string memory;
  std::string cpu;
};
CgroupPaths parse_cgroup_paths(std::string_view proc_cgroup);

/// The limit in bytes that the memory controller sets on this process, or none where no
/// limit is set or none can be read. `root` is where the control groups are mounted.
std::optional<std::uint64_t> cgroup_memory_limit(const char* proc_cgroup = "/proc/self/cgroup",
                                                 const std::string& root = "/sys/fs/cgroup");

/// The CPUs' worth of time the cpu controller lets this process have (its quota over its
/// period, the lowest on the way up to the root), or none where no quota is set or none can
/// be read. A process held to 1.5 CPUs may run on 15 and still have only 1.5 of them.
std::optional<double> cgroup_cpu_limit(const char* proc_cgroup = "/proc/self/cgroup",
                                       const std::string& root = "/sys/fs/cgroup");

}  // namespace snapwalk
