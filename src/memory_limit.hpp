// The memory limit that a process's control group sets on it, where one is set: cgroup v2's
// memory.max (the lowest on the way up to the root) or cgroup v1's hierarchical limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace snapwalk {

/// Where a process lies in its control groups, from the text of /proc/PID/cgroup: the
/// path in the unified (v2) hierarchy, and the one in the v1 memory hierarchy; empty where
/// it has none.
struct CgroupPaths {
  std::string unified;
  std::string memory;
};
CgroupPaths parse_cgroup_paths(std::string_view proc_cgroup);

/// The limit in bytes that the memory controller sets on this process, or none where no
/// limit is set or none can be read. `root` is where the control groups are mounted.
std::optional<std::uint64_t> cgroup_memory_limit(const char* proc_cgroup = "/proc/self/cgroup",
                                                 const std::string& root = "/sys/fs/cgroup");

}  // namespace snapwalk
