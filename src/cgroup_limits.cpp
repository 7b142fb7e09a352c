#include "cgroup_limits.hpp"

#include <algorithm>
#include <charconv>

#include "system_files.hpp"

namespace snapwalk {

namespace {

// A decimal number at the start of `text`, or none ("max", say, for no limit).
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// v1 reports no limit as the largest page-aligned value it holds.
constexpr std::uint64_t kNoLimitAbove = std::uint64_t{1} << 62;

// The lower of two limits, where either is set.
template <class T>
std::optional<T> lower(std::optional<T> a, std::optional<T> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The "hierarchical_memory_limit" line of a v1 memory.stat, which takes the parents' in.
std::optional<std::uint64_t> memory_stat_limit(const std::string& path) {
  const auto text = read_system_file(path);
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "\nhierarchical_memory_limit ";
  const std::size_t at = ("\n" + *text).find(kKey);
  if (at == std::string::npos) return std::nullopt;
  const auto limit = leading_number(std::string_view(*text).substr(at + kKey.size() - 1));
  if (!limit || *limit >= kNoLimitAbove) return std::nullopt;
  return limit;
}

// The lowest of `limit_in(dir)` from the group `dir` up to the root of its hierarchy.
template <class LimitIn>
auto lowest_up(std::string dir, LimitIn limit_in) -> decltype(limit_in(dir)) {
  decltype(limit_in(dir)) limit;
  for (;;) {
    limit = lower(limit, limit_in(dir));
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir.empty()) return limit;
    dir.resize(slash);
  }
}

// v2's cpu.max: "QUOTA PERIOD", or "max PERIOD" for none.
std::optional<double> cpu_max(const std::string& path) {
  const auto text = read_system_file(path);
  if (!text) return std::nullopt;
  const std::size_t space = text->find(' ');
  if (space == std::string::npos) return std::nullopt;
  const auto quota = leading_number(*text);
  const auto period = leading_number(std::string_view(*text).substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// v1's cpu.cfs_quota_us over cpu.cfs_period_us in `dir`; a quota of -1 is none.
std::optional<double> cfs_quota(const std::string& dir) {
  const auto quota = read_system_file(dir + "/cpu.cfs_quota_us");
  const auto period = read_system_file(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = leading_number(*quota);
  const auto p = leading_number(*period);
  if (!q || !p || *p == 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

}  // namespace

CgroupPaths parse_cgroup_paths(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // ID:CONTROLLERS:PATH, the controllers separated by commas; v2's line is "0::PATH".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      paths.unified = path == "/" ? "" : path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view controller = rest.substr(0, comma);
      if (controller == "memory") paths.memory = path == "/" ? "" : path;
      if (controller == "cpu") paths.cpu = path == "/" ? "" : path;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return paths;
}

std::optional<std::uint64_t> cgroup_memory_limit(const char* proc_cgroup, const std::string& root) {
  const auto text = read_system_file(proc_cgroup);
  if (!text) return std::nullopt;
  const CgroupPaths paths = parse_cgroup_paths(*text);
  // v1's memory controller where it is mounted (beside v2, or alone); else v2, mounted at
  // the root or, on a hybrid system, at its "unified" folder.
  if (const auto limit = memory_stat_limit(root + "/memory" + paths.memory + "/memory.stat")) {
    return limit;
  }
  const auto v2 = [&](const std::string& mount) {
    return lowest_up(paths.unified, [&](const std::string& dir) {
      const auto max = read_system_file(mount + dir + "/memory.max");
      return max ? leading_number(*max) : std::nullopt;
    });
  };
  return lower(v2(root), v2(root + "/unified"));
}

std::optional<double> cgroup_cpu_limit(const char* proc_cgroup, const std::string& root) {
  const auto text = read_system_file(proc_cgroup);
  if (!text) return std::nullopt;
  const CgroupPaths paths = parse_cgroup_paths(*text);
  const auto v1 =
      lowest_up(paths.cpu, [&](const std::string& dir) { return cfs_quota(root + "/cpu" + dir); });
  const auto v2 = [&](const std::string& mount) {
    return lowest_up(paths.unified,
                     [&](const std::string& dir) { return cpu_max(mount + dir + "/cpu.max"); });
  };
  return lower(v1, lower(v2(root), v2(root + "/unified")));
}

}  // namespace snapwalk
