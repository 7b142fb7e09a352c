#include "entry_rules.hpp"

#include <dirent.h>

namespace snapwalk {

std::optional<std::string_view> name_extension(std::string_view name) {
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

TypeRule type_rule(unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return TypeRule::kDescend;
    case DT_REG:
      return TypeRule::kFileRule;
    case DT_LNK:  // links are never followed inside a walk
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
      return TypeRule::kSkip;
    default:
      return TypeRule::kQuery;
  }
}

ListedFile listed_file_rule(ExtensionVerdict verdict, bool need_mtime, bool searchable,
                            bool deferrable) {
  if (!passes(verdict)) return ListedFile::kSkip;
  // A warning needs no snapshot, but the query still confirms the type, which may have
  // changed since the listing was read.
  if (verdict != ExtensionVerdict::kInSet) return ListedFile::kQuery;
  // In a directory that can be read but not searched every query fails and nothing is
  // listed; once one lookup in it has succeeded, the listing's type is enough.
  if (!need_mtime) return searchable ? ListedFile::kList : ListedFile::kQuery;
  return deferrable ? ListedFile::kDefer : ListedFile::kQuery;
}

}  // namespace snapwalk
