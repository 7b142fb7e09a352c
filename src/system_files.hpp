// The system's own small files (procfs, sysfs, a control group's), read whole.
#pragma once

#include <optional>
#include <string>

namespace snapwalk {

/// The whole of a small file of the system's (a line, or a few kilobytes: an interrupt's
/// counts on a machine of many CPUs); none where it cannot be opened or read.
std::optional<std::string> read_system_file(const std::string& path);

}  // namespace snapwalk
