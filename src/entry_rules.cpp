/*
 * Finds a name's extension and gives a verdict on it, consulting the set only for valid UTF-8.
 */
#include "entry_rules.hpp"

namespace snapwalk {

std::optional<std::string_view> name_extension(std::string_view name) {
  // Without this test the last "." of "..", at index 1, would yield an empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

NameVerdict classify_name(std::string_view name, const ExtensionSet& set) {
  const std::optional<std::string_view> ext = name_extension(name);
  if (!ext) return {ExtensionVerdict::kNone, {}};
  if (!is_valid_utf8(*ext)) return {ExtensionVerdict::kNotUtf8, *ext};
  return {set.contains(*ext) ? ExtensionVerdict::kInSet : ExtensionVerdict::kNotInSet, *ext};
}

}  // namespace snapwalk
